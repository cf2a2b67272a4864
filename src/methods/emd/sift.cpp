#include "methods/emd/sift.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include <pthread.h>

#include "domain/base/fault.hpp"
#include "methods/emd/kernels.hpp"
#include "methods/emd/storage.hpp"
#include "methods/parallel/parallel.hpp"

#if QV_HAS_WIDE_KERNELS
#include <immintrin.h>
#endif

namespace quorvane_emd::sift {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The largest |x[e]|, 0 for none; NaN is passed over. Four running maxima
// side by side, whose chains overlap: the largest of the values is the same
// in any order.
[[gnu::always_inline]] inline double largest_magnitude_body(const double* x, std::size_t size) {
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t e = 0;
  for (; e + 4 <= size; e += 4)
    for (std::size_t l = 0; l < 4; ++l) {
      const double a = std::fabs(x[e + l]);
      m[l] = m[l] < a ? a : m[l];
    }
  for (; e < size; ++e) {
    const double a = std::fabs(x[e]);
    m[0] = m[0] < a ? a : m[0];
  }
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

double largest_magnitude_portable(const double* x, std::size_t size) { return largest_magnitude_body(x, size); }

#if QV_HAS_WIDE_KERNELS
// The running maxima of the body in one vector: max(a, m) is a where m < a
// and m otherwise, also where a is NaN, as m < a ? a : m.
QV_TARGET_WIDE double largest_magnitude_wide(const double* x, std::size_t size) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d m = _mm256_setzero_pd();
  std::size_t e = 0;
  for (; e + 4 <= size; e += 4) m = _mm256_max_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(x + e)), m);
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, m);
  double top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; e < size; ++e) {
    const double a = std::fabs(x[e]);
    top = top < a ? a : top;
  }
  return top;
}
#endif

double largest_magnitude(std::span<const double> x) {
#if QV_HAS_WIDE_KERNELS
  if (kernels::wide()) return largest_magnitude_wide(x.data(), x.size());
#endif
  return largest_magnitude_portable(x.data(), x.size());
}

const Directions& unit_direction() {
  static const Directions kUnit{{1.0}};
  return kUnit;
}

// Sifters for one column and the direction [1.0], kept by each thread between
// decompositions: making one allocates and zeroes all of its working storage,
// which costs as much as several siftings of a one-IMF decomposition. Only
// two (the signals sifted side by side) of at most kLongest samples are kept,
// so that the storage held between calls stays small (a few megabytes per
// thread).
class SifterCache {
 public:
  SifterCache() { free_.reserve(kKept); }
  static constexpr std::size_t kLongest = 16384;
  std::unique_ptr<Sifter> take(std::size_t n) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if ((*it)->samples() == n) {
        auto sifter = std::move(*it);
        free_.erase(it);
        return sifter;
      }
    }
    return std::make_unique<Sifter>(n, 1, unit_direction());
  }
  void give(std::unique_ptr<Sifter> sifter) noexcept {
    if (sifter->samples() > kLongest) return;  // freed here
    if (free_.size() >= kKept) free_.erase(free_.begin());
    free_.push_back(std::move(sifter));  // within the reserved capacity
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::vector<std::unique_ptr<Sifter>> free_;
};

// Each thread's cache, held as a thread-specific value rather than as a
// thread_local object: the C++ runtime registers the destructor of such an
// object when a thread first uses it, and the C library ends the process
// when that registration finds no memory; the key's destructor, which frees
// a thread's cache when the thread ends, is registered once.
class CacheKey {
 public:
  CacheKey() noexcept {
    made_ = pthread_key_create(&key_, [](void* cache) { delete static_cast<SifterCache*>(cache); }) == 0;
  }

  // The calling thread's cache, made on its first use (std::bad_alloc when
  // it cannot be); null when none can be kept for the thread.
  SifterCache* get() {
    if (!made_) return nullptr;
    if (void* cache = pthread_getspecific(key_)) return static_cast<SifterCache*>(cache);
    auto cache = std::make_unique<SifterCache>();
    if (pthread_setspecific(key_, cache.get()) != 0) return nullptr;
    return cache.release();
  }

