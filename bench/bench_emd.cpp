// Times EMD, EEMD and CEEMDAN on a channels × samples signal with the fixed
// stop rule, on one thread and on all threads.
//
//   bench_emd [signal.f64 channels samples]
//
// Without arguments the signal is 64 × 1200 synthetic data; with them it is
// read from a file of little-endian float64 values, channel after channel.
// Prints one line per method and thread count: "<method> <threads> <seconds>".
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
  Matrix data = argc == 4 ? read_file(argv[1], std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10))
                          : synthetic(64, 1200);
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < data.dim(0); ++c) labels.push_back("ch" + std::to_string(c));
  auto series = quorvane_signals::MultichannelSeries::create(data, labels, 250.0).value();

  const auto stop = quorvane_emd::StopRule::fixed(10);
  auto emd = quorvane_emd::Emd::create(stop, std::nullopt).value();
  auto eemd = quorvane_emd::Eemd::validated({std::nullopt, stop, 100, 0.2, 0}).value();
  auto ceemdan = quorvane_emd::Ceemdan::validated({std::nullopt, stop, 100, 0.2, 0}).value();
  const std::pair<const char*, const quorvane_decomposition::ModeDecomposer*> methods[] = {
      {"emd", &emd}, {"eemd", &eemd}, {"ceemdan", &ceemdan}};

  for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
    for (const auto& [name, method] : methods) {
      std::size_t modes = 0;
      double s = quorvane_parallel::with_threads(threads, [&] {
        return seconds([&] { modes = method->decompose(series).value().n_modes(); });
      });
      std::printf("%s %s %.4f modes=%zu\n", name, threads == 0 ? "all" : "1", s, modes);
      std::fflush(stdout);
    }
  }
  return 0;
}
