#pragma once
// Choice between the portable and the wide-vector builds of the sifting
// kernels. Both builds run the same operations in the same order (no fused
// multiply-adds, no reassociation): each is rounded the same way in every
// vector width, so the choice changes the speed and never a value.
//
// A kernel is written once as an always-inlined body and compiled twice, as a
// plain function and, on x86-64, as one with QV_TARGET_WIDE; the dispatcher
// calls the wide one when wide() is true.
namespace quorvane_emd::kernels {

#if defined(__x86_64__)
#define QV_HAS_WIDE_KERNELS 1
#define QV_TARGET_WIDE __attribute__((target("avx2")))
#else
#define QV_HAS_WIDE_KERNELS 0
#define QV_TARGET_WIDE
#endif

// True when the processor has the wide vector unit and the portable kernels
// are not forced.
bool wide() noexcept;

// Makes every later kernel call use the portable build (for tests that check
// that both builds give the same bits).
void force_portable(bool on) noexcept;

}  // namespace quorvane_emd::kernels
