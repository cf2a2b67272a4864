// Functional connectivity: shapes per input kind, epochs made here, the
// degenerate cases of each measure and thread independence. Agreement with
// numpy is tested from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "methods/fc/connectivity.hpp"
#include "methods/fc/measures.hpp"
#include "methods/parallel/parallel.hpp"

namespace {

using quorvane_connectivity::Measure;
using quorvane_fc::ConnectivityInput;
using quorvane_fc::functional_connectivity;

// Shorthand for turning an index into a double for the trigonometric formulas below.
double D(std::size_t v) { return static_cast<double>(v); }

// Deterministic test signal: a sine whose frequency rises with mode k and whose phase shifts with
// channel c, plus a cosine term in t·(c+2). Channels are therefore related but not identical, and
// no channel is constant.
double wave(std::size_t k, std::size_t c, std::size_t t) {
  return std::sin(0.07 * D((k + 1) * t) + 0.9 * D(c)) + 0.2 * std::cos(0.31 * D(t * (c + 2)));
}

// Builds a channels × n series sampled at 10 Hz whose rows are mode 0 of wave, labelled r0, r1,
// and so on.
quorvane_signals::MultichannelSeries series(std::size_t channels, std::size_t n) {
  quorvane_base::Matrix m({channels, n});
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) {
    labels.push_back("r" + std::to_string(c));
    for (std::size_t t = 0; t < n; ++t) m(c, t) = wave(0, c, t);
  }
  return quorvane_signals::MultichannelSeries::create(std::move(m), labels, 10.0).value();
}

// Builds a modes × channels × n decomposition at 10 Hz with centre frequencies 0.1, 0.2, … Hz.
// With modes = 0 both the array's first axis and the centre list are empty.
quorvane_decomposition::Decomposition decomposition(std::size_t modes, std::size_t channels, std::size_t n) {
  quorvane_base::Array3 a({modes, channels, n});
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) labels.push_back("r" + std::to_string(c));
  for (std::size_t k = 0; k < modes; ++k)
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t t = 0; t < n; ++t) a(k, c, t) = wave(k, c, t);
  std::vector<double> centres;
  for (std::size_t k = 0; k < modes; ++k) centres.push_back(0.1 * D(k + 1));
  return quorvane_decomposition::Decomposition::create(std::move(a), centres, labels, true, 10.0).value();
}

// At 10 Hz with 200 samples (20 s), the last event (19.5 s + 2 s) runs past the end, so cutting
// keeps only go and stop.
quorvane_epochs::Events events() {
  return quorvane_epochs::Events::create({{"go", 2.0, 3.0}, {"stop", 6.0, 2.0}, {"late", 19.5, 2.0}}).value();
}

// In each case the values have shape windows × modes × channels × channels. A plain series gives
// one window and one mode and carries no windows, centre frequencies or resolvable record. A
// decomposition gets one slot per mode plus its centre frequencies.
TEST(Connectivity, ShapesPerInputKind) {
  auto s = series(4, 200);
  auto fs = functional_connectivity(ConnectivityInput::series(s), Measure::Pearson).value();
  EXPECT_EQ(fs.values().shape(), (std::array<std::size_t, 4>{1, 1, 4, 4}));
  EXPECT_FALSE(fs.windows() || fs.centre_frequencies_hz() || fs.resolvable());
  EXPECT_EQ(fs.labels(), s.labels());

  auto d = decomposition(3, 4, 200);
  auto fd = functional_connectivity(ConnectivityInput::decomposition(d), Measure::Plv).value();
  EXPECT_EQ(fd.values().shape(), (std::array<std::size_t, 4>{1, 3, 4, 4}));
  EXPECT_EQ(*fd.centre_frequencies_hz(), d.centre_frequencies_hz());
  EXPECT_EQ(fd.measure(), Measure::Plv);

  // Zero modes is not an error: the mode axis is simply empty.
  auto none = decomposition(0, 4, 200);
  auto fn = functional_connectivity(ConnectivityInput::decomposition(none), Measure::Pearson).value();
  EXPECT_EQ(fn.values().shape(), (std::array<std::size_t, 4>{1, 0, 4, 4}));
}

