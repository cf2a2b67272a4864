// FFTW's own allocations that the system refuses fail the call with
// std::bad_alloc instead of ending the process.
#include <gtest/gtest.h>

#include <fftw3.h>
#include <sys/resource.h>

#include <fstream>
#include <new>
#include <string>

#include "methods/fourier/fft.hpp"

namespace {

std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * 4096;
}

// Lets the process map only `margin` more bytes while it lives.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t margin) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = mapped_bytes() + margin;
    setrlimit(RLIMIT_AS, &tight);
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

TEST(FftwAllocation, RefusedTablesFailThePlanNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator ends the process when the system refuses it
  // memory, before the allocation could fail.
  GTEST_SKIP() << "an address-space limit is not an allocation failure under AddressSanitizer";
#endif
  // A prime length: Bluestein's tables take several times 160 MB.
  constexpr int kLength = 10'000'019;
  quorvane_fourier::Buffer small(16);
  {
    const AddressSpaceLimit limit(64 << 20);
    EXPECT_THROW(fftw_plan_dft_1d(kLength, reinterpret_cast<fftw_complex*>(small.data()),
                                  reinterpret_cast<fftw_complex*>(small.data()), FFTW_FORWARD, FFTW_ESTIMATE),
                 std::bad_alloc);
    // The library's own plan checks first and refuses in the same way.
    EXPECT_THROW(quorvane_fourier::Plan(kLength, quorvane_fourier::Direction::Forward), std::bad_alloc);
  }
  // Planning goes on afterwards, with the same results.
  quorvane_fourier::Plan plan(6, quorvane_fourier::Direction::Forward);
  quorvane_fourier::Buffer x(6);
  x[1] = 1.0;
  plan.execute(x);
  for (std::size_t k = 0; k < 6; ++k) {
    const double angle = -2.0 * 3.141592653589793 * static_cast<double>(k) / 6.0;
    EXPECT_NEAR(x[k].real(), std::cos(angle), 1e-15);
    EXPECT_NEAR(x[k].imag(), std::sin(angle), 1e-15);
  }
}

}  // namespace
