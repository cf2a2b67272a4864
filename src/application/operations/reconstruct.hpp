#pragma once
// `reconstruct`: sums chosen modes of a decomposition back into a series.
#include <cstddef>
#include <string_view>
#include <vector>

#include "application/operations/conventions.hpp"

namespace quorvane_operations {

namespace reconstruct {

struct Params : params::Record<Params> {
  std::vector<std::size_t> modes;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::required("modes", &Params::modes, "Mode indices to sum, counted from the lowest frequency."),
    };
  }
};

}  // namespace reconstruct

// The list of modes is taken as given (order and repeats kept); it is checked
// against the decomposition only when the step runs.
class ReconstructOperation final : public RecordOperation<reconstruct::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;
};

}  // namespace quorvane_operations
