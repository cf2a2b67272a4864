#pragma once
// `hilbert` (instantaneous amplitude and frequency of every mode) and
// `hilbert_spectrum` (those attributes binned on a frequency grid).
#include <cstddef>
#include <string>
#include <string_view>

#include "application/operations/conventions.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/spectral/grid.hpp"
#include "domain/spectral/map.hpp"

namespace quorvane_operations {
namespace hilbert {

enum class PaddingName { Mirror, None };
enum class ScaleName { Linear, Log };
enum class WeightName { Power, Amplitude };

}  // namespace hilbert
}  // namespace quorvane_operations

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::hilbert::PaddingName> {
  static constexpr std::string_view name = "PaddingName";
  static constexpr std::array<std::string_view, 2> texts = {"mirror", "none"};
};

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::hilbert::ScaleName> {
  static constexpr std::string_view name = "ScaleName";
  static constexpr std::array<std::string_view, 2> texts = {"linear", "log"};
};

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::hilbert::WeightName> {
  static constexpr std::string_view name = "WeightName";
  static constexpr std::array<std::string_view, 2> texts = {"power", "amplitude"};
};

namespace quorvane_operations {
namespace hilbert {

struct HilbertParams : params::Record<HilbertParams> {
  PaddingName padding = PaddingName::Mirror;

  static constexpr std::string_view kTitle = "HilbertParams";
  static constexpr auto fields() {
    return std::tuple{
        params::defaulted("padding", &HilbertParams::padding,
                          "Extend the signal before the FFT (`mirror`); `none` uses the samples as they are."),
    };
  }
};

struct SpectrumParams : params::Record<SpectrumParams> {
  double f_min = 0.0;
  double f_max = 0.0;
  std::size_t n_bins = 0;
  ScaleName scale = ScaleName::Linear;
  WeightName weight = WeightName::Power;

  static constexpr std::string_view kTitle = "SpectrumParams";
  static constexpr auto fields() {
    return std::tuple{
        params::required("f_min", &SpectrumParams::f_min,
                         "Lowest edge of the frequency grid in Hz (above 0 for a log grid)."),
        params::required("f_max", &SpectrumParams::f_max, "Highest edge of the frequency grid in Hz."),
        params::required("n_bins", &SpectrumParams::n_bins, "Number of bins, each [low, high)."),
        params::defaulted("scale", &SpectrumParams::scale,
                          "`linear` or `log` bins (log bins report geometric centres)."),
        params::defaulted("weight", &SpectrumParams::weight, "`power` (amplitude\u00B2) or `amplitude`."),
    };
  }

  // The rule of the record's grid (log exactly when `scale` is log), or the
  // display text of the first failure: a grid too large for memory, then
  // the grid's own checks.
  quorvane_base::Result<quorvane_spectral::GridRule, std::string> grid_rule() const;
  // The Hilbert spectrum of `attributes` on the record's grid with its
  // weight; the grid is built once it and the map are known to fit in memory
  // (std::bad_alloc otherwise).
  quorvane_base::Result<quorvane_spectral::TimeFrequencyMap, std::string> spectrum(
      const quorvane_decomposition::InstantaneousModes& attributes) const;
};

}  // namespace hilbert

class HilbertOperation final : public RecordOperation<hilbert::HilbertParams> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;
};

// Run checks its input before it builds the grid; planning checks the
// parameters without building it.
class HilbertSpectrumOperation final : public RecordOperation<hilbert::SpectrumParams> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const hilbert::SpectrumParams& p) const override;
};

}  // namespace quorvane_operations
