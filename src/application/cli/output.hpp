#pragma once
// Text output of the command line: whole texts written straight to the
// process's standard output or standard error, and the number formats of
// its lines.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_cli {

// Every line the command writes is shown in its printable form: bytes that
// are not UTF-8 replaced by U+FFFD, then every control character escaped as
// in a quoted text (\n, \r, \t, \u{1b}, \u{85}, ...; quotes and backslashes
// as they are), and the line and paragraph separators, bidirectional
// controls and invisible spaces in the same \u{...} form (escape_controls).
// A name inside a line (a recording id, an entity value, a path from the
// command line or inside an error text) can therefore neither end the line,
// for a terminal or for any reader that splits lines by Unicode's rules, nor
// reorder or hide the rest of it, nor send the terminal an escape sequence.
// Letters of every script, accents and emoji are shown as they are; a line
// without such characters is shown unchanged.
std::string printable_line(std::string_view line);

// Writes one line to file descriptor 1 (or 2): `line` in printable form,
// with its final line end, if it has one, kept as it is. One write call
// where the system allows it; a failure (for example a closed pipe) is
// ignored and never raises SIGPIPE.
void write_stdout(std::string_view line);
void write_stderr(std::string_view line);

// Writes the lines in printable form, each followed by a line end, with one
// write call.
void write_stdout_lines(std::span<const std::string> lines);
void write_stderr_lines(std::span<const std::string> lines);

// Writes a text of several lines that the command composes whole from its
// own texts (the parser's help, the operation catalogue and reference page,
// the operation blocks) as it is.
void write_stdout_verbatim(std::string_view text);
void write_stderr_verbatim(std::string_view text);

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
