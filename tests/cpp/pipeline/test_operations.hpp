#pragma once
// Operations for the engine's tests, with the ports of the built-in ones
// they stand for; they run by calling a function given by the test.
#include <functional>
#include <memory>

#include "application/pipeline/operation.hpp"
#include "application/pipeline/registry.hpp"

namespace quorvane_test {

using quorvane_pipeline::ArtifactKind;
using quorvane_pipeline::Json;
using quorvane_pipeline::Port;

// Parameters of every test operation: `level` (default 1) and an optional
// `gain`; other keys are refused.
struct TestParams {
  std::uint64_t level = 1;
  std::optional<double> gain;

  static quorvane_pipeline::Decoded<TestParams> decode(const quorvane_pipeline::Node& node);
  quorvane_base::Result<Json, std::string> encode() const;
};

using RunFn = std::function<quorvane_base::Result<quorvane_pipeline::ArtifactMap, std::string>(
    std::string_view op, const Json& params, const quorvane_pipeline::ArtifactMap& inputs)>;

class TestOperation : public quorvane_pipeline::Operation {
 public:
  TestOperation(quorvane_pipeline::OperationDescriptor d, RunFn run, bool output_follows_data = false)
      : d_(d), run_(std::move(run)), follows_(output_follows_data) {}
  quorvane_pipeline::OperationDescriptor descriptor() const override { return d_; }
  quorvane_base::Result<Json, std::string> resolve(Json params) const override;
  quorvane_base::Result<quorvane_pipeline::ArtifactMap, std::string> run(
      const Json& params, const quorvane_pipeline::ArtifactMap& inputs) const override {
    return run_(d_.name, params, inputs);
  }
  ArtifactKind output_kind(const Port& port, const std::map<std::string, ArtifactKind>& kinds) const override;
  std::string_view summary() const override { return "test operation"; }
  Json params_schema() const override { return Json::object(); }

 private:
  quorvane_pipeline::OperationDescriptor d_;
  RunFn run_;
  bool follows_;
};

// A one-channel series of three samples equal to `value`, and that value back.
quorvane_pipeline::ArtifactPtr series_artifact(double value);
double first_value(const quorvane_pipeline::ArtifactPtr& artifact);

inline constexpr ArtifactKind kSeriesKind[] = {ArtifactKind::Series};
inline constexpr Port kSignalPort[] = {{"signal", kSeriesKind}};
inline constexpr Port kOutPort[] = {{"out", kSeriesKind}};

// emd, hilbert, hilbert_spectrum, epoch, vlmd, select, reconstruct, source
// (no inputs, one series output) and pair (inputs a and b, both series).
quorvane_pipeline::Registry test_registry(RunFn run = {});

}  // namespace quorvane_test
