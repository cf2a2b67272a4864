/*
 * Checks that PipelineSpec reads one pipeline description the same way from TOML and from JSON,
 * which shapes of the input declaration it accepts, and which problem texts its reading errors
 * carry. The helpers turn a reading result into one string, either "<ok>" or the displayed error,
 * so each test compares plain text. For TOML only the report's last line is compared with a fixed
 * problem, after a prefix check on the first part. For JSON the whole one-line message, position
 * included, is compared. Specs are compared field by field and as whole values, and params are
 * printed as compact JSON to show their key order.
 */
#include "application/pipeline/spec.hpp"

#include <gtest/gtest.h>

namespace qp = quorvane_pipeline;

namespace {

// Four chained steps, with the input written in both forms: a single name, or a table from port
// name to either a pipeline input or "step.output". Params appear both inline and as a
// [step.params] sub-table, and one step sets keep = false.
const char* kDemoToml = R"(
[pipeline]
name = "demo"
inputs = { bold = "series", events = "events" }

[[step]]
id = "modes"
op = "emd"
input = "bold"
params = { max_imfs = 6 }

[[step]]
id = "attrs"
op = "hilbert"
input = "modes"
keep = false

[[step]]
id = "tf"
op = "hilbert_spectrum"
input = { attributes = "attrs.attributes" }
[step.params]
n_bins = 20
f_min = 0.01
f_max = 0.1

[[step]]
id = "ep"
op = "epoch"
input = { events = "events", data = "tf.power" }
params = { lag_s = 0.0 }
)";

// The same pipeline in JSON, with the inputs and params keys in a different order from kDemoToml;
// the header still compares equal to the TOML one, but params print in this text order.
const char* kDemoJson = R"({
  "pipeline": {"name": "demo", "inputs": {"events": "events", "bold": "series"}},
  "step": [
    {"id": "modes", "op": "emd", "input": "bold", "params": {"max_imfs": 6}},
    {"id": "attrs", "op": "hilbert", "input": "modes", "keep": false},
    {"id": "tf", "op": "hilbert_spectrum", "input": {"attributes": "attrs.attributes"},
     "params": {"f_min": 0.01, "f_max": 0.1, "n_bins": 20}},
    {"id": "ep", "op": "epoch", "input": {"data": "tf.power", "events": "events"}, "params": {"lag_s": 0.0}}
  ]
})";

// "<ok>" stands in for success so that a test expecting an error fails with a readable mismatch
// instead of calling error() on a success.
std::string toml_error(std::string_view text) {
  auto r = qp::PipelineSpec::from_toml(text);
  return r.ok() ? std::string("<ok>") : r.error().display();
}

// Same contract as toml_error, for the JSON reader.
std::string json_error(std::string_view text) {
  auto r = qp::PipelineSpec::from_json(text);
  return r.ok() ? std::string("<ok>") : r.error().display();
}

