/*
 * Gives operations a default output kind that ignores the bound input kinds.
 */
#include "application/pipeline/operation.hpp"

namespace quorvane_pipeline {

ArtifactKind Operation::output_kind(const Port& port, const std::map<std::string, ArtifactKind>&) const {
  return port.kinds.empty() ? ArtifactKind::Series : port.kinds.front();
}

}  // namespace quorvane_pipeline
