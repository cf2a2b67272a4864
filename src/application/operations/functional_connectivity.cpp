/*
 * Runs the `functional_connectivity` operation. It reads the parameter record and maps `measure`
 * plus `fisher_z` to one connectivity measure. It takes the single "data" input and builds a
 * connectivity input from whichever of a multichannel series, a decomposition or epochs it holds.
 * It then computes the matrices and returns them under "matrices". Planning (`check`) and running
 * share the same measure mapping, so plv with fisher_z is refused before any data is read.
 */
#include "application/operations/functional_connectivity.hpp"

#include "application/pipeline/kind.hpp"
#include "domain/base/format.hpp"
#include "methods/fc/connectivity.hpp"

namespace quorvane_operations {

namespace {

// The kinds the data port accepts. Run handles exactly these three and refuses any other kind,
// naming it.
constexpr ArtifactKind kData[] = {ArtifactKind::Series, ArtifactKind::Decomposition, ArtifactKind::Epochs};
constexpr ArtifactKind kMatrices[] = {ArtifactKind::FunctionalConnectivity};
constexpr Port kInputs[] = {{"data", kData}};
constexpr Port kOutputs[] = {{"matrices", kMatrices}};

using functional_connectivity::Kind;
using quorvane_connectivity::Measure;

// Three combinations are valid: pearson gives Pearson, pearson with fisher_z gives PearsonFisherZ,
// and plv gives Plv. Plv with fisher_z is an error.
quorvane_base::Result<Measure, std::string> measure_of(const functional_connectivity::Params& p) {
  if (p.measure == Kind::Plv) {
    if (p.fisher_z) return quorvane_base::Err{std::string("fisher_z applies to pearson only")};
    return Measure::Plv;
  }
  return p.fisher_z ? Measure::PearsonFisherZ : Measure::Pearson;
}

}  // namespace

OperationDescriptor FunctionalConnectivityOperation::descriptor() const {
  return {"functional_connectivity", kOperationVersion, kInputs, kOutputs};
}

std::string_view FunctionalConnectivityOperation::summary() const {
  return "Functional connectivity per component (and per epoch): Pearson correlation or phase locking value "
         "(docs/connectivity.md).";
}

quorvane_base::Status<std::string> FunctionalConnectivityOperation::check(
    const functional_connectivity::Params& p) const {
  // Planning reuses the run-time mapping, so an invalid measure/flag pair fails before run.
  QV_TRY_STATUS(measure_of(p));
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> FunctionalConnectivityOperation::run(
    const Json& params, const ArtifactMap& inputs) const {
  QV_TRY(functional_connectivity::Params p, read(params));
  QV_TRY(Measure measure, measure_of(p));
  QV_TRY(const Artifact* data, find_input(inputs, "data"));
  // Stays empty only in the refusal branch, which returns, so the dereference below always finds a
  // value.
  std::optional<quorvane_fc::ConnectivityInput> input;
  if (const auto* s = data->get_if<quorvane_signals::MultichannelSeries>()) {
    input = quorvane_fc::ConnectivityInput::series(*s);
  } else if (const auto* d = data->get_if<quorvane_decomposition::Decomposition>()) {
    input = quorvane_fc::ConnectivityInput::decomposition(*d);
  } else if (const auto* e = data->get_if<quorvane_epochs::Epochs>()) {
    input = quorvane_fc::ConnectivityInput::epochs(*e);
  } else {
    return quorvane_base::Err{
        quorvane_base::fill("input \"data\" cannot be a {}", quorvane_pipeline::kind_name(data->kind()))};
  }
  auto value = quorvane_fc::functional_connectivity(*input, measure);
  // The method's error becomes its display text, the string form operation results carry.
  if (!value.ok()) return quorvane_base::Err{value.error().display()};
  return single_output("matrices", std::move(value).value());
}

}  // namespace quorvane_operations
