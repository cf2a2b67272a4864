#include "methods/fourier/fft.hpp"

#include <fftw3.h>

#include <bit>
#include <mutex>
#include <new>
#include <utility>

#include "domain/base/fault.hpp"
#include "methods/parallel/parallel.hpp"

// FFTW takes every block it uses, for its plans and inside executions,
// through this one function, which in FFTW itself ends the process when the
// system has no memory to give; counting beforehand cannot rule that out
// while other threads allocate too. Defined here it takes the place of
// FFTW's own (the library calls it through the dynamic linker), and a failed
// allocation throws std::bad_alloc instead: the call that reached FFTW fails
// as on any other allocation failure, and the process goes on.
extern "C" void* fftw_kernel_malloc(std::size_t bytes);
extern "C" __attribute__((visibility("default"))) void* fftw_malloc_plain(std::size_t bytes) {
  void* block = fftw_kernel_malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

namespace quorvane_fourier {

namespace {

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

fftw_complex* as_fftw(Complex* p) { return reinterpret_cast<fftw_complex*>(p); }

// Buffers are aligned beyond what FFTW's vector code asks for, so that every
// buffer has the alignment of those its plans were made on.
constexpr std::align_val_t kAlignment{64};

// Checks, before FFTW is reached, that a plan of `length` values can be made.
void require_plan_memory(std::size_t length) { quorvane_parallel::require_memory(plan_bytes(length), 1); }

}  // namespace

template <class T>
AlignedBuffer<T>::AlignedBuffer(std::size_t n) : size_(n) {
  if (n == 0) return;
  std::size_t bytes = quorvane_base::checked_mul(n, sizeof(T));
  data_ = static_cast<T*>(::operator new(bytes, kAlignment));
  for (std::size_t i = 0; i < n; ++i) new (data_ + i) T();
}

template <class T>
AlignedBuffer<T>::~AlignedBuffer() {
  if (data_ != nullptr) ::operator delete(data_, kAlignment);
}

template <class T>
AlignedBuffer<T>::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

template <class T>
AlignedBuffer<T>& AlignedBuffer<T>::operator=(AlignedBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::operator delete(data_, kAlignment);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

template class AlignedBuffer<Complex>;
template class AlignedBuffer<double>;

std::size_t plan_bytes(std::size_t length) {
  using quorvane_base::checked_add;
  using quorvane_base::checked_mul;
  // Tables of up to 5 complex values per sample (1 for powers of two, whose
  // tables were measured at half a value per sample at most), planning
  // buffers of 2, and a fixed allowance for the small tables and plan
  // records of short lengths.
  const std::size_t per_sample = std::has_single_bit(length) ? 3 : 7;
  return checked_add(checked_mul(checked_mul(length, sizeof(Complex)), per_sample), std::size_t{1} << 20);
}

std::size_t execution_bytes(std::size_t length) {
  if (length == 0 || std::has_single_bit(length)) return 0;
  return quorvane_base::checked_mul(quorvane_base::checked_mul(length, sizeof(Complex)), 3);
}

Plan::Plan(std::size_t length, Direction direction) : length_(length) {
  if (length == 0) return;
  if (length > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("transform length too large");
  require_plan_memory(length);
  // Plan on a scratch buffer of the same alignment as every Buffer.
  Buffer scratch(length);
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_plan p = fftw_plan_dft_1d(static_cast<int>(length), as_fftw(scratch.data()), as_fftw(scratch.data()),
                                 direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
  if (p == nullptr) throw quorvane_base::Fault("FFTW could not plan a transform");
  plan_ = p;
}

Plan::~Plan() {
  if (plan_ == nullptr) return;
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

void Plan::execute(Buffer& buffer) const {
  if (buffer.size() != length_) throw quorvane_base::Fault("FFT buffer length differs from the plan's");
  if (length_ == 0) return;
  fftw_execute_dft(static_cast<fftw_plan>(plan_), as_fftw(buffer.data()), as_fftw(buffer.data()));
}

OutOfPlacePlan::OutOfPlacePlan(std::size_t length, Direction direction) : length_(length) {
  if (length == 0) return;
  if (length > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("transform length too large");
  require_plan_memory(length);
  // Plan on scratch buffers of the same alignment as every Buffer.
  Buffer in(length);
  Buffer out(length);
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_plan p = fftw_plan_dft_1d(static_cast<int>(length), as_fftw(in.data()), as_fftw(out.data()),
                                 direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                 FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  if (p == nullptr) throw quorvane_base::Fault("FFTW could not plan a transform");
  plan_ = p;
}

OutOfPlacePlan::~OutOfPlacePlan() {
  if (plan_ == nullptr) return;
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

void OutOfPlacePlan::execute(const Buffer& input, Buffer& output) const {
  if (input.size() != length_ || output.size() != length_)
    throw quorvane_base::Fault("FFT buffer length differs from the plan's");
  if (input.data() == output.data() && length_ != 0) throw quorvane_base::Fault("out-of-place FFT on one buffer");
  if (length_ == 0) return;
  fftw_execute_dft(static_cast<fftw_plan>(plan_), as_fftw(const_cast<Complex*>(input.data())), as_fftw(output.data()));
}

RealForwardPlan::RealForwardPlan(std::size_t length) : length_(length) {
  if (length == 0) return;
  if (length > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("transform length too large");
  require_plan_memory(length);
  // Plan on scratch buffers of the same alignment as every buffer executed.
  RealBuffer in(length);
  Buffer out(length / 2 + 1);
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(length), in.data(), as_fftw(out.data()),
                                     FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  if (p == nullptr) throw quorvane_base::Fault("FFTW could not plan a real transform");
  plan_ = p;
}

RealForwardPlan::~RealForwardPlan() {
  if (plan_ == nullptr) return;
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

void RealForwardPlan::execute(const RealBuffer& input, Buffer& output) const {
  if (input.size() != length_ || output.size() != bins())
    throw quorvane_base::Fault("real FFT buffers differ from the plan's length");
  if (length_ == 0) return;
  fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), const_cast<double*>(input.data()), as_fftw(output.data()));
}

}  // namespace quorvane_fourier
