/*
 * Tests the command-line output helpers: elapsed-time and one-decimal formatting, the per-entity
 * summary lines, the inspect lines for series and events, and the functions that write to stdout
 * and stderr. The writing tests swap a pipe in for the real descriptor, call a writer, put the
 * descriptor back and read what arrived. One test checks that writing into a pipe with no reader
 * leaves no SIGPIPE pending. The last group checks that control characters and invalid UTF-8
 * inside a line are escaped, so a printed name cannot fake a line of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/cli/output.hpp"

namespace {

using quorvane_cli::entity_lines;
using quorvane_cli::format_elapsed;
using quorvane_cli::format_one_decimal;

// The unit is chosen from the raw count before rounding: 999'960'000 ns is 999.96 ms, which rounds
// to 1000.0 and stays in ms. An exact half rounds up here (1'250'000 ns gives 1.3ms), unlike
// format_one_decimal, where 0.25 gives 0.2.
TEST(FormatElapsed, UnitsAndRounding) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {12'340'000'000, "12.3s"},   {250'000'000, "250.0ms"},   {999'960'000, "1000.0ms"},
      {3'000, "3.0\u00b5s"},       {0, "0.0ns"},               {999, "999.0ns"},
      {1'000, "1.0\u00b5s"},       {1'000'000, "1.0ms"},       {1'000'000'000, "1.0s"},
      {1'950'000'000, "2.0s"},     {1'949'999'999, "1.9s"},    {999'999'999, "1000.0ms"},
      {1'250'000, "1.3ms"},        {1'249'999, "1.2ms"},       {59'999'999'999, "60.0s"},
  };
  // Streaming the input value names the failing case in the report.
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_elapsed(ns), text) << ns;
}

TEST(FormatOneDecimal, NearestWithExactTiesToEven) {
  // 1.0 / 250.0 is not exact in binary, so the product need not be exactly 4; it must still print
  // as 4.0.
  EXPECT_EQ(format_one_decimal(1000.0 * (1.0 / 250.0)), "4.0");
  // 0.25, 0.75 and 2.25 are exact in binary, so they are true ties and go to the even digit: 0.2,
  // 0.8, 2.2.
  EXPECT_EQ(format_one_decimal(0.25), "0.2");
  EXPECT_EQ(format_one_decimal(0.75), "0.8");
  EXPECT_EQ(format_one_decimal(2.25), "2.2");
  EXPECT_EQ(format_one_decimal(0.35), "0.3");  // 0.34999999999999997779...
  EXPECT_EQ(format_one_decimal(0.05), "0.1");  // 0.05000000000000000277...
  EXPECT_EQ(format_one_decimal(300.0), "300.0");
}

using Entities = std::vector<std::pair<std::string, std::string>>;

TEST(EntityLines, TwentySubjectsOneTask) {
  std::vector<Entities> recordings;
  for (int s = 1; s <= 20; ++s) {
    char id[3];
    // The three-byte buffer holds two digits and the terminator, giving "01" to "20".
    std::snprintf(id, sizeof id, "%02d", s);
    recordings.push_back({{"subject", id}, {"task", "rest"}});
  }
  const auto lines = entity_lines(recordings);
  ASSERT_EQ(lines.size(), 2u);
  // Only the first eight values are listed; the rest are counted, so 20 - 8 = 12 more.
  EXPECT_EQ(lines[0], "  subject: 20 values: 01, 02, 03, 04, 05, 06, 07, 08 and 12 more");
  EXPECT_EQ(lines[1], "  task: 1 values: rest");
}

TEST(EntityLines, EightNineAndFirstAppearanceOrder) {
  std::vector<Entities> eight;
  std::vector<Entities> nine;
  for (int k = 0; k < 9; ++k) {
    // Values run from 'i' down to 'a', so sorted output would fail the check that values keep
    // first-appearance order.
    const std::string v(1, static_cast<char>('i' - k));  // i, h, g, ... a: not sorted
    if (k < 8) eight.push_back({{"run", v}});
    nine.push_back({{"run", v}});
  }
  EXPECT_EQ(entity_lines(eight), std::vector<std::string>{"  run: 8 values: i, h, g, f, e, d, c, b"});
  EXPECT_EQ(entity_lines(nine), std::vector<std::string>{"  run: 9 values: i, h, g, f, e, d, c, b and 1 more"});

  // Entities in byte order of their names; repeated values counted once.
  const std::vector<Entities> recs = {{{"sub", "03"}, {"ses", "b"}}, {{"sub", "01"}, {"ses", "a"}},
                                      {{"sub", "03"}, {"ses", "a"}}, {{"sub", "02"}, {"ses", "b"}}};
  // "ses" comes before "sub" because 'e' sorts before 'u'; "03" appears twice but is counted once,
  // giving 3 values.
  EXPECT_EQ(entity_lines(recs),
            (std::vector<std::string>{"  ses: 2 values: b, a", "  sub: 3 values: 03, 01, 02"}));
  EXPECT_TRUE(entity_lines({}).empty());
}

}  // namespace

namespace {

TEST(InspectLines, Series) {
  // The duration in brackets is samples divided by rate: 1000 / 250 = 4.0 s and 3 / 0.5 = 6.0 s.
  // The rate is printed without trailing zeros.
  EXPECT_EQ(quorvane_cli::series_line("bold", 4, 1000, 250.0), "  bold: 4 channels x 1000 samples at 250 Hz (4.0 s)");
  EXPECT_EQ(quorvane_cli::series_line("x", 2, 3, 0.5), "  x: 2 channels x 3 samples at 0.5 Hz (6.0 s)");
  // A repetition time of 0.8 s.
  EXPECT_EQ(quorvane_cli::series_line("bold", 48, 600, 1.25), "  bold: 48 channels x 600 samples at 1.25 Hz (480.0 s)");
  // 5 samples at 20 Hz: 5 * 0.05 = 0.25 exactly, a tie that goes to the even digit.
  EXPECT_EQ(quorvane_cli::series_line("s", 1, 5, 20.0), "  s: 1 channels x 5 samples at 20 Hz (0.2 s)");
}

TEST(InspectLines, Events) {
  // The count includes repeats (4), but each label is listed once.
  EXPECT_EQ(quorvane_cli::events_line("events", {"go", "stop", "go", "go"}), "  events: 4 events, labels: go, stop");
  EXPECT_EQ(quorvane_cli::events_line("events", {}), "  events: 0 events, labels: ");
  // Labels come out in byte order, unlike entity values: 'B' (0x42) sorts before 'a' and 'b'.
  EXPECT_EQ(quorvane_cli::events_line("ev", {"b", "B", "a"}), "  ev: 3 events, labels: B, a, b");
}

}  // namespace

#include <unistd.h>

namespace {

// Writing to a pipe whose reading end is closed must not end the process
// (no SIGPIPE); the text is simply lost.
TEST(WriteStdout, ClosedPipeDoesNotEndTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, any write to the other end fails with a broken pipe.
  close(fds[0]);
  // The saved duplicate lets stdout be put back so the test framework can still report.
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  // After dup2, stdout is the only write end left open.
  close(fds[1]);
  quorvane_cli::write_stdout("lost line\n");
  quorvane_cli::write_stdout("another lost line\n");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  sigset_t pending;
  sigemptyset(&pending);
  // A SIGPIPE raised while blocked would show up here as pending. Reaching this point at all shows
  // no unblocked SIGPIPE ended the process.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  SUCCEED();
}

}  // namespace

namespace {

// What the write functions put on a file descriptor, read back through a
// pipe that stands in for it.
template <class Write>
std::string written(int fd, Write write) {
  // The whole text must fit in the pipe buffer, because nothing reads until the write has
  // returned.
  int fds[2];
  // The marker cannot equal any expected text, so a failed pipe shows up as a mismatch.
  if (pipe(fds) != 0) return "<no pipe>";
  const int saved = dup(fd);
  dup2(fds[1], fd);
  close(fds[1]);
  write();
  // Restoring the descriptor closes the last write end, so the read loop below ends at end of
  // file.
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

// A name inside a line cannot start a line of its own, move the cursor or
// erase what was printed: every control character in it is escaped, and
// bytes that are not UTF-8 show as U+FFFD.
TEST(PrintableLine, NamesCannotForgeLines) {
  const struct {
    std::string line;
    const char* shown;
  } cases[] = {
      {"  ok      sub-01 (0/1 steps cached)", "  ok      sub-01 (0/1 steps cached)"},
      {"  ok      sub-a\nFAILED fake (0/1 steps cached)", "  ok      sub-a\\nFAILED fake (0/1 steps cached)"},
      {"  ok      sub-a\r  FAILED  b", "  ok      sub-a\\r  FAILED  b"},
      {"  ok      sub-a\x1b[1A\x1b[2K", "  ok      sub-a\\u{1b}[1A\\u{1b}[2K"},
      {"  ok      sub-a\tb\x7f", "  ok      sub-a\\tb\\u{7f}"},
      {"  ok      sub-\xc2\x85" "x\xc2\x9b" "2J", "  ok      sub-\\u{85}x\\u{9b}2J"},
      {"error: cannot open /d/sub-b\nFAILED x/ts.h5", "error: cannot open /d/sub-b\\nFAILED x/ts.h5"},
      {"subject: 2 values: 01, a\nFAILED fake", "subject: 2 values: 01, a\\nFAILED fake"},
      {"quote \" and \\ stay", "quote \" and \\ stay"},
      {"not utf-8 \xff\x9b[2J", "not utf-8 \xef\xbf\xbd\xef\xbf\xbd[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane_cli::printable_line(c.line), c.shown) << c.shown;
}

TEST(WriteLines, OnlyTheLineEndStays) {
  // Only the final newline is kept as a line end; the inner one is escaped.
  EXPECT_EQ(written(STDOUT_FILENO, [] { quorvane_cli::write_stdout("  ok      a\nFAILED b (0/1 steps cached)\n"); }),
            "  ok      a\\nFAILED b (0/1 steps cached)\n");
  // In "y\r\n" the carriage return before the final newline is still escaped, and both newlines of
  // the blank line become \n.
  EXPECT_EQ(written(STDERR_FILENO, [] { quorvane_cli::write_stderr("error: x\n\ny\r\n"); }),
            "error: x\\n\\ny\\r\n");
  const std::vector<std::string> lines{"3 recordings", "  subject: 2 values: 01, a\nFAILED fake", "  task\t: rest"};
  // The lines variants add one newline after each line and escape the inside of each line.
  EXPECT_EQ(written(STDOUT_FILENO, [&] { quorvane_cli::write_stdout_lines(lines); }),
            "3 recordings\n  subject: 2 values: 01, a\\nFAILED fake\n  task\\t: rest\n");
  EXPECT_EQ(written(STDERR_FILENO, [&] { quorvane_cli::write_stderr_lines(lines); }),
            "3 recordings\n  subject: 2 values: 01, a\\nFAILED fake\n  task\\t: rest\n");
  // Texts the command composes whole keep their lines.
  EXPECT_EQ(written(STDOUT_FILENO, [] { quorvane_cli::write_stdout_verbatim("usage\n\tmore\n"); }), "usage\n\tmore\n");
}

}  // namespace
