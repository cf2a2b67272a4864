// The VMD-family pipeline operations: canonical parameters, refusals,
// schemas, descriptors and runs.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "application/operations/mvmd.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/json_text.hpp"
#include "methods/mvmd/variants.hpp"

#include "../operations/resolved.hpp"

namespace {

using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;
using quorvane_test::ops::resolved;

// Shared canonical prefix: the six fields every VMD-family operation resolves to, in their fixed
// order and with defaults filled in. The closing brace is left off so each case can end it with
// "}" or append the noise fields of na_mvmd.
constexpr const char* kSix = R"({"num_modes":3,"alpha":2000.0,"init":"zero","tolerance":0.001,"tau":0.01,"max_iterations":500)";

// resolved(op, params) gives either the canonical compact JSON or "error: " plus a message.
// Required fields keep their values, and missing fields take defaults. Whole numbers given for
// double fields come back with a fraction, so 2000 becomes 2000.0 and tau 0 becomes 0.0. Field
// order follows the canonical layout, not the input.
TEST(VmdFamily, CanonicalParameters) {
  struct Case {
    const char* op;
    const char* params;
    std::string canonical;
  };
  // Case three shows that na_mvmd alone gains noise_channels 1, noise_sd 0.8 and seed 0 when they
  // are absent. In the vmd case, explicit nulls for the noise keys are accepted and dropped.
  const Case cases[] = {
      {"vmd", R"({"num_modes":3,"alpha":2000})", std::string(kSix) + "}"},
      {"mvmd", R"({"num_modes":3,"alpha":2000})", std::string(kSix) + "}"},
      {"na_mvmd", R"({"num_modes":3,"alpha":2000})", std::string(kSix) + R"(,"noise_channels":1,"noise_sd":0.8,"seed":0})"},
      {"na_mvmd", R"({"num_modes":3,"alpha":2000,"noise_sd":0.5,"seed":7})",
       std::string(kSix) + R"(,"noise_channels":1,"noise_sd":0.5,"seed":7})"},
      {"vmd", R"({"num_modes":3,"alpha":2000,"noise_channels":null,"noise_sd":null,"seed":null})",
       std::string(kSix) + "}"},
      {"mvmd", R"({"alpha":2000.0,"num_modes":3,"tau":0,"init":"uniform"})",
       R"({"num_modes":3,"alpha":2000.0,"init":"uniform","tolerance":0.001,"tau":0.0,"max_iterations":500})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolved(c.op, c.params), c.canonical) << c.op << " " << c.params;
    // Resolving the canonical text again must give it back unchanged, so a stored resolved record
    // stays stable.
    EXPECT_EQ(resolved(c.op, c.canonical.c_str()), c.canonical) << "fixed point: " << c.op;
  }
}

// Refusals come back as "error: " plus the exact message. Any noise key on vmd or mvmd is refused
// even with a valid value.
TEST(VmdFamily, Refusals) {
  struct Case {
    const char* op;
    const char* params;
    const char* message;
  };
  // The na_mvmd case with both num_modes and noise_channels at 0 expects the noise_channels
  // message, which pins the order of the checks. tau accepts 0 but not -1, while noise_sd must be
  // strictly positive.
  const Case cases[] = {
      {"vmd", R"({"num_modes":3,"alpha":2000,"seed":1})", "`noise_channels`, `noise_sd` and `seed` only apply to na_mvmd"},
      {"mvmd", R"({"num_modes":3,"alpha":2000,"noise_channels":2})",
       "`noise_channels`, `noise_sd` and `seed` only apply to na_mvmd"},
      {"na_mvmd", R"({"num_modes":0,"alpha":2000,"noise_channels":0})",
       "invalid parameter `noise_channels`: must be at least 1"},
      {"mvmd", R"({"num_modes":0,"alpha":2000})", "invalid parameter `num_modes`: must be at least 1"},
      {"vmd", R"({"num_modes":2,"alpha":2000,"tau":-1})", "invalid parameter `tau`: must be finite and non-negative"},
      {"na_mvmd", R"({"num_modes":2,"alpha":2000,"noise_sd":0})", "invalid parameter `noise_sd`: must be finite and positive"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.op, c.params), std::string("error: ") + c.message) << c.params;
  // reading failures: the reader's own messages
  for (const char* op : {"vmd", "mvmd", "na_mvmd"}) {
    // A missing required field, an unknown field or a wrong enum spelling fails in the reader.
    // Only the field or variant name is checked, not the whole message. Variant names are
    // case-sensitive, so "Zero" is refused.
    EXPECT_NE(resolved(op, R"({"alpha":1})").find("num_modes"), std::string::npos);
    EXPECT_NE(resolved(op, R"({"num_modes":1})").find("alpha"), std::string::npos);
    EXPECT_NE(resolved(op, R"({"num_modes":1,"alpha":1,"noise":1})").find("unknown field `noise`"), std::string::npos);
    EXPECT_NE(resolved(op, R"({"num_modes":1,"alpha":1,"init":"Zero"})").find("unknown variant `Zero`"),
              std::string::npos);
  }
}

// The schemas are compared as compact JSON text, so both key order and wording matter. vmd and
// mvmd share one schema. na_mvmd splices its three nullable noise properties between
// max_iterations and the closing of properties, and their defaults match the resolved defaults.
TEST(VmdFamily, Schemas) {
  const std::string common =
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("num_modes":{"type":"integer","format":"uint","minimum":0,"description":"Number of modes K."},)"
      R"("alpha":{"type":"number","format":"double","description":"Bandwidth penalty; larger means narrower modes."},)"
      R"("init":{"$ref":"#/$defs/Init","description":"Starting centre frequencies: `zero`, `linear` (evenly over [0, 0.5]), `exponential`, or `uniform` ((0.5/K)·k).","default":"zero"},)"
      R"("tolerance":{"type":"number","format":"double","description":"Stop when the mean squared update falls below this.","default":0.001},)"
      R"("tau":{"type":"number","format":"double","description":"Dual ascent step; 0 lets noise stay out of the modes.","default":0.01},)"
      R"("max_iterations":{"type":"integer","format":"uint","minimum":0,"description":"Iteration cap.","default":500})";
  const std::string tail =
      R"(},"required":["num_modes","alpha"],"title":"Params","$schema":"https://json-schema.org/draft/2020-12/schema",)"
      R"("$defs":{"Init":{"type":"string","enum":["zero","linear","exponential","uniform"]}}})";
  const std::string noise =
      R"(,"noise_channels":{"type":["integer","null"],"format":"uint","minimum":0,"description":"na_mvmd only: white-noise channels appended before decomposing.","default":1},)"
      R"("noise_sd":{"type":["number","null"],"format":"double","description":"na_mvmd only: noise SD relative to the unit-SD signal channels.","default":0.8},)"
      R"("seed":{"type":["integer","null"],"format":"uint64","minimum":0,"description":"na_mvmd only: seed for the noise.","default":0})";
  auto registry = quorvane_operations::builtin_registry();
  EXPECT_EQ(to_compact_json(registry.get("vmd")->params_schema()), common + tail);
  EXPECT_EQ(to_compact_json(registry.get("mvmd")->params_schema()), common + tail);
  EXPECT_EQ(to_compact_json(registry.get("na_mvmd")->params_schema()), common + noise + tail);
}

// Each of the three operations reports version 0.2.0, exactly one input named "signal", one output
// named "modes" and its own summary.
TEST(VmdFamily, Descriptors) {
  auto registry = quorvane_operations::builtin_registry();
  const std::pair<const char*, const char*> cases[] = {
      {"vmd", "Variational mode decomposition of each channel on its own."},
      {"mvmd", "Multivariate variational mode decomposition: K modes shared by all channels."},
      {"na_mvmd", "Noise-assisted MVMD: MVMD with white-noise channels appended, less sensitive to K."},
  };
  for (const auto& [name, summary] : cases) {
    auto op = registry.get(name);
    // ASSERT stops the case before a null op is dereferenced.
    ASSERT_TRUE(op);
    auto d = op->descriptor();
    EXPECT_EQ(d.name, name);
    EXPECT_EQ(d.version, "0.2.0");
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, "signal");
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].name, "modes");
    EXPECT_EQ(op->summary(), summary);
  }
}

