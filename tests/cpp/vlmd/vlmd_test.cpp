// Variational latent mode decomposition: checks, latent counts and labels,
// the properties of its outputs, iteration counts and its log events.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "domain/base/log.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/vlmd/decomposer.hpp"

namespace {

using namespace quorvane_vlmd;
using quorvane_base::Matrix;
using quorvane_signals::MultichannelSeries;

// Mirrors the operation's canonical defaults for every field except num_latents. That field is not
// set here, so it keeps whatever VlmdParams gives it.
VlmdParams defaults(std::size_t k) {
  VlmdParams p;
  p.num_modes = k;
  p.alpha = 100.0;
  p.reg_lambda = 0.01;
  p.reg_rho = 1.0;
  p.tau = 0.9;
  p.tolerance = 1e-3;
  p.max_iterations = 1000;
  return p;
}

// Channels mixing a 4 Hz and a 20 Hz source with different weights.
MultichannelSeries mixture(std::size_t channels, std::size_t n = 400, double fs = 100.0) {
  // Channel c weights the 4 Hz sine by 1 + 0.3c and the 20 Hz one by 0.8 (even c) or −0.5 (odd c).
  // For example, channel 1 is 1.3·a − 0.5·b. The defaults of 400 samples at 100 Hz give 4 s.
  Matrix m({channels, n});
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / fs;
      const double a = std::sin(2 * std::numbers::pi * 4.0 * t);
      const double b = std::sin(2 * std::numbers::pi * 20.0 * t + 0.3);
      m(c, i) = (1.0 + 0.3 * static_cast<double>(c)) * a + (c % 2 == 0 ? 0.8 : -0.5) * b;
    }
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) labels.push_back("ch" + std::to_string(c));
  // Labels are ch0, ch1 and so on, in channel order.
  return MultichannelSeries::create(std::move(m), std::move(labels), fs).value();
}

// Each case breaks one field of otherwise valid parameters. The first two also make alpha invalid,
// showing that the count checks run before alpha's.
TEST(VlmdParams, ChecksInOrder) {
  struct Case {
    void (*edit)(VlmdParams&);
    const char* message;
  };
  const Case cases[] = {
      {[](VlmdParams& p) { p.num_modes = 0; p.alpha = -1; }, "invalid parameter `num_modes`: must be at least 1"},
      {[](VlmdParams& p) { p.num_latents = 0; p.alpha = -1; }, "invalid parameter `num_latents`: must be at least 1"},
      {[](VlmdParams& p) { p.alpha = 0; }, "invalid parameter `alpha`: must be finite and positive"},
      {[](VlmdParams& p) { p.reg_lambda = -1e-9; }, "invalid parameter `reg_lambda`: must be finite and non-negative"},
      {[](VlmdParams& p) { p.reg_lambda = NAN; }, "invalid parameter `reg_lambda`: must be finite and non-negative"},
      {[](VlmdParams& p) { p.reg_lambda = INFINITY; }, "invalid parameter `reg_lambda`: must be finite and non-negative"},
      {[](VlmdParams& p) { p.reg_rho = 0; }, "invalid parameter `reg_rho`: must be finite and positive"},
      {[](VlmdParams& p) { p.tau = 1.5; }, "invalid parameter `tau`: must be between 0 and 1"},
      {[](VlmdParams& p) { p.tau = NAN; }, "invalid parameter `tau`: must be between 0 and 1"},
      {[](VlmdParams& p) { p.tau = -0.1; }, "invalid parameter `tau`: must be between 0 and 1"},
      {[](VlmdParams& p) { p.tolerance = INFINITY; }, "invalid parameter `tolerance`: must be finite and positive"},
      {[](VlmdParams& p) { p.max_iterations = 0; }, "invalid parameter `max_iterations`: must be at least 1"},
  };
  for (const Case& c : cases) {
    // Starting every case from fresh defaults ensures only the edited fields can fail.
    VlmdParams p = defaults(2);
    c.edit(p);
    EXPECT_EQ(Vlmd::create(p).error().display(), c.message);
  }
  // −0.0 passes the non-negative check for reg_lambda, since −0.0 < 0 is false.
  for (double ok : {0.0, -0.0}) {
    VlmdParams p = defaults(2);
    p.reg_lambda = ok;
    EXPECT_TRUE(Vlmd::create(p).ok());
  }
  // Both ends of tau's range, 0 and 1, are accepted.
  for (double tau : {0.0, 1.0}) {
    VlmdParams p = defaults(2);
    p.tau = tau;
    EXPECT_TRUE(Vlmd::create(p).ok());
  }
}