 private:
  pthread_key_t key_{};
  bool made_ = false;
};

SifterCache* thread_cache() {
  static CacheKey key;
  return key.get();
}

// A sifter of the calling thread's cache for n samples, one column and the
// direction [1.0], given back when the decomposition is done (a thread that
// can keep no cache makes its own). A decomposition runs to its end on its
// thread, so a sifter is never shared.
class CachedSifter {
 public:
  explicit CachedSifter(std::size_t n)
      : cache_(thread_cache()),
        sifter_(cache_ != nullptr ? cache_->take(n) : std::make_unique<Sifter>(n, 1, unit_direction())) {
    sifter_->forget_scan();
  }
  CachedSifter(CachedSifter&& other) noexcept = default;
  CachedSifter& operator=(CachedSifter&&) = delete;
  ~CachedSifter() {
    if (sifter_ && cache_ != nullptr) cache_->give(std::move(sifter_));
  }
  Sifter& operator*() const noexcept { return *sifter_; }
  Sifter* operator->() const noexcept { return sifter_.get(); }

 private:
  SifterCache* cache_;
  std::unique_ptr<Sifter> sifter_;
};

}  // namespace

std::vector<double> rounding_levels(std::span<const double> x, std::size_t k) {
  std::vector<double> level(k, 0.0);
  if (k == 0 ? !x.empty() : x.size() % k != 0)
    throw quorvane_base::Fault("signal size is not a multiple of the column count");
  if (k == 1) {
    level[0] = largest_magnitude(x);
  } else {
    for (std::size_t at = 0; at < x.size(); at += k)
      for (std::size_t c = 0; c < k; ++c) level[c] = std::max(level[c], std::fabs(x[at + c]));
  }
  for (double& v : level) v *= kRoundingLevel;
  return level;
}

bool at_rounding_level(std::span<const double> h, std::span<const double> level) {
  const std::size_t k = level.size();
  if (k == 0 ? !h.empty() : h.size() % k != 0)
    throw quorvane_base::Fault("signal size is not a multiple of the column count");
  for (std::size_t at = 0; at < h.size(); at += k)
    for (std::size_t c = 0; c < k; ++c)
      if (!(std::fabs(h[at + c]) <= level[c])) return false;
  return true;
}

Sifter::Sifter(std::size_t n, std::size_t k, const Directions& directions)
    : n_(n), k_(k), directions_(directions) {
  if (directions.empty()) throw quorvane_base::Fault("sifting needs at least one direction");
  for (const auto& d : directions)
    if (d.size() != k) throw quorvane_base::Fault("direction length differs from the column count");
  identity_ = k == 1 && directions.size() == 1 && directions[0][0] == 1.0;
  const std::size_t nk = quorvane_base::checked_mul(n, k);
  if (!identity_) projection_.resize(n);
  scratch_.reserve(n + 1);
  peaks_.minima.reserve(n);
  peaks_.maxima.reserve(n);
  for (auto* knots : {&lower_knots_, &upper_knots_}) {
    knots->positions.reserve(n + 4);
    knots->indices.reserve(n + 4);
    knots->values.reserve(n + 4);
  }
  knot_values_.reserve(quorvane_base::checked_mul(n + 4, k));
  upper_values_.reserve(quorvane_base::checked_mul(n + 4, k));
  spline_.reserve(n + 4, k, n);
  spline_upper_.reserve(n + 4, k, n);
  lower_.resize(nk);
  upper_.resize(nk);
  mean_.resize(nk);
  amplitude_.resize(n);
  extrema_count_.resize(directions.size());
  zero_count_.resize(directions.size());
}

