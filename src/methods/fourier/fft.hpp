#pragma once
// The system's one FFT layer, over FFTW: complex transforms of any length,
// forward and inverse, unnormalised. Planning is serialised by one process-wide
// mutex (FFTW's planner is not thread-safe) and always uses FFTW_ESTIMATE, so
// plans are cheap and results do not change from one process to the next.
// Executing a plan is thread-safe: one plan may serve many buffers at once.
//
// FFTW ends the process where its own allocator fails, so nothing here
// reaches it unchecked: buffers come from the C++ allocator (a failure is
// std::bad_alloc), and every plan first checks with
// quorvane_parallel::require_memory that its tables and planning buffers,
// counted by `plan_bytes`, fit. What an execution may allocate beside its
// buffers (`execution_bytes`) is counted by the callers, who know how many
// transforms run at once.
#include <complex>
#include <cstddef>
#include <span>

namespace quorvane_fourier {

using Complex = std::complex<double>;

enum class Direction { Forward, Inverse };

// The most a plan of `length` values allocates while it is made and held
// (twiddle tables, and for lengths with a large prime factor the padded
// transforms of Bluestein's algorithm: up to about 4.3 × length complex
// values where measured, half a value for powers of two), with room to
// spare, plus the planning buffers of the largest plan kind here (two of
// `length` complex values).
std::size_t plan_bytes(std::size_t length);

// The most one execution of a plan of `length` values allocates beside its
// buffers: nothing for powers of two; for other lengths the scratch of the
// in-place, Rader and Bluestein algorithms (up to about 2.6 × length complex
// values where measured), with room to spare.
std::size_t execution_bytes(std::size_t length);

// An aligned buffer of `T` (complex or real values), zero-filled on
// construction; a failed allocation throws std::bad_alloc: `Buffer` holds the data of complex
// transforms, `RealBuffer` the input of real-input transforms.
template <class T>
class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::size_t n);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;

  std::span<T> values() noexcept { return {data_, size_}; }
  std::span<const T> values() const noexcept { return {data_, size_}; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  std::size_t size() const noexcept { return size_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Defined for these two element types only (in fft.cpp).
extern template class AlignedBuffer<Complex>;
extern template class AlignedBuffer<double>;
using Buffer = AlignedBuffer<Complex>;
using RealBuffer = AlignedBuffer<double>;

// A plan for in-place transforms of one length and direction. X[k] = Σ y[n]
// e^(∓2πikn/L) with no scaling either way.
class Plan {
 public:
  Plan(std::size_t length, Direction direction);
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  std::size_t length() const noexcept { return length_; }
  // Transforms `buffer` in place; it must hold exactly length() values.
  // Safe to call from several threads at once on different buffers.
  void execute(Buffer& buffer) const;

 private:
  std::size_t length_;
  void* plan_ = nullptr;  // fftw_plan
};

// A plan for out-of-place transforms of one length and direction: reads one
// buffer, leaves it unchanged, and writes the transform into another, with
// the sums and scaling of `Plan`. It avoids the copies an in-place transform
// of some lengths makes through scratch storage. Safe to execute from several
// threads at once on different buffer pairs.
class OutOfPlacePlan {
 public:
  OutOfPlacePlan(std::size_t length, Direction direction);
  ~OutOfPlacePlan();
  OutOfPlacePlan(const OutOfPlacePlan&) = delete;
  OutOfPlacePlan& operator=(const OutOfPlacePlan&) = delete;

  std::size_t length() const noexcept { return length_; }
  // `input` and `output` must be distinct and hold exactly length() values.
  void execute(const Buffer& input, Buffer& output) const;

 private:
  std::size_t length_;
  void* plan_ = nullptr;  // fftw_plan
};

// A plan for forward transforms of real sequences of one length L: the
// non-negative frequency bins X[0 .. ⌊L/2⌋] of X[k] = Σ y[n] e^(−2πikn/L),
// unscaled; the other bins are their conjugates, X[L − k] = conj(X[k]).
// About half the work of a complex transform of the same length. The input
// is left unchanged. Safe to execute from several threads at once on
// different buffers.
class RealForwardPlan {
 public:
  explicit RealForwardPlan(std::size_t length);
  ~RealForwardPlan();
  RealForwardPlan(const RealForwardPlan&) = delete;
  RealForwardPlan& operator=(const RealForwardPlan&) = delete;

  std::size_t length() const noexcept { return length_; }
  // The number of bins written: ⌊length / 2⌋ + 1.
  std::size_t bins() const noexcept { return length_ / 2 + 1; }
  // `input` must hold exactly length() values and `output` exactly bins().
  void execute(const RealBuffer& input, Buffer& output) const;

 private:
  std::size_t length_;
  void* plan_ = nullptr;  // fftw_plan
};

}  // namespace quorvane_fourier
