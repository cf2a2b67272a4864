/*
 * Gathers an input's components as row-major channels × samples arrays with their windows, checks
 * the windows, and asks the parallel layer for the memory the run may need before anything large
 * is allocated. For phase locking the unit phases of each component are made first; each (window,
 * component) pair then yields one matrix, copied in pair order into a four-dimensional array. That
 * array, the measure and the labels make the FunctionalConnectivity, which then takes a
 * decomposition's centre frequencies and the epochs' window labels and onsets.
 */
#include "methods/fc/connectivity.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "domain/base/fault.hpp"
#include "methods/fc/measures.hpp"
#include "methods/hilbert/analytic.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_fc {

using quorvane_base::Err;
using quorvane_connectivity::FunctionalConnectivity;
using quorvane_connectivity::Measure;
using quorvane_method::MethodError;

namespace {

// A half-open sample range [start, end) of every component; end may equal start, which gives an
// empty window.
struct Window {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The components (row-major channels × samples arrays), windows, labels and
// centre frequencies of an input.
struct Layout {
  std::vector<quorvane_base::Matrix> owned;  // row-major copy of a series stored otherwise
  // One pointer per component to its first sample, rows of `samples` values laid out channel after
  // channel; for a series it points into the series itself or into `owned`.
  std::vector<const double*> components;
  std::size_t channels = 0;
  std::size_t samples = 0;
  std::vector<Window> windows;
  std::vector<std::string> labels;
  // Set only from a decomposition, so series inputs carry none into the result.
  std::optional<std::vector<double>> centre_frequencies;
};

void add_series(Layout& layout, const quorvane_signals::MultichannelSeries& series) {
  layout.channels = series.n_channels();
  layout.samples = series.n_samples();
  if (series.is_row_major()) {
    layout.components.push_back(series.data().data());
  } else {
    layout.owned.push_back(series.data().to_row_major());
    layout.components.push_back(layout.owned.back().data());
  }
  layout.labels = series.labels();
}

void add_decomposition(Layout& layout, const quorvane_decomposition::Decomposition& d) {
  layout.channels = d.n_channels();
  layout.samples = d.n_samples();
  for (std::size_t k = 0; k < d.n_modes(); ++k) layout.components.push_back(d.mode(k).data());
  layout.labels = d.labels();
  layout.centre_frequencies = d.centre_frequencies_hz();
}

measures::View window_view(const double* component, std::size_t channels, std::size_t samples, Window w) {
  return measures::View(component + w.start, {channels, w.end - w.start}, {samples, 1});
}

}  // namespace

quorvane_base::Result<FunctionalConnectivity, MethodError> functional_connectivity(const ConnectivityInput& input,
                                                                                   Measure measure) {
  Layout layout;
  const quorvane_epochs::Epochs* epochs = nullptr;
  switch (input.kind()) {
    case ConnectivityInput::Kind::Series:
      add_series(layout, std::get<0>(input.value).get());
      layout.windows.push_back({0, layout.samples});
      break;
    case ConnectivityInput::Kind::Decomposition: {
      const auto& d = std::get<1>(input.value).get();
      add_decomposition(layout, d);
      // With no modes the one window is [0, 0), and since there are no components no matrix is
      // computed.
      layout.windows.push_back({0, d.n_modes() == 0 ? 0 : layout.samples});
      break;
    }
    case ConnectivityInput::Kind::Epochs: {
      epochs = &std::get<2>(input.value).get();
      const auto& source = epochs->source();
      if (const auto* s = source.series()) {
        add_series(layout, *s);
      } else if (const auto* d = source.decomposition()) {
        add_decomposition(layout, *d);
      } else {
        return Err{MethodError::invalid_parameter(
            "data", "functional connectivity needs epochs of a series or a decomposition")};
      }
      // Epoch windows are taken in their own order, which the labels and onsets added at the end
      // follow too.
      for (const auto& w : epochs->windows()) layout.windows.push_back({w.start, w.end});
      break;
    }
  }
  const std::size_t channels = layout.channels;
  const std::size_t samples = layout.samples;
  const std::size_t n_windows = layout.windows.size();
  const std::size_t n_components = layout.components.size();
  for (const Window& w : layout.windows) {
    // A window beyond its source is treated as a broken invariant and thrown, not returned as a
    // MethodError.
    if (w.start > w.end || w.end > samples) throw quorvane_base::Fault("connectivity window outside its source");
  }

  // Pair p stands for window p / n_components and component p % n_components, so components vary
  // fastest.
  const std::size_t pairs = quorvane_base::checked_mul(n_windows, n_components);
  const std::size_t matrix_cells = quorvane_base::checked_mul(channels, channels);
  {
    using quorvane_base::checked_add;
    using quorvane_base::checked_mul;
    // The result and the matrices collected for it; for phase locking the
    // unit phases of every component (cosines, sines and flags). Per unit in
    // flight, the larger of two loops one after the other: a component's
    // phases being made (its channels' analytic signals one at a time), or
    // a matrix being computed from the copies of its window (two for phase
    // locking) and a few matrices of products, with an allowance for the
    // product's blocks.
    const bool plv = measure == Measure::Plv;
    const std::size_t matrix_bytes = checked_mul(matrix_cells, sizeof(double));
    std::size_t once = checked_mul(checked_mul(2, pairs), matrix_bytes);
    const std::size_t row_bytes = checked_mul(samples, sizeof(double));
    const std::size_t phases_bytes = checked_add(checked_mul(checked_mul(2, channels), row_bytes), channels);
    // For example, 4 channels and 1000 samples under Pearson: 4 × 8000 row bytes plus 6 × 128
    // matrix bytes plus 65536 gives 98304 bytes per unit.
    std::size_t per_unit = checked_add(checked_mul(checked_mul(plv ? 2 : 1, channels), row_bytes),
                                       checked_add(checked_mul(6, matrix_bytes), std::size_t{64} << 10));
    std::size_t units = pairs;
    if (plv) {
      // The phases of all components stay alive through the whole pair loop, so they count once,
      // not per unit.
      once = checked_add(once, checked_mul(n_components, phases_bytes));
      per_unit = std::max(per_unit, checked_add(phases_bytes, quorvane_hilbert::analytic::analytic_signal_bytes(
                                                                  samples, quorvane_hilbert::AnalyticPadding::Mirror)));
      // The phase loop runs over components and the matrix loop over pairs; the larger count
      // bounds both.
      units = std::max(units, n_components);
    }
    quorvane_parallel::require_memory(once, {quorvane_parallel::Loop{per_unit, units}});
  }
  quorvane_base::Array4 values({n_windows, n_components, channels, channels});

  std::vector<measures::UnitPhases> phases;
  if (measure == Measure::Plv) {
    phases = quorvane_parallel::map_indices(n_components, [&](std::size_t k) {
      return measures::unit_phases(window_view(layout.components[k], channels, samples, {0, samples}),
                                   quorvane_hilbert::AnalyticPadding::Mirror);
    });
  }

  // When there are no components pairs is 0, so the lambda never runs and never divides by zero.
  auto matrices = quorvane_parallel::map_indices(pairs, [&](std::size_t p) {
    const Window w = layout.windows[p / n_components];
    const std::size_t k = p % n_components;
    switch (measure) {
      case Measure::Pearson:
        return measures::correlation(window_view(layout.components[k], channels, samples, w));
      case Measure::PearsonFisherZ:
        return measures::fisher_z(measures::correlation(window_view(layout.components[k], channels, samples, w)));
      case Measure::Plv:
        // Phase locking leaves the switch and reaches the return below, which reads the
        // precomputed phases of component k.
        break;
    }
    // Phases are channels × samples like the component, so the same window view with row stride
    // `samples` cuts them.
    return measures::phase_locking(window_view(phases[k].cosines.data(), channels, samples, w),
                                   window_view(phases[k].sines.data(), channels, samples, w), phases[k].silent);
  });
  double* out = values.data();
  for (std::size_t p = 0; p < pairs; ++p) {
    // Matrix p lands at offset p × channels², which is the [window][component][row][column] order
    // of values.
    std::copy(matrices[p].storage().begin(), matrices[p].storage().end(), out + p * matrix_cells);
  }

  QV_TRY(auto value, FunctionalConnectivity::create(std::move(values), measure, std::move(layout.labels)));
  if (layout.centre_frequencies) {
    QV_TRY(value, FunctionalConnectivity::with_centre_frequencies(std::move(value), std::move(*layout.centre_frequencies)));
  }
  if (epochs != nullptr) {
    std::vector<quorvane_connectivity::WindowInfo> entries;
    // Entries come from the same epoch windows as layout.windows, one per window in the same
    // order.
    for (const auto& w : epochs->windows()) entries.push_back({w.label, w.event_onset_s});
    QV_TRY(value, FunctionalConnectivity::with_windows(std::move(value), std::move(entries), epochs->resolvable()));
  }
  return value;
}

}  // namespace quorvane_fc
