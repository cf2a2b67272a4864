// Times EMD, EEMD and CEEMDAN on a channels × samples signal with the fixed
// stop rule, on one thread and on all threads.
//
//   bench_emd [--threads T] [--only METHOD] [--repeat R] [--channels C] [signal.f64 channels samples]
//
// Without a file the signal is C × 1200 synthetic data (C = 64 unless given);
// with one it is read from a file of little-endian float64 values, channel
// after channel. --threads runs only on T threads (0: all), --only runs one
// method, --repeat keeps the best of R runs. Prints one line per method and
// thread count: "<method> <threads> <seconds>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "methods/emd/decomposers.hpp"
#include "methods/emd/ensemble.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/random/chacha.hpp"
#include "methods/random/normal.hpp"

using quorvane_base::Matrix;

namespace {

Matrix synthetic(std::size_t channels, std::size_t n) {
  Matrix m({channels, n});
  quorvane_random::ChaCha8 rng(2026);
  const double fs = 250.0;
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / fs;
      const double phase = 0.1 * static_cast<double>(c);
      m(c, i) = std::sin(2 * M_PI * 0.05 * t + phase) + 0.5 * std::sin(2 * M_PI * 1.3 * t + 2 * phase) +
                0.3 * std::sin(2 * M_PI * 11.0 * t) + 0.2 * quorvane_random::standard_normal(rng);
    }
  return m;
}

Matrix read_file(const char* path, std::size_t channels, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(1);
  }
  std::vector<double> values(channels * n);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!in) {
    std::fprintf(stderr, "%s holds fewer than %zu values\n", path, values.size());
    std::exit(1);
  }
  return Matrix({channels, n}, std::move(values));
}

double seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> thread_counts{1, 0};
  std::string only;
  std::size_t repeat = 1;
  std::size_t channels = 64;
  std::vector<const char*> positional;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (a + 1 < argc && arg == "--threads") thread_counts = {std::strtoul(argv[++a], nullptr, 10)};
    else if (a + 1 < argc && arg == "--only") only = argv[++a];
    else if (a + 1 < argc && arg == "--repeat") repeat = std::max<std::size_t>(1, std::strtoul(argv[++a], nullptr, 10));
    else if (a + 1 < argc && arg == "--channels") channels = std::strtoul(argv[++a], nullptr, 10);
    else positional.push_back(argv[a]);
  }
  Matrix data = positional.size() == 3 ? read_file(positional[0], std::strtoul(positional[1], nullptr, 10),
                                                   std::strtoul(positional[2], nullptr, 10))
                                       : synthetic(channels, 1200);
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < data.dim(0); ++c) labels.push_back("ch" + std::to_string(c));
  auto series = quorvane_signals::MultichannelSeries::create(data, labels, 250.0).value();

  const auto stop = quorvane_emd::StopRule::fixed(10);
  auto emd = quorvane_emd::Emd::create(stop, std::nullopt).value();
  auto eemd = quorvane_emd::Eemd::validated({std::nullopt, stop, 100, 0.2, 0}).value();
  auto ceemdan = quorvane_emd::Ceemdan::validated({std::nullopt, stop, 100, 0.2, 0}).value();
  const std::pair<const char*, const quorvane_decomposition::ModeDecomposer*> methods[] = {
      {"emd", &emd}, {"eemd", &eemd}, {"ceemdan", &ceemdan}};

  for (std::size_t threads : thread_counts) {
    for (const auto& [name, method] : methods) {
      if (!only.empty() && only != name) continue;
      std::size_t modes = 0;
      double best = 0.0;
      for (std::size_t r = 0; r < repeat; ++r) {
        double s = quorvane_parallel::with_threads(threads, [&] {
          return seconds([&] { modes = method->decompose(series).value().n_modes(); });
        });
        best = r == 0 ? s : std::min(best, s);
      }
      const std::string label = threads == 0 ? "all" : std::to_string(threads);
      std::printf("%s %s %.4f modes=%zu\n", name, label.c_str(), best, modes);
      std::fflush(stdout);
    }
  }
  return 0;
}