std::size_t Sifter::storage_bytes(std::size_t n, std::size_t k, std::size_t directions) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  static_assert(sizeof(std::size_t) == sizeof(double));
  const std::size_t m = checked_add(n, 4);  // knots: the extrema and two mirrored at each end
  std::size_t words = 0;
  const auto add = [&](std::size_t w) { words = checked_add(words, w); };
  if (k != 1 || directions != 1) add(n);                  // the projection
  add(checked_add(n, 1));                                 // the extrema scan's scratch
  add(checked_mul(2, n));                                 // minima and maxima
  add(checked_mul(6, m));                                 // positions, indices and values of both knot lists
  add(checked_mul(2, checked_mul(m, k)));                 // the rows at both envelopes' knots
  add(checked_mul(3, checked_mul(n, k)));                 // lower, upper and mean envelope
  add(n);                                                 // the amplitude
  add(checked_mul(2, directions));                        // extrema and zero-crossing counts
  const std::size_t splines = checked_mul(2, spline::Workspace::storage_bytes(m, k, n));
  return checked_add(checked_mul(words, sizeof(double)), splines);
}

std::span<const double> Sifter::project(std::span<const double> h, std::size_t dir) {
  if (identity_) return h;
  const double* d = directions_[dir].data();
  for (std::size_t i = 0; i < n_; ++i) {
    const double* row = h.data() + i * k_;
    double s = row[0] * d[0];
    for (std::size_t c = 1; c < k_; ++c) s += row[c] * d[c];
    projection_[i] = s;
  }
  return projection_;
}

bool Sifter::has_oscillation(std::span<const double> x) {
  for (std::size_t dir = 0; dir < directions_.size(); ++dir) {
    extrema::local_peaks(project(x, dir), scratch_, peaks_);
    scan_kept_ = directions_.size() == 1;
    if (peaks_.count() >= 3) return true;
  }
  return false;
}

void Sifter::envelope(std::span<const double> h, std::vector<double>& values, const boundary::Knots& knots,
                      std::vector<double>& out) {
  const std::size_t m = knots.indices.size();
  values.resize(m * k_);  // within the reserved capacity
  for (std::size_t j = 0; j < m; ++j) {
    const double* row = h.data() + knots.indices[j] * k_;
    std::copy(row, row + k_, values.data() + j * k_);
  }
  spline::interpolate(knots.positions, values, k_, n_, spline_, out);
}

Sifter::Step Sifter::prepare(std::span<double> h, bool scanned, spline::PairJob& job) {
  if (!identity_) throw quorvane_base::Fault("a single sifting step needs one column and the direction [1.0]");
  const bool reuse = scanned && scan_kept_;
  scan_kept_ = false;
  if (!reuse) extrema::local_peaks(h, scratch_, peaks_);
  // Fewer than three extrema: the mean is zero, and h − 0.0 is h.
  if (peaks_.count() < 3) return Step::Unchanged;
  if (!boundary::mirror(peaks_, h, lower_knots_, upper_knots_)) return Step::Stop;
  // The projection is h itself, so the knots carry their values.
  job = spline::PairJob{lower_knots_.positions, lower_knots_.values, upper_knots_.positions, upper_knots_.values,
                        &spline_, &spline_upper_, h};
  return Step::Ready;
}

bool Sifter::sift_once(std::span<double> h, bool scanned) {
  spline::PairJob job;
  const Step step = prepare(h, scanned, job);
  if (step == Step::Ready) spline::subtract_pair_means(std::span<const spline::PairJob>(&job, 1));
  return step != Step::Stop;
}

void Sifter::gather_pair(std::span<const double> h) {
  auto gather = [&](const boundary::Knots& knots, std::vector<double>& values) {
    values.resize(knots.indices.size());  // within the reserved capacity
    for (std::size_t j = 0; j < knots.indices.size(); ++j) values[j] = h[knots.indices[j]];
  };
  gather(lower_knots_, knot_values_);
  gather(upper_knots_, upper_values_);
}