// create cannot know the channel count, so L > C is refused only by decompose_latent. L equal to
// the 3 channels runs.
TEST(Vlmd, MoreLatentsThanChannelsFailsWhenRun) {
  VlmdParams p = defaults(2);
  p.num_latents = 4;
  EXPECT_EQ(Vlmd::create(p).value().decompose_latent(mixture(3)).error().display(),
            "invalid parameter `num_latents`: must be at most the number of channels (3); the model assumes L \u2264 C");
  p.num_latents = 3;
  EXPECT_TRUE(Vlmd::create(p).value().decompose_latent(mixture(3)).ok());
}

TEST(Vlmd, OutputsHoldTheirProperties) {
  const auto series = mixture(5);
  // One run leaves num_latents unset and one asks for 2 latents.
  for (std::optional<std::size_t> latents : {std::optional<std::size_t>{}, std::optional<std::size_t>{2}}) {
    VlmdParams p = defaults(2);
    p.num_latents = latents;
    auto out = Vlmd::create(p).value().decompose_latent(series).value();
    // Unset means one latent per channel, so L is 5 here.
    const std::size_t l = latents.value_or(5);
    // Loadings are L rows by C columns, labelled by the latent and channel label lists that the
    // other outputs carry.
    EXPECT_EQ(out.loadings.values().dim(0), l);
    EXPECT_EQ(out.loadings.values().dim(1), 5u);
    EXPECT_EQ(out.latent_modes.labels().front(), "latent_0");
    EXPECT_EQ(out.latent_modes.labels().back(), "latent_" + std::to_string(l - 1));
    EXPECT_EQ(out.loadings.latent_labels(), out.latent_modes.labels());
    EXPECT_EQ(out.loadings.channel_labels(), series.labels());
    EXPECT_EQ(out.modes.labels(), series.labels());
    EXPECT_TRUE(out.modes.aligned_across_channels());
    EXPECT_TRUE(out.latent_modes.aligned_across_channels());
    // Channel and latent modes share one set of centre frequencies, and these come back in
    // ascending order.
    EXPECT_EQ(out.modes.centre_frequencies_hz(), out.latent_modes.centre_frequencies_hz());
    const auto& cf = out.modes.centre_frequencies_hz();
    EXPECT_LE(cf[0], cf[1]);
    const auto& b = out.loadings.values();
    // Every loading lies within [−1, 1] in magnitude.
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_LE(std::abs(b.data()[i]), 1.0);
    // channel modes are the loadings-weighted latent modes
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t c = 0; c < 5; ++c)
        for (std::size_t t = 0; t < series.n_samples(); t += 7) {
          // Every 7th sample is checked. Mode k of channel c must equal the sum over j of b(j,
          // c)·latent(k, j, t) to within 1e-12, with modes indexed (mode, channel, sample).
          double sum = 0.0;
          for (std::size_t j = 0; j < l; ++j) sum += b(j, c) * out.latent_modes.modes()(k, j, t);
          EXPECT_NEAR(out.modes.modes()(k, c, t), sum, 1e-12);
        }
  }
}

