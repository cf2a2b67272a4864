// The reconstruct operation: canonical parameters, schema, and its run.
#include <gtest/gtest.h>

#include "application/operations/reconstruct.hpp"
#include "application/pipeline/json_text.hpp"

namespace {

using quorvane_operations::ReconstructOperation;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;

// Three modes over two channels of four samples: mode k, channel c, sample s
// holds (k + 1) * 10^c * (s + 1).
quorvane_decomposition::Decomposition sample_decomposition() {
  // Checks the reconstruct operation: its descriptor and summary, how resolve turns JSON
  // parameters into canonical JSON or an error message, the exact published parameter schema, and
  // run, which sums the listed modes of a decomposition on port "modes" into a series on port
  // "signal". The run tests all use one small three-mode decomposition whose values make every sum
  // easy to predict. The failure table shows which checks resolve leaves to run, and that run
  // reads parameters before it looks at its input.
  quorvane_base::Array3 modes({3, 2, 4});
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t s = 0; s < 4; ++s)
        modes(k, c, s) = static_cast<double>(k + 1) * (c == 0 ? 1.0 : 10.0) * static_cast<double>(s + 1);
  // Takes one centre frequency per mode and one label per channel, and a sampling rate of 100 that
  // the run test expects to find on the summed series; value() assumes that create succeeds for
  // this input.
  return quorvane_decomposition::Decomposition::create(std::move(modes), {1.0, 2.0, 3.0}, {"a", "b"}, false, 100.0)
      .value();
}

// Puts the artifact under "modes", the only input port the descriptor declares, so run finds it
// there.
ArtifactMap inputs_with(quorvane_pipeline::ArtifactPtr artifact) {
  ArtifactMap m;
  m.emplace("modes", std::move(artifact));
  return m;
}

TEST(Reconstruct, Descriptor) {
  ReconstructOperation op;
  auto d = op.descriptor();
  EXPECT_EQ(d.name, "reconstruct");
  EXPECT_EQ(d.version, "0.2.0");
  ASSERT_EQ(d.inputs.size(), 1u);
  EXPECT_EQ(d.inputs[0].name, "modes");
  ASSERT_EQ(d.inputs[0].kinds.size(), 1u);
  EXPECT_EQ(d.inputs[0].kinds[0], quorvane_pipeline::ArtifactKind::Decomposition);
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_EQ(d.outputs[0].name, "signal");
  EXPECT_EQ(d.outputs[0].kinds[0], quorvane_pipeline::ArtifactKind::Series);
  EXPECT_EQ(op.summary(), "Sums chosen modes of a decomposition back into a series, for example to keep one band.");
}

TEST(Reconstruct, Resolve) {
  ReconstructOperation op;
  struct Case {
    const char* params;
    const char* result;  // canonical JSON, or the message
  };
  // Resolve keeps the list as given, with order and duplicates intact ([2,0,2] comes back
  // unchanged), and it accepts an empty list. Non-emptiness, uniqueness and range are checked only
  // by run, as RunFailures shows.
  const Case cases[] = {
      {R"({"modes":[2,0,2]})", R"({"modes":[2,0,2]})"},
      {R"({"modes":[]})", R"({"modes":[]})"},
      {R"({})", "missing field `modes`"},
      {R"({"modes":[-1]})", "invalid value: integer `-1`, expected u64"},
      {R"({"modes":[1.5]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"modes":["0"]})", "invalid type: string \"0\", expected u64"},
      {R"({"modes":[0],"keep":1})", "unknown field `keep`, expected `modes`"},
  };
  // One column holds either the canonical JSON or the error text. Streaming the params string
  // names the failing case.
  for (const Case& c : cases) {
    auto r = op.resolve(Json::parse(c.params));
    EXPECT_EQ(r.ok() ? to_compact_json(r.value()) : r.error(), c.result) << c.params;
  }
}

TEST(Reconstruct, SchemaIsTheWorkedExample) {
  ReconstructOperation op;
  EXPECT_EQ(to_compact_json(op.params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{"modes":{"type":"array",)"
            R"("items":{"type":"integer","format":"uint","minimum":0},)"
            R"("description":"Mode indices to sum, counted from the lowest frequency."}},)"
            R"("required":["modes"],"title":"Params","$schema":"https://json-schema.org/draft/2020-12/schema"})");
}

TEST(Reconstruct, RunSumsChosenModes) {
  ReconstructOperation op;
  auto inputs = inputs_with(Artifact::make(sample_decomposition()));
  auto forward = op.run(Json::parse(R"({"modes":[0,2]})"), inputs);
  // The same two modes in the opposite order must give the same sum, so the order of the list has
  // no effect on the result.
  auto backward = op.run(Json::parse(R"({"modes":[2,0]})"), inputs);
  ASSERT_TRUE(forward.ok()) << forward.error();
  ASSERT_TRUE(backward.ok());
  ASSERT_EQ(forward.value().size(), 1u);
  // get_if gives null when the output is not a series, and the next assertion checks for that
  // before any dereference.
  const auto* series = forward.value().at("signal")->get_if<quorvane_signals::MultichannelSeries>();
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(series->labels(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(series->sampling_rate(), 100.0);
  ASSERT_EQ(series->n_samples(), 4u);
  const auto* other = backward.value().at("signal")->get_if<quorvane_signals::MultichannelSeries>();
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t s = 0; s < 4; ++s) {
      // Mode k holds (k + 1) times the base, so modes 0 and 2 add up to 1 + 3 = 4 times it. For
      // example, channel 1, sample 2 gives 4 * 10 * 3 = 120.
      double expected = 4.0 * (c == 0 ? 1.0 : 10.0) * static_cast<double>(s + 1);  // modes 1 and 3 times the base
      EXPECT_EQ(series->data()(c, s), expected);
      EXPECT_EQ(other->data()(c, s), expected);
    }
}

TEST(Reconstruct, RunFailures) {
  ReconstructOperation op;
  auto decomposition = inputs_with(Artifact::make(sample_decomposition()));
  auto series = inputs_with(Artifact::make(
      quorvane_signals::MultichannelSeries::create(quorvane_base::Matrix({1, 3}, {1.0, 2.0, 3.0}), {"x"}, 10.0)
          .value()));
  struct Case {
    const char* params;
    const ArtifactMap* inputs;
    const char* message;
  };
  // An empty map, so the "modes" port is absent.
  const ArtifactMap none;
  // Each message names the first check that fails. [9,9] is reported as out of range rather than
  // as listed twice, and the range message quotes the mode count, which is 3 here.
  const Case cases[] = {
      {R"({"modes":[]})", &decomposition, "invalid parameter `modes`: choose at least one mode"},
      {R"({"modes":[1,1]})", &decomposition, "invalid parameter `modes`: mode 1 is listed twice"},
      {R"({"modes":[9,9]})", &decomposition, "invalid parameter `modes`: mode 9 does not exist; there are 3 modes"},
      {R"({"modes":[0]})", &none, "input \"modes\" missing"},
      {R"({"modes":[0]})", &series, "input \"modes\" must be a decomposition"},
      // parameters are read before the input is looked at
      {R"({"mode":[0]})", &none, "unknown field `mode`, expected `modes`"},
  };
  for (const Case& c : cases) {
    auto r = op.run(Json::parse(c.params), *c.inputs);
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
