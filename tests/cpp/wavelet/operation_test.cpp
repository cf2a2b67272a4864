// The `modwt_mra` pipeline operation: canonical parameters, refusals, schema
// and runs.
#include <gtest/gtest.h>

#include <cmath>

#include "application/operations/registry.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/json_text.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/signals/series.hpp"

#include "../operations/resolved.hpp"

namespace {

using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;
using quorvane_test::ops::resolved;

// All 25 filter names in table order, as the refusal message lists them.
const char* kNames =
    "haar, db1, db2, db3, db4, db5, db6, db7, db8, db9, db10, sym2, sym3, sym4, sym5, sym6, sym7, sym8, sym9, sym10, "
    "coif1, coif2, coif3, coif4, coif5";

TEST(ModwtMraOperation, CanonicalParametersAndRefusals) {
  // Defaults are sym4 and periodic. levels is left out of the canonical form when unset or null.
  EXPECT_EQ(resolved("modwt_mra", "{}"), R"({"wavelet":"sym4","boundary":"periodic"})");
  EXPECT_EQ(resolved("modwt_mra", R"({"levels":null})"), R"({"wavelet":"sym4","boundary":"periodic"})");
  // Keys are reordered into the canonical order wavelet, levels, boundary.
  EXPECT_EQ(resolved("modwt_mra", R"({"boundary":"reflection","levels":3,"wavelet":"haar"})"),
            R"({"wavelet":"haar","levels":3,"boundary":"reflection"})");
  // Names are case-sensitive. The wavelet is checked before levels, so the levels of 0 goes
  // unreported.
  EXPECT_EQ(resolved("modwt_mra", R"({"wavelet":"Sym4","levels":0})"),
            std::string("error: invalid parameter `wavelet`: unknown \"Sym4\"; choose one of ") + kNames);
  // sym11 is not in the table, whose sym filters stop at sym10.
  EXPECT_EQ(resolved("modwt_mra", R"({"wavelet":"sym11"})"),
            std::string("error: invalid parameter `wavelet`: unknown \"sym11\"; choose one of ") + kNames);
  EXPECT_EQ(resolved("modwt_mra", R"({"levels":0})"), "error: invalid parameter `levels`: must be at least 1");
  // A wrong-case boundary fails in enum decoding with an "unknown variant" message.
  EXPECT_NE(resolved("modwt_mra", R"({"boundary":"Periodic"})").find("unknown variant `Periodic`"), std::string::npos);
  // Negative and fractional levels are refused. Only the "error: " prefix is checked.
  EXPECT_NE(resolved("modwt_mra", R"({"levels":-1})").find("error: "), std::string::npos);
  EXPECT_NE(resolved("modwt_mra", R"({"levels":1.5})").find("error: "), std::string::npos);
}

TEST(ModwtMraOperation, SchemaAndDescriptor) {
  auto op = quorvane_operations::builtin_registry().get("modwt_mra");
  // levels has no "default" key here, unlike the other two parameters. boundary takes its enum
  // from $defs.
  EXPECT_EQ(to_compact_json(op->params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{)"
            R"("wavelet":{"type":"string","description":"sym4 is the least-asymmetric filter of length 8, LA(8).","default":"sym4"},)"
            R"("levels":{"type":["integer","null"],"format":"uint","minimum":0,"description":"Deepest level; by default the deepest whose filter fits the series."},)"
            R"("boundary":{"$ref":"#/$defs/BoundaryName","description":"`periodic` (as the MODWT is defined) or `reflection` (fewer edge effects for non-periodic series).","default":"periodic"}},)"
            R"("title":"Params","$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("$defs":{"BoundaryName":{"type":"string","enum":["periodic","reflection"]}}})");
  EXPECT_EQ(op->summary(),
            "MODWT multiresolution analysis: octave-band details and a smooth that sum to each channel "
            "(docs/wavelets.md).");
  auto d = op->descriptor();
  EXPECT_EQ(d.name, "modwt_mra");
  EXPECT_EQ(d.version, "0.2.0");
}

TEST(ModwtMraOperation, Runs) {
  auto op = quorvane_operations::builtin_registry().get("modwt_mra");
  // Two channels of 8 samples at 4 Hz. Channel 1 holds i², so its largest value is 49.
  quorvane_base::Matrix x({2, 8});
  for (std::size_t i = 0; i < 8; ++i) {
    x(0, i) = std::sin(static_cast<double>(i));
    x(1, i) = static_cast<double>(i * i);
  }
  ArtifactMap inputs;
  inputs.emplace("signal", Artifact::make(quorvane_signals::MultichannelSeries::create(x, {"a", "b"}, 4.0).value()));
  // Eight samples allow ⌊log₂ 8⌋ = 3 levels. The limit needs the series length, so it is checked
  // at run time.
  EXPECT_EQ(op->run(Json::parse(R"({"levels":4})"), inputs).error(),
            "invalid parameter `levels`: at most \u230Alog\u2082 n\u230B = 3 for 8 samples");
  // Parameters are checked before inputs, so levels = 0 is reported ahead of the missing signal.
  EXPECT_EQ(op->run(Json::parse(R"({"levels":0})"), ArtifactMap{}).error(),
            "invalid parameter `levels`: must be at least 1");
  EXPECT_EQ(op->run(Json::object(), ArtifactMap{}).error(), "input \"signal\" missing");
  // Three levels give four modes: three details and the smooth.
  for (const char* boundary : {"periodic", "reflection"}) {
    Json params = Json::object();
    params["boundary"] = boundary;
    params["levels"] = 3;
    auto out = op->run(params, inputs).value();
    const auto& d = *out.at("modes")->get_if<quorvane_decomposition::Decomposition>();
    EXPECT_EQ(d.n_modes(), 4u);
    // Reconstructing from all four modes must return the input. The tolerance 1e-10 × 49 scales
    // with the largest sample, 49.
    auto back = quorvane_operations::builtin_registry()
                    .get("reconstruct")
                    ->run(Json::parse(R"({"modes":[0,1,2,3]})"),
                          ArtifactMap{{"modes", out.at("modes")}})
                    .value();
    const auto& series = *back.at("signal")->get_if<quorvane_signals::MultichannelSeries>();
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(series.data()(c, i), x(c, i), 1e-10 * 49.0) << boundary;  // sym4 is orthonormal to ~5e-12
  }
}

}  // namespace
