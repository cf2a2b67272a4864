/*
 * Builds channel subsets and group means of pipeline artifacts. A Combine (Keep or Average) maps
 * one row-major block of source channels to a block of output channels. Combine::along applies
 * that block to every outer slice of an array along a chosen channel axis. The per-kind functions
 * pass each channel-bearing array through along, reuse the channel-independent parts and rebuild
 * through the type's create functions, with as_text turning errors into display text.
 * combine_channels dispatches on the artifact's kind and recurses into an epochs' source;
 * connectivity matrices have their own row-and-column functions because both channel axes change
 * together.
 */
#include "application/operations/subset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "domain/base/format.hpp"

namespace quorvane_operations::regions::subset {

using quorvane_base::Err;
using quorvane_connectivity::FunctionalConnectivity;
using quorvane_connectivity::Measure;
using quorvane_decomposition::Decomposition;
using quorvane_decomposition::InstantaneousModes;
using quorvane_signals::MultichannelSeries;
using quorvane_spectral::TimeFrequencyMap;

// ---------------------------------------------------------------- combinations

std::vector<std::string> Keep::labels() const {
  std::vector<std::string> out;
  out.reserve(positions_.size());
  // Output order follows positions_, not source order: positions {2,0} over labels {a,b,c} give
  // {c,a}.
  for (std::size_t p : positions_) out.push_back(source_labels_[p]);
  return out;
}

// Source channel p occupies source[p*inner, (p+1)*inner) and lands in output slot k; with inner 3
// and positions {2,0}, out[0..2] copies source[6..8] and out[3..5] copies source[0..2].
void Keep::block(const double* source, std::size_t inner, double* out) const {
  for (std::size_t k = 0; k < positions_.size(); ++k)
    std::copy_n(source + positions_[k] * inner, inner, out + k * inner);
}

std::vector<std::string> Average::labels() const {
  std::vector<std::string> out;
  out.reserve(groups_.size());
  for (const Group& g : groups_) out.push_back(g.label);
  return out;
}

void Average::block(const double* source, std::size_t inner, double* out) const {
  for (std::size_t k = 0; k < groups_.size(); ++k) {
    double* slice = out + k * inner;
    // Zeroing makes each slice start its sum from nothing, whatever out held before.
    std::fill_n(slice, inner, 0.0);
    for (std::size_t member : groups_[k].members) {
      const double* from = source + member * inner;
      for (std::size_t i = 0; i < inner; ++i) slice[i] += from[i];
    }
    // Divides by the member count, not by the finite values: members with values 2 and NaN give
    // NaN, and an empty group divides 0 by 0, which also gives NaN.
    const auto n = static_cast<double>(groups_[k].members.size());
    for (std::size_t i = 0; i < inner; ++i) slice[i] /= n;
  }
}

// ---------------------------------------------------------------- per kind

namespace {

// Passes a successful value through and replaces any error with its display text, so every
// function here reports failures as std::string.
template <class T, class E>
quorvane_base::Result<T, std::string> as_text(quorvane_base::Result<T, E> result) {
  if (!result.ok()) return Err{result.error().display()};
  return std::move(result).value();
}

}  // namespace

quorvane_base::Result<MultichannelSeries, std::string> series(const MultichannelSeries& source,
                                                              const Combine& combination) {
  // A series has its channel axis at 0, so along sees a single outer block with each channel's
  // samples as one contiguous run; the sampling rate is reused unchanged.
  return as_text(MultichannelSeries::create(combination.along(source.data(), 0), combination.labels(),
                                            source.sampling_rate()));
}

quorvane_base::Result<Decomposition, std::string> decomposition(const Decomposition& source,
                                                                const Combine& combination) {
  // Modes have their channel axis at 1, so each index of axis 0 is an outer block that is combined
  // separately.
  auto modes = combination.along(source.modes(), 1);
  // Per-channel centre frequencies also have a channel axis and are combined along it; otherwise
  // the shared centre frequencies and the alignment flag are reused as they are.
  if (const auto& per_channel = source.channel_centre_frequencies_hz()) {
    return as_text(Decomposition::per_channel(std::move(modes), combination.along(*per_channel, 1),
                                              combination.labels(), source.sampling_rate()));
  }
  return as_text(Decomposition::create(std::move(modes), source.centre_frequencies_hz(), combination.labels(),
                                       source.aligned_across_channels(), source.sampling_rate()));
}

quorvane_base::Result<InstantaneousModes, std::string> instantaneous(const InstantaneousModes& source,
                                                                     const Combine& combination) {
  // Amplitude and frequency are combined the same way, so an Average gives the group mean of the
  // instantaneous frequencies, not a frequency recomputed from averaged signals.
  return as_text(InstantaneousModes::create(combination.along(source.amplitude(), 1),
                                            combination.along(source.frequency_hz(), 1),
                                            source.centre_frequencies_hz(), combination.labels(),
                                            source.sampling_rate()));
}

quorvane_base::Result<TimeFrequencyMap, std::string> time_frequency(const TimeFrequencyMap& source,
                                                                    const Combine& combination) {
  // Power has its channel axis at 0; the frequency and time axes are shared by all channels and
  // reused directly.
  QV_TRY(TimeFrequencyMap map, as_text(TimeFrequencyMap::create(combination.along(source.power(), 0),
                                                                source.frequencies_hz(), source.times_s(),
                                                                combination.labels())));
  // The sampling rate and the reliability mask are optional and are attached afterwards only when
  // the source has them, and each attachment can fail on its own.
  if (auto rate = source.sampling_rate()) {
    QV_TRY(map, as_text(TimeFrequencyMap::with_sampling_rate(std::move(map), *rate)));
  }
  if (const auto& mask = source.reliable()) {
    QV_TRY(map, as_text(TimeFrequencyMap::with_reliable(std::move(map), *mask)));
  }
  return map;
}

namespace {

quorvane_base::Result<quorvane_epochs::EpochSource, std::string> epoch_source(const quorvane_epochs::EpochSource& source,
                                                                            const Combine& combination) {
  using quorvane_epochs::EpochSource;
  // The source holds exactly one of four kinds; when none of the first three pointers is set, the
  // final call dereferences time_frequency().
  if (const auto* v = source.series()) {
    QV_TRY(auto out, series(*v, combination));
    return EpochSource(std::move(out));
  }
  if (const auto* v = source.decomposition()) {
    QV_TRY(auto out, decomposition(*v, combination));
    return EpochSource(std::move(out));
  }
  if (const auto* v = source.instantaneous()) {
    QV_TRY(auto out, instantaneous(*v, combination));
    return EpochSource(std::move(out));
  }
  QV_TRY(auto out, time_frequency(*source.time_frequency(), combination));
  return EpochSource(std::move(out));
}

}  // namespace

quorvane_base::Result<ArtifactPtr, std::string> combine_channels(const Artifact& artifact,
                                                                const Combine& combination) {
  // Kinds are tried in turn; Events, ChannelTable and FunctionalConnectivity fall through to the
  // error, and connectivity has its own functions below.
  if (const auto* v = artifact.get_if<MultichannelSeries>()) {
    QV_TRY(auto out, series(*v, combination));
    return Artifact::make(std::move(out));
  }
  if (const auto* v = artifact.get_if<Decomposition>()) {
    QV_TRY(auto out, decomposition(*v, combination));
    return Artifact::make(std::move(out));
  }
  if (const auto* v = artifact.get_if<TimeFrequencyMap>()) {
    QV_TRY(auto out, time_frequency(*v, combination));
    return Artifact::make(std::move(out));
  }
  if (const auto* v = artifact.get_if<quorvane_epochs::Epochs>()) {
    QV_TRY(auto source, epoch_source(v->source(), combination));
    // Windows and dropped events are copied unchanged because they concern time, not channels; the
    // original epochs' params are reused as well.
    std::vector<quorvane_epochs::EpochWindow> windows(v->windows().begin(), v->windows().end());
    std::vector<quorvane_epochs::DroppedEvent> dropped(v->dropped().begin(), v->dropped().end());
    QV_TRY(auto out, as_text(quorvane_epochs::Epochs::from_parts(std::move(source), std::move(windows),
                                                                std::move(dropped), v->params())));
    return Artifact::make(std::move(out));
  }
  if (const auto* v = artifact.get_if<InstantaneousModes>()) {
    QV_TRY(auto out, instantaneous(*v, combination));
    return Artifact::make(std::move(out));
  }
  if (const auto* v = artifact.get_if<quorvane_decomposition::Loadings>()) {
    // Loadings have their channels on axis 1; the latent labels are kept as they are.
    QV_TRY(auto out, as_text(quorvane_decomposition::Loadings::create(
                         combination.along(v->values(), 1), v->latent_labels(), combination.labels())));
    return Artifact::make(std::move(out));
  }
  return Err{quorvane_base::fill("{} has no channel axis to combine this way",
                                 quorvane_pipeline::kind_name(artifact.kind()))};
}

// ---------------------------------------------------------------- tables and connectivity

quorvane_base::Result<quorvane_brain::ChannelTable, std::string> keep_table(const quorvane_brain::ChannelTable& table,
                                                                          std::span<const std::size_t> positions) {
  std::vector<quorvane_brain::ChannelInfo> records;
  records.reserve(positions.size());
  // Records are copied in positions order, repeats included; ChannelTable::create decides whether
  // the result is accepted.
  for (std::size_t p : positions) records.push_back(table[p]);
  return as_text(quorvane_brain::ChannelTable::create(std::move(records)));
}

quorvane_base::Result<FunctionalConnectivity, std::string> rebuild(const FunctionalConnectivity& source,
                                                                   quorvane_base::Array4 values, Measure measure,
                                                                   std::vector<std::string> labels) {
  // Values, measure and labels go through create first; centre frequencies and then windows, the
  // latter with the source's resolvable mask, are attached afterwards only if present.
  QV_TRY(FunctionalConnectivity out,
         as_text(FunctionalConnectivity::create(std::move(values), measure, std::move(labels))));
  if (const auto& centres = source.centre_frequencies_hz()) {
    QV_TRY(out, as_text(FunctionalConnectivity::with_centre_frequencies(std::move(out), *centres)));
  }
  if (const auto& windows = source.windows()) {
    QV_TRY(out, as_text(FunctionalConnectivity::with_windows(std::move(out), *windows, source.resolvable())));
  }
  return out;
}

quorvane_base::Result<FunctionalConnectivity, std::string> keep_connectivity(
    const FunctionalConnectivity& connectivity, std::span<const std::size_t> positions) {
  const auto& values = connectivity.values();
  // The axes are windows × components × channels × channels, and both channel axes are reindexed
  // by the same positions.
  const std::size_t windows = values.dim(0), components = values.dim(1), k = positions.size();
  quorvane_base::Array4 out({windows, components, k, k});
  // out(w,c,r,q) takes values(w,c,positions[r],positions[q]); with positions {3,1}, output entry
  // (0,1) is source entry (3,1).
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t c = 0; c < components; ++c)
      for (std::size_t r = 0; r < k; ++r)
        for (std::size_t q = 0; q < k; ++q) out(w, c, r, q) = values(w, c, positions[r], positions[q]);
  std::vector<std::string> labels;
  labels.reserve(k);
  for (std::size_t p : positions) labels.push_back(connectivity.labels()[p]);
  return rebuild(connectivity, std::move(out), connectivity.measure(), std::move(labels));
}

