/*
 * Completes, checks and builds the EMD-family decomposers from one record whose fields are all
 * optional. `complete` fills the defaults of each variant and stop rule and refuses keys that
 * belong elsewhere. `method` turns a completed record into a stop rule and the variant's
 * decomposer. `variant_schema` publishes the record's schema trimmed to one variant, with the
 * completed defaults. FamilyOperation calls complete and then method both when planning and when
 * running.
 */
#include "application/operations/emd.hpp"

#include "domain/base/format.hpp"
#include "methods/emd/decomposers.hpp"
#include "methods/emd/ensemble.hpp"

namespace quorvane_operations::emd {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_decomposition::ModeDecomposer;

namespace {

constexpr std::string_view kStopSettings =
    "only the chosen stop's settings apply: sd, sd2 and tol for rilling, count for s_number, siftings for fixed";

std::string only_applies(std::string_view key, std::string_view operation) {
  return fill("`{}` only applies to {}", key, operation);
}

}  // namespace

quorvane_base::Result<Params, std::string> Params::complete(Variant variant) const {
  Params p = *this;
  // The work is done on a copy, so the caller's record keeps its keys as given. The default stop
  // depends on the variant: eemd sifts a fixed number of times, and every other variant uses
  // rilling.
  if (!p.stop) p.stop = variant == Variant::Eemd ? StopName::Fixed : StopName::Rilling;
  switch (*p.stop) {
    case StopName::Rilling: {
      // Only presence is tested, so stop = rilling with count = 0 is still refused, because count
      // holds a value.
      if (p.count || p.siftings) return Err{std::string(kStopSettings)};
      const bool memd = variant == Variant::Memd;
      // The memd defaults are 1.5 times the single-channel ones: sd 0.075 against 0.05, sd2 0.75
      // against 0.5, and tol 0.075 against 0.05.
      if (!p.sd) p.sd = memd ? 0.075 : 0.05;
      if (!p.sd2) p.sd2 = memd ? 0.75 : 0.5;
      if (!p.tol) p.tol = memd ? 0.075 : 0.05;
      break;
    }
    case StopName::SNumber:
      if (p.sd || p.sd2 || p.tol || p.siftings) return Err{std::string(kStopSettings)};
      if (!p.count) p.count = 2;
      break;
    case StopName::Fixed:
      if (p.sd || p.sd2 || p.tol || p.count) return Err{std::string(kStopSettings)};
      if (!p.siftings) p.siftings = 10;
      break;
  }
  // The stop rule is settled before the variant's keys, so a record that is wrong on both reports
  // the stop message. Eemd and ceemdan return from inside this switch; emd and memd fall through
  // to the checks after it.
  switch (variant) {
    case Variant::Emd:
      if (p.num_directions) return Err{only_applies("num_directions", "memd")};
      break;
    case Variant::Memd:
      if (!p.num_directions) p.num_directions = 64;
      break;
    case Variant::Eemd:
      if (p.num_directions) return Err{only_applies("num_directions", "memd")};
      if (!p.trials) p.trials = 100;
      // The seed is filled with 0, so the completed canonical form always carries an explicit
      // seed.
      if (!p.seed) p.seed = params::Uint64{0};
      if (!p.noise_sd) p.noise_sd = 0.2;
      if (p.epsilon) return Err{only_applies("epsilon", "ceemdan")};
      return p;
    case Variant::Ceemdan:
      if (p.num_directions) return Err{only_applies("num_directions", "memd")};
      if (!p.trials) p.trials = 100;
      if (!p.seed) p.seed = params::Uint64{0};
      if (p.noise_sd) return Err{only_applies("noise_sd", "eemd")};
      if (!p.epsilon) p.epsilon = 0.2;
      return p;
  }
  // emd and memd
  if (p.trials || p.seed) return Err{std::string("`trials` and `seed` only apply to eemd and ceemdan")};
  if (p.noise_sd) return Err{only_applies("noise_sd", "eemd")};
  if (p.epsilon) return Err{only_applies("epsilon", "ceemdan")};
  return p;
}

quorvane_base::Result<std::unique_ptr<ModeDecomposer>, std::string> Params::method(Variant variant) const {
  // After completion every setting the variant uses is present; one still
  // absent passes as 0, which the decomposers refuse (the seed excepted).
  quorvane_emd::StopRule rule;
  // A record without a stop gets the rilling rule here. This matches the completed default for
  // every variant except eemd.
  switch (stop.value_or(StopName::Rilling)) {
    case StopName::Rilling: rule = quorvane_emd::StopRule::rilling(sd.value_or(0.0), sd2.value_or(0.0), tol.value_or(0.0)); break;
    case StopName::SNumber: rule = quorvane_emd::StopRule::s_number(count.value_or(0)); break;
    case StopName::Fixed: rule = quorvane_emd::StopRule::fixed(siftings.value_or(0)); break;
  }
  switch (variant) {
    case Variant::Emd: return boxed(quorvane_emd::Emd::create(rule, max_imfs));
    case Variant::Memd: return boxed(quorvane_emd::Memd::create(rule, max_imfs, num_directions.value_or(0)));
    case Variant::Eemd: {
      // The values follow the order of the settings struct's fields: max IMFs, stop rule, trials,
      // noise scale, then the seed's raw value.
      quorvane_emd::EemdSettings s{max_imfs, rule, trials.value_or(0), noise_sd.value_or(0.0),
                                   seed.value_or(params::Uint64{}).value};
      return boxed(quorvane_emd::Eemd::validated(s));
    }
    case Variant::Ceemdan: {
      quorvane_emd::CeemdanSettings s{max_imfs, rule, trials.value_or(0), epsilon.value_or(0.0),
                                      seed.value_or(params::Uint64{}).value};
      return boxed(quorvane_emd::Ceemdan::validated(s));
    }
  }
  // Reached only with a Variant value outside the four enumerators, because every case above
  // returns.
  throw quorvane_base::Fault("unknown EMD variant");
}

Json variant_schema(Variant variant) {
  Json defaults = Json::object();
  // The defaults come from completing an empty record, and serialize writes only the fields that
  // are set. For eemd this gives stop fixed, siftings 10, trials 100, seed 0 and noise_sd 0.2,
  // while max_imfs stays absent. If completion failed, the schema would list no defaults.
  if (auto completed = Params{}.complete(variant); completed.ok()) defaults = completed.value().serialize();
  switch (variant) {
    // Each variant drops the keys that complete would refuse for it. The stop-rule keys stay in
    // every variant, since any stop may be chosen.
    case Variant::Emd:
      return params::reduced_schema(Params::schema(), {"num_directions", "trials", "noise_sd", "epsilon", "seed"},
                                    defaults);
    case Variant::Memd:
      return params::reduced_schema(Params::schema(), {"trials", "noise_sd", "epsilon", "seed"}, defaults);
    case Variant::Eemd:
      return params::reduced_schema(Params::schema(), {"num_directions", "epsilon"}, defaults);
    case Variant::Ceemdan:
      return params::reduced_schema(Params::schema(), {"num_directions", "noise_sd"}, defaults);
  }
  throw quorvane_base::Fault("unknown EMD variant");
}

// ---- The four operations ----

std::string_view Family::name(Variant variant) {
  switch (variant) {
    case Variant::Emd: return "emd";
    case Variant::Memd: return "memd";
    case Variant::Eemd: return "eemd";
    case Variant::Ceemdan: return "ceemdan";
  }
  // An out-of-range Variant gives an empty view here instead of throwing, unlike method and
  // variant_schema.
  return {};
}

std::string_view Family::summary(Variant variant) {
  switch (variant) {
    case Variant::Emd: return "Empirical mode decomposition of each channel on its own (docs/emd.md).";
    case Variant::Memd:
      return "Multivariate EMD: the same IMFs in every channel, from projections on many directions (docs/emd.md).";
    case Variant::Eemd: return "Ensemble EMD: the mean of EMDs of the signal plus seeded white noise (docs/emd.md).";
    case Variant::Ceemdan:
      return "CEEMDAN, improved form: noise-assisted EMD whose modes sum to the signal (docs/emd.md).";
  }
  return {};
}

}  // namespace quorvane_operations::emd