TEST(Connectivity, EpochsWindowsCutWholeComponents) {
  quorvane_epochs::EpochParams params;
  params.min_cycles = 2.0;
  auto d = decomposition(3, 4, 200);  // 20 s at 10 Hz
  auto ed = quorvane_epochs::Epochs::cut(quorvane_epochs::EpochSource(d), events(), params).value();
  ASSERT_EQ(ed.size(), 2u);  // "late" runs past the end
  // For every measure, kept windows fill the first axis. Window order, labels, onsets, the
  // resolvable record and the centre frequencies all pass through from the epochs unchanged.
  for (Measure m : {Measure::Pearson, Measure::PearsonFisherZ, Measure::Plv}) {
    auto fc = functional_connectivity(ConnectivityInput::epochs(ed), m).value();
    EXPECT_EQ(fc.values().shape(), (std::array<std::size_t, 4>{2, 3, 4, 4}));
    ASSERT_TRUE(fc.windows());
    EXPECT_EQ((*fc.windows())[1].label, "stop");
    EXPECT_EQ((*fc.windows())[1].event_onset_s, 6.0);
    EXPECT_EQ(*fc.resolvable(), *ed.resolvable());
    EXPECT_EQ(*fc.centre_frequencies_hz(), d.centre_frequencies_hz());
  }
  // Pearson of window w, mode k is that of the mode's samples [start, end)
  auto fc = functional_connectivity(ConnectivityInput::epochs(ed), Measure::Pearson).value();
  const auto& w = ed.windows()[1];
  quorvane_base::Matrix mode1({4, w.end - w.start});
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t t = w.start; t < w.end; ++t) mode1(c, t - w.start) = d.modes()(1, c, t);
  // A View takes a data pointer, a shape {channels, length} and strides {row step, element step}.
  // The compact copy's row step equals its length.
  auto direct = quorvane_fc::measures::correlation(quorvane_fc::measures::View(mode1.data(), {4, w.end - w.start},
                                                                               {w.end - w.start, 1}));
  auto m = fc.matrix(1, 1);
  EXPECT_TRUE(std::equal(m.begin(), m.end(), direct.storage().begin()));
  // PLV phases come from the whole mode, not the window alone
  auto plv = functional_connectivity(ConnectivityInput::epochs(ed), Measure::Plv).value();
  // PLV phases are computed over the whole 200-sample mode with mirror padding, and only then is
  // the window sliced out. The expected value is built the same way.
  auto phases = quorvane_fc::measures::unit_phases(
      quorvane_fc::measures::View(d.mode(1).data(), {4, 200}, {200, 1}), quorvane_hilbert::AnalyticPadding::Mirror);
  auto cut = [&](const quorvane_base::Matrix& a) {
    // Offsetting the pointer by w.start while keeping row step 200 selects columns [start, end) of
    // every channel without copying.
    return quorvane_fc::measures::View(a.data() + w.start, {4, w.end - w.start}, {200, 1});
  };
  auto expected = quorvane_fc::measures::phase_locking(cut(phases.cosines), cut(phases.sines), phases.silent);
  auto got = plv.matrix(1, 1);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.storage().begin()));

  // Epochs of a plain series keep a single mode slot and their windows, but carry no resolvable
  // record or centre frequencies.
  auto s = series(4, 200);
  auto es = quorvane_epochs::Epochs::cut(quorvane_epochs::EpochSource(s), events(), params).value();
  auto fs = functional_connectivity(ConnectivityInput::epochs(es), Measure::Pearson).value();
  EXPECT_EQ(fs.values().shape(), (std::array<std::size_t, 4>{2, 1, 4, 4}));
  EXPECT_TRUE(fs.windows());
  EXPECT_FALSE(fs.resolvable());
  EXPECT_FALSE(fs.centre_frequencies_hz());

  // no kept window: 0 × K × C × C
  auto late = quorvane_epochs::Events::create({{"late", 19.5, 2.0}}).value();
  // With only the late event, nothing fits. Cutting still succeeds, and connectivity returns an
  // empty first axis while the other axes keep their sizes.
  auto empty = quorvane_epochs::Epochs::cut(quorvane_epochs::EpochSource(d), late, params).value();
  auto fe = functional_connectivity(ConnectivityInput::epochs(empty), Measure::Plv).value();
  EXPECT_EQ(fe.values().shape(), (std::array<std::size_t, 4>{0, 3, 4, 4}));
}

// Epochs whose source is neither a series nor a decomposition (here instantaneous amplitude and
// frequency) are rejected with an invalid-parameter error naming `data`.
TEST(Connectivity, EpochsOfOtherSourcesAreRefused) {
  auto d = decomposition(2, 3, 100);
  quorvane_base::Array3 amp({2, 3, 100}, 1.0), freq({2, 3, 100}, 0.5);
  auto attributes =
      quorvane_decomposition::InstantaneousModes::create(amp, freq, {1, 2}, d.labels(), 10.0).value();
  auto epochs = quorvane_epochs::Epochs::cut(quorvane_epochs::EpochSource(attributes),
                                             quorvane_epochs::Events::create({{"a", 1.0, 2.0}}).value(), {})
                    .value();
  EXPECT_EQ(functional_connectivity(ConnectivityInput::epochs(epochs), Measure::Pearson).error().display(),
            "invalid parameter `data`: functional connectivity needs epochs of a series or a decomposition");
}

