/*
 * Turns one pipeline artifact into an Extraction: a list of feature names plus rows of values,
 * each row optionally tagged with a condition. Features::extract picks a path from the settings
 * variant: connectivity edges, mode power of a whole decomposition or of its epochs, band
 * amplitude of a time-frequency map, or means of series epochs. The windowed paths split window
 * indices into groups with extract::conditions and average per-window values within each group,
 * skipping windows that are filtered out or have no view. A group with nothing left to average
 * yields NaN. Bad band settings or an artifact of the wrong kind give an error text instead.
 */
#include "application/cohort/features.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "domain/base/format.hpp"

namespace quorvane_cohort {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactKind;

namespace {

// Marks values with nothing behind them, such as an empty run or a condition group where no window
// was counted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Population variance (divisor N) of a run of samples; NaN when empty.
template <class Get>
double population_variance(std::size_t n, Get get) {
  if (n == 0) return kNaN;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += get(i);
  // Two passes, the mean first and then the squared deviations; samples 1, 2, 3 give mean 2, q = 1
  // + 0 + 1 = 2, variance 2/3.
  const double mean = sum / static_cast<double>(n);
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = get(i) - mean;
    q += d * d;
  }
  return q / static_cast<double>(n);
}

// A whole decomposition gives a single row with no condition: for each mode the centre frequency
// and then one variance per channel, in the same order power_names builds the names.
Extraction mode_power_decomposition(const quorvane_decomposition::Decomposition& d) {
  Extraction out;
  out.names = extract::power_names(d.n_modes(), d.labels());
  FeatureRow row;
  row.values.reserve(out.names.size());
  const std::size_t n = d.n_samples();
  for (std::size_t k = 0; k < d.n_modes(); ++k) {
    row.values.push_back(d.centre_frequencies_hz()[k]);
    const std::span<const double> mode = d.mode(k);
    for (std::size_t c = 0; c < d.n_channels(); ++c) {
      // Each mode's span holds the channels back to back, n samples each, so channel c starts at
      // offset c * n.
      const double* x = mode.data() + c * n;
      row.values.push_back(population_variance(n, [&](std::size_t i) { return x[i]; }));
    }
  }
  out.rows.push_back(std::move(row));
  return out;
}

// Always returns a vector, even an empty one, so conditions takes its labelled path and groups by
// label, never making the single all-windows group.
std::vector<std::string> epoch_labels(const quorvane_epochs::Epochs& epochs) {
  std::vector<std::string> labels;
  labels.reserve(epochs.size());
  for (const auto& w : epochs.windows()) labels.push_back(w.label);
  return labels;
}

// The series' channel labels become the feature names, and their count sets how many rows of each
// epoch view are read.
Extraction mean_of_series_epochs(const quorvane_epochs::Epochs& epochs, const std::vector<std::string>& labels) {
  Extraction out;
  out.names = labels;
  const std::size_t channels = labels.size();
  for (const auto& group : extract::conditions(epoch_labels(epochs), epochs.size())) {
    FeatureRow row;
    row.condition = group.condition;
    std::vector<double> sums(channels, 0.0);
    std::size_t counted = 0;
    for (std::size_t e : group.windows) {
      const auto view = epochs.series(e);
      // An epoch without a series view is neither summed nor counted, so it does not pull the
      // group mean toward zero.
      if (!view) continue;
      ++counted;
      const std::size_t n = view->dim(1);
      for (std::size_t c = 0; c < channels; ++c) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += (*view)(c, i);
        // A zero-length epoch adds NaN, which makes that channel's group value NaN; epochs whose
        // means are 1 and 3 give a row value of 2.
        sums[c] += n == 0 ? kNaN : s / static_cast<double>(n);
      }
    }
    row.values.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      row.values[c] = counted == 0 ? kNaN : sums[c] / static_cast<double>(counted);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

namespace extract {

// Without labels, the windows are 0 … n−1.
std::vector<ConditionGroup> conditions(const std::optional<std::vector<std::string>>& labels, std::size_t n) {
  std::vector<ConditionGroup> groups;
  if (!labels) {
    ConditionGroup all;
    all.windows.resize(n);
    for (std::size_t i = 0; i < n; ++i) all.windows[i] = i;
    groups.push_back(std::move(all));
    return groups;
  }
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t w = 0; w < labels->size(); ++w) {
    const std::string& label = (*labels)[w];
    // try_emplace inserts only on a label's first sighting, so labels "a", "b", "a" give groups a
    // {0, 2} and b {1}; windows stay ascending because w only increases.
    auto [it, inserted] = index.try_emplace(label, groups.size());
    if (inserted) groups.push_back(ConditionGroup{label, {}});
    groups[it->second].windows.push_back(w);
  }
  return groups;
}

// Names are built once, component by component, over the upper-triangle pairs i < j in row-major
// order; labels a, b, c give a~b, a~c, b~c for each component.
Extraction edges(const quorvane_connectivity::FunctionalConnectivity& fc, bool resolvable_only) {
  const std::vector<std::string>& labels = fc.labels();
  const std::size_t n = labels.size();
  const std::size_t components = fc.n_components();
  Extraction out;
  for (std::size_t k = 0; k < components; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) out.names.push_back(fill("m{}:{}~{}", k, labels[i], labels[j]));
    }
  }
  // Labels exist only when the connectivity has windows; otherwise conditions makes one unlabelled
  // group over fc.n_windows().
  std::optional<std::vector<std::string>> window_labels;
  if (fc.windows()) {
    window_labels.emplace();
    for (const auto& w : *fc.windows()) window_labels->push_back(w.label);
  }
  // Pearson values are averaged as Fisher z (atanh r), and the mean stays in z; two windows with r
  // = 0.5 give about 0.549. An r of exactly ±1 gives ±infinity.
  const bool fisher = fc.measure() == quorvane_connectivity::Measure::Pearson;
  const auto& flags = fc.resolvable();
  // Upper-triangle pair count, for example 6 for 4 channels.
  const std::size_t pairs = n > 1 ? n * (n - 1) / 2 : 0;
  for (const auto& group : conditions(window_labels, fc.n_windows())) {
    FeatureRow row;
    row.condition = group.condition;
    row.values.reserve(out.names.size());
    std::vector<double> sums(pairs);
    for (std::size_t k = 0; k < components; ++k) {
      // The sums are reused for every component, so they are reset here; values are pushed
      // component by component, matching the name order.
      std::fill(sums.begin(), sums.end(), 0.0);
      std::size_t kept = 0;
      for (std::size_t w : group.windows) {
        // With resolvable_only set, a window flagged unresolvable for this component is skipped;
        // when there are no flags at all, every window is kept.
        if (resolvable_only && flags && !(*flags)(w, k)) continue;
        ++kept;
        const std::span<const double> m = fc.matrix(static_cast<std::int64_t>(w), static_cast<std::int64_t>(k));
        std::size_t p = 0;
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = i + 1; j < n; ++j, ++p) {
            // The matrix is n × n in row-major order, and only its upper triangle is read.
            const double v = m[i * n + j];
            sums[p] += fisher ? std::atanh(v) : v;
          }
        }
      }
      for (std::size_t p = 0; p < pairs; ++p) {
        row.values.push_back(kept == 0 ? kNaN : sums[p] / static_cast<double>(kept));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// With 2 modes and labels a and b this gives m0:centre_hz, m0:a, m0:b, m1:centre_hz, m1:a, m1:b.
std::vector<std::string> power_names(std::size_t modes, const std::vector<std::string>& labels) {
  std::vector<std::string> names;
  names.reserve(modes * (1 + labels.size()));
  for (std::size_t k = 0; k < modes; ++k) {
    names.push_back(fill("m{}:centre_hz", k));
    for (const std::string& label : labels) names.push_back(fill("m{}:{}", k, label));
  }
  return names;
}

// The channel count and centre frequencies come from the source decomposition, not from the
// epochs.
Extraction mode_power_epochs(const quorvane_epochs::Epochs& epochs, const quorvane_decomposition::Decomposition& source,
                             bool resolvable_only) {
  Extraction out;
  const std::size_t modes = source.n_modes();
  const std::size_t channels = source.labels().size();
  out.names = power_names(modes, source.labels());
  const auto flags = epochs.resolvable();
  for (const auto& group : conditions(epoch_labels(epochs), epochs.size())) {
    FeatureRow row;
    row.condition = group.condition;
    row.values.reserve(out.names.size());
    std::vector<double> sums(channels);
    for (std::size_t k = 0; k < modes; ++k) {
      row.values.push_back(source.centre_frequencies_hz()[k]);
      std::fill(sums.begin(), sums.end(), 0.0);
      // The count restarts for every mode because the resolvable flag is checked per epoch and
      // mode.
      std::size_t counted = 0;
      for (std::size_t e : group.windows) {
        if (resolvable_only && flags && !(*flags)(e, k)) continue;
        const auto view = epochs.modes(e);
        if (!view) continue;
        ++counted;
        // The view is indexed (mode, channel, sample), so dimension 2 is the sample count.
        const std::size_t n = view->dim(2);
        for (std::size_t c = 0; c < channels; ++c) {
          sums[c] += population_variance(n, [&](std::size_t i) { return (*view)(k, c, i); });
        }
      }
      for (std::size_t c = 0; c < channels; ++c) {
        row.values.push_back(counted == 0 ? kNaN : sums[c] / static_cast<double>(counted));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace extract

namespace {

Result<Extraction, std::string> band_amplitude(const quorvane_spectral::TimeFrequencyMap& map,
                                               const Features::BandAmplitude& settings) {
  const std::size_t channels = map.n_channels();
  const std::size_t bins = map.n_frequencies();
  const std::size_t times = map.n_times();
  const std::vector<double>& f = map.frequencies_hz();
  // Σ over time columns of √power, per channel and bin: the one pass over
  // the map that every band shares.
  std::vector<double> bin_sums(channels * bins, 0.0);
  const auto& power = map.power();
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t b = 0; b < bins; ++b) {
      double s = 0.0;
      for (std::size_t t = 0; t < times; ++t) s += std::sqrt(power(c, b, t));
      bin_sums[c * bins + b] = s;
    }
  }
  // The fALFF denominator: each channel's √power sum over every bin above 0 Hz, so a DC bin never
  // counts.
  std::vector<double> reference(channels, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t b = 0; b < bins; ++b) {
      if (f[b] > 0) reference[c] += bin_sums[c * bins + b];
    }
  }
  Extraction out;
  out.names = map.labels();
  std::set<std::string, std::less<>> seen;
  for (const Band& band : settings.bands) {
    // Written as a negation so that NaN bounds also fail; any error ends the whole extraction, and
    // rows already built for earlier bands are dropped.
    if (!(std::isfinite(band.low) && std::isfinite(band.high) && 0 <= band.low && band.low < band.high)) {
      return Err{fill("band {:?} needs 0 \u2264 low < high", band.name)};
    }
    // The band name becomes the row's condition, so a repeated name is refused.
    if (!seen.insert(band.name).second) return Err{fill("band {:?} is listed twice", band.name)};
    std::vector<std::size_t> selected;
    for (std::size_t b = 0; b < bins; ++b) {
      // Bins are half-open, so a bin at 8 Hz falls in [8, 13), not [4, 8).
      if (band.low <= f[b] && f[b] < band.high) selected.push_back(b);
    }
    if (selected.empty()) return Err{fill("band {:?} has no frequency bins at this resolution", band.name)};
    FeatureRow row;
    row.condition = band.name;
    row.values.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      double s = 0.0;
      for (std::size_t b : selected) s += bin_sums[c * bins + b];
      // For ALFF, 3 selected bins, 10 time columns and a sum of 60 give 60 / 30 = 2; for fALFF the
      // sum is divided by the channel's reference.
      row.values[c] = settings.relative ? s / reference[c]
                                        : s / (static_cast<double>(selected.size()) * static_cast<double>(times));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// The kind name is built up front only for error texts. The if constexpr chain resolves one branch
// per variant alternative at compile time, and the final else handles Mean.
Result<Extraction, std::string> Features::extract(const Features& features, const Artifact& artifact) {
  const std::string kind(quorvane_pipeline::kind_name(artifact.kind()));
  return std::visit(
      [&](const auto& settings) -> Result<Extraction, std::string> {
        using S = std::decay_t<decltype(settings)>;
        if constexpr (std::is_same_v<S, Edges>) {
          const auto* fc = artifact.get_if<quorvane_connectivity::FunctionalConnectivity>();
          if (!fc) return Err{fill("edges need functional connectivity, not {}", kind)};
          return extract::edges(*fc, settings.resolvable_only);
        } else if constexpr (std::is_same_v<S, ModePower>) {
          // A decomposition itself is tried first, then epochs whose source is a decomposition.
          if (const auto* d = artifact.get_if<quorvane_decomposition::Decomposition>()) {
            return mode_power_decomposition(*d);
          }
          if (const auto* e = artifact.get_if<quorvane_epochs::Epochs>()) {
            const auto* source = e->source().decomposition();
            if (!source) return Err{std::string("mode power needs epochs of a decomposition")};
            return extract::mode_power_epochs(*e, *source, settings.resolvable_only);
          }
          return Err{fill("mode power needs a decomposition or its epochs, not {}", kind)};
        } else if constexpr (std::is_same_v<S, BandAmplitude>) {
          const auto* map = artifact.get_if<quorvane_spectral::TimeFrequencyMap>();
          if (!map) return Err{fill("band amplitude needs a spectrum or time-frequency map, not {}", kind)};
          return band_amplitude(*map, settings);
        } else {
          const auto* e = artifact.get_if<quorvane_epochs::Epochs>();
          if (!e) return Err{fill("mean needs epochs of a series, not {}", kind)};
          const auto* series = e->source().series();
          if (!series) {
            return Err{std::string("mean needs epochs of a series; decompose after epoching or use mode_power")};
          }
          return mean_of_series_epochs(*e, series->labels());
        }
      },
      features.kind);
}

}  // namespace quorvane_cohort