bool Sifter::check(StopState& state, std::span<const double> h, bool scanned) {
  const bool reuse = scanned && scan_kept_;
  scan_kept_ = false;
  const bool rilling = std::holds_alternative<StopRule::Rilling>(state.rule.rule);
  const bool s_number = std::holds_alternative<StopRule::SNumber>(state.rule.rule);
  const std::size_t nk = n_ * k_;
  std::fill(mean_.begin(), mean_.end(), 0.0);
  if (rilling) std::fill(amplitude_.begin(), amplitude_.end(), 0.0);
  std::size_t contributing = 0;

  for (std::size_t dir = 0; dir < directions_.size(); ++dir) {
    auto p = project(h, dir);
    if (!reuse) extrema::local_peaks(p, scratch_, peaks_);
    extrema_count_[dir] = peaks_.count();
    zero_count_[dir] = s_number ? extrema::zero_crossings(p) : 0;
    if (peaks_.count() < 3) continue;
    if (!boundary::mirror(peaks_, p, lower_knots_, upper_knots_)) {
      std::fill(mean_.begin(), mean_.end(), 0.0);
      return true;
    }
    if (k_ == 1) {
      // One column: the knot values are the samples at the knots, and both
      // envelopes are solved side by side.
      gather_pair(h);
      spline::accumulate_pair(lower_knots_.positions, knot_values_, upper_knots_.positions, upper_values_, n_,
                              spline_, spline_upper_, mean_,
                              rilling ? std::span<double>(amplitude_) : std::span<double>());
      ++contributing;
      continue;
    }
    envelope(h, knot_values_, lower_knots_, lower_);
    envelope(h, knot_values_, upper_knots_, upper_);
    for (std::size_t e = 0; e < nk; ++e) mean_[e] += (upper_[e] + lower_[e]) / 2.0;
    if (rilling) {
      for (std::size_t i = 0; i < n_; ++i) {
        double s = 0.0;
        for (std::size_t c = 0; c < k_; ++c) {
          const double half = (upper_[i * k_ + c] - lower_[i * k_ + c]) / 2.0;
          s += half * half;
        }
        amplitude_[i] += std::sqrt(s);
      }
    }
    ++contributing;
  }

  bool some_oscillating = false;
  if (contributing > 0) {
    // Division by a count of 1 is exact and skipped.
    if (contributing > 1) {
      const auto count = static_cast<double>(contributing);
      for (double& v : mean_) v /= count;
      if (rilling)
        for (double& v : amplitude_) v /= count;
    }
    for (std::size_t c : extrema_count_) some_oscillating = some_oscillating || c >= 3;
  } else {
    // The mean and amplitude stay zero; no direction counts as oscillating.
    std::fill(extrema_count_.begin(), extrema_count_.end(), 0);
  }

  return std::visit(
      Overloaded{
          [&](const StopRule::Rilling& r) {
            bool any_zero = false;
            for (double a : amplitude_) any_zero = any_zero || a == 0.0;
            std::size_t above_sd = 0;
            bool above_sd2 = false;
            for (std::size_t i = 0; i < n_; ++i) {
              double s = 0.0;
              for (std::size_t c = 0; c < k_; ++c) s += mean_[i * k_ + c] * mean_[i * k_ + c];
              double sigma = std::sqrt(s);
              if (!any_zero) sigma /= amplitude_[i];
              if (sigma > r.sd) ++above_sd;
              if (sigma > r.sd2) above_sd2 = true;
            }
            const double fraction = static_cast<double>(above_sd) / static_cast<double>(n_);
            const bool go_on = (fraction > r.tol || above_sd2) && some_oscillating;
            return !go_on;
          },
          [&](const StopRule::SNumber& r) {
            for (std::size_t dir = 0; dir < directions_.size(); ++dir) {
              const std::size_t e = extrema_count_[dir];
              const std::size_t z = zero_count_[dir];
              if ((e > z ? e - z : z - e) <= 1) {
                ++state.streak;
                return state.streak >= r.count;
              }
            }
            state.streak = 0;
            return false;
          },
          [&](const StopRule::Fixed& r) { return state.siftings_done >= r.siftings; },
      },
      state.rule.rule);
}