quorvane_base::Result<FunctionalConnectivity, std::string> average_connectivity(
    const FunctionalConnectivity& connectivity, std::span<const Group> groups) {
  // Only Pearson values are Fisher-transformed; other measures are averaged as they are and keep
  // their measure.
  const bool fisher = connectivity.measure() == Measure::Pearson;
  const auto& values = connectivity.values();
  const std::size_t windows = values.dim(0), components = values.dim(1), g = groups.size();
  // Cells start as NaN, so a group pair with no usable member pair stays NaN.
  quorvane_base::Array4 out({windows, components, g, g}, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t c = 0; c < components; ++c)
      for (std::size_t r = 0; r < g; ++r)
        for (std::size_t q = 0; q < g; ++q) {
          double sum = 0.0;
          std::size_t n = 0;
          for (std::size_t a : groups[r].members)
            for (std::size_t b : groups[q].members) {
              // Self-pairs are skipped, so a diagonal block averages only off-diagonal entries,
              // and the diagonal cell of a single-member group stays NaN.
              if (a == b) continue;
              double v = values(w, c, a, b);
              // atanh(v) in its log-of-one-plus form.
              if (fisher) v = 0.5 * std::log1p(2.0 * v / (1.0 - v));
              // The NaN test comes after the transform, so values that become NaN through it are
              // also left out.
              if (std::isnan(v)) continue;
              sum += v;
              ++n;
            }
          // Example: for groups {0,1} and {2}, the pairs (0,2) and (1,2) with z values 0.2 and 0.4
          // give 0.3.
          if (n > 0) out(w, c, r, q) = sum / static_cast<double>(n);
        }
  std::vector<std::string> labels;
  labels.reserve(g);
  for (const Group& group : groups) labels.push_back(group.label);
  // The averages stay in z units and are not transformed back, which is why the measure becomes
  // PearsonFisherZ.
  return rebuild(connectivity, std::move(out), fisher ? Measure::PearsonFisherZ : connectivity.measure(),
                 std::move(labels));
}

}  // namespace quorvane_operations::regions::subset
