// Times the channel steps on one large recording: region_average and select
// of a series, region_average of a connectivity matrix, and epoch.
//
//   bench_channels [--repeat R] [--channels C] [--samples N]
//
// The series is C × N (400 × 20000 unless given) at 100 Hz; channel c lies in
// region "R{c / 10}" (C / 10 regions of 10 channels), hemisphere left for even
// c. The connectivity value is one C × C Pearson matrix. epoch cuts 200
// fixed windows of 2 s. Prints "<step> <seconds>" (best of R, default 5).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "application/operations/epoch.hpp"
#include "application/operations/regions.hpp"

namespace qp = quorvane_pipeline;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::Json;

namespace {

// Starts at 1e300 so the first run always replaces it; with repeat 0 or below, work never runs and
// 1e300 is printed.
double best_seconds(int repeat, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

template <class Op>
void time_step(const char* name, int repeat, const char* params, const qp::ArtifactMap& inputs) {
  Op op;
  // Parameters are resolved once, outside the timed loop, so only run is measured.
  const Json canonical = op.resolve(Json::parse(params)).value();
  const double s = best_seconds(repeat, [&] {
    auto out = op.run(canonical, inputs);
    // A failed run prints the step and its error and exits with status 1, so a printed time means
    // every run succeeded.
    if (!out.ok()) {
      std::fprintf(stderr, "%s: %s\n", name, out.error().c_str());
      std::exit(1);
    }
  });
  std::printf("%s %.6f\n", name, s);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  std::size_t channels = 400, n = 20000;
  // Flags are read in pairs, stepping by two, so an unknown flag skips itself and its value. A
  // flag in the last position, with no value after it, is ignored. Non-numeric values parse as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--channels")) channels = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--samples")) n = std::strtoull(argv[i + 1], nullptr, 10);
  }
  quorvane_base::Matrix data({channels, n});
  std::vector<std::string> labels;
  std::vector<quorvane_brain::ChannelInfo> records;
  for (std::size_t c = 0; c < channels; ++c) {
    // Each channel gets its own frequency: channel 0 at sample 0 holds sin(0.001), and channel 1
    // at sample 0 holds sin(0.002).
    for (std::size_t s = 0; s < n; ++s) data(c, s) = std::sin(0.001 * static_cast<double>((c + 1) * (s + 1)));
    labels.push_back("ch" + std::to_string(c));
    // Ten consecutive channels share a region and hemispheres alternate: channel 23 lies in R2, on
    // the right.
    records.push_back({labels.back(), "R" + std::to_string(c / 10),
                       c % 2 == 0 ? quorvane_brain::Hemisphere::Left : quorvane_brain::Hemisphere::Right,
                       {}});
  }
  auto series = quorvane_signals::MultichannelSeries::create(std::move(data), labels, 100.0).value();
  auto table = Artifact::make(quorvane_brain::ChannelTable::create(records).value());
  quorvane_base::Array4 values({1, 1, channels, channels});
  // The off-diagonal value depends only on a + b, so the matrix is symmetric with ones on the
  // diagonal.
  for (std::size_t a = 0; a < channels; ++a)
    for (std::size_t b = 0; b < channels; ++b)
      values(0, 0, a, b) = a == b ? 1.0 : 0.9 * std::cos(static_cast<double>(a * 7 + b * 7));
  auto fc = quorvane_connectivity::FunctionalConnectivity::create(std::move(values),
                                                                  quorvane_connectivity::Measure::Pearson, labels)
                .value();
  std::vector<quorvane_epochs::Event> list;
  const double duration = static_cast<double>(n) / 100.0;
  // Onsets run from 1 s across duration − 4 s. At 20000 samples, duration is 200 s and event 199
  // starts at 1 + 196·199/200 = 196.02 s. Its 2 s window therefore ends at 198.02 s, inside the
  // recording.
  for (int e = 0; e < 200; ++e) list.push_back({"go", 1.0 + (duration - 4.0) * e / 200.0, 2.0});
  auto events = Artifact::make(quorvane_epochs::Events::create(list).value());

  // One artifact is shared by the series steps, so they all read the same data.
  auto data_artifact = Artifact::make(series);
  time_step<quorvane_operations::RegionAverageOperation>("region_average_series", repeat, R"({"by":"region"})",
                                                         {{"data", data_artifact}, {"channels", table}});
  // The left hemisphere is every even channel, 200 of the default 400.
  time_step<quorvane_operations::SelectOperation>("select_series", repeat, R"({"rules":[{"hemisphere":"left"}]})",
                                                  {{"data", data_artifact}, {"channels", table}});
  time_step<quorvane_operations::RegionAverageOperation>("region_average_connectivity", repeat, R"({"by":"region"})",
                                                         {{"data", Artifact::make(fc)}, {"channels", table}});
  time_step<quorvane_operations::EpochOperation>(
      "epoch_series", repeat, R"({"lag_s":0,"window":{"tmin_s":0,"tmax_s":2}})",
      {{"data", data_artifact}, {"events", events}});
  return 0;
}
