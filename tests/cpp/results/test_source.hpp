#pragma once
// A small input source for batch tests: recordings "rec-00" ... of a few
// channels, each a sum of two sines whose frequencies depend on the
// recording; the last two recordings hold identical data, so their inputs
// share one content key. Also the EMD-then-reconstruct plan the tests run.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "application/operations/registry.hpp"
#include "application/pipeline/batch.hpp"
#include "application/pipeline/plan.hpp"

namespace quorvane_test {

class SineSource final : public quorvane_pipeline::InputSource {
 public:
  // `broken`: one more recording, "broken", listed first, whose loading fails.
  explicit SineSource(std::size_t recordings, std::vector<std::string> inputs = {"bold"}, bool broken = false)
      : count_(recordings), inputs_(std::move(inputs)), broken_(broken) {}

  std::vector<std::string> input_names() const override { return inputs_; }
  std::vector<std::string> recording_ids() const override {
    std::vector<std::string> ids;
    if (broken_) ids.push_back("broken");
    for (std::size_t i = 0; i < count_; ++i) ids.push_back(id(i));
    return ids;
  }
  quorvane_base::Result<quorvane_pipeline::ArtifactMap, std::string> load(const std::string& recording) const override {
    if (recording == "broken") return quorvane_base::Err{std::string("no such file")};
    std::size_t index = std::stoul(recording.substr(4));
    if (count_ >= 2 && index == count_ - 1) index = count_ - 2;  // same data as the one before
    const std::size_t channels = 3, samples = 256;
    quorvane_base::Matrix data({channels, samples});
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t t = 0; t < samples; ++t) {
        const double x = static_cast<double>(t) / 64.0;
        data(c, t) = std::sin(2 * std::numbers::pi * (1.0 + 0.1 * static_cast<double>(index)) * x) +
                     0.5 * std::sin(2 * std::numbers::pi * (9.0 + static_cast<double>(c)) * x);
      }
    }
    auto series = quorvane_signals::MultichannelSeries::create(std::move(data), {"a", "b", "c"}, 64.0);
    if (!series.ok()) return quorvane_base::Err{series.error().display()};
    return quorvane_pipeline::ArtifactMap{{"bold", quorvane_pipeline::Artifact::make(std::move(series).value())}};
  }

  static std::string id(std::size_t i) { return (i < 10 ? "rec-0" : "rec-") + std::to_string(i); }

 private:
  std::size_t count_;
  std::vector<std::string> inputs_;
  bool broken_ = false;
};

// Modes with EMD (kept unless `keep_modes` is false), then modes 1 and 2
// summed back into a series (kept).
inline quorvane_pipeline::Plan emd_band_plan(const std::string& name = "emd band", bool keep_modes = true) {
  std::string toml = "[pipeline]\nname = \"" + name +
                     "\"\ninputs = { bold = \"series\" }\n"
                     "[[step]]\nid = \"modes\"\nop = \"emd\"\ninput = \"bold\"\n";
  if (!keep_modes) toml += "keep = false\n";
  toml += "[step.params]\nmax_imfs = 4\n"
          "[[step]]\nid = \"band\"\nop = \"reconstruct\"\ninput = \"modes\"\n[step.params]\nmodes = [1, 2]\n";
  auto spec = quorvane_pipeline::PipelineSpec::from_toml(toml);
  if (!spec.ok()) throw quorvane_base::Fault(spec.error().display());
  auto plan = quorvane_pipeline::Plan::create(spec.value(), quorvane_operations::builtin_registry());
  if (!plan.ok()) throw quorvane_base::Fault(plan.error().display());
  return std::move(plan).value();
}

}  // namespace quorvane_test