std::size_t expected_imfs(std::size_t n, std::optional<std::size_t> max_imfs) {
  const auto bands = static_cast<std::size_t>(std::bit_width(n)) + 1;  // ⌊log₂ n⌋ + 2
  return max_imfs ? std::min(*max_imfs, bands) : bands;
}

std::size_t working_bytes(std::size_t n, std::size_t k, std::size_t directions) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  // The residue and the candidate (n × k each), the rounding levels (k).
  const std::size_t signals = storage::reals(checked_add(checked_mul(2, checked_mul(n, k)), k));
  return checked_add(signals, Sifter::storage_bytes(n, k, directions));
}

std::size_t lane_bytes(std::size_t n) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  // The residue, its rounding level, and the candidate and its spare, each
  // with the slack of an out-of-place step.
  const std::size_t signals = storage::reals(checked_add(checked_add(n, 1), checked_mul(2, checked_add(n, spline::kSlack))));
  return checked_add(signals, Sifter::storage_bytes(n, 1, 1));
}

namespace {

// Rounding levels of the rescaled attempt: not below the rounding level of the
// smallest normal magnitude (100 times the smallest sub-normal value).
constexpr double kRescaledFloor = kRoundingLevel * std::numeric_limits<double>::min();

}  // namespace

ExtractionEnd::ExtractionEnd(std::span<const double> x, std::size_t n, std::size_t k,
                             std::optional<std::size_t> max_imfs, double floor)
    : rounding_(rounding_levels(x, k)),
      imf_bytes_(storage::reals(quorvane_base::checked_mul(n, k))),
      expected_(expected_imfs(n, max_imfs)),
      samples_(static_cast<double>(n) * static_cast<double>(k)),
      unlimited_(!max_imfs) {
  // A column holding more than zeros whose rounding level has underflowed to
  // zero.
  for (std::size_t c = 0; c < k; ++c) {
    bool nonzero = false;
    for (std::size_t at = c; at < x.size() && !nonzero; at += k) nonzero = x[at] != 0.0;
    underflowed_ = underflowed_ || (nonzero && rounding_[c] == 0.0);
  }
  if (floor > 0.0) {
    underflowed_ = false;  // rescaled as far as it goes: never given up
    for (double& level : rounding_) level = std::max(level, floor);
  }
}

void ExtractionEnd::before_keeping(std::size_t held) const {
  if (held >= expected_) quorvane_parallel::require_memory(imf_bytes_, 1);
}

bool ExtractionEnd::ends_with(std::span<const double> h) const { return at_rounding_level(h, rounding_); }

void ExtractionEnd::sifted(std::size_t siftings, std::size_t directions) noexcept {
  work_ += (static_cast<double>(siftings) + 1.0) * samples_ * static_cast<double>(directions);
}

bool ExtractionEnd::gives_up() const noexcept { return unlimited_ && underflowed_ && work_ >= kSubnormalWork; }