// The problem text of a TOML report: its last line.
std::string last_line(std::string text) {
  // One trailing newline is dropped first, so that a report ending in '\n' does not give an empty
  // last line; for "a\nb\n" the text becomes "a\nb", rfind finds index 1, and "b" is returned.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  // Text without any newline is returned whole.
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

TEST(Spec, WorkedExampleReadsFromTomlAndJson) {
  auto t = qp::PipelineSpec::from_toml(kDemoToml);
  ASSERT_TRUE(t.ok()) << t.error().display();
  const qp::PipelineSpec& s = t.value();
  EXPECT_EQ(s.pipeline.name, "demo");
  // The test expects "bold" first and "events" second.
  auto kinds = s.pipeline.inputs.kinds();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].first, "bold");
  EXPECT_EQ(kinds[0].second, qp::ArtifactKind::Series);
  EXPECT_EQ(kinds[1].second, qp::ArtifactKind::Events);
  ASSERT_EQ(s.step.size(), 4u);
  EXPECT_EQ(s.step[0].input.form, qp::InputSpec::Form::One);
  EXPECT_EQ(s.step[0].input.one, "bold");
  EXPECT_TRUE(s.step[0].keep);
  EXPECT_FALSE(s.step[1].keep);
  // A step that gives no params reads as an empty JSON object, not as null.
  EXPECT_EQ(s.step[1].params, qp::Json::object());
  // Read from TOML, params print in sorted key order (f_max, f_min, n_bins) even though the text
  // gives n_bins first.
  EXPECT_EQ(qp::to_compact_json(s.step[2].params), R"({"f_max":0.1,"f_min":0.01,"n_bins":20})");
  // The input table yields "data" first even though the TOML lists events first.
  EXPECT_EQ(s.step[3].input.table.begin()->first, "data");

  auto j = qp::PipelineSpec::from_json(kDemoJson);
  ASSERT_TRUE(j.ok()) << j.error().display();
  EXPECT_EQ(j->pipeline, s.pipeline);
  // Only id, input and keep are compared per step here; params are checked on their own below,
  // because their printed key order differs between the two readings.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(j->step[i].id, s.step[i].id);
    EXPECT_EQ(j->step[i].input, s.step[i].input);
    EXPECT_EQ(j->step[i].keep, s.step[i].keep);
  }
  // JSON keeps the text's key order inside params.
  EXPECT_EQ(qp::to_compact_json(j->step[2].params), R"({"f_min":0.01,"f_max":0.1,"n_bins":20})");
}

TEST(Spec, InputDeclarationForms) {
  // The list form keeps duplicates, so three names with "bold" twice still give three kinds.
  auto list = qp::PipelineSpec::from_toml("[pipeline]\nname = \"p\"\ninputs = [\"bold\", \"aux\", \"bold\"]\n");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->pipeline.inputs.form, qp::InputDecl::Form::List);
  EXPECT_EQ(list->pipeline.inputs.kinds().size(), 3u);
  // With no inputs key the declaration defaults to an empty list, and with no [[step]] there are
  // no steps.
  auto absent = qp::PipelineSpec::from_toml("[pipeline]\nname = \"p\"\n");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->pipeline.inputs.form, qp::InputDecl::Form::List);
  EXPECT_TRUE(absent->pipeline.inputs.kinds().empty());
  EXPECT_TRUE(absent->step.empty());
  // An empty inline table is still the table form, which is distinct from leaving the key out.
  auto empty_table = qp::PipelineSpec::from_toml("[pipeline]\nname = \"p\"\ninputs = {}\n");
  ASSERT_TRUE(empty_table.ok());
  EXPECT_EQ(empty_table->pipeline.inputs.form, qp::InputDecl::Form::Table);
  // In JSON a kind may also be written as a one-key object whose value is null; the key names the
  // kind.
  auto null_kind = qp::PipelineSpec::from_json(R"({"pipeline": {"name": "p", "inputs": {"ev": {"events": null}}}})");
  ASSERT_TRUE(null_kind.ok()) << null_kind.error().display();
  EXPECT_EQ(null_kind->pipeline.inputs.table.at("ev"), qp::ArtifactKind::Events);
  // The lowercase kind name is accepted, whereas the capitalised "Series" in the error cases below
  // is refused.
  auto decomposition = qp::PipelineSpec::from_toml("[pipeline]\nname = \"p\"\ninputs = { d = \"decomposition\" }\n");
  EXPECT_TRUE(decomposition.ok());
  // The header may be an array whose first element is the name; the error cases show that an empty
  // array is refused.
  auto header_array = qp::PipelineSpec::from_toml("pipeline = [\"p\"]\n");
  ASSERT_TRUE(header_array.ok());
  EXPECT_EQ(header_array->pipeline.name, "p");
}

