#pragma once
// The VMD-family operations `vmd`, `mvmd` and `na_mvmd`: one shared parameter
// record, completed, checked and published per variant.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/operations/conventions.hpp"
#include "domain/decomposition/decomposition.hpp"

namespace quorvane_operations {

namespace mvmd {

enum class Variant { Mvmd, Vmd, NaMvmd };

// Start of the centre frequencies.
enum class Init { Zero, Linear, Exponential, Uniform };

}  // namespace mvmd
}  // namespace quorvane_operations

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::mvmd::Init> {
  static constexpr std::string_view name = "Init";
  static constexpr std::array<std::string_view, 4> texts = {"zero", "linear", "exponential", "uniform"};
};

namespace quorvane_operations {
namespace mvmd {

struct Params : params::Record<Params> {
  std::size_t num_modes = 0;
  double alpha = 0.0;
  Init init = Init::Zero;
  double tolerance = 0.001;
  double tau = 0.01;
  std::size_t max_iterations = 500;
  std::optional<std::size_t> noise_channels;
  std::optional<double> noise_sd;
  std::optional<params::Uint64> seed;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::required("num_modes", &Params::num_modes, "Number of modes K."),
        params::required("alpha", &Params::alpha, "Bandwidth penalty; larger means narrower modes."),
        params::defaulted("init", &Params::init,
                          "Starting centre frequencies: `zero`, `linear` (evenly over [0, 0.5]), `exponential`, or "
                          "`uniform` ((0.5/K)\u00B7k)."),
        params::defaulted("tolerance", &Params::tolerance, "Stop when the mean squared update falls below this."),
        params::defaulted("tau", &Params::tau, "Dual ascent step; 0 lets noise stay out of the modes."),
        params::defaulted("max_iterations", &Params::max_iterations, "Iteration cap."),
        params::optional("noise_channels", &Params::noise_channels,
                         "na_mvmd only: white-noise channels appended before decomposing."),
        params::optional("noise_sd", &Params::noise_sd,
                         "na_mvmd only: noise SD relative to the unit-SD signal channels."),
        params::optional("seed", &Params::seed, "na_mvmd only: seed for the noise."),
    };
  }

  // The noise settings: filled (1, 0.8, 0) for na_mvmd, refused for the others.
  quorvane_base::Result<Params, std::string> complete(Variant variant) const;
  // The variant's decomposer (its constructor checks the values); the error
  // text is the MethodError's display text.
  quorvane_base::Result<std::unique_ptr<quorvane_decomposition::ModeDecomposer>, std::string> method(
      Variant variant) const;
};

// The record's schema reduced to the variant's settings, with the noise defaults.
Json variant_schema(Variant variant);

// The three operations: a series in, a decomposition out.
struct Family {
  using Variant = mvmd::Variant;
  using Params = mvmd::Params;
  // Runs take the record as read: vmd and mvmd ignore the noise settings,
  // na_mvmd's decomposer fills the absent ones (1, 0.8, 0).
  static constexpr bool kRunCompletes = false;
  static std::string_view name(Variant variant);
  static std::string_view summary(Variant variant);
  static Json schema(Variant variant) { return variant_schema(variant); }
};

}  // namespace mvmd

class MvmdOperation final : public FamilyOperation<mvmd::Family> {
 public:
  MvmdOperation() : FamilyOperation(mvmd::Variant::Mvmd) {}
};
class VmdOperation final : public FamilyOperation<mvmd::Family> {
 public:
  VmdOperation() : FamilyOperation(mvmd::Variant::Vmd) {}
};
class NaMvmdOperation final : public FamilyOperation<mvmd::Family> {
 public:
  NaMvmdOperation() : FamilyOperation(mvmd::Variant::NaMvmd) {}
};

}  // namespace quorvane_operations
