#pragma once
// Permutation and sign-flip inference with family-wise error control.
//
// The observed statistic of every feature (the t of a Glm, on the
// Freedman–Lane nuisance residuals' rearrangements, or Welch's t) is compared
// with its value under m rearrangements of the observations: permuted rows,
// or flipped row signs (every one of the 2ⁿ − 1 non-trivial sign patterns
// when n < 63 and at least that many were asked for). With oriented
// statistics s (by the tail) and b_j the number of rearrangements whose s*_j
// reaches s_j − max(|s_j|, 1)·1e-12:
//   p_permutation_j = (b_j + 1) / (m + 1),
//   p_fwer_j        = (1 + #{rearrangements with max_j s* >= the same bound}) / (m + 1),
//   component p     = (1 + #{rearrangements whose largest component >= size}) / (m + 1).
//
// Rearrangement k draws only from ChaCha8(seed) on stream k, so results are
// a function of the data, the settings, the seed and k alone. Rearrangements
// run in fixed chunks on the data-parallel pool; each chunk adds its integer
// counts into the totals, so memory does not grow with m and no result
// depends on the number of threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/method/method.hpp"
#include "methods/stats/dist.hpp"
#include "methods/stats/glm.hpp"
#include "methods/stats/nbs.hpp"

namespace quorvane_stats {

// What is computed per rearrangement.
struct WelchGroups {
  std::vector<std::uint8_t> first;  // one flag per observation, set = first group
};
using Statistic = std::variant<Glm, WelchGroups>;

// How observations are rearranged, in this order.
enum class Exchange { Permute, SignFlip };

struct NbsSettings {
  nbs::EdgeList edges;  // one optional edge per feature column
  double threshold = 0.0;
};

struct PermutationResult {
  std::vector<double> t;
  std::vector<double> df;
  std::vector<double> p_parametric;
  std::vector<double> p_permutation;
  std::vector<double> p_fwer;
  std::vector<nbs::Component> components;
  std::uint64_t n_rearrangements = 0;
  bool exhaustive = false;
};

struct PermutationTest {
  std::optional<NbsSettings> nbs;
  Statistic statistic;
  std::uint64_t n_permutations = 5000;
  std::uint64_t seed = 0;
  Exchange exchange = Exchange::Permute;
  Tail tail = Tail::Both;

  // data: observations × features. Fails when the rows differ from the
  // design's (or the group flags'), when n_permutations is 0, and for
  // Welch's t with sign flipping.
  quorvane_base::Result<PermutationResult, quorvane_method::MethodError> run(const DataMatrix& data) const;
};

}  // namespace quorvane_stats
