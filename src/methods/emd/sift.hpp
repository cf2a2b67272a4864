#pragma once
// The sifting core of the EMD family. A signal of n samples × k columns is
// decomposed into intrinsic mode functions (IMFs) one after another: each is
// found by repeatedly subtracting the mean of an upper and a lower cubic-spline
// envelope, taken at the extrema of the signal's projection on each direction
// and averaged over the directions, until the stop rule holds. Univariate EMD
// is the case k = 1 with the single direction [1.0].
//
// All working storage lives in a `Sifter` made once per decomposition, so the
// sifting loop itself allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "methods/emd/boundary.hpp"
#include "methods/emd/extrema.hpp"
#include "methods/emd/spline.hpp"
#include "methods/emd/stop_rule.hpp"

namespace quorvane_emd {

// Projection directions, each a list of k reals.
using Directions = std::vector<std::vector<double>>;

// The state of the stop test while one IMF is extracted.
struct StopState {
  StopRule rule;
  std::size_t streak = 0;         // consecutive S-number hits
  std::size_t siftings_done = 0;  // siftings performed on the current IMF
};

namespace sift {

// The largest number of siftings of one IMF, whatever the rule.
inline constexpr std::size_t kMaxSiftings = 1000;

struct SiftResult {
  std::vector<std::vector<double>> imfs;  // each n × k row-major, fastest first
  std::vector<double> residue;            // n × k row-major
};

// Working storage and the envelope step for signals of one shape.
class Sifter {
 public:
  Sifter(std::size_t n, std::size_t k, const Directions& directions);

  // The bytes of working storage that a sifter for n samples, k columns and
  // `directions` directions holds.
  static std::size_t storage_bytes(std::size_t n, std::size_t k, std::size_t directions);

  // The envelope step and stop test on candidate h (n × k row-major). Updates
  // `state`; the mean envelope is left in mean(). Returns the stop flag.
  // `scanned` says that h holds the same values as the signal of the last
  // has_oscillation call, whose extrema are then reused (one direction only).
  bool check(StopState& state, std::span<const double> h, bool scanned = false);
  std::span<const double> mean() const { return mean_; }

  // Extrema counts (minima plus maxima) and zero-crossing counts of the last
  // check, one per direction (zero crossings only under the S-number rule).
  std::span<const std::size_t> extrema_counts() const { return extrema_count_; }

  // One sifting of a one-column signal with the single direction [1.0] under
  // a rule whose stop flag does not depend on the mean (the fixed rule): the
  // envelope step of check with the mean subtracted from h in the same pass,
  // giving the bits of check followed by h −= mean(). Returns false, leaving
  // h as it is, when the ends cannot be mirrored (check would stop there with
  // a zero mean). `scanned` as for check.
  bool sift_once(std::span<double> h, bool scanned = false);
  // What prepare found for a sifting step of sift_once.
  enum class Step {
    Unchanged,  // fewer than three extrema: the mean is zero, h stays as it is
    Stop,       // the ends cannot be mirrored: the sifting of this IMF stops
    Ready,      // `job` holds the envelope splines whose mean is to be subtracted
  };
  // The first part of sift_once: extrema, knots and knot values of h; the
  // step is completed by spline::subtract_pair_means on `job` (which refers
  // to h and this sifter's storage).
  Step prepare(std::span<double> h, bool scanned, spline::PairJob& job);
  // True when sift_once applies (one column, the direction [1.0]).
  bool single() const noexcept { return identity_; }

  // The number of samples of the signals this sifter is made for.
  std::size_t samples() const noexcept { return n_; }
  // Drops the extrema kept by has_oscillation (a reused sifter starts afresh).
  void forget_scan() noexcept { scan_kept_ = false; }

  // True when some projection of x has at least three extrema.
  bool has_oscillation(std::span<const double> x);

 private:
  std::span<const double> project(std::span<const double> h, std::size_t dir);
  // The rows of h at the lower and upper knots into knot_values_ and upper_values_ (one column).
  void gather_pair(std::span<const double> h);
  void envelope(std::span<const double> h, std::vector<double>& values, const boundary::Knots& knots,
                std::vector<double>& out);

