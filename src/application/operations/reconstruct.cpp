/*
 * Implements the reconstruct step: it reads the mode indices, takes the decomposition bound to the
 * "modes" input, and has that decomposition sum the listed modes into one series on the "signal"
 * port.
 */
#include "application/operations/reconstruct.hpp"

namespace quorvane_operations {

OperationDescriptor ReconstructOperation::descriptor() const {
  return {"reconstruct", kOperationVersion, ports::kModes, ports::kSignal};
}

std::string_view ReconstructOperation::summary() const {
  return "Sums chosen modes of a decomposition back into a series, for example to keep one band.";
}

quorvane_base::Result<ArtifactMap, std::string> ReconstructOperation::run(const Json& params,
                                                                          const ArtifactMap& inputs) const {
  QV_TRY(Params p, read(params));
  QV_TRY(const auto* decomposition,
         input_of<quorvane_decomposition::Decomposition>(inputs, "modes", "a decomposition"));
  auto series = decomposition->reconstruct(p.modes);
  // An out-of-range index is rejected by the decomposition itself, and its error comes back as
  // display text.
  if (!series.ok()) return quorvane_base::Err{series.error().display()};
  return single_output("signal", std::move(series).value());
}

}  // namespace quorvane_operations