namespace {

// The extraction loop of decompose; nothing when `end` gives it up.
std::optional<SiftResult> extract(std::span<const double> x, std::size_t n, std::size_t k,
                                  const Directions& directions, const StopRule& rule,
                                  std::optional<std::size_t> max_imfs, ExtractionEnd& end) {
  SiftResult result;
  result.residue.assign(x.begin(), x.end());
  const double threshold = 1e-10 * largest_magnitude(x);
  // One column with the direction [1.0]: a sifter from the thread's cache.
  const bool unit = k == 1 && directions.size() == 1 && directions[0].size() == 1 && directions[0][0] == 1.0;
  std::optional<CachedSifter> cached;
  std::optional<Sifter> own;
  if (unit) cached.emplace(n);
  else own.emplace(n, k, directions);
  Sifter& sifter = unit ? **cached : *own;
  const auto* fixed = std::get_if<StopRule::Fixed>(&rule.rule);
  std::vector<double> h(x.size());
  auto& r = result.residue;
  const auto keep = [&] {
    end.before_keeping(result.imfs.size());
    for (std::size_t e = 0; e < h.size(); ++e) r[e] -= h[e];
    result.imfs.push_back(h);
    return end.ends_with(h);
  };

  // Extraction ends at the IMF limit, when no projection of the residue has
  // three extrema, when the residue is below the threshold, or by a rule of
  // ExtractionEnd.
  bool ended = false;
  while (!ended) {
    if (max_imfs && result.imfs.size() >= *max_imfs) break;
    if (!sifter.has_oscillation(r)) break;
    if (largest_magnitude(r) < threshold) break;
    if (end.gives_up()) return std::nullopt;

    std::copy(r.begin(), r.end(), h.begin());
    StopState state{rule, 0, 0};
    if (fixed != nullptr && sifter.single()) {
      // The fixed rule stops on the count alone (or where the ends cannot be
      // mirrored), so each sifting is one fused step; the check whose mean
      // would be discarded is skipped, which changes nothing.
      for (bool first = true; state.siftings_done < fixed->siftings && state.siftings_done < kMaxSiftings;
           first = false) {
        if (!sifter.sift_once(h, first)) break;
        ++state.siftings_done;
      }
      end.sifted(state.siftings_done, directions.size());
      ended = keep();
      continue;
    }
    // Under the fixed rule the flag depends only on the count, so a check whose
    // mean would be discarded is skipped; the outcome is the same.
    auto fixed_done = [&] { return fixed != nullptr && state.siftings_done >= fixed->siftings; };
    bool stop = fixed_done() || sifter.check(state, h, true);
    while (state.siftings_done < kMaxSiftings && !stop) {
      auto mean = sifter.mean();
      for (std::size_t e = 0; e < h.size(); ++e) h[e] -= mean[e];
      ++state.siftings_done;
      stop = fixed_done() || sifter.check(state, h);
    }
    end.sifted(state.siftings_done, directions.size());
    ended = keep();
  }
  return result;
}

// decompose on x rescaled by the power of two that brings its largest
// magnitude to [1, 2): exact, and every column that can is then in the normal
// range. The IMFs and the residue are scaled back.
SiftResult decompose_rescaled(std::span<const double> x, std::size_t n, std::size_t k,
                              const Directions& directions, const StopRule& rule,
                              std::optional<std::size_t> max_imfs) {
  const int shift = -std::ilogb(largest_magnitude(x));
  std::vector<double> scaled(x.size());
  for (std::size_t e = 0; e < x.size(); ++e) scaled[e] = std::ldexp(x[e], shift);
  ExtractionEnd end(scaled, n, k, max_imfs, kRescaledFloor);
  SiftResult result = *extract(scaled, n, k, directions, rule, max_imfs, end);
  for (auto& imf : result.imfs)
    for (double& v : imf) v = std::ldexp(v, -shift);
  for (double& v : result.residue) v = std::ldexp(v, -shift);
  return result;
}

}  // namespace

SiftResult decompose(std::span<const double> x, std::size_t n, std::size_t k, const Directions& directions,
                     const StopRule& rule, std::optional<std::size_t> max_imfs) {
  if (x.size() != quorvane_base::checked_mul(n, k)) throw quorvane_base::Fault("signal size differs from n × k");
  ExtractionEnd end(x, n, k, max_imfs);
  if (auto result = extract(x, n, k, directions, rule, max_imfs, end)) return std::move(*result);
  return decompose_rescaled(x, n, k, directions, rule, max_imfs);
}

namespace {

// One signal of decompose_two: the extraction loop of decompose under the
// fixed rule, advanced one sifting step at a time.
struct Lane {
  Lane(std::span<const double> x, std::size_t samples, std::optional<std::size_t> max_imfs)
      : signal(x),
        threshold(1e-10 * largest_magnitude(x)),
        ending(x, samples, 1, max_imfs),
        cached(samples),
        sifter(*cached),
        n(samples),
        current(samples + spline::kSlack),
        spare(samples + spline::kSlack) {
    result.residue.assign(x.begin(), x.end());
  }
  std::span<const double> signal;
  SiftResult result;
  double threshold;
  ExtractionEnd ending;
  CachedSifter cached;
  Sifter& sifter;
  std::size_t n;
  // The candidate IMF in the first n places of `current`; a sifting step
  // writes the next candidate into `spare` out of place, and the two swap.
  std::vector<double> current, spare;
  std::span<double> h() { return {current.data(), n}; }
  std::size_t done = 0;   // siftings of the current IMF
  bool in_imf = false;    // an IMF is being sifted
  bool first = false;     // its first step is next
  bool finished = false;  // no further IMF
  bool ended = false;     // the last IMF ended extraction (ExtractionEnd)
  bool given_up = false;  // to be done again rescaled (ExtractionEnd)

