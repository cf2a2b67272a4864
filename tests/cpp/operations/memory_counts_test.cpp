// What every operation reserves from the memory budget covers what it then
// allocates: run in a scope of its own, the peak of the C allocator's live
// bytes (C++ objects, FFTW's plans and buffers, everything) stays within
// what the scope holds, on one thread and on several. A count below the peak
// lets admitted work fail in the allocator when other work shares the limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../parallel/malloc_peak.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/json_text.hpp"
#include "fixtures.hpp"
#include "methods/parallel/parallel.hpp"

namespace {

using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_test::ops::bind;

quorvane_signals::MultichannelSeries noisy_series(std::size_t channels, std::size_t n) {
  quorvane_base::Matrix m({channels, n});
  std::uint64_t state = 7;
  for (std::size_t c = 0; c < channels; ++c) {
    double walk = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      walk += static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
      m(c, t) = walk + std::sin(0.3 * static_cast<double>(t) * static_cast<double>(c + 1));
    }
  }
  return quorvane_signals::MultichannelSeries::create(std::move(m), quorvane_test::ops::labels(channels), 50.0)
      .value();
}

TEST(MemoryCounts, EveryOperationReservesItsPeak) {
  auto registry = quorvane_operations::builtin_registry();
  // The budget finds the process's limits once, on first use; that storage
  // is the process's, not an operation's.
  static_cast<void>(quorvane_parallel::memory_ceiling());
  struct Case {
    const char* op;
    const char* params;
    const char* port;
  };
  const Case cases[] = {
      {"emd", R"({"stop":"fixed","siftings":3,"max_imfs":3})", "signal"},
      {"emd", R"({})", "signal"},
      {"eemd", R"({"trials":5,"siftings":2,"max_imfs":3})", "signal"},
      {"ceemdan", R"({"trials":3,"stop":"fixed","siftings":2,"max_imfs":3})", "signal"},
      {"memd", R"({"num_directions":8,"stop":"fixed","siftings":2,"max_imfs":3})", "signal"},
      {"vmd", R"({"num_modes":3,"alpha":2000,"max_iterations":5})", "signal"},
      {"mvmd", R"({"num_modes":3,"alpha":2000,"max_iterations":5})", "signal"},
      {"na_mvmd", R"({"num_modes":3,"alpha":2000,"max_iterations":5})", "signal"},
      {"vlmd", R"({"num_modes":2,"max_iterations":5})", "signal"},
      {"modwt_mra", R"({"levels":4})", "signal"},
      {"modwt_mra", R"({"levels":3,"boundary":"reflection"})", "signal"},
      {"modwt_mra", R"({"levels":1})", "signal"},
      {"modwt_mra", R"({"levels":8,"wavelet":"haar"})", "signal"},
      {"cwt", R"({"f_min":0.5,"f_max":20,"n_bins":12})", "signal"},
      {"stft", R"({"window_len":128,"hop":32})", "signal"},
      {"spectrum", R"({})", "signal"},
      {"spectrum", R"({"segment_s":10,"window":"hann","detrend":"linear"})", "signal"},
      {"functional_connectivity", R"({"measure":"pearson"})", "data"},
      {"functional_connectivity", R"({"measure":"plv"})", "modes"},
      {"hilbert", R"({})", "modes"},
      {"hilbert_spectrum", R"({"f_min":0.5,"f_max":20,"n_bins":16})", "attributes"},
  };
  struct Shape {
    std::size_t channels, samples, threads;
  };
  // Short series (where the plans' fixed allowance dominates the counts) and
  // longer ones, lengths that are and are not powers of two, one thread and
  // several.
  const Shape shapes[] = {Shape{3, 3000, 1}, Shape{4, 4099, 1},  Shape{4, 4099, 3},
                          Shape{3, 8192, 4}, Shape{4, 30011, 3}, Shape{3, 32768, 2}};
  for (const Shape& shape : shapes) {
    const auto signal = Artifact::make(noisy_series(shape.channels, shape.samples));
    const auto emd = registry.get("emd")->run(Json::parse(R"({"stop":"fixed","siftings":2,"max_imfs":3})"),
                                              bind("signal", signal));
    ASSERT_TRUE(emd.ok());
    const auto modes = emd.value().at("modes");
    const auto hilbert = registry.get("hilbert")->run(Json::parse("{}"), bind("modes", modes));
    ASSERT_TRUE(hilbert.ok());
    const auto attributes = hilbert.value().at("attributes");
    for (const Case& c : cases) {
      const std::string port = c.port;
      ArtifactMap inputs = port == "attributes" ? bind("attributes", attributes)
                           : port == "modes"    ? bind(c.op == std::string("hilbert") ? "modes" : "data", modes)
                           : port == "data"     ? bind("data", signal)
                                                : bind("signal", signal);
      const auto operation = registry.get(c.op);
      ASSERT_TRUE(operation != nullptr) << c.op;
      const Json params = operation->resolve(Json::parse(c.params)).value();
      // Plans and tables kept for the process come with a first run.
      {
        auto first = operation->run(params, inputs);
        ASSERT_TRUE(first.ok()) << c.op << ": " << first.error();
      }
      std::size_t peak = 0;
      std::size_t held = 0;
      quorvane_parallel::with_threads(shape.threads, [&] {
        const quorvane_parallel::Scope scope;
        peak = quorvane_test::c_heap::peak_rise([&] {
          auto out = operation->run(params, inputs);
          ASSERT_TRUE(out.ok()) << c.op << ": " << out.error();
        });
        held = scope.held();
      });
      if (std::getenv("QUORVANE_SHOW_COUNTS") != nullptr)
        std::printf("%-24s %-60s %zux%zu t%zu peak %zu held %zu ratio %.3f\n", c.op, c.params, shape.channels,
                    shape.samples, shape.threads, peak, held, static_cast<double>(held) / static_cast<double>(peak));
      EXPECT_LE(peak, held) << c.op << " " << c.params << " on " << shape.channels << " x " << shape.samples << ", "
                            << shape.threads << " threads";
    }
  }
}

}  // namespace
