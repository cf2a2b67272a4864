// The EMD-family operations: completion, canonical parameters, checks,
// schemas and runs.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "application/operations/emd.hpp"
#include "application/operations/registry.hpp"
#include "domain/base/format.hpp"
#include "application/pipeline/json_text.hpp"

#include "resolved.hpp"

namespace {

using quorvane_operations::emd::Variant;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;
using quorvane_test::ops::resolved;

TEST(EmdFamily, CanonicalParameters) {
  struct Case {
    const char* op;
    const char* params;
    const char* canonical;
  };
  // Each case gives an operation, its raw parameters and the exact compact JSON resolve must
  // return; integer inputs for float fields such as sd 1 come back as 1.0.
  const Case cases[] = {
      {"emd", "{}", R"({"stop":"rilling","sd":0.05,"sd2":0.5,"tol":0.05})"},
      {"memd", "{}", R"({"stop":"rilling","sd":0.075,"sd2":0.75,"tol":0.075,"num_directions":64})"},
      {"eemd", "{}", R"({"stop":"fixed","siftings":10,"trials":100,"noise_sd":0.2,"seed":0})"},
      {"ceemdan", "{}", R"({"stop":"rilling","sd":0.05,"sd2":0.5,"tol":0.05,"trials":100,"epsilon":0.2,"seed":0})"},
      {"emd", R"({"max_imfs":4})", R"({"stop":"rilling","sd":0.05,"sd2":0.5,"tol":0.05,"max_imfs":4})"},
      // spelled-out defaults in any order
      {"emd", R"({"tol":0.05,"sd2":0.5,"stop":"rilling","sd":0.05})", R"({"stop":"rilling","sd":0.05,"sd2":0.5,"tol":0.05})"},
      {"emd", R"({"sd":1})", R"({"stop":"rilling","sd":1.0,"sd2":0.5,"tol":0.05})"},
      {"emd", R"({"sd":1.0})", R"({"stop":"rilling","sd":1.0,"sd2":0.5,"tol":0.05})"},
      {"emd", R"({"stop":"s_number"})", R"({"stop":"s_number","count":2})"},
      {"emd", R"({"stop":"fixed","siftings":3})", R"({"stop":"fixed","siftings":3})"},
      {"memd", R"({"sd":0.1})", R"({"stop":"rilling","sd":0.1,"sd2":0.75,"tol":0.075,"num_directions":64})"},
      {"memd", R"({"num_directions":6,"max_imfs":1})",
       R"({"stop":"rilling","sd":0.075,"sd2":0.75,"tol":0.075,"max_imfs":1,"num_directions":6})"},
      {"eemd", R"({"stop":"rilling"})",
       R"({"stop":"rilling","sd":0.05,"sd2":0.5,"tol":0.05,"trials":100,"noise_sd":0.2,"seed":0})"},
      {"eemd", R"({"stop":null,"seed":18446744073709551615,"max_imfs":1})",
       R"({"stop":"fixed","siftings":10,"max_imfs":1,"trials":100,"noise_sd":0.2,"seed":18446744073709551615})"},
      {"ceemdan", R"({"trials":5,"epsilon":1})",
       R"({"stop":"rilling","sd":0.05,"sd2":0.5,"tol":0.05,"trials":5,"epsilon":1.0,"seed":0})"},
  };
  // resolved gives either the compact canonical text or "error: " plus the message, so successes
  // and refusals share one comparison.
  for (const Case& c : cases) EXPECT_EQ(resolved(c.op, c.params), c.canonical) << c.op << " " << c.params;
}

// Feeding canonical text back through resolve must change nothing, so a step written with every
// default spelled out gets the same parameters as an empty one.
TEST(EmdFamily, CanonicalParametersAreAFixedPoint) {
  for (const char* op : {"emd", "memd", "eemd", "ceemdan"}) {
    std::string once = resolved(op, "{}");
    EXPECT_EQ(resolved(op, once.c_str()), once) << op;
  }
}

TEST(EmdFamily, IntegralFloatGivesTheSameStepKey) {
  auto registry = quorvane_operations::builtin_registry();
  auto op = registry.get("emd");
  // Both spellings must resolve; value() would fail the test if either were refused.
  auto a = op->resolve(Json::parse(R"({"sd":1})")).value();
  auto b = op->resolve(Json::parse(R"({"sd":1.0})")).value();
  // the step key hashes the compact text of the canonical parameters
  EXPECT_EQ(to_compact_json(a), to_compact_json(b));
}

// Cases fall into three stages in order. The reader rejects unknown names, case-mismatched
// variants and wrong JSON types or signs. Completion rejects settings that belong to a stop or
// variant other than the chosen one. The decomposers then check value ranges.
TEST(EmdFamily, Refusals) {
  struct Case {
    const char* op;
    const char* params;
    const char* message;
  };
  const std::string stop_settings =
      "only the chosen stop's settings apply: sd, sd2 and tol for rilling, count for s_number, siftings for fixed";
  // Since eemd's default stop is fixed, a bare sd is foreign to it, while emd's default rilling
  // stop makes a bare count foreign; eemd's siftings 0 reaches the range check because siftings
  // belongs to its default stop.
  const Case cases[] = {
      // reader
      {"emd", R"({"alpha":1})",
       "unknown field `alpha`, expected one of `stop`, `sd`, `sd2`, `tol`, `count`, `siftings`, `max_imfs`, "
       "`num_directions`, `trials`, `noise_sd`, `epsilon`, `seed`"},
      {"emd", R"({"stop":"Rilling"})", "unknown variant `Rilling`, expected one of `rilling`, `s_number`, `fixed`"},
      {"emd", R"({"max_imfs":-1})", "invalid value: integer `-1`, expected u64"},
      {"eemd", R"({"seed":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"emd", R"({"sd":"0.1"})", "invalid type: string \"0.1\", expected f64"},
      // completion
      {"emd", R"({"count":3})", stop_settings.c_str()},
      {"eemd", R"({"sd":0.1})", stop_settings.c_str()},
      {"emd", R"({"stop":"s_number","siftings":3})", stop_settings.c_str()},
      {"emd", R"({"stop":"fixed","count":3})", stop_settings.c_str()},
      {"emd", R"({"seed":1})", "`trials` and `seed` only apply to eemd and ceemdan"},
      {"memd", R"({"trials":1})", "`trials` and `seed` only apply to eemd and ceemdan"},
      {"emd", R"({"noise_sd":0.1})", "`noise_sd` only applies to eemd"},
      {"memd", R"({"epsilon":0.1})", "`epsilon` only applies to ceemdan"},
      {"ceemdan", R"({"noise_sd":0.1})", "`noise_sd` only applies to eemd"},
      {"eemd", R"({"epsilon":0.1})", "`epsilon` only applies to ceemdan"},
      {"eemd", R"({"num_directions":8,"epsilon":0.1})", "`num_directions` only applies to memd"},
      {"emd", R"({"num_directions":8,"seed":1})", "`num_directions` only applies to memd"},
      {"ceemdan", R"({"num_directions":8})", "`num_directions` only applies to memd"},
      // decomposers
      {"emd", R"({"stop":"s_number","count":0})", "invalid parameter `stop`: the count must be at least 1"},
      {"eemd", R"({"siftings":0})", "invalid parameter `stop`: the count must be at least 1"},
      {"emd", R"({"sd":0})", "invalid parameter `stop`: rilling thresholds must be finite and positive"},
      {"ceemdan", R"({"tol":-1})", "invalid parameter `stop`: rilling thresholds must be finite and positive"},
      {"emd", R"({"max_imfs":0})", "invalid parameter `max_imfs`: must be at least 1"},
      {"memd", R"({"num_directions":5})", "invalid parameter `num_directions`: must be at least 6"},
      {"eemd", R"({"trials":0})", "invalid parameter `trials`: must be at least 1"},
      {"ceemdan", R"({"trials":0})", "invalid parameter `trials`: must be at least 1"},
      {"eemd", R"({"noise_sd":0})", "invalid parameter `noise_sd`: must be finite and positive"},
      {"ceemdan", R"({"epsilon":-0.1})", "invalid parameter `epsilon`: must be finite and positive"},
  };
  // The message must match exactly, including the list of expected fields and the backtick
  // quoting.
  for (const Case& c : cases)
    EXPECT_EQ(resolved(c.op, c.params), std::string("error: ") + c.message) << c.op << " " << c.params;
}

// The plain emd schema omits num_directions, trials, noise_sd, epsilon and seed, and it gives no
// default for count or siftings because they apply only when their stop is chosen.
TEST(EmdFamily, EmdSchema) {
  auto schema = quorvane_operations::emd::variant_schema(Variant::Emd);
  const char* expected =
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("stop":{"anyOf":[{"$ref":"#/$defs/StopName"},{"type":"null"}],"description":"When sifting stops: `rilling` (thresholds sd, sd2, tol), `s_number` (count) or `fixed` (siftings); `fixed` for eemd, `rilling` otherwise.","default":"rilling"},)"
      R"("sd":{"type":["number","null"],"format":"double","description":"rilling: the envelope mean relative to the mode amplitude must stay below this on all but a fraction tol of samples.","default":0.05},)"
      R"("sd2":{"type":["number","null"],"format":"double","description":"rilling: the same ratio must stay below this everywhere (0.5; memd 0.75).","default":0.5},)"
      R"("tol":{"type":["number","null"],"format":"double","description":"rilling: the fraction of samples allowed above sd (0.05; memd 0.075).","default":0.05},)"
      R"("count":{"type":["integer","null"],"format":"uint","minimum":0,"description":"s_number: consecutive siftings with extrema and zero crossings within one (2 by default)."},)"
      R"("siftings":{"type":["integer","null"],"format":"uint","minimum":0,"description":"fixed: siftings per IMF (10 by default)."},)"
      R"("max_imfs":{"type":["integer","null"],"format":"uint","minimum":0,"description":"Stop after this many IMFs (the rest is the residual); all by default, at most ⌊log₂ n⌋ − 1 for eemd."}},)"
      R"("title":"Params","$schema":"https://json-schema.org/draft/2020-12/schema",)"
      R"("$defs":{"StopName":{"type":"string","enum":["rilling","s_number","fixed"]}}})";
  EXPECT_EQ(to_compact_json(schema), expected);
}

// Properties list the shared stop settings and max_imfs first, then each variant's extras, and
// every property must carry a description.
TEST(EmdFamily, SchemaPropertiesAndDefaultsPerVariant) {
  struct Case {
    Variant variant;
    const char* op;
    std::vector<std::string> properties;
  };
  const Case cases[] = {
      {Variant::Memd, "memd", {"stop", "sd", "sd2", "tol", "count", "siftings", "max_imfs", "num_directions"}},
      {Variant::Eemd, "eemd", {"stop", "sd", "sd2", "tol", "count", "siftings", "max_imfs", "trials", "noise_sd", "seed"}},
      {Variant::Ceemdan, "ceemdan", {"stop", "sd", "sd2", "tol", "count", "siftings", "max_imfs", "trials", "epsilon", "seed"}},
  };
  for (const Case& c : cases) {
    Json schema = quorvane_operations::emd::variant_schema(c.variant);
    std::vector<std::string> names;
    Json defaults = Json::object();
    for (const auto& [key, property] : schema["properties"].items()) {
      names.push_back(key);
      if (property.contains("default")) defaults[key] = property["default"];
      EXPECT_TRUE(property.contains("description")) << key;
    }
    EXPECT_EQ(names, c.properties) << c.op;
    // the schema's defaults are the canonical parameters of an empty step
    EXPECT_EQ(to_compact_json(defaults), resolved(c.op, "{}")) << c.op;
    EXPECT_TRUE(schema["$defs"].contains("StopName"));
  }
}

// Two channels: sums of sines at 5 and 40 Hz.
quorvane_signals::MultichannelSeries two_tones(std::size_t channels) {
  // 400 samples at 200 Hz span 2 s, giving 10 cycles of the 5 Hz tone and 80 of the 40 Hz tone.
  // Channel c shifts only the 5 Hz phase by c radians, so channels differ but share the fast tone.
  const std::size_t n = 400;
  quorvane_base::Matrix data({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      double t = static_cast<double>(i) / 200.0;
      data(c, i) = std::sin(2 * std::numbers::pi * 5.0 * t + static_cast<double>(c)) +
                   0.5 * std::sin(2 * std::numbers::pi * 40.0 * t);
    }
  std::vector<std::string> labels;
  // Labels come out as c0, c1, c2 and so on, one per channel.
  for (std::size_t c = 0; c < channels; ++c) labels.push_back(quorvane_base::fill("c{}", c));
  return quorvane_signals::MultichannelSeries::create(std::move(data), std::move(labels), 200.0).value();
}

// Every EMD operation reads its single input under the name "signal".
ArtifactMap signal_input(quorvane_pipeline::ArtifactPtr a) {
  ArtifactMap m;
  m.emplace("signal", std::move(a));
  return m;
}

// Three channels are used because memd refuses fewer, as RunFailures shows.
TEST(EmdFamily, RunGivesTheDecomposersResult) {
  auto registry = quorvane_operations::builtin_registry();
  auto series = two_tones(3);
  auto inputs = signal_input(Artifact::make(series));
  for (const char* op : {"emd", "memd", "eemd", "ceemdan"}) {
    auto operation = registry.get(op);
    // eemd and ceemdan get 4 trials instead of the default 100, which keeps the ensemble small.
    Json params = Json::parse(std::string(op) == "emd" || std::string(op) == "memd" ? "{}" : R"({"trials":4})");
    Json canonical = operation->resolve(params).value();
    auto out = operation->run(canonical, inputs);
    ASSERT_TRUE(out.ok()) << op << ": " << out.error();
    ASSERT_EQ(out.value().size(), 1u);
    const auto* modes = out.value().at("modes")->get_if<quorvane_decomposition::Decomposition>();
    ASSERT_NE(modes, nullptr) << op;
    EXPECT_EQ(modes->labels(), series.labels());
    EXPECT_EQ(modes->n_samples(), 400u);
    // Only memd yields modes aligned across channels; the others decompose each channel on its
    // own.
    EXPECT_EQ(modes->aligned_across_channels(), std::string(op) == "memd") << op;
  }
  // emd modes sum back to the signal
  auto out = registry.get("emd")->run(Json::object(), inputs).value();
  const auto& d = *out.at("modes")->get_if<quorvane_decomposition::Decomposition>();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 400; i += 37) {
      double sum = 0.0;
      // modes() is indexed as (mode, channel, sample).
      for (std::size_t k = 0; k < d.n_modes(); ++k) sum += d.modes()(k, c, i);
      EXPECT_NEAR(sum, series.data()(c, i), 1e-10);
    }
}

TEST(EmdFamily, RunFailures) {
  auto registry = quorvane_operations::builtin_registry();
  // Two channels are one short of what memd needs.
  auto two = signal_input(Artifact::make(two_tones(2)));
  auto decomposition =
      signal_input(Artifact::make(quorvane_decomposition::Decomposition::create(
                                      quorvane_base::Array3({1, 1, 2}, {1.0, 2.0}), {1.0}, {"a"}, true, 1.0)
                                      .value()));
  const ArtifactMap none;
  struct Case {
    const char* op;
    const char* params;
    const ArtifactMap* inputs;
    const char* message;
  };
  const Case cases[] = {
      {"memd", "{}", &two, "invalid parameter `signal`: MEMD needs at least 3 channels; use emd for fewer"},
      {"emd", "{}", &none, "input \"signal\" missing"},
      {"emd", "{}", &decomposition, "input \"signal\" must be a series"},
      // parameters are checked before inputs
      {"emd", R"({"seed":1})", &none, "`trials` and `seed` only apply to eemd and ceemdan"},
      {"emd", R"({"sd":0})", &none, "invalid parameter `stop`: rilling thresholds must be finite and positive"},
      {"emd", R"({"x":0})", &none, "unknown field `x`, expected one of `stop`, `sd`, `sd2`, `tol`, `count`, "
                                    "`siftings`, `max_imfs`, `num_directions`, `trials`, `noise_sd`, `epsilon`, `seed`"},
  };
  for (const Case& c : cases) {
    auto r = registry.get(c.op)->run(Json::parse(c.params), *c.inputs);
    ASSERT_FALSE(r.ok()) << c.op << " " << c.params;
    EXPECT_EQ(r.error(), c.message);
  }
}

// All four variants share version 0.2.0, one "signal" input that accepts only series, and one
// "modes" output of decomposition kind; only the summary text differs.
TEST(EmdFamily, Descriptors) {
  auto registry = quorvane_operations::builtin_registry();
  struct Case {
    const char* op;
    const char* summary;
  };
  const Case cases[] = {
      {"emd", "Empirical mode decomposition of each channel on its own (docs/emd.md)."},
      {"eemd", "Ensemble EMD: the mean of EMDs of the signal plus seeded white noise (docs/emd.md)."},
      {"memd", "Multivariate EMD: the same IMFs in every channel, from projections on many directions (docs/emd.md)."},
      {"ceemdan", "CEEMDAN, improved form: noise-assisted EMD whose modes sum to the signal (docs/emd.md)."},
  };
  for (const Case& c : cases) {
    auto op = registry.get(c.op);
    ASSERT_TRUE(op) << c.op;
    auto d = op->descriptor();
    EXPECT_EQ(d.name, c.op);
    EXPECT_EQ(d.version, "0.2.0");
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, "signal");
    EXPECT_EQ(std::vector(d.inputs[0].kinds.begin(), d.inputs[0].kinds.end()),
              std::vector{quorvane_pipeline::ArtifactKind::Series});
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].name, "modes");
    EXPECT_EQ(op->output_kind(d.outputs[0], {}), quorvane_pipeline::ArtifactKind::Decomposition);
    EXPECT_EQ(op->summary(), c.summary);
  }
}

// Registering the built-ins again replaces entries by name instead of adding them, and the
// ready-made registry holds the same number of operations.
TEST(BuiltinRegistry, RegisteringTwiceKeepsOneEntryPerName) {
  quorvane_pipeline::Registry registry;
  quorvane_operations::register_builtin(registry);
  const auto once = registry.operations().size();
  quorvane_operations::register_builtin(registry);
  EXPECT_EQ(registry.operations().size(), once);
  EXPECT_EQ(quorvane_operations::builtin_registry().operations().size(), once);
  // names come in byte order
  std::vector<std::string> names;
  for (const auto& [name, op] : registry.operations()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
