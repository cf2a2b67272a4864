/*
 * Compares two artifacts by content for round-trip tests and reports the first difference as a
 * short text. Real arrays and lists are compared element by element with NaN equal to NaN, once
 * shapes match and both arrays are copied to row-major order; other fields use their own equality.
 * content_difference checks the kind, then visits the first artifact's value and dispatches on its
 * type to a per-kind comparison. Epochs reuse the comparison for whichever source kind they hold.
 */
#pragma once
// Whether two artifacts hold the same value: same kind, same arrays element
// by element (NaN equal to NaN), same labels, axes and attributes.
#include <cmath>
#include <string>

#include "application/pipeline/artifact.hpp"

namespace quorvane_test {

// NaN never equals itself under ==, so two NaNs are matched explicitly; infinities of the same
// sign compare equal through ==.
inline bool same_real(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

inline bool same_reals(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_real(a[i], b[i])) return false;
  }
  return true;
}

template <class T, std::size_t N>
bool same_array(const quorvane_base::NdArray<T, N>& a, const quorvane_base::NdArray<T, N>& b) {
  // Different shapes are unequal even when the flattened values agree, e.g. 2 × 3 against 3 × 2.
  if (a.shape() != b.shape()) return false;
  // Both arrays are copied to row-major order so the comparison does not depend on how each one
  // stores its elements.
  auto ra = a.to_row_major();
  auto rb = b.to_row_major();
  // Only double arrays need the NaN-aware path; boolean and other element types compare with ==.
  if constexpr (std::is_same_v<T, double>) return same_reals(ra.storage(), rb.storage());
  else return ra == rb;
}