TEST(Vlmd, TwoSourcesGiveTwoBands) {
  VlmdParams p = defaults(2);
  p.num_latents = 2;
  // Eight seconds of 4 channels with two latents. The centre frequencies must land within 0.5 Hz
  // of the 4 Hz source and within 1 Hz of the 20 Hz source.
  auto out = Vlmd::create(p).value().decompose_latent(mixture(4, 800)).value();
  const auto& cf = out.modes.centre_frequencies_hz();
  EXPECT_NEAR(cf[0], 4.0, 0.5);
  EXPECT_NEAR(cf[1], 20.0, 1.0);
}

TEST(Vlmd, IterationCountsAndTheDebugEvent) {
  std::vector<std::uint64_t> iterations;
  std::vector<bool> converged;
  // Only "vlmd finished" events are recorded. Each decompose_latent call below emits one, with
  // iterations, converged and change fields.
  quorvane_base::log::ScopedReceiver r([&](const quorvane_base::log::Event& e) {
    if (e.message != "vlmd finished") return;
    EXPECT_EQ(e.target, "quorvane_vlmd::decomposer");
    EXPECT_EQ(e.level, quorvane_base::log::Level::Debug);
    iterations.push_back(std::get<std::uint64_t>(*e.field("iterations")));
    converged.push_back(std::get<bool>(*e.field("converged")));
    EXPECT_NE(e.field("change"), nullptr);
  });
  VlmdParams one = defaults(2);
  // A cap of one iteration stops after the first iteration. Whether that run converged is not
  // checked.
  one.max_iterations = 1;
  EXPECT_EQ(Vlmd::create(one).value().decompose_latent(mixture(3)).value().iterations, 1u);
  VlmdParams loose = defaults(2);
  // A tolerance of 1e300 is met by the first change, so this run stops after one iteration as
  // converged.
  loose.tolerance = 1e300;
  EXPECT_EQ(Vlmd::create(loose).value().decompose_latent(mixture(3)).value().iterations, 1u);
  ASSERT_EQ(iterations, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_TRUE(converged[1]);
}

TEST(Vlmd, ModesWithoutEnergyWarnAndSitAtZeroHertz) {
  // An all-zero 2 × 32 series at 10 Hz gives no mode any energy. Each of the three modes warns
  // once with its index, sits at 0 Hz, and the run ends after one iteration.
  auto zeros = MultichannelSeries::create(Matrix({2, 32}), {"a", "b"}, 10.0).value();
  std::vector<std::uint64_t> modes;
  quorvane_base::log::ScopedReceiver r([&](const quorvane_base::log::Event& e) {
    if (e.level != quorvane_base::log::Level::Warn) return;
    EXPECT_EQ(e.target, "quorvane_vlmd::decomposer");
    EXPECT_EQ(e.message, "vlmd mode has no energy; its frequency is set to 0");
    modes.push_back(std::get<std::uint64_t>(*e.field("mode")));
  });
  auto out = Vlmd::create(defaults(3)).value().decompose_latent(zeros).value();
  EXPECT_EQ(modes, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(out.modes.centre_frequencies_hz(), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(out.iterations, 1u);
}

TEST(Vlmd, SameBitsOnOneThreadAndOnAll) {
  const auto series = mixture(6);
  auto vlmd = Vlmd::create(defaults(2)).value();
  // Thread counts 1 and 0 must produce bit-identical modes, loadings and iteration counts.
  auto one = quorvane_parallel::with_threads(1, [&] { return vlmd.decompose_latent(series).value(); });
  auto all = quorvane_parallel::with_threads(0, [&] { return vlmd.decompose_latent(series).value(); });
  EXPECT_EQ(one.modes.modes(), all.modes.modes());
  EXPECT_EQ(one.loadings.values(), all.loadings.values());
  EXPECT_EQ(one.iterations, all.iterations);
}

TEST(Vlmd, SizesTooLargeForMemoryThrow) {
  // 2^50 modes make the buffers too large for memory. The failure surfaces as a thrown exception,
  // not as an error value.
  EXPECT_THROW((void)Vlmd::create(defaults(std::size_t{1} << 50)).value().decompose_latent(mixture(2)),
               std::exception);
}

}  // namespace
