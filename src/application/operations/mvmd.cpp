/*
 * Implements the shared parameter record of the VMD-family operations. `complete` fills or refuses
 * the noise settings per variant. `method` builds the variant's decomposer from the record.
 * `variant_schema` publishes a per-variant schema: the noise fields are dropped for vmd and mvmd
 * and carry their filled defaults for na_mvmd. Family supplies each variant's name and summary to
 * FamilyOperation.
 */
#include "application/operations/mvmd.hpp"

#include "methods/mvmd/decomposer.hpp"
#include "methods/mvmd/variants.hpp"

namespace quorvane_operations::mvmd {

using quorvane_base::Err;
using quorvane_decomposition::ModeDecomposer;

namespace {

// Maps Init one-to-one to the method's CentreInit; the throw is reached only for a value outside
// the enumeration.
quorvane_mvmd::CentreInit centre_init(Init init) {
  switch (init) {
    case Init::Zero: return quorvane_mvmd::CentreInit::Zero;
    case Init::Linear: return quorvane_mvmd::CentreInit::Linear;
    case Init::Exponential: return quorvane_mvmd::CentreInit::Exponential;
    case Init::Uniform: return quorvane_mvmd::CentreInit::Uniform;
  }
  throw quorvane_base::Fault("unknown centre start");
}

// Noise defaults for na_mvmd. Both complete and method use them, so a completed record and an
// uncompleted one build the same decomposer.
constexpr std::size_t kNoiseChannels = 1;
constexpr double kNoiseSd = 0.8;
constexpr std::uint64_t kSeed = 0;

}  // namespace

quorvane_base::Result<Params, std::string> Params::complete(Variant variant) const {
  Params p = *this;
  if (variant == Variant::NaMvmd) {
    if (!p.noise_channels) p.noise_channels = kNoiseChannels;
    if (!p.noise_sd) p.noise_sd = kNoiseSd;
    if (!p.seed) p.seed = params::Uint64{kSeed};
    return p;
  }
  // For vmd and mvmd, any noise setting that is present is refused, even one equal to a default.
  if (p.noise_channels || p.noise_sd || p.seed)
    return Err{std::string("`noise_channels`, `noise_sd` and `seed` only apply to na_mvmd")};
  return p;
}

quorvane_base::Result<std::unique_ptr<ModeDecomposer>, std::string> Params::method(Variant variant) const {
  const quorvane_mvmd::MvmdParams settings{num_modes, alpha, tolerance, tau, max_iterations, centre_init(init)};
  switch (variant) {
    case Variant::Mvmd: return boxed(quorvane_mvmd::Mvmd::create(settings));
    case Variant::Vmd: return boxed(quorvane_mvmd::Vmd::create(settings));
    case Variant::NaMvmd: {
      // value_or fills absent settings with the same defaults complete uses, so method works on a
      // record as read.
      const quorvane_mvmd::NoiseParams noise{noise_channels.value_or(kNoiseChannels), noise_sd.value_or(kNoiseSd),
                                             seed.value_or(params::Uint64{kSeed}).value};
      return boxed(quorvane_mvmd::NaMvmd::create(settings, noise));
    }
  }
  throw quorvane_base::Fault("unknown VMD variant");
}

Json variant_schema(Variant variant) {
  Json noise_defaults = Json::object();
  // The required fields are set only so the record can be completed. Its canonical form then
  // yields the variant's filled noise values, (1, 0.8, 0) for na_mvmd. For vmd and mvmd the record
  // omits unset optionals, so noise_defaults stays empty.
  Params minimal;
  minimal.num_modes = 1;
  minimal.alpha = 1.0;
  if (auto completed = minimal.complete(variant); completed.ok()) {
    const Json all = completed.value().to_json();
    for (const char* key : {"noise_channels", "noise_sd", "seed"})
      if (all.contains(key)) noise_defaults[key] = all[key];
  }
  if (variant == Variant::NaMvmd) return params::reduced_schema(Params::schema(), {}, noise_defaults);
  return params::reduced_schema(Params::schema(), {"noise_channels", "noise_sd", "seed"}, noise_defaults);
}

// ---- The three operations ----

std::string_view Family::name(Variant variant) {
  switch (variant) {
    case Variant::Mvmd: return "mvmd";
    case Variant::Vmd: return "vmd";
    case Variant::NaMvmd: return "na_mvmd";
  }
  return {};
}

std::string_view Family::summary(Variant variant) {
  switch (variant) {
    case Variant::Vmd: return "Variational mode decomposition of each channel on its own.";
    case Variant::Mvmd: return "Multivariate variational mode decomposition: K modes shared by all channels.";
    case Variant::NaMvmd: return "Noise-assisted MVMD: MVMD with white-noise channels appended, less sensitive to K.";
  }
  return {};
}

}  // namespace quorvane_operations::mvmd
