// The `vlmd` pipeline operation: canonical parameters, refusals, schema and
// its three outputs.
#include <gtest/gtest.h>

#include <cmath>

#include "application/operations/registry.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/json_text.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/signals/series.hpp"
#include "domain/decomposition/loadings.hpp"

#include "../operations/resolved.hpp"

namespace {

using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;
using quorvane_test::ops::resolved;

// The `resolved` helper returns either the canonical JSON of the resolved parameters or, on
// refusal, the message prefixed with "error: ".
TEST(VlmdOperation, CanonicalParametersAndRefusals) {
  // Parameters left out are filled with their defaults. Keys come out in one fixed order, and
  // num_latents is written as null when not given.
  EXPECT_EQ(resolved("vlmd", R"({"num_modes":2})"),
            R"({"num_modes":2,"num_latents":null,"alpha":100.0,"reg_lambda":0.01,"reg_rho":1.0,"tau":0.9,"tolerance":0.001,"max_iterations":1000})");
  // An integer given for a double parameter is printed canonically as a double, so 200 becomes
  // 200.0.
  EXPECT_EQ(resolved("vlmd", R"({"num_modes":2,"num_latents":3,"alpha":200})"),
            R"({"num_modes":2,"num_latents":3,"alpha":200.0,"reg_lambda":0.01,"reg_rho":1.0,"tau":0.9,"tolerance":0.001,"max_iterations":1000})");
  // Zero is accepted for both tau and reg_lambda, so their lower bounds are inclusive.
  EXPECT_EQ(resolved("vlmd", R"({"num_modes":2,"num_latents":null,"tau":0,"reg_lambda":0})"),
            R"({"num_modes":2,"num_latents":null,"alpha":100.0,"reg_lambda":0.0,"reg_rho":1.0,"tau":0.0,"tolerance":0.001,"max_iterations":1000})");
  // tau = 1 resolves to JSON rather than an error. Only the prefix is compared, which is enough to
  // tell JSON from an "error: " string.
  EXPECT_EQ(resolved("vlmd", R"({"num_modes":2,"tau":1})").substr(0, 6), "{\"num_");
  // In the first case both counts are zero but only num_modes is named. Checks run in order and
  // the first failure is the one reported.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"num_modes":0,"num_latents":0})", "invalid parameter `num_modes`: must be at least 1"},
      {R"({"num_modes":1,"num_latents":0})", "invalid parameter `num_latents`: must be at least 1"},
      {R"({"num_modes":1,"tau":1.5})", "invalid parameter `tau`: must be between 0 and 1"},
      {R"({"num_modes":1,"reg_lambda":-1})", "invalid parameter `reg_lambda`: must be finite and non-negative"},
  };
  for (const auto& [params, message] : refusals) EXPECT_EQ(resolved("vlmd", params), std::string("error: ") + message);
  // An empty object is refused, with num_modes in the message, because num_modes is the only
  // required key in the schema.
  EXPECT_NE(resolved("vlmd", "{}").find("num_modes"), std::string::npos);
}