TEST(Measures, DegenerateChannels) {
  // channel 1 constant, channel 2 = −channel 0, channel 3 = 2·channel 0 + 1
  const std::size_t n = 64;
  quorvane_base::Matrix x({4, n});
  for (std::size_t t = 0; t < n; ++t) {
    const double v = std::sin(0.3 * D(t));
    x(0, t) = v;
    x(1, t) = 4.0;
    x(2, t) = -v;
    x(3, t) = 2.0 * v + 1.0;
  }
  quorvane_fc::measures::View view(x.data(), {4, n}, {n, 1});
  // A constant channel has zero variance, so its whole row and column, including its diagonal
  // entry, are NaN. Other diagonal entries are exactly 1, and off-diagonal values stay within [-1,
  // 1] despite rounding.
  auto r = quorvane_fc::measures::correlation(view);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_TRUE(std::isnan(r(1, j)) && std::isnan(r(j, 1)));
  }
  EXPECT_EQ(r(0, 0), 1.0);
  EXPECT_EQ(r(2, 2), 1.0);
  EXPECT_GE(r(0, 2), -1.0);
  EXPECT_LE(r(0, 3), 1.0);
  // exact ±1 must give ±inf
  quorvane_base::Matrix exact({2, 2}, std::vector<double>{1.0, -1.0, -1.0, 1.0});
  // Exact −1 and +1 must map to −inf and +inf, while the diagonal comes out NaN even where its
  // correlation is 1.
  auto z = quorvane_fc::measures::fisher_z(exact);
  EXPECT_TRUE(std::isnan(z(0, 0)));
  EXPECT_EQ(z(0, 1), -INFINITY);
  quorvane_base::Matrix plus({2, 2}, std::vector<double>{1.0, 1.0, 1.0, 1.0});
  EXPECT_EQ(quorvane_fc::measures::fisher_z(plus)(1, 0), INFINITY);
  auto zr = quorvane_fc::measures::fisher_z(r);
  // NaN from the constant channel carries through Fisher z. The anti-correlated pair 0 and 2 still
  // gives a number.
  EXPECT_TRUE(std::isnan(zr(1, 3)) && std::isnan(zr(3, 3)));
  EXPECT_FALSE(std::isnan(zr(0, 2)));

  // PLV: a zero channel is silent (NaN); a constant non-zero one is not;
  // a constant phase difference gives 1, never more.
  quorvane_base::Matrix y({3, n});
  for (std::size_t t = 0; t < n; ++t) {
    y(0, t) = std::cos(2.0 * M_PI * 4.0 * D(t) / D(n));
    y(1, t) = 0.0;
    y(2, t) = 3.0 * std::cos(2.0 * M_PI * 4.0 * D(t) / D(n) + 1.0);
  }
  // unit_phases returns the per-sample cosine and sine of each channel's phase plus a per-channel
  // silent flag; only the all-zero channel is flagged.
  auto phases = quorvane_fc::measures::unit_phases(quorvane_fc::measures::View(y.data(), {3, n}, {n, 1}),
                                                   quorvane_hilbert::AnalyticPadding::None);
  EXPECT_EQ(phases.silent, (std::vector<std::uint8_t>{0, 1, 0}));
  quorvane_fc::measures::View cs(phases.cosines.data(), {3, n}, {n, 1}), sn(phases.sines.data(), {3, n}, {n, 1});
  auto plv = quorvane_fc::measures::phase_locking(cs, sn, phases.silent);
  // A constant phase difference gives a PLV of 1 within 1e-12 and never above 1. Any pair
  // involving the silent channel is NaN.
  EXPECT_NEAR(plv(0, 2), 1.0, 1e-12);
  EXPECT_LE(plv(0, 2), 1.0);
  EXPECT_TRUE(std::isnan(plv(1, 0)) && std::isnan(plv(2, 1)));
}

// The same computation is run with a thread count of 1 and with 0. memcmp demands identical bits,
// so results must not depend on how the work is split.
TEST(Connectivity, SameBitsOnAnyNumberOfThreads) {
  auto d = decomposition(5, 9, 400);
  for (Measure m : {Measure::Pearson, Measure::PearsonFisherZ, Measure::Plv}) {
    auto one = quorvane_parallel::with_threads(
        1, [&] { return functional_connectivity(ConnectivityInput::decomposition(d), m).value(); });
    auto all = quorvane_parallel::with_threads(
        0, [&] { return functional_connectivity(ConnectivityInput::decomposition(d), m).value(); });
    const auto a = one.values().storage();
    const auto b = all.values().storage();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(double)));
  }
}

}  // namespace
