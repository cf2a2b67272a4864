#pragma once
// Text output of the command line: whole texts written straight to the
// process's standard output or standard error, and the number formats of
// its lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_cli {

// Writes `text` to file descriptor 1 (or 2) with one write call where the
// system allows it. A failure (for example a closed pipe) is ignored and
// never raises SIGPIPE.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// An elapsed time held in whole nanoseconds, in the largest unit of s, ms,
// µs and ns that it reaches, with one decimal rounded half up: 12.3s,
// 250.0ms, 3.0µs.
std::string format_elapsed(std::uint64_t nanoseconds);

// A real with exactly one decimal, rounded to nearest with exact ties to the
// even digit.
std::string format_one_decimal(double value);

// The entity lines of `inspect`: for each entity in byte order of the
// names, "  {entity}: {k} values: {first eight}{ and k - 8 more}". Each
// recording is given as its (entity, value) pairs.
std::vector<std::string> entity_lines(
    const std::vector<std::vector<std::pair<std::string, std::string>>>& recordings);

// The `inspect --load` line of a series input: "  {name}: {channels}
// channels x {samples} samples at {rate} Hz ({duration} s)", the duration
// being samples * (1 / rate) with one decimal.
std::string series_line(std::string_view name, std::size_t channels, std::size_t samples, double rate);

// The `inspect --load` line of an events input: "  {name}: {count} events,
// labels: {distinct labels in byte order, joined by ", "}".
std::string events_line(std::string_view name, const std::vector<std::string>& labels);

}  // namespace quorvane_cli