TEST(Spec, ReadingErrorsUseTheFixedTexts) {
  struct Case {
    const char* toml;
    const char* problem;
  } cases[] = {
      {"", "missing field `pipeline`"},
      {"[other]\n", "unknown field `other`, expected `pipeline` or `step`"},
      {"[pipeline]\nnam = \"p\"\n", "unknown field `nam`, expected `name` or `inputs`"},
      {"[pipeline]\nname = \"p\"\n[[step]]\nid = \"a\"\nop = \"x\"\nparam = {}\n",
       "unknown field `param`, expected one of `id`, `op`, `input`, `params`, `keep`"},
      {"[pipeline]\nname = \"p\"\n[[step]]\nid = \"a\"\n", "missing field `op`"},
      {"[pipeline]\nname = \"p\"\n[[step]]\nid = \"a\"\nop = \"x\"\nkeep = \"false\"\n",
       "invalid type: string \"false\", expected a boolean"},
      {"[pipeline]\nname = \"p\"\n[step]\nid = \"a\"\nop = \"x\"\n", "invalid type: map, expected a sequence"},
      {"[pipeline]\nname = \"p\"\ninputs = { b = \"Series\" }\n",
       "data did not match any variant of untagged enum InputDecl"},
      {"[pipeline]\nname = \"p\"\ninputs = [\"b\", 3]\n", "data did not match any variant of untagged enum InputDecl"},
      {"[pipeline]\nname = \"p\"\n[[step]]\nid = \"a\"\nop = \"x\"\ninput = 3\n",
       "data did not match any variant of untagged enum InputSpec"},
      {"pipeline = []\n", "invalid length 0, expected struct PipelineHeader with 2 elements"},
      {"pipeline = 3\n", "invalid type: integer `3`, expected struct PipelineHeader"},
      {"pipeline = 1979-05-27\n", "invalid type: datetime, expected struct PipelineHeader"},
  };
  // Each case is a TOML text paired with the exact last line its report must end with.
  for (const auto& c : cases) {
    std::string e = toml_error(c.toml);
    // rfind with start position 0 succeeds only at index 0, so this is a prefix test.
    EXPECT_EQ(e.rfind("cannot read pipeline spec: TOML parse error at line ", 0), 0u) << e;
    EXPECT_EQ(last_line(e), c.problem) << c.toml;
  }
}

TEST(Spec, JsonReadingErrors) {
  // JSON errors are a single line that ends with the line and column where reading stopped, unlike
  // the multi-line TOML report.
  EXPECT_EQ(json_error(R"({"pipeline": {"name": "p", "name": "q"}})"),
            "cannot read pipeline spec: duplicate field `name` at line 1 column 33");
  EXPECT_EQ(json_error(R"({"pipeline": {"name": "p"}, "step": [{"id": "a", "op": "x", "kep": true}]})"),
            "cannot read pipeline spec: unknown field `kep`, expected one of `id`, `op`, `input`, `params`, "
            "`keep` at line 1 column 65");
  // A header array with a third element is reported as trailing characters at the column of that
  // extra element.
  EXPECT_EQ(json_error(R"({"pipeline": ["p", [], 1]})"),
            "cannot read pipeline spec: trailing characters at line 1 column 24");
  // For a second top-level value only the prefix and the failure itself are checked, not the full
  // message.
  EXPECT_EQ(json_error(R"({"pipeline": {"name": "p"}} {})").rfind("cannot read pipeline spec: ", 0), 0u);
  EXPECT_NE(json_error(R"({"pipeline": {"name": "p"}} {})"), "<ok>");
}

TEST(Spec, KeyOrderDoesNotMatter) {
  // The second text reorders the step keys and the nested params keys and puts [[step]] before
  // [pipeline]; the printed params and the whole specs must still match.
  auto a = qp::PipelineSpec::from_toml(
      "[pipeline]\nname = \"p\"\n[[step]]\nid = \"s\"\nop = \"o\"\nparams = { b = 1, a = { y = 2, x = 3 } }\n");
  auto b = qp::PipelineSpec::from_toml(
      "[[step]]\nparams = { a = { x = 3, y = 2 }, b = 1 }\nop = \"o\"\nid = \"s\"\n[pipeline]\nname = \"p\"\n");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(qp::to_compact_json(a->step[0].params), qp::to_compact_json(b->step[0].params));
  EXPECT_EQ(a.value(), b.value());
}
