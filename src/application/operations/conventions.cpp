#include "application/operations/conventions.hpp"

#include "domain/base/format.hpp"

namespace quorvane_operations {

quorvane_base::Result<const Artifact*, std::string> find_input(const ArtifactMap& inputs, std::string_view port) {
  auto it = inputs.find(std::string(port));
  if (it == inputs.end() || !it->second) return quorvane_base::Err{quorvane_base::fill("input {:?} missing", port)};
  return it->second.get();
}

std::string wrong_input(std::string_view port, std::string_view what) {
  return quorvane_base::fill("input {:?} must be {}", port, what);
}

}  // namespace quorvane_operations
