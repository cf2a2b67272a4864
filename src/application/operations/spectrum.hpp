#pragma once
// `spectrum`: power spectral density per channel as one frame; durations in
// seconds, turned into samples at the series' rate when the step runs.
#include <optional>
#include <string_view>

#include "application/operations/conventions.hpp"

namespace quorvane_operations {
namespace spectrum {

enum class WindowName { Boxcar, Hann };
enum class DetrendName { None, Constant, Linear };

}  // namespace spectrum
}  // namespace quorvane_operations

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::spectrum::WindowName> {
  static constexpr std::string_view name = "WindowName";
  static constexpr std::array<std::string_view, 2> texts = {"boxcar", "hann"};
};

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::spectrum::DetrendName> {
  static constexpr std::string_view name = "DetrendName";
  static constexpr std::array<std::string_view, 3> texts = {"none", "constant", "linear"};
};

namespace quorvane_operations {
namespace spectrum {

struct Params : params::Record<Params> {
  std::optional<double> segment_s;
  std::optional<double> overlap_s;
  WindowName window = WindowName::Boxcar;
  DetrendName detrend = DetrendName::Constant;

  static constexpr std::string_view kTitle = "Params";
  static constexpr std::string_view kDescription = "Defaults are the whole run, boxcar window, mean removed.";
  static constexpr auto fields() {
    return std::tuple{
        params::optional("segment_s", &Params::segment_s, "Welch segment length in seconds; the whole run when absent."),
        params::optional("overlap_s", &Params::overlap_s,
                         "Overlap between segments in seconds; half a segment when absent."),
        params::defaulted("window", &Params::window, "`boxcar` or `hann` (periodic)."),
        params::defaulted("detrend", &Params::detrend, "Per segment: `none`, `constant` (mean) or `linear`."),
    };
  }
};

}  // namespace spectrum

// Resolve checks the durations only; the segment against the series and the
// overlap against the segment are the transform's checks when the step runs.
class SpectrumOperation final : public RecordOperation<spectrum::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const spectrum::Params& p) const override;
};

}  // namespace quorvane_operations