// Empty when equal, else the first difference found.
inline std::string content_difference(const quorvane_pipeline::Artifact& x, const quorvane_pipeline::Artifact& y) {
  using namespace quorvane_pipeline;
  // Checked first because the visit below fetches y's value as the same alternative as x's;
  // std::get would throw std::bad_variant_access if they differed.
  if (x.kind() != y.kind()) return "kinds differ";
  const auto vec = [](const std::vector<double>& a, const std::vector<double>& b) { return same_reals(a, b); };
  const auto series = [&](const quorvane_signals::MultichannelSeries& a,
                          const quorvane_signals::MultichannelSeries& b) -> std::string {
    if (!same_array(a.data(), b.data())) return "series data";
    if (a.labels() != b.labels()) return "series labels";
    // Rates are compared exactly, with no tolerance.
    if (a.sampling_rate() != b.sampling_rate()) return "series rate";
    return "";
  };
  const auto decomposition = [&](const quorvane_decomposition::Decomposition& a,
                                 const quorvane_decomposition::Decomposition& b) -> std::string {
    if (!same_array(a.modes(), b.modes())) return "modes";
    if (!vec(a.centre_frequencies_hz(), b.centre_frequencies_hz())) return "centre frequencies";
    if (a.labels() != b.labels() || a.sampling_rate() != b.sampling_rate()) return "labels or rate";
    if (a.aligned_across_channels() != b.aligned_across_channels()) return "aligned";
    // Both must have the per-channel table or both must lack it; only when present are the tables
    // compared, NaN-aware.
    if (a.channel_centre_frequencies_hz().has_value() != b.channel_centre_frequencies_hz().has_value() ||
        (a.channel_centre_frequencies_hz() &&
         !same_array(*a.channel_centre_frequencies_hz(), *b.channel_centre_frequencies_hz())))
      return "channel centre frequencies";
    return "";
  };
  const auto instantaneous = [&](const quorvane_decomposition::InstantaneousModes& a,
                                 const quorvane_decomposition::InstantaneousModes& b) -> std::string {
    if (!same_array(a.amplitude(), b.amplitude()) || !same_array(a.frequency_hz(), b.frequency_hz())) return "arrays";
    if (!vec(a.centre_frequencies_hz(), b.centre_frequencies_hz())) return "centre frequencies";
    if (a.labels() != b.labels() || a.sampling_rate() != b.sampling_rate()) return "labels or rate";
    return "";
  };
  const auto time_frequency = [&](const quorvane_spectral::TimeFrequencyMap& a,
                                  const quorvane_spectral::TimeFrequencyMap& b) -> std::string {
    if (!same_array(a.power(), b.power())) return "power";
    if (!vec(a.frequencies_hz(), b.frequencies_hz()) || !vec(a.times_s(), b.times_s())) return "axes";
    if (a.labels() != b.labels() || a.sampling_rate() != b.sampling_rate()) return "labels or rate";
    // The optional reliable mask follows the same rule.
    if (a.reliable().has_value() != b.reliable().has_value() ||
        (a.reliable() && !same_array(*a.reliable(), *b.reliable())))
      return "reliable";
    return "";
  };
  // bv stays bound to y's variant while the visitor runs, since b refers into it.
  const auto& bv = y.value();
  return std::visit(
      [&](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(bv);
        if constexpr (std::is_same_v<T, quorvane_signals::MultichannelSeries>) {
          return series(a, b);
        } else if constexpr (std::is_same_v<T, quorvane_decomposition::Decomposition>) {
          return decomposition(a, b);
        } else if constexpr (std::is_same_v<T, quorvane_spectral::TimeFrequencyMap>) {
          return time_frequency(a, b);
        } else if constexpr (std::is_same_v<T, quorvane_epochs::Events> ||
                             std::is_same_v<T, quorvane_brain::ChannelTable>) {
          // Events and channel tables compare with their own ==, so NaN handling there is theirs.
          return a == b ? "" : "values";
        } else if constexpr (std::is_same_v<T, quorvane_epochs::Epochs>) {
          if (!(a.params() == b.params())) return "epoch params";
          // std::equal with both ends given also treats lists of different lengths as unequal.
          if (!std::equal(a.windows().begin(), a.windows().end(), b.windows().begin(), b.windows().end()))
            return "epoch windows";
          if (!std::equal(a.dropped().begin(), a.dropped().end(), b.dropped().begin(), b.dropped().end()))
            return "dropped events";
          // Once the kinds match, the first non-null source accessor picks the comparison; a
          // source that is none of the first three is compared as a time-frequency map.
          if (a.source().kind() != b.source().kind()) return "source kind";
          if (a.source().series()) return series(*a.source().series(), *b.source().series());
          if (a.source().decomposition()) return decomposition(*a.source().decomposition(), *b.source().decomposition());
          if (a.source().instantaneous()) return instantaneous(*a.source().instantaneous(), *b.source().instantaneous());
          return time_frequency(*a.source().time_frequency(), *b.source().time_frequency());
        } else if constexpr (std::is_same_v<T, quorvane_decomposition::InstantaneousModes>) {
          return instantaneous(a, b);
        } else if constexpr (std::is_same_v<T, quorvane_decomposition::Loadings>) {
          if (!same_array(a.values(), b.values())) return "loadings";
          if (a.latent_labels() != b.latent_labels() || a.channel_labels() != b.channel_labels()) return "labels";
          return "";
        } else {
          static_assert(std::is_same_v<T, quorvane_connectivity::FunctionalConnectivity>);
          if (!same_array(a.values(), b.values())) return "connectivity values";
          if (a.measure() != b.measure() || a.labels() != b.labels()) return "measure or labels";
          if (a.windows() != b.windows()) return "windows";
          // The optional centre frequencies and resolvable flags follow the same present-on-both
          // rule as above.
          if (a.centre_frequencies_hz().has_value() != b.centre_frequencies_hz().has_value() ||
              (a.centre_frequencies_hz() && !vec(*a.centre_frequencies_hz(), *b.centre_frequencies_hz())))
            return "centre frequencies";
          if (a.resolvable().has_value() != b.resolvable().has_value() ||
              (a.resolvable() && !same_array(*a.resolvable(), *b.resolvable())))
            return "resolvable";
          return "";
        }
      },
      x.value());
}

}  // namespace quorvane_test