// Two channels of 300 samples at 100 Hz (the 100.0 matches the 1/100 step of t), so 3 s of data.
// Each channel is a 4 Hz tone, shifted by a phase of c radians, plus a shared 30 Hz tone at half
// amplitude. At i = 150, t = 1.5 s.
quorvane_signals::MultichannelSeries two_tones() {
  quorvane_base::Matrix data({2, 300});
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 300; ++i) {
      const double t = static_cast<double>(i) / 100.0;
      data(c, i) = std::sin(2 * std::numbers::pi * 4.0 * t + static_cast<double>(c)) +
                   0.5 * std::sin(2 * std::numbers::pi * 30.0 * t);
    }
  return quorvane_signals::MultichannelSeries::create(std::move(data), {"a", "b"}, 100.0).value();
}

TEST(VmdFamily, RunsGiveTheDecomposersResults) {
  auto registry = quorvane_operations::builtin_registry();
  const auto series = two_tones();
  ArtifactMap inputs;
  inputs.emplace("signal", Artifact::make(series));
  // These are the same values the resolver fills in for {"num_modes":2,"alpha":2000} with the
  // remaining fields at their defaults, so the direct run below can be compared exactly with the
  // operation's run.
  const quorvane_mvmd::MvmdParams settings{2, 2000.0, 0.001, 0.01, 500, quorvane_mvmd::CentreInit::Zero};
  // na_mvmd without its noise keys runs with 1 channel, SD 0.8, seed 0
  auto out = registry.get("na_mvmd")->run(Json::parse(R"({"num_modes":2,"alpha":2000})"), inputs).value();
  // With noise settings of 1 channel, SD 0.8 and seed 0, exact equality of modes shows the
  // operation passes its defaults straight to the decomposer and that seeded runs repeat.
  auto direct = quorvane_mvmd::NaMvmd::create(settings, {1, 0.8, 0}).value().decompose(series).value();
  EXPECT_EQ(out.at("modes")->get_if<quorvane_decomposition::Decomposition>()->modes(), direct.modes());
  for (const char* op : {"vmd", "mvmd"}) {
    auto r = registry.get(op)->run(Json::parse(R"({"num_modes":2,"alpha":2000})"), inputs).value();
    const auto& d = *r.at("modes")->get_if<quorvane_decomposition::Decomposition>();
    // Only mvmd yields modes aligned across channels; vmd decomposes each channel on its own. Both
    // keep the series' channel labels.
    EXPECT_EQ(d.aligned_across_channels(), std::string(op) == "mvmd");
    EXPECT_EQ(d.labels(), series.labels());
  }
  // run does not complete the record again: vmd and mvmd ignore noise keys
  for (const char* op : {"vmd", "mvmd"}) {
    auto plain = registry.get(op)->run(Json::parse(R"({"num_modes":2,"alpha":2000})"), inputs);
    auto noisy =
        registry.get(op)->run(Json::parse(R"({"num_modes":2,"alpha":2000,"noise_channels":3,"seed":9})"), inputs);
    ASSERT_TRUE(noisy.ok()) << op << ": " << noisy.error();
    EXPECT_EQ(noisy.value().at("modes")->get_if<quorvane_decomposition::Decomposition>()->modes(),
              plain.value().at("modes")->get_if<quorvane_decomposition::Decomposition>()->modes());
  }
  // Parameters are checked before inputs: with no inputs at all, num_modes 0 still reports the
  // parameter error. Only valid parameters reach the missing-input message.
  const ArtifactMap none;
  EXPECT_EQ(registry.get("vmd")->run(Json::parse(R"({"num_modes":0,"alpha":1})"), none).error(),
            "invalid parameter `num_modes`: must be at least 1");
  EXPECT_EQ(registry.get("vmd")->run(Json::parse(R"({"num_modes":1,"alpha":1})"), none).error(),
            "input \"signal\" missing");
  ArtifactMap wrong;
  // A Decomposition placed under "signal" is refused by its type, not by its name.
  wrong.emplace("signal", Artifact::make(quorvane_decomposition::Decomposition::create(
                                             quorvane_base::Array3({1, 1, 2}, {1.0, 2.0}), {1.0}, {"a"}, true, 1.0)
                                             .value()));
  EXPECT_EQ(registry.get("mvmd")->run(Json::parse(R"({"num_modes":1,"alpha":1})"), wrong).error(),
            "input \"signal\" must be a series");
}

}  // namespace