TEST(VlmdOperation, SchemaAndDescriptor) {
  auto op = quorvane_operations::builtin_registry().get("vlmd");
  // The schema is compared as exact compact text, so key order, descriptions and defaults all
  // matter. num_modes has no default, and num_latents defaults to null.
  EXPECT_EQ(to_compact_json(op->params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{)"
            R"("num_modes":{"type":"integer","format":"uint","minimum":0,"description":"Number of modes K."},)"
            R"("num_latents":{"type":["integer","null"],"format":"uint","minimum":0,"description":"Number of latent components L, at most the number of channels; one per channel by default.","default":null},)"
            R"("alpha":{"type":"number","format":"double","description":"Bandwidth penalty; larger means narrower modes.","default":100.0},)"
            R"("reg_lambda":{"type":"number","format":"double","description":"Sparsity of the loadings, on the reference code's scale.","default":0.01},)"
            R"("reg_rho":{"type":"number","format":"double","description":"ADMM penalty.","default":1.0},)"
            R"("tau":{"type":"number","format":"double","description":"Dual step, in [0, 1].","default":0.9},)"
            R"("tolerance":{"type":"number","format":"double","description":"Stop when the summed squared relative change of the centre frequencies falls to this.","default":0.001},)"
            R"("max_iterations":{"type":"integer","format":"uint","minimum":0,"description":"Iteration cap.","default":1000}},)"
            R"("required":["num_modes"],"title":"Params","$schema":"https://json-schema.org/draft/2020-12/schema"})");
  auto d = op->descriptor();
  EXPECT_EQ(d.name, "vlmd");
  // The operation has exactly three outputs in this order. Only the third one's artifact kind is
  // pinned, to Loadings.
  ASSERT_EQ(d.outputs.size(), 3u);
  EXPECT_EQ(d.outputs[0].name, "modes");
  EXPECT_EQ(d.outputs[1].name, "latent_modes");
  EXPECT_EQ(d.outputs[2].name, "loadings");
  EXPECT_EQ(d.outputs[2].kinds[0], quorvane_pipeline::ArtifactKind::Loadings);
  EXPECT_EQ(op->summary(),
            "Variational latent mode decomposition: modes of a few latent signals and sparse channel loadings "
            "(docs/vlmd.md).");
}

TEST(VlmdOperation, RunsAndTheLatentCountCheck) {
  auto op = quorvane_operations::builtin_registry().get("vlmd");
  // Three channels of 200 samples. Each is a sine at 0.2 rad/sample shifted by the channel index,
  // plus a 1.3 rad/sample sine weighted 0.3·c, so channel 0 has no second term.
  quorvane_base::Matrix x({3, 200});
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 200; ++i)
      x(c, i) = std::sin(0.2 * static_cast<double>(i) + static_cast<double>(c)) +
                0.3 * static_cast<double>(c) * std::sin(1.3 * static_cast<double>(i));
  ArtifactMap inputs;
  inputs.emplace("signal",
                 Artifact::make(quorvane_signals::MultichannelSeries::create(x, {"a", "b", "c"}, 50.0).value()));
  // num_latents = 4 passes resolve, since no channel count is known yet. It is refused at run time
  // against the 3-channel input.
  EXPECT_EQ(op->run(op->resolve(Json::parse(R"({"num_modes":2,"num_latents":4})")).value(), inputs).error(),
            "invalid parameter `num_latents`: must be at most the number of channels (3); the model assumes L \u2264 C");
  // Run checks the raw parameters before its inputs, so the parameter error wins over the missing
  // signal.
  EXPECT_EQ(op->run(Json::parse(R"({"num_modes":0})"), ArtifactMap{}).error(),
            "invalid parameter `num_modes`: must be at least 1");
  // With valid parameters and an empty input map, the missing "signal" input is what gets
  // reported.
  EXPECT_EQ(op->run(Json::parse(R"({"num_modes":1})"), ArtifactMap{}).error(), "input \"signal\" missing");
  // A cap of 20 iterations keeps this run short. Only the shapes and labels of the outputs are
  // checked, not convergence.
  auto out = op->run(op->resolve(Json::parse(R"({"num_modes":2,"num_latents":3,"max_iterations":20})")).value(), inputs)
                 .value();
  ASSERT_EQ(out.size(), 3u);
  // get_if returns a pointer that is dereferenced directly, so each output must hold exactly this
  // type.
  const auto& modes = *out.at("modes")->get_if<quorvane_decomposition::Decomposition>();
  const auto& latent = *out.at("latent_modes")->get_if<quorvane_decomposition::Decomposition>();
  const auto& loadings = *out.at("loadings")->get_if<quorvane_decomposition::Loadings>();
  // Channel modes keep the input's channel labels. Latent modes are named latent_0 onward, one per
  // latent, and the loadings have one row per latent.
  EXPECT_EQ(modes.labels(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(latent.labels(), (std::vector<std::string>{"latent_0", "latent_1", "latent_2"}));
  EXPECT_EQ(loadings.values().dim(0), 3u);
  // The 50 Hz input rate carries through to both decompositions.
  EXPECT_EQ(modes.sampling_rate(), 50.0);
  EXPECT_EQ(latent.sampling_rate(), 50.0);
}

}  // namespace
