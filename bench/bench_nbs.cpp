// Times a two-group network-based statistic: the groups design (intercept and
// group indicator, t of the indicator) with a permutation test, on one thread
// and on all threads.
//
//   bench_nbs data.f64 subjects nodes first_group threshold permutations [--threads T]
//
// data.f64 holds little-endian float64 values, subjects × edges row-major,
// the edges (i, j), i < j, of `nodes` nodes in row-major order; the first
// `first_group` subjects form the first group. Prints one line per thread
// count: "nbs <threads> <seconds>", then the observed components as
// "component <size> <p>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "application/cohort/designs.hpp"
#include "methods/parallel/parallel.hpp"

using namespace quorvane_cohort;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: bench_nbs data.f64 subjects nodes first_group threshold permutations [--threads T]\n");
    return 1;
  }
  const std::size_t subjects = std::strtoull(argv[2], nullptr, 10);
  const std::size_t nodes = std::strtoull(argv[3], nullptr, 10);
  const std::size_t first = std::strtoull(argv[4], nullptr, 10);
  const double threshold = std::strtod(argv[5], nullptr);
  const std::uint64_t permutations = std::strtoull(argv[6], nullptr, 10);
  std::vector<std::size_t> threads = {1, 0};
  if (argc >= 9 && std::string(argv[7]) == "--threads") threads = {std::strtoull(argv[8], nullptr, 10)};

  std::vector<std::string> names;
  for (std::size_t i = 0; i < nodes; ++i)
    for (std::size_t j = i + 1; j < nodes; ++j) names.push_back("m0:n" + std::to_string(i) + "~n" + std::to_string(j));
  const std::size_t edges = names.size();
  std::vector<double> values(subjects * edges);
  std::ifstream in(argv[1], std::ios::binary);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!in) {
    std::fprintf(stderr, "%s holds fewer than %zu values\n", argv[1], values.size());
    return 1;
  }
  std::vector<quorvane_study::Observation> observations;
  quorvane_study::FeatureTable::Column group;
  for (std::size_t s = 0; s < subjects; ++s) {
    observations.push_back({"subject-" + std::to_string(s), std::to_string(s), std::nullopt});
    group.push_back(s < first ? "a" : "b");
  }
  auto table = quorvane_study::FeatureTable::create(std::move(observations), std::move(names),
                                                    quorvane_base::Matrix({subjects, edges}, std::move(values)));
  table = quorvane_study::FeatureTable::with_column(std::move(table).value(), "group", group);
  const Design design{Design::Groups{"group", {"a", "b"}, false}};
  Settings settings;
  settings.nbs_threshold = threshold;
  settings.n_permutations = permutations;
  settings.tail = quorvane_stats::Tail::Both;

  std::optional<StatsReport> report;
  for (std::size_t t : threads) {
    const auto start = std::chrono::steady_clock::now();
    auto result = quorvane_parallel::with_threads(t, [&] { return designs::test(table.value(), design, settings); });
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok()) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    std::printf("nbs %zu %.4f\n", t, elapsed);
    report = std::move(result).value();
  }
  for (const auto& c : report->components) std::printf("component %zu %.6f\n", c.edges.size(), c.p);
  return 0;
}
