/*
 * Writes command output to standard output or standard error through one helper that keeps SIGPIPE
 * from ending the process, and formats the numbers and summary lines that the commands print. The
 * line writers first pass their text through printed or printed_lines, which escape each line with
 * printable_line. The verbatim writers pass text through unchanged. format_elapsed and
 * format_one_decimal are pure number formats. entity_lines, series_line and events_line build
 * indented lines that callers then hand to the line writers.
 */
#include "application/cli/output.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <ctime>
#include <map>
#include <set>

#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

namespace quorvane_cli {

namespace {

// Writes the whole text. SIGPIPE is blocked on this thread while writing,
// and a SIGPIPE raised by the write itself is taken back, so a closed pipe
// shows up as EPIPE only.
void write_without_sigpipe(int fd, std::string_view text) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The previous mask is saved here so that it can be restored at the end. While SIGPIPE is
  // blocked, a write to a closed pipe returns EPIPE instead of delivering the signal.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigemptyset(&pending);
  // A SIGPIPE that was already pending before the write is left alone, and the restored mask
  // delivers it. Only a signal raised by this write is taken back.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  const bool broken_pipe = quorvane_files::write_all(fd, text) == std::errc::broken_pipe;

  if (broken_pipe && !was_pending) {
    timespec zero{0, 0};
    // A zero timeout makes sigtimedwait remove the pending SIGPIPE without waiting, so restoring
    // the mask below does not deliver it. Any other write failure is ignored.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

// One line in printable form, its final line end kept.
std::string printed(std::string_view line) {
  // Only one trailing '\n' is set aside, because printable_line would otherwise escape it. For
  // example, "a\n" becomes printable "a" followed by a real "\n".
  const bool ended = !line.empty() && line.back() == '\n';
  if (ended) line.remove_suffix(1);
  std::string out = printable_line(line);
  if (ended) out += '\n';
  return out;
}

std::string printed_lines(std::span<const std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    // A line that already ends in '\n' shows that end escaped, followed by the real line end added
    // here.
    out += printable_line(line);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string printable_line(std::string_view line) {
  return quorvane_base::escape_controls(quorvane_files::lossy_utf8(line));
}

void write_stdout(std::string_view line) { write_without_sigpipe(STDOUT_FILENO, printed(line)); }
void write_stderr(std::string_view line) { write_without_sigpipe(STDERR_FILENO, printed(line)); }
void write_stdout_lines(std::span<const std::string> lines) {
  write_without_sigpipe(STDOUT_FILENO, printed_lines(lines));
}
void write_stderr_lines(std::span<const std::string> lines) {
  write_without_sigpipe(STDERR_FILENO, printed_lines(lines));
}
void write_stdout_verbatim(std::string_view text) { write_without_sigpipe(STDOUT_FILENO, text); }
void write_stderr_verbatim(std::string_view text) { write_without_sigpipe(STDERR_FILENO, text); }

// Worked example: 1'234'567 ns selects ms, giving whole 1, rest 234'567 and tenth 100'000, so
// digit 2; twice 34'567 is below 100'000, so the result is "1.2ms". Rounding never moves up a
// unit: 999'960 ns gives 999 and digit 9, which rounds to 10, so the result is "1000.0µs".
std::string format_elapsed(std::uint64_t nanoseconds) {
  std::uint64_t unit = 1;
  const char* suffix = "ns";
  if (nanoseconds >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (nanoseconds >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (nanoseconds >= 1'000) {
    unit = 1'000;
    suffix = "\u00b5s";
  }
  std::uint64_t whole = nanoseconds / unit;
  std::uint64_t digit = 0;
  // Only ns has a unit below 10, and a whole number of nanoseconds always prints ".0".
  if (unit >= 10) {
    const std::uint64_t tenth = unit / 10;
    const std::uint64_t rest = nanoseconds % unit;
    digit = rest / tenth;
    if (2 * (rest % tenth) >= tenth) ++digit;  // half up on what remains
    if (digit == 10) {
      digit = 0;
      ++whole;
    }
  }
  return std::to_string(whole) + "." + std::to_string(digit) + suffix;
}

std::string format_one_decimal(double value) {
  // 400 bytes hold the fixed form of any finite double: up to 309 integer digits, a sign, the
  // point and one decimal. If to_chars still fails, the text comes from format_real.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  if (res.ec != std::errc{}) return quorvane_base::format_real(value);
  return std::string(buf, res.ptr);
}

std::vector<std::string> entity_lines(
    const std::vector<std::vector<std::pair<std::string, std::string>>>& recordings) {
  std::map<std::string, std::vector<std::string>> values;  // byte order of names
  for (const auto& entities : recordings) {
    for (const auto& [entity, value] : entities) {
      auto& list = values[entity];
      bool seen = false;
      // Each entity keeps its values in first-seen order across all recordings. A repeated value
      // is skipped through a linear scan, so the list stays distinct.
      for (const auto& v : list) seen = seen || v == value;
      if (!seen) list.push_back(value);
    }
  }
  constexpr std::size_t kShown = 8;
  std::vector<std::string> lines;
  for (const auto& [entity, list] : values) {
    const std::size_t k = list.size();
    // k counts every distinct value, but only the first eight are listed. For example, 11 values
    // list eight and end with " and 3 more".
    std::vector<std::string> shown(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(k, kShown)));
    std::string tail = k > kShown ? quorvane_base::fill(" and {} more", k - kShown) : std::string();
    lines.push_back(quorvane_base::fill("  {}: {} values: {}{}", entity, k, quorvane_base::join(shown, ", "), tail));
  }
  return lines;
}

std::string series_line(std::string_view name, std::size_t channels, std::size_t samples, double rate) {
  // For example, 5000 samples at 250 Hz give 20.0 s.
  const double duration = static_cast<double>(samples) * (1.0 / rate);
  return quorvane_base::fill("  {}: {} channels x {} samples at {} Hz ({} s)", name, channels, samples, rate,
                             format_one_decimal(duration));
}

std::string events_line(std::string_view name, const std::vector<std::string>& labels) {
  // The count includes repeated labels, while the listed labels are distinct. For example, labels
  // b, a, b give "3 events, labels: a, b".
  std::set<std::string> distinct(labels.begin(), labels.end());  // byte order
  const std::vector<std::string> sorted(distinct.begin(), distinct.end());
  return quorvane_base::fill("  {}: {} events, labels: {}", name, labels.size(), quorvane_base::join(sorted, ", "));
}

}  // namespace quorvane_cli
