#pragma once
// The four-lane (AVX) loops of elementwise.cpp. They live in their own source
// file, compiled for AVX, which includes no shared inline code, so that no
// AVX instruction can reach code run on processors without it. Call only
// when the processor has AVX. `n` is a multiple of 4.
#include <cstddef>

namespace quorvane_hilbert::elementwise::wide {

void atan2_blocks(const double* y, const double* x, double* out, std::size_t n);
void hypot_blocks(const double* a, const double* b, double* out, std::size_t n);

}  // namespace quorvane_hilbert::elementwise::wide
