/*
 * Four-lane AVX loops that call the SLEEF atan2 and hypotenuse on unaligned loads and stores, four
 * doubles per step.
 */
#include "methods/hilbert/elementwise_wide.hpp"

#include <immintrin.h>
#include <sleef.h>

namespace quorvane_hilbert::elementwise::wide {

void atan2_blocks(const double* y, const double* x, double* out, std::size_t n) {
  // There is no tail handling, so n must be a multiple of 4.
  for (std::size_t i = 0; i < n; i += 4)
    _mm256_storeu_pd(out + i, Sleef_atan2d4_u10(_mm256_loadu_pd(y + i), _mm256_loadu_pd(x + i)));
}

void hypot_blocks(const double* a, const double* b, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4)
    _mm256_storeu_pd(out + i, Sleef_hypotd4_u05(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
}

}  // namespace quorvane_hilbert::elementwise::wide
