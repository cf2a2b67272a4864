/*
 * Runs a permutation or sign-flip test over all features at once. run checks the shapes and
 * computes the observed statistics and their tolerance bounds. It then splits the m rearrangements
 * into fixed chunks that the pool evaluates independently. Each chunk builds its rearranged
 * matrices from r and counts exceedances, maximum-statistic hits and largest-component hits. Each
 * chunk adds its counts under a mutex into the totals, and the p values are formed from the totals
 * at the end.
 */
#include "methods/stats/permutation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "domain/base/format.hpp"
#include "methods/parallel/parallel.hpp"
#include "methods/random/chacha.hpp"

namespace quorvane_stats {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_method::MethodError;

namespace {

// Rearrangements per chunk of the parallel loop. Fixed, so the chunks (and
// everything else) do not depend on the number of threads.
constexpr std::uint64_t kChunk = 32;

// Integer counts of one chunk, or of the whole run.
struct Counts {
  std::vector<std::uint64_t> exceed;      // per feature
  std::vector<std::uint64_t> fwer;        // per feature
  std::vector<std::uint64_t> component;   // per observed component

  Counts(std::size_t features, std::size_t components)
      : exceed(features, 0), fwer(features, 0), component(components, 0) {}

  void add(const Counts& other) {
    for (std::size_t j = 0; j < exceed.size(); ++j) exceed[j] += other.exceed[j];
    for (std::size_t j = 0; j < fwer.size(); ++j) fwer[j] += other.fwer[j];
    for (std::size_t c = 0; c < component.size(); ++c) component[c] += other.component[c];
  }
};

// The +1 on both sides counts the observed arrangement itself, so a p value is never 0; no
// exceedance in m = 999 rearrangements gives 0.001.
double fraction(std::uint64_t count, std::uint64_t m) {
  return static_cast<double>(count + 1) / static_cast<double>(m + 1);
}

}  // namespace

quorvane_base::Result<PermutationResult, MethodError> PermutationTest::run(const DataMatrix& data) const {
  const auto n = static_cast<std::size_t>(data.rows());
  const auto f = static_cast<std::size_t>(data.cols());
  const Glm* glm = std::get_if<Glm>(&statistic);
  const WelchGroups* welch = std::get_if<WelchGroups>(&statistic);
  const std::size_t expected =
      std::visit([](const auto& s) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Glm>) {
          return s.rows();
        } else {
          return s.first.size();
        }
      }, statistic);
  if (n != expected) {
    return Err{MethodError::inconsistent_shape(fill("{} observations but the design has {}", n, expected))};
  }
  if (n_permutations == 0) return Err{MethodError::invalid_parameter("n_permutations", "must be at least 1")};
  if (welch && exchange == Exchange::SignFlip) {
    return Err{MethodError::invalid_parameter("exchange", "Welch's t compares groups; use permutation")};
  }

  // Observed statistics, and the matrix whose rows are rearranged.
  DataMatrix r = glm ? glm->nuisance_residuals(data) : data;
  PermutationResult result;
  result.t = glm ? glm->t(data) : welch_t(data, welch->first);
  result.df = glm ? std::vector<double>(f, glm->df()) : welch_df(data, welch->first);
  std::vector<double> observed(f);
  std::vector<double> bound(f);
  for (std::size_t j = 0; j < f; ++j) {
    observed[j] = orient(result.t[j], tail);
    // The bound sits just below the observed value, so a rearrangement equal to it up to rounding
    // still counts; an observed 2.0 gives 2.0 − 2e-12, and an observed 0.5 gives 0.5 − 1e-12.
    bound[j] = observed[j] - std::max(std::abs(observed[j]), 1.0) * 1e-12;
  }

  // With n = 3 there are 2³ − 1 = 7 non-trivial sign patterns, so asking for 7 or more enumerates
  // them all and m becomes 7. The condition n < 63 keeps the shift within 64 bits.
  const bool exhaustive = exchange == Exchange::SignFlip && n < 63 && n_permutations >= (std::uint64_t{1} << n) - 1;
  const std::uint64_t m = exhaustive ? (std::uint64_t{1} << n) - 1 : n_permutations;

  std::optional<nbs::Graph> graph;
  std::vector<nbs::Group> observed_groups;
  if (nbs) {
    graph.emplace(nbs->edges);
    observed_groups = graph->components(observed, nbs->threshold);
  }

  Counts totals(f, observed_groups.size());
  std::mutex totals_mutex;
  // This is ceiling division: m = 5000 gives 157 chunks, the last one holding 8 rearrangements.
  const std::uint64_t n_chunks = m / kChunk + (m % kChunk != 0 ? 1 : 0);

  quorvane_parallel::for_each_index(static_cast<std::size_t>(n_chunks), [&](std::size_t chunk) {
    const std::uint64_t first = chunk * kChunk;
    const std::uint64_t last = std::min(m, first + kChunk);
    Counts counts(f, observed_groups.size());
    DataMatrix rearranged(r.rows(), r.cols());
    std::vector<double> stats(f);
    std::vector<double> maxima;
    std::vector<std::size_t> largest;
    maxima.reserve(kChunk);
    largest.reserve(kChunk);
    GlmWorkspace glm_work;
    std::vector<double> welch_scratch;
    std::vector<std::size_t> order(n);
    std::vector<std::size_t> parent, sizes;
    for (std::uint64_t k = first; k < last; ++k) {
      // 1. The rearranged matrix.
      if (exchange == Exchange::SignFlip) {
        // Each rearrangement starts again from r, because the flips below are applied in place.
        rearranged = r;
        if (exhaustive) {
          // Pattern k + 1 runs from 1 to 2ⁿ − 1, skipping 0, which is the identity; bit i flips
          // row i.
          const std::uint64_t pattern = k + 1;
          for (std::size_t i = 0; i < n; ++i) {
            if ((pattern >> i) & 1) rearranged.row(static_cast<Eigen::Index>(i)) *= -1.0;
          }
        } else {
          quorvane_random::ChaCha8 rng(seed, k);
          for (std::size_t i = 0; i < n; ++i) {
            if (rng.next_u32() >> 31) rearranged.row(static_cast<Eigen::Index>(i)) *= -1.0;
          }
        }
      } else {
        quorvane_random::ChaCha8 rng(seed, k);
        std::iota(order.begin(), order.end(), std::size_t{0});
        quorvane_random::shuffle(order, rng);
        for (std::size_t i = 0; i < n; ++i) {
          rearranged.row(static_cast<Eigen::Index>(i)) = r.row(static_cast<Eigen::Index>(order[i]));
        }
      }
      // 2. Its oriented statistics.
      if (glm) {
        glm->t_into(rearranged, stats, glm_work);
      } else {
        welch_t_into(rearranged, welch->first, stats, welch_scratch);
      }
      // When every statistic is NaN, the maximum stays −infinity and so never reaches a finite
      // bound.
      double maximum = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < f; ++j) {
        const double s = orient(stats[j], tail);
        stats[j] = s;
        if (s >= bound[j]) ++counts.exceed[j];
        if (s > maximum) maximum = s;  // NaN never compares greater
      }
      maxima.push_back(maximum);
      // Largest components are needed only when the observed data has at least one component to
      // test against.
      if (graph && !observed_groups.empty()) largest.push_back(graph->largest(stats, nbs->threshold, parent, sizes));
    }
    // 3. The chunk's maxima and largest components against every bound.
    std::sort(maxima.begin(), maxima.end());
    for (std::size_t j = 0; j < f; ++j) {
      // A feature with a NaN bound gets a NaN p value below, so its count is not needed.
      if (std::isnan(bound[j])) continue;
      // maxima is sorted, so every value from the first one not below the bound onward counts as a
      // hit.
      const auto it = std::lower_bound(maxima.begin(), maxima.end(), bound[j]);
      counts.fwer[j] += static_cast<std::uint64_t>(maxima.end() - it);
    }
    for (std::size_t c = 0; c < observed_groups.size(); ++c) {
      const std::size_t size = observed_groups[c].second.size();
      // A rearrangement counts when its largest component has at least as many edges as observed
      // component c.
      for (std::size_t l : largest) counts.component[c] += l >= size ? 1 : 0;
    }
    // Only integer addition happens under the lock, and its order does not matter, so the order in
    // which chunks finish does not change the totals.
    const std::lock_guard<std::mutex> lock(totals_mutex);
    totals.add(counts);
  });

  const double nan = std::numeric_limits<double>::quiet_NaN();
  result.p_parametric.resize(f);
  result.p_permutation.resize(f);
  result.p_fwer.resize(f);
  for (std::size_t j = 0; j < f; ++j) {
    result.p_parametric[j] = parametric_p(result.t[j], result.df[j], tail);
    const bool undefined = std::isnan(observed[j]);
    result.p_permutation[j] = undefined ? nan : fraction(totals.exceed[j], m);
    result.p_fwer[j] = undefined ? nan : fraction(totals.fwer[j], m);
  }
  result.components.reserve(observed_groups.size());
  for (std::size_t c = 0; c < observed_groups.size(); ++c) {
    result.components.push_back(
        nbs::Component{observed_groups[c].first, std::move(observed_groups[c].second), fraction(totals.component[c], m)});
  }
  result.n_rearrangements = m;
  result.exhaustive = exhaustive;
  return result;
}

}  // namespace quorvane_stats
