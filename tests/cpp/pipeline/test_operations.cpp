#include "test_operations.hpp"

#include "application/pipeline/artifact.hpp"

namespace quorvane_test {

using namespace quorvane_pipeline;

Decoded<TestParams> TestParams::decode(const Node& node) {
  // Field indices passed to the callback follow this list: 0 is level and 1 is gain.
  static const RecordShape shape{"TestParams", {{"level", false}, {"gain", false}}};
  TestParams p;
  // Fields the node does not contain leave the struct defaults in place (level 1, no gain); a
  // failed read of either field returns early through the macros.
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& value) -> DecodeStatus {
    if (field == 0) {
      QV_TRY(p.level, read_u64(value));
    } else {
      QV_TRY(double g, read_f64(value));
      p.gain = g;
    }
    return {};
  }));
  return p;
}

quorvane_base::Result<Json, std::string> TestParams::encode() const {
  Json out = Json::object();
  out["level"] = level;
  // gain is written only when it is set, so a params object that had only level encodes back
  // without a gain key.
  if (gain) out["gain"] = *gain;
  return out;
}

ArtifactPtr series_artifact(double value) {
  // A 1x3 matrix, that is one channel "x" of three equal samples at rate 10.0; value() assumes
  // that creation succeeds.
  return Artifact::make(quorvane_signals::MultichannelSeries::create(
                            quorvane_base::Matrix({1, 3}, {value, value, value}), {"x"}, 10.0)
                            .value());
}

double first_value(const ArtifactPtr& artifact) {
  // std::get throws std::bad_variant_access when the artifact does not hold a series.
  return std::get<quorvane_signals::MultichannelSeries>(artifact->value()).data()(0, 0);
}

quorvane_base::Result<Json, std::string> TestOperation::resolve(Json params) const {
  // resolve_params yields the decoded params (first) and the resolved JSON (second); the level
  // check runs on the decoded value and the JSON is what is returned.
  QV_TRY(auto resolved, resolve_params<TestParams>(std::move(params)));
  if (resolved.first.level == 0) return quorvane_base::Err{std::string("invalid parameter `level`: must be positive")};
  return std::move(resolved.second);
}

ArtifactKind TestOperation::output_kind(const Port& port, const std::map<std::string, ArtifactKind>& kinds) const {
  if (follows_) return kinds.at("data");
  return Operation::output_kind(port, kinds);
}

namespace {
constexpr ArtifactKind kSeries[] = {ArtifactKind::Series};
constexpr ArtifactKind kDecomposition[] = {ArtifactKind::Decomposition};
constexpr ArtifactKind kInstantaneous[] = {ArtifactKind::Instantaneous};
constexpr ArtifactKind kTimeFrequency[] = {ArtifactKind::TimeFrequency};
constexpr ArtifactKind kEvents[] = {ArtifactKind::Events};
constexpr ArtifactKind kEpochs[] = {ArtifactKind::Epochs};
constexpr ArtifactKind kLoadings[] = {ArtifactKind::Loadings};
// epoch accepts data of four kinds, while select accepts only the first three of these.
constexpr ArtifactKind kEpochData[] = {ArtifactKind::Series, ArtifactKind::Decomposition,
                                       ArtifactKind::TimeFrequency, ArtifactKind::Instantaneous};
constexpr ArtifactKind kSelectable[] = {ArtifactKind::Series, ArtifactKind::Decomposition,
                                        ArtifactKind::TimeFrequency};

constexpr Port kSignalIn[] = {{"signal", kSeries}};
constexpr Port kModesOut[] = {{"modes", kDecomposition}};
constexpr Port kModesIn[] = {{"modes", kDecomposition}};
constexpr Port kAttributesOut[] = {{"attributes", kInstantaneous}};
constexpr Port kAttributesIn[] = {{"attributes", kInstantaneous}};
constexpr Port kPowerOut[] = {{"power", kTimeFrequency}};
constexpr Port kEpochIn[] = {{"data", kEpochData}, {"events", kEvents}};
constexpr Port kEpochsOut[] = {{"epochs", kEpochs}};
constexpr Port kVlmdOut[] = {{"modes", kDecomposition}, {"latent_modes", kDecomposition}, {"loadings", kLoadings}};
constexpr Port kDataIn[] = {{"data", kSelectable}};
constexpr Port kDataOut[] = {{"data", kSelectable}};
constexpr Port kSeriesOut[] = {{"series", kSeries}};
constexpr Port kPairIn[] = {{"a", kSeries}, {"b", kSeries}};
}  // namespace

Registry test_registry(RunFn run) {
  // With no run function given, every run fails with "not runnable", which leaves the registry
  // usable for tests that only plan or check.
  if (!run) run = [](std::string_view, const Json&, const ArtifactMap&) {
    return quorvane_base::Result<ArtifactMap, std::string>(quorvane_base::Err{std::string("not runnable")});
  };
  Registry r;
  // Every operation shares the same run function, which receives the operation name so one
  // function can serve all nine.
  auto add = [&](OperationDescriptor d, bool follows = false) {
    r.register_operation(std::make_shared<TestOperation>(d, run, follows));
  };
  add({"emd", "0.2.0", kSignalIn, kModesOut});
  add({"hilbert", "0.2.0", kModesIn, kAttributesOut});
  add({"hilbert_spectrum", "0.2.0", kAttributesIn, kPowerOut});
  add({"epoch", "0.2.0", kEpochIn, kEpochsOut});
  add({"vlmd", "0.2.0", kSignalIn, kVlmdOut});
  add({"select", "0.2.0", kDataIn, kDataOut}, true);
  add({"reconstruct", "0.2.0", kModesIn, kSeriesOut});
  // source has an empty input list, so it can start a pipeline without any pipeline input.
  add({"source", "0.2.0", {}, kSeriesOut});
  add({"pair", "0.2.0", kPairIn, kSeriesOut});
  return r;
}

}  // namespace quorvane_test
