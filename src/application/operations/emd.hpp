#pragma once
// The EMD-family operations `emd`, `eemd`, `memd` and `ceemdan`: one shared
// parameter record, completed, checked and published per variant.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/operations/conventions.hpp"
#include "domain/decomposition/decomposition.hpp"

namespace quorvane_operations {

namespace emd {

enum class Variant { Emd, Memd, Eemd, Ceemdan };

// When sifting stops.
enum class StopName { Rilling, SNumber, Fixed };

}  // namespace emd
}  // namespace quorvane_operations

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::emd::StopName> {
  static constexpr std::string_view name = "StopName";
  static constexpr std::array<std::string_view, 3> texts = {"rilling", "s_number", "fixed"};
};

namespace quorvane_operations {
namespace emd {

struct Params : params::Record<Params> {
  std::optional<StopName> stop;
  std::optional<double> sd;
  std::optional<double> sd2;
  std::optional<double> tol;
  std::optional<std::size_t> count;
  std::optional<std::size_t> siftings;
  std::optional<std::size_t> max_imfs;
  std::optional<std::size_t> num_directions;
  std::optional<std::size_t> trials;
  std::optional<double> noise_sd;
  std::optional<double> epsilon;
  std::optional<params::Uint64> seed;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::optional("stop", &Params::stop,
                         "When sifting stops: `rilling` (thresholds sd, sd2, tol), `s_number` (count) or `fixed` "
                         "(siftings); `fixed` for eemd, `rilling` otherwise."),
        params::optional("sd", &Params::sd,
                         "rilling: the envelope mean relative to the mode amplitude must stay below this on all "
                         "but a fraction tol of samples."),
        params::optional("sd2", &Params::sd2, "rilling: the same ratio must stay below this everywhere (0.5; memd 0.75)."),
        params::optional("tol", &Params::tol, "rilling: the fraction of samples allowed above sd (0.05; memd 0.075)."),
        params::optional("count", &Params::count,
                         "s_number: consecutive siftings with extrema and zero crossings within one (2 by default)."),
        params::optional("siftings", &Params::siftings, "fixed: siftings per IMF (10 by default)."),
        params::optional("max_imfs", &Params::max_imfs,
                         "Stop after this many IMFs (the rest is the residual); all by default, at most "
                         "\u230Alog\u2082 n\u230B \u2212 1 for eemd."),
        params::optional("num_directions", &Params::num_directions,
                         "memd only: projection directions; use at least twice the channels."),
        params::optional("trials", &Params::trials, "eemd and ceemdan: noise realisations."),
        params::optional("noise_sd", &Params::noise_sd, "eemd only: noise SD relative to the signal's."),
        params::optional("epsilon", &Params::epsilon, "ceemdan only: noise scale \u03B5."),
        params::optional("seed", &Params::seed, "eemd and ceemdan: noise seed."),
    };
  }

  // Fills the variant's defaults and refuses settings that belong to another
  // stop rule or another variant (looking only at which keys are set).
  quorvane_base::Result<Params, std::string> complete(Variant variant) const;
  // The variant's decomposer, built from a completed record (its constructor
  // checks the values); the error text is the MethodError's display text.
  quorvane_base::Result<std::unique_ptr<quorvane_decomposition::ModeDecomposer>, std::string> method(
      Variant variant) const;
  // The fields that are set, in field order.
  Json serialize() const { return to_json(); }
};

// The record's schema reduced to the variant's settings, with its defaults.
Json variant_schema(Variant variant);

// The four operations: a series in, a decomposition out.
struct Family {
  using Variant = emd::Variant;
  using Params = emd::Params;
  static std::string_view name(Variant variant);
  static std::string_view summary(Variant variant);
  static Json schema(Variant variant) { return variant_schema(variant); }
};

}  // namespace emd

class EmdOperation final : public FamilyOperation<emd::Family> {
 public:
  EmdOperation() : FamilyOperation(emd::Variant::Emd) {}
};
class EemdOperation final : public FamilyOperation<emd::Family> {
 public:
  EemdOperation() : FamilyOperation(emd::Variant::Eemd) {}
};
class MemdOperation final : public FamilyOperation<emd::Family> {
 public:
  MemdOperation() : FamilyOperation(emd::Variant::Memd) {}
};
class CeemdanOperation final : public FamilyOperation<emd::Family> {
 public:
  CeemdanOperation() : FamilyOperation(emd::Variant::Ceemdan) {}
};

}  // namespace quorvane_operations
