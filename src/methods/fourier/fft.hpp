#pragma once
// The system's one FFT layer, over FFTW: complex transforms of any length,
// forward and inverse, unnormalised. Planning is serialised by one process-wide
// mutex (FFTW's planner is not thread-safe) and always uses FFTW_ESTIMATE, so
// plans are cheap and results do not change from one process to the next.
// Executing a plan is thread-safe: one plan may serve many buffers at once.
#include <complex>
#include <cstddef>
#include <span>

namespace quorvane_fourier {

using Complex = std::complex<double>;

enum class Direction { Forward, Inverse };

// An aligned buffer of complex values owned by FFTW's allocator.
class Buffer {
 public:
  explicit Buffer(std::size_t n);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;

  std::span<Complex> values() noexcept { return {data_, size_}; }
  std::span<const Complex> values() const noexcept { return {data_, size_}; }
  Complex& operator[](std::size_t i) noexcept { return data_[i]; }
  std::size_t size() const noexcept { return size_; }
  Complex* data() noexcept { return data_; }

 private:
  Complex* data_ = nullptr;
  std::size_t size_ = 0;
};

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

}  // namespace quorvane_fourier