  std::size_t n_, k_;
  const Directions& directions_;
  bool identity_;  // one column, direction [1.0]: the projection is the signal itself
  bool scan_kept_ = false;  // peaks_ hold the extrema of the last has_oscillation signal
  std::vector<double> projection_;
  std::vector<std::size_t> scratch_;
  extrema::Peaks peaks_;
  boundary::Knots lower_knots_, upper_knots_;
  std::vector<double> knot_values_, upper_values_;
  spline::Workspace spline_, spline_upper_;
  std::vector<double> lower_, upper_, mean_, amplitude_;
  std::vector<std::size_t> extrema_count_, zero_count_;
};

// Rounding level of a column, relative to its largest magnitude: sums and
// differences of values of that size are exact only to a few ε of it, so a
// mode no larger than this holds nothing but rounding error.
inline constexpr double kRoundingLevel = 100.0 * std::numeric_limits<double>::epsilon();

// The rounding level of each of the k columns of x (n × k row-major):
// kRoundingLevel times the column's largest magnitude.
std::vector<double> rounding_levels(std::span<const double> x, std::size_t k);

// True when every value of h (n × level.size() row-major) lies within its
// column's level.
bool at_rounding_level(std::span<const double> h, std::span<const double> level);

// The number of IMFs a decomposition of n samples is expected to hold at
// most, `max_imfs` when that is fewer: a dyadic filter bank of ⌊log₂ n⌋ + 2
// bands. Storage is checked for this many IMFs beforehand; each IMF beyond it
// is checked as it is added.
std::size_t expected_imfs(std::size_t n, std::optional<std::size_t> max_imfs);

// The bytes decompose holds for n samples, k columns and `directions`
// directions besides its IMFs: the residue, the candidate and the sifter.
std::size_t working_bytes(std::size_t n, std::size_t k, std::size_t directions);

// The bytes one signal of n samples holds in decompose_side_by_side besides
// its IMFs.
std::size_t lane_bytes(std::size_t n);

// The sifting work after which an extraction without a limit on a signal
// with an underflowed rounding level is given up and done again rescaled
// (ExtractionEnd): an IMF sifted s times along d directions of an n × k signal
// counts (s + 1)·n·k·d, each of its checks and siftings over all samples,
// columns and directions. 2^26 is several seconds of sifting (one column of
// 1000 samples under the fixed rule: some 6,000 IMFs), longer under the
// rules whose checks cost more and along many directions; extractions that
// end by themselves within it are left as they are.
inline constexpr double kSubnormalWork = 67108864.0;  // 2^26

// The ends of an extraction that come with an IMF, shared by every loop that
// extracts IMFs one after another from a signal x (n × k): decompose, the
// lanes of decompose_side_by_side and the stages of CEEMDAN. Besides the IMF
// limit, a residue without three extrema and a residue below its threshold:
//
// - Rounding: an IMF at rounding level (every column within its
//   rounding_levels of x) is kept and ends extraction. Once the residue has
//   become an offset (or a slow trend) carrying rounding wiggles, those
//   wiggles keep giving extrema while the residue stays large, and each
//   further IMF is rounding noise again, without end.
// - Sub-normal input: where some column's rounding level underflows to zero,
//   the rounding rule cannot fire. The arithmetic of sub-normal values rounds
//   to fixed steps rather than relative to the signal, so each IMF carries
//   rounding noise far above ε, and the residue wanders through the sub-normal
//   grid: the extraction ends only when it happens upon a residue without
//   three extrema, or one that sifts to nothing, which takes a few IMFs or
//   tens of thousands, or, for longer signals, is as good as never. An
//   extraction without a limit that has spent kSubnormalWork on sifting (see
//   there) is given up and done again on x rescaled by an exact power of two
//   into the normal range (see decompose), where it ends as it does for any
//   normal signal. Every extraction that ends by itself within that work, at
//   whatever number of IMFs, gives what it gives without this rule.
//
// The number of IMFs alone ends nothing. A stop rule that is never met (a
// very small sd along many directions) sifts every candidate to the sifting
// limit, and each such IMF takes only a sliver of the residue away: that
// gives very many IMFs, slowly, but each one still changes the residue,
// whose extrema run out in the end. `max_imfs` bounds it.
//
// Calls with a limit, and calls that end before these rules apply, give what
// the loop gives without them.
class ExtractionEnd {
 public:
  // `floor` bounds each column's rounding level from below (for a signal
  // rescaled as far as it goes, whose smaller columns may still lie below the
  // normal range); an extraction with a floor is never given up.
  ExtractionEnd(std::span<const double> x, std::size_t n, std::size_t k, std::optional<std::size_t> max_imfs,
                double floor = 0.0);

  // After an IMF sifted `siftings` times along `directions` directions: its
  // work is counted towards kSubnormalWork.
  void sifted(std::size_t siftings, std::size_t directions) noexcept;

  // Before an IMF is added to the `held` ones: beyond the expected count the
  // storage of each further IMF is checked (std::bad_alloc when it cannot
  // fit).
  void before_keeping(std::size_t held) const;
  // After IMF h (n × k) has been kept: true when extraction ends with it.
  bool ends_with(std::span<const double> h) const;
  // True when the extraction is to be given up and done again on the
  // rescaled signal.
  bool gives_up() const noexcept;

 private:
  std::vector<double> rounding_;
  std::size_t imf_bytes_;
  std::size_t expected_;
  double samples_;      // n × k
  double work_ = 0.0;   // sifting work so far, in the units of kSubnormalWork
  bool unlimited_;
  bool underflowed_ = false;
};

// Extracts IMFs from x (n × k row-major) until no projection has three
// extrema, the residue falls below 1e-10 of the input's largest magnitude,
// `max_imfs` IMFs exist, or a rule of ExtractionEnd ends it. Never fails.
SiftResult decompose(std::span<const double> x, std::size_t n, std::size_t k, const Directions& directions,
                     const StopRule& rule, std::optional<std::size_t> max_imfs);

// The univariate decompositions (one column, the direction [1.0]) of up to
// spline::kMaxJobs signals of the same length under the fixed rule: exactly
// the results of decompose for each, computed side by side so that their
// spline eliminations overlap.
std::vector<SiftResult> decompose_side_by_side(std::span<const std::span<const double>> signals,
                                               const StopRule::Fixed& rule, std::optional<std::size_t> max_imfs);

}  // namespace sift
}  // namespace quorvane_emd
