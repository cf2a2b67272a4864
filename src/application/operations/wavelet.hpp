#pragma once
// `modwt_mra`: the MODWT multiresolution analysis of every channel.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "application/operations/conventions.hpp"

namespace quorvane_operations {

namespace wavelet {

// Treatment of the series' ends.
enum class BoundaryName { Periodic, Reflection };

}  // namespace wavelet
}  // namespace quorvane_operations

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::wavelet::BoundaryName> {
  static constexpr std::string_view name = "BoundaryName";
  static constexpr std::array<std::string_view, 2> texts = {"periodic", "reflection"};
};

namespace quorvane_operations {
namespace wavelet {

struct Params : params::Record<Params> {
  std::string wavelet = "sym4";
  std::optional<std::size_t> levels;
  BoundaryName boundary = BoundaryName::Periodic;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::defaulted("wavelet", &Params::wavelet, "sym4 is the least-asymmetric filter of length 8, LA(8)."),
        params::optional("levels", &Params::levels,
                         "Deepest level; by default the deepest whose filter fits the series."),
        params::defaulted("boundary", &Params::boundary,
                          "`periodic` (as the MODWT is defined) or `reflection` (fewer edge effects for "
                          "non-periodic series)."),
    };
  }
};

}  // namespace wavelet

// The wavelet name and levels are checked when planning; whether the levels
// suit the series only when the step runs.
class ModwtMraOperation final : public RecordOperation<wavelet::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const wavelet::Params& p) const override;
};

}  // namespace quorvane_operations
