// `quorvane ops`: its grammar, the plain listing, the catalogue's JSON and
// the reference page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/cli/cli.hpp"
#include "application/cli/command.hpp"
#include "application/cli/ops.hpp"
#include "application/operations/catalogue.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/json_text.hpp"

namespace {

using quorvane_pipeline::ArtifactKind;
using quorvane_pipeline::Json;

// Holds main's int exit code and the two captured streams.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the whole entry point, not just the parser, so these tests also see what the commands print
// and how errors are formatted.
Outcome run(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = quorvane_cli::main(args);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {code, std::move(out), std::move(err)};
}

// Each flag maps to its own bool, and with no flag both stay false.
TEST(Ops, Values) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    bool markdown;
  };
  const Case cases[] = {
      {{"quorvane", "ops"}, false, false},
      {{"quorvane", "ops", "--json"}, true, false},
      {{"quorvane", "ops", "--markdown"}, false, true},
  };
  for (const Case& c : cases) {
    const auto outcome = quorvane_cli::parse_command_line(c.args);
    ASSERT_TRUE(std::holds_alternative<quorvane_cli::cli::Command>(outcome)) << c.args.back();
    const auto& ops = std::get<quorvane_cli::cli::Ops>(std::get<quorvane_cli::cli::Command>(outcome));
    EXPECT_EQ(ops.json, c.json);
    EXPECT_EQ(ops.markdown, c.markdown);
  }
}

// Both orders fail. The message comes from the parser, so it lacks the "error: " prefix that a
// failing command's line carries.
TEST(Ops, JsonWithMarkdownIsAUsageError) {
  for (const auto& args : {std::vector<std::string>{"quorvane", "ops", "--json", "--markdown"},
                           std::vector<std::string>{"quorvane", "ops", "--markdown", "--json"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(r.err.starts_with("error: ")) << r.err;
  }
}

// An unknown option and a stray positional are both rejected, since ops takes no positional.
TEST(Ops, UnknownOptionOrPositionalIsAUsageError) {
  for (const auto& args : {std::vector<std::string>{"quorvane", "ops", "--yaml"},
                           std::vector<std::string>{"quorvane", "ops", "emd"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// The top-level help lists the ops summary. Both ways of asking for ops help show each flag with
// its help text.
TEST(Ops, HelpNamesTheSubcommandAndItsFlags) {
  const Outcome top = run({"quorvane", "--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_NE(top.out.find("List available operations with their inputs, outputs and summaries"), std::string::npos)
      << top.out;
  for (const auto& args :
       {std::vector<std::string>{"quorvane", "ops", "--help"}, std::vector<std::string>{"quorvane", "help", "ops"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    for (const char* text : {"--json", "Print every operation with its parameter JSON Schema, for tools and agents",
                             "--markdown", "Print the reference page (docs/reference/operations.md)"})
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

// The plain listing is exactly operation_blocks of the builtin registry. The reconstruct block
// shows the layout: name and version, an indented summary, then inputs and outputs as "port
// (kind)".
TEST(Ops, PlainListingIsTheBlocksOfTheBuiltins) {
  const Outcome r = run({"quorvane", "ops"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, quorvane_cli::operation_blocks(quorvane_operations::builtin_registry()));
  EXPECT_NE(r.out.find("reconstruct 0.2.0\n"
                       "  Sums chosen modes of a decomposition back into a series, for example to keep one band.\n"
                       "  inputs:  modes (decomposition)\n"
                       "  outputs: signal (series)\n"),
            std::string::npos)
      << r.out;
}

// The output is the pretty catalogue plus exactly one newline, and parsing it back gives the
// catalogue, so no data is lost in printing.
TEST(Ops, JsonIsThePrettyCatalogueWithOneLineEnd) {
  const Outcome r = run({"quorvane", "ops", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  EXPECT_EQ(r.out, quorvane_pipeline::to_pretty_json(quorvane_operations::catalogue::catalogue()) + "\n");
  EXPECT_EQ(Json::parse(r.out), quorvane_operations::catalogue::catalogue());
  EXPECT_TRUE(r.out.starts_with("{\n  \"operations\": [\n    {\n      \"name\": \"")) << r.out.substr(0, 80);
}

// The page is printed exactly as returned, with nothing added or trimmed.
TEST(Ops, MarkdownIsThePageUnchanged) {
  const Outcome r = run({"quorvane", "ops", "--markdown"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, quorvane_operations::catalogue::reference_markdown());
}

// Operations with ports of several kinds and none.
class FakeOperation final : public quorvane_pipeline::Operation {
 public:
  // string_view and span do not own what they view, so the name and port arrays must outlive the
  // object. The tests pass literals and the static arrays below.
  FakeOperation(std::string_view name, std::span<const quorvane_pipeline::Port> inputs)
      : name_(name), inputs_(inputs) {}
  // Every instance reports version "1.2.3" and the same kOut outputs. Only the name and inputs
  // vary.
  quorvane_pipeline::OperationDescriptor descriptor() const override { return {name_, "1.2.3", inputs_, kOut}; }
  // Parameters are ignored. An empty object is always returned, so resolve never fails.
  quorvane_base::Result<Json, std::string> resolve(Json) const override { return Json::object(); }
  quorvane_base::Result<quorvane_pipeline::ArtifactMap, std::string> run(
      const Json&, const quorvane_pipeline::ArtifactMap&) const override {
    return quorvane_pipeline::ArtifactMap{};
  }
  std::string_view summary() const override { return "Does nothing."; }
  Json params_schema() const override { return Json::object(); }

  // A port accepting two kinds, printed as "series or decomposition".
  static constexpr ArtifactKind kTwo[] = {ArtifactKind::Series, ArtifactKind::Decomposition};
  static constexpr ArtifactKind kEvents[] = {ArtifactKind::Events};
  static constexpr quorvane_pipeline::Port kIn[] = {{"data", kTwo}, {"events", kEvents}};
  // The "empty" port has no kinds, so its listing shows empty parentheses.
  static constexpr quorvane_pipeline::Port kOut[] = {{"out", kTwo}, {"empty", {}}};

 private:
  std::string_view name_;
  std::span<const quorvane_pipeline::Port> inputs_;
};

// "zz" is registered first, but "Za" is listed first: blocks sort by byte value and 'Z' is below
// 'z'. An operation without inputs prints "inputs:" followed by two spaces and nothing else.
TEST(Ops, BlocksInByteOrderWithKindsJoinedByOr) {
  quorvane_pipeline::Registry registry;
  registry.register_operation(std::make_shared<const FakeOperation>("zz", FakeOperation::kIn));
  registry.register_operation(std::make_shared<const FakeOperation>("Za", std::span<const quorvane_pipeline::Port>{}));
  EXPECT_EQ(quorvane_cli::operation_blocks(registry),
            "Za 1.2.3\n"
            "  Does nothing.\n"
            "  inputs:  \n"
            "  outputs: out (series or decomposition), empty ()\n"
            "zz 1.2.3\n"
            "  Does nothing.\n"
            "  inputs:  data (series or decomposition), events (events)\n"
            "  outputs: out (series or decomposition), empty ()\n");
  // An empty registry gives an empty string, not a header or a newline.
  EXPECT_EQ(quorvane_cli::operation_blocks(quorvane_pipeline::Registry{}), "");
}

}  // namespace