  // The start of the next IMF, or the end of the extraction.
  void start(std::optional<std::size_t> max_imfs) {
    auto& r = result.residue;
    if (ended || (max_imfs && result.imfs.size() >= *max_imfs) || !sifter.has_oscillation(r) ||
        largest_magnitude(r) < threshold) {
      finished = true;
      return;
    }
    if (ending.gives_up()) {
      finished = given_up = true;
      return;
    }
    std::copy(r.begin(), r.end(), current.begin());
    done = 0;
    in_imf = true;
    first = true;
  }
  void end() {
    auto& r = result.residue;
    ending.sifted(done, 1);
    ending.before_keeping(result.imfs.size());
    for (std::size_t e = 0; e < n; ++e) r[e] -= current[e];
    result.imfs.emplace_back(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n));
    ended = ending.ends_with(h());
    in_imf = false;
  }
  // After the step set up by next: the new candidate becomes the current one.
  void stepped() {
    std::swap(current, spare);
    ++done;
  }
  // Runs the lane up to its next step that needs the envelopes (true, with
  // `job` set) or to the end of its extraction (false).
  bool next(std::uint64_t siftings, std::optional<std::size_t> max_imfs, spline::PairJob& job) {
    while (true) {
      if (!in_imf) {
        start(max_imfs);
        if (finished) return false;
      }
      if (done >= siftings || done >= kMaxSiftings) {
        end();
        continue;
      }
      const Sifter::Step step = sifter.prepare(h(), first, job);
      first = false;
      if (step == Sifter::Step::Stop) {
        end();
        continue;
      }
      if (step == Sifter::Step::Unchanged) {
        ++done;
        continue;
      }
      job.source = current.data();
      job.signal = std::span<double>(spare.data(), n);
      return true;
    }
  }
};

}  // namespace

std::vector<SiftResult> decompose_side_by_side(std::span<const std::span<const double>> signals,
                                               const StopRule::Fixed& rule, std::optional<std::size_t> max_imfs) {
  if (signals.empty()) return {};
  if (signals.size() > spline::kMaxJobs) throw quorvane_base::Fault("too many signals side by side");
  const std::size_t n = signals[0].size();
  std::vector<Lane> lanes;
  lanes.reserve(signals.size());
  for (const auto& x : signals) {
    if (x.size() != n) throw quorvane_base::Fault("signals sifted side by side differ in length");
    lanes.emplace_back(x, n, max_imfs);
  }
  while (true) {
    spline::PairJob jobs[spline::kMaxJobs];
    Lane* ready[spline::kMaxJobs];
    std::size_t count = 0;
    for (Lane& lane : lanes) {
      if (lane.finished) continue;
      if (lane.next(rule.siftings, max_imfs, jobs[count])) ready[count++] = &lane;
    }
    if (count == 0) break;
    spline::subtract_pair_means(std::span<const spline::PairJob>(jobs, count));
    for (std::size_t i = 0; i < count; ++i) ready[i]->stepped();
  }
  std::vector<SiftResult> out;
  out.reserve(lanes.size());
  for (Lane& lane : lanes) {
    if (lane.given_up) {
      lane.result = {};
      lane.result = decompose_rescaled(lane.signal, n, 1, unit_direction(), StopRule{rule}, max_imfs);
    }
    out.push_back(std::move(lane.result));
  }
  return out;
}

}  // namespace quorvane_emd::sift
