/*
 * Checks the command-line grammar by calling parse_command_line with stdout and stderr captured.
 * The result is either an exit code or a cli::Command holding Run, Inspect, Ops or Export values.
 * Help and version that the user asks for go to stdout with code 0. Usage errors go to stderr with
 * code 1 and nothing on stdout. Messages use only the last path component of the program name. It
 * also checks parse_shard's reasons and CommandError's chaining of context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/cli/command.hpp"

namespace {

using quorvane_cli::parse_command_line;
using quorvane_cli::ParseOutcome;
namespace cli = quorvane_cli::cli;

// Holds the parse outcome together with everything printed while parsing, so each test can check
// both.
struct Captured {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

// Capture starts before the call and is collected after it, so help and error text printed by the
// parser lands in out and err instead of the console.
Captured parse(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ParseOutcome outcome = parse_command_line(args);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {std::move(outcome), std::move(out), std::move(err)};
}

// Gives -1 when the outcome is a Command rather than an exit code, so an accepted command never
// equals 0 or 1 by accident.
int exit_code(const Captured& c) {
  const auto* code = std::get_if<std::uint8_t>(&c.outcome);
  return code ? *code : -1;
}

// With no arguments, or only a program name, help goes to stderr and the run fails with 1, unlike
// --help, which prints to stdout and succeeds.
TEST(Grammar, NothingAfterProgramNameShowsHelpOnStderrAndFails) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"quorvane"},
                           std::vector<std::string>{"/opt/tools/quorvane"}}) {
    auto c = parse(args);
    EXPECT_EQ(exit_code(c), 1);
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("Data-adaptive signal decomposition pipelines"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("quorvane"), std::string::npos);
    // The directory part of "/opt/tools/quorvane" must not show.
    EXPECT_EQ(c.err.find("/opt/tools"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("run"), std::string::npos);
    EXPECT_NE(c.err.find("inspect"), std::string::npos);
  }
}

// A usage error for "run" with its required values missing still names the program without its
// directory.
TEST(Grammar, ProgramNameIsTheLastPathComponent) {
  auto c = parse({"/opt/tools/quorvane", "run"});
  EXPECT_EQ(exit_code(c), 1);
  EXPECT_EQ(c.err.find("/opt/tools"), std::string::npos) << c.err;
}

// Both the long and the short flag print the same single line on stdout, with nothing on stderr.
TEST(Grammar, VersionOnStdout) {
  for (const char* flag : {"--version", "-V"}) {
    auto c = parse({"quorvane", flag});
    EXPECT_EQ(exit_code(c), 0);
    EXPECT_EQ(c.out, "quorvane 0.2.0\n");
    EXPECT_EQ(c.err, "");
  }
}

// After a subcommand, --version is an unknown option, so the result is a usage error with code 1.
TEST(Grammar, VersionIsTopLevelOnly) {
  auto c = parse({"quorvane", "inspect", "d.toml", "--version"});
  EXPECT_EQ(exit_code(c), 1);
  EXPECT_EQ(c.out, "");
}

// Each form of help tested here (top-level -h/--help, "help", "sub --help", "sub -h" and "help
// sub") prints to stdout and exits 0 with an empty stderr.
TEST(Grammar, HelpOnRequestGoesToStdout) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases = {
      {{"quorvane", "--help"}, {"Data-adaptive signal decomposition pipelines", "run", "inspect", "help"}},
      {{"quorvane", "-h"}, {"Data-adaptive signal decomposition pipelines"}},
      {{"quorvane", "help"}, {"Run a pipeline over every recording of a dataset", "List the recordings a dataset spec finds"}},
      {{"quorvane", "run", "--help"},
       {"Pipeline spec (TOML)", "PIPELINE", "--dataset", "DATASET", "Dataset spec (TOML) describing where recordings are",
        "--out", "Results folder. Unchanged steps from earlier runs are reused", "--shard",
        "Run only part of the recordings, as `i/n` (1-based), for example one Slurm array task", "--workers",
        "Recordings processed at once. 0 uses all cores"}},
      {{"quorvane", "help", "run"}, {"Pipeline spec (TOML)", "--workers"}},
      {{"quorvane", "inspect", "-h"}, {"--load", "Also load the first recording and show its shape and sampling rate"}},
      {{"quorvane", "help", "inspect"}, {"--load"}},
  };
  for (const auto& k : cases) {
    auto c = parse(k.args);
    // The last argument identifies the case in the failure message.
    EXPECT_EQ(exit_code(c), 0) << k.args.back();
    EXPECT_EQ(c.err, "");
    for (const auto& text : k.shows) EXPECT_NE(c.out.find(text), std::string::npos) << text << "\n" << c.out;
  }
}

// A subcommand's usage line names the command as the user types it, whichever
// way the help was asked for.
TEST(Grammar, SubcommandUsageLineNamesTheCommand) {
  struct Case {
    std::string subcommand;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {"run", "Usage: quorvane run [OPTIONS] pipeline"},
      {"inspect", "Usage: quorvane inspect [OPTIONS] dataset"},
      {"ops", "Usage: quorvane ops [OPTIONS]"},
      {"export", "Usage: quorvane export [OPTIONS] results"},
      {"help", "Usage: quorvane help [OPTIONS] [subcommand]"},
  };
  // Each subcommand is tried four ways: through "help" with a plain and a full program path, and
  // with --help and -h after the subcommand.
  for (const auto& k : cases) {
    for (const auto& args : {std::vector<std::string>{"quorvane", "help", k.subcommand},
                             std::vector<std::string>{"/opt/tools/quorvane", "help", k.subcommand},
                             std::vector<std::string>{"quorvane", k.subcommand, "--help"},
                             std::vector<std::string>{"quorvane", k.subcommand, "-h"}}) {
      auto c = parse(args);
      EXPECT_EQ(exit_code(c), 0) << args[1] << " " << args[2];
      // The usage line is cut from "Usage:" to the next newline and compared whole.
      const auto at = c.out.find("Usage:");
      ASSERT_NE(at, std::string::npos) << c.out;
      EXPECT_EQ(c.out.substr(at, c.out.find('\n', at) - at), k.usage)
          << args[0] << " " << args[1] << " " << args[2];
    }
  }
}

TEST(Grammar, RunHelpShowsTheWorkersDefault) {
  auto c = parse({"quorvane", "run", "--help"});
  const auto at = c.out.find("--workers");
  ASSERT_NE(at, std::string::npos);
  const auto line = c.out.substr(at, c.out.find('\n', at) - at);
  // The default sits with the value name, before the help text (whose own
  // "0 uses all cores" says nothing about the default).
  const std::string help = "Recordings processed at once. 0 uses all cores";
  const auto text = line.find(help);
  ASSERT_NE(text, std::string::npos) << line;
  auto declared = line.substr(0, text);
  // Removes the column padding between the option's name and its help text, leaving only the
  // declared part. If the part were all spaces, npos+1 would wrap to 0 and the whole string would
  // be erased.
  declared.erase(declared.find_last_not_of(' ') + 1);
  EXPECT_EQ(declared, "--workers WORKERS=0") << line;
}

// Shows the defaults when flags are omitted: no shard and 0 workers. Nothing is printed on
// success.
TEST(Grammar, RunValues) {
  auto c = parse({"quorvane", "run", "p.toml", "--dataset", "d.toml", "--out", "results"});
  ASSERT_TRUE(std::holds_alternative<cli::Command>(c.outcome)) << c.err;
  const auto& run = std::get<cli::Run>(std::get<cli::Command>(c.outcome));
  EXPECT_EQ(run.pipeline, "p.toml");
  EXPECT_EQ(run.dataset, "d.toml");
  EXPECT_EQ(run.out, "results");
  EXPECT_FALSE(run.shard.has_value());
  EXPECT_EQ(run.workers, 0u);
  EXPECT_EQ(c.out + c.err, "");

  // Options may use a space or "=", may come before the positional, and take a leading '+' on
  // numbers. The dataset path keeps its inner space.
  c = parse({"quorvane", "run", "--out=r", "--shard", "+2/4", "--workers=+12", "--dataset", "a b.toml", "p.toml"});
  ASSERT_TRUE(std::holds_alternative<cli::Command>(c.outcome)) << c.err;
  const auto& sharded = std::get<cli::Run>(std::get<cli::Command>(c.outcome));
  EXPECT_EQ(sharded.pipeline, "p.toml");
  EXPECT_EQ(sharded.dataset, "a b.toml");
  EXPECT_EQ(sharded.out, "r");
  ASSERT_TRUE(sharded.shard.has_value());
  EXPECT_EQ(*sharded.shard, (quorvane_cli::Shard{2, 4}));
  EXPECT_EQ(sharded.workers, 12u);
}

// Only plain decimal digits are accepted, with one optional leading '+' and leading zeros allowed,
// up to UINT64_MAX.
TEST(Grammar, WorkersAreDecimalOnly) {
  const std::vector<std::pair<std::string, std::uint64_t>> valid = {
      {"0", 0}, {"+0", 0}, {"7", 7}, {"010", 10}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, value] : valid) {
    auto c = parse({"quorvane", "run", "p", "--dataset", "d", "--out", "o", "--workers", text});
    ASSERT_TRUE(std::holds_alternative<cli::Command>(c.outcome)) << text << c.err;
    EXPECT_EQ(std::get<cli::Run>(std::get<cli::Command>(c.outcome)).workers, value);
  }
  // This covers a negative value, hex, an exponent, UINT64_MAX plus one, surrounding spaces, the
  // empty text, a lone or doubled sign, and a decimal point. Each is rejected with a message that
  // names --workers.
  for (const std::string text : {"-1", "x", "0x10", "1e3", "18446744073709551616", " 5", "5 ", "", "+", "++1", "1.0"}) {
    auto c = parse({"quorvane", "run", "p", "--dataset", "d", "--out", "o", "--workers=" + text});
    EXPECT_EQ(exit_code(c), 1) << text;
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("--workers"), std::string::npos) << text << c.err;
  }
}

// The text is split at the first '/', so in "1/2/3" n is "2/3" and fails as a number. The range
// check needs 1 <= i <= n and runs only after both numbers parse.
TEST(Grammar, ShardReasonsAreUsageErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3", "expected i/n, for example 2/8"},   {"a/4", "i is not a number"},
      {"1/2/3", "n is not a number"},           {"0/4", "need 1 <= i <= n, got 0/4"},
      {"5/4", "need 1 <= i <= n, got 5/4"},     {"1/0", "need 1 <= i <= n, got 1/0"},
      {"-1/4", "i is not a number"},            {"1/0x4", "n is not a number"},
      {"/4", "i is not a number"},              {"1/", "n is not a number"},
  };
  for (const auto& [text, reason] : cases) {
    auto c = parse({"quorvane", "run", "p", "--dataset", "d", "--out", "o", "--shard=" + text});
    EXPECT_EQ(exit_code(c), 1) << text;
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("--shard"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find(reason), std::string::npos) << text << ": " << c.err;
  }
}

// Every case is rejected by the parser itself, so it exits 1 with an empty stdout and some stderr
// text. The cases include: both ops flags together; export without --to or without its positional;
// empty required values; missing run options; a second positional; and "-w", which is not a short
// form of --workers.
TEST(Grammar, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"quorvane", "frobnicate"},
      {"quorvane", "ops", "--json", "--markdown"},
      {"quorvane", "export", "r"},
      {"quorvane", "export", "--to", "t"},
      {"quorvane", "export", "", "--to", "t"},
      {"quorvane", "export", "r", "--to", ""},
      {"quorvane", "--frob"},
      {"quorvane", "inspect"},
      {"quorvane", "inspect", ""},
      {"quorvane", "inspect", "d.toml", "--frob"},
      {"quorvane", "run", "p", "--dataset", "d"},
      {"quorvane", "run", "p", "--out", "o"},
      {"quorvane", "run", "--dataset", "d", "--out", "o"},
      {"quorvane", "run", "", "--dataset", "d", "--out", "o"},
      {"quorvane", "run", "p", "--dataset", "", "--out", "o"},
      {"quorvane", "run", "p", "--dataset", "d", "--out="},
      {"quorvane", "run", "p", "q", "--dataset", "d", "--out", "o"},
      {"quorvane", "run", "p", "--dataset", "d", "--out", "o", "-w", "2"},
      {"quorvane", "help", "frobnicate"},
  };
  for (const auto& args : cases) {
    auto c = parse(args);
    EXPECT_EQ(exit_code(c), 1) << args.back();
    EXPECT_EQ(c.out, "") << args.back();
    EXPECT_FALSE(c.err.empty()) << args.back();
  }
}

// Subcommand names are case-sensitive, so "Ops" and "Run" are unknown and are named in the
// message.
TEST(Grammar, UnknownSubcommandIsNamed) {
  for (const char* word : {"frobnicate", "Ops", "Export", "Run"}) {
    auto c = parse({"quorvane", word, "x"});
    EXPECT_EQ(exit_code(c), 1);
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find(std::string("the subcommand '") + word + "' wasn't recognized"), std::string::npos) << c.err;
  }
}

// Without a subcommand, an unknown option is named rather than the missing
// subcommand, in the words of the unknown-subcommand error.
TEST(Grammar, UnknownOptionIsNamed) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"quorvane", "-x"}, "the option '-x' wasn't recognized"},
      {{"quorvane", "--frobnicate"}, "the option '--frobnicate' wasn't recognized"},
      {{"quorvane", "--frob=3"}, "the option '--frob=3' wasn't recognized"},
      {{"quorvane", "-x", "frobnicate"}, "the option '-x' wasn't recognized"},
      {{"quorvane", "-x\x1b[2K"}, "the option '-x\\u{1b}[2K' wasn't recognized"},
  };
  for (const auto& [args, first_line] : cases) {
    auto c = parse(args);
    EXPECT_EQ(exit_code(c), 1) << args[1];
    EXPECT_EQ(c.out, "");
    // stderr holds exactly the message line and the --help hint, with no help text after them.
    EXPECT_EQ(c.err, first_line + "\nRun with --help for more information.\n");
  }
}

// The note on options that exclude each other is a line of its own under
// the option's help text; the help texts and every other line are as CLI11
// lays them out.
TEST(Grammar, OpsHelpShowsTheExcludesNoteUnderTheHelpText) {
  // The expected block is CLI11's own column layout. Only the Excludes lines are extra.
  const std::string options =
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  --json                      Print every operation with its parameter JSON Schema, for tools and agents\n"
      "                              Excludes: --markdown\n"
      "  --markdown                  Print the reference page (docs/reference/operations.md)\n"
      "                              Excludes: --json\n";
  for (const auto& args : {std::vector<std::string>{"quorvane", "ops", "--help"},
                           std::vector<std::string>{"quorvane", "help", "ops"}}) {
    auto c = parse(args);
    EXPECT_EQ(exit_code(c), 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out,
              "List available operations with their inputs, outputs and summaries\n"
              "Usage: quorvane ops [OPTIONS]\n\n" + options + "\n")
        << c.out;
  }
}

// --load may come before the dataset positional and sets load to true; without it, load is false.
TEST(Grammar, InspectValues) {
  auto c = parse({"quorvane", "inspect", "data/d.toml"});
  ASSERT_TRUE(std::holds_alternative<cli::Command>(c.outcome)) << c.err;
  auto inspect = std::get<cli::Inspect>(std::get<cli::Command>(c.outcome));
  EXPECT_EQ(inspect.dataset, "data/d.toml");
  EXPECT_FALSE(inspect.load);
  c = parse({"quorvane", "inspect", "--load", "d.toml"});
  ASSERT_TRUE(std::holds_alternative<cli::Command>(c.outcome)) << c.err;
  inspect = std::get<cli::Inspect>(std::get<cli::Command>(c.outcome));
  EXPECT_EQ(inspect.dataset, "d.toml");
  EXPECT_TRUE(inspect.load);
}

// An omitted --pipeline is nullopt, while "--pipeline ''" keeps the empty string as a value, so
// absent and empty stay distinct.
TEST(Grammar, ExportValues) {
  auto c = parse({"quorvane", "export", "results", "--to", "out"});
  ASSERT_TRUE(std::holds_alternative<cli::Command>(c.outcome)) << c.err;
  auto exporting = std::get<cli::Export>(std::get<cli::Command>(c.outcome));
  EXPECT_EQ(exporting.results, "results");
  EXPECT_EQ(exporting.pipeline, std::nullopt);
  EXPECT_EQ(exporting.to, "out");
  // Any text names a pipeline, the empty one included.
  c = parse({"quorvane", "export", "--pipeline", "", "--to", "out", "r"});
  ASSERT_TRUE(std::holds_alternative<cli::Command>(c.outcome)) << c.err;
  exporting = std::get<cli::Export>(std::get<cli::Command>(c.outcome));
  EXPECT_EQ(exporting.pipeline, std::optional<std::string>(""));
  EXPECT_EQ(exporting.results, "r");
  c = parse({"quorvane", "export", "--help"});
  EXPECT_EQ(exit_code(c), 0);
  EXPECT_NE(c.out.find("Write saved results as one HDF5 file per recording"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Pipeline name. Defaults to every pipeline in the folder"), std::string::npos) << c.out;
}

// The second parse must print the same version line, so no state left by the first call changes
// the answer.
TEST(Grammar, ParsingTwiceInOneProcessGivesTheSameAnswer) {
  auto a = parse({"quorvane", "--version"});
  auto b = parse({"quorvane", "--version"});
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(exit_code(b), 0);
}

// Bounds are n = UINT64_MAX accepted and one more rejected as "not a number". A range error shows
// the parsed numbers, so "2/+1" reads "got 2/1".
TEST(ParseShard, Table) {
  using quorvane_cli::parse_shard;
  auto ok = parse_shard("+2/4");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (quorvane_cli::Shard{2, 4}));
  ASSERT_TRUE(parse_shard("4/4").ok());
  ASSERT_TRUE(parse_shard("1/18446744073709551615").ok());
  EXPECT_EQ(parse_shard("1/18446744073709551616").error(), "n is not a number");
  EXPECT_EQ(parse_shard("18446744073709551616/1").error(), "i is not a number");
  // Empty input has no '/', so it gets the format message rather than a number message.
  EXPECT_EQ(parse_shard("").error(), "expected i/n, for example 2/8");
  EXPECT_EQ(parse_shard("2/+1").error(), "need 1 <= i <= n, got 2/1");
  EXPECT_EQ(parse_shard("1/+").error(), "n is not a number");
}

// context puts its text in front with ": " between. from accepts any type that has a display()
// method and takes that text as the message.
TEST(CommandError, ChainsContextInFront) {
  quorvane_cli::CommandError e("No such file or directory");
  auto wrapped = std::move(e).context("reading p.toml");
  EXPECT_EQ(wrapped.chained(), "reading p.toml: No such file or directory");
  struct Displayed {
    std::string display() const { return "cannot read pipeline spec: x"; }
  };
  EXPECT_EQ(quorvane_cli::CommandError::from(Displayed{}).chained(), "cannot read pipeline spec: x");
}

}  // namespace
