#pragma once
// What the EMD family allocates, counted before it is allocated. Every
// decomposer checks its outputs together with the working storage of its
// parallel units (channels, noise trials) against the memory this process can
// still be given, before any of it is allocated and before FFTW is reached
// (its allocator aborts the process where it fails). A request that cannot
// fit ends in std::bad_alloc, a failure of the call, never of the process.
#include <cstddef>
#include <initializer_list>

#include "methods/parallel/parallel.hpp"

namespace quorvane_emd::storage {

// `per_unit` bytes for each of `units` units of a parallel loop.
using Parallel = quorvane_parallel::Loop;

// Reserves `once` bytes together with the storage of the parallel loops
// `loops` (each counted for as many of its units as run at once, the rule of
// quorvane_parallel::require_memory, which may run the loops on fewer threads
// so that they fit); throws std::bad_alloc when that can never fit. A count
// that overflows fails with std::length_error.
void require(std::size_t once, std::initializer_list<Parallel> loops);

// The bytes of n reals.
std::size_t reals(std::size_t n);

// FFT storage of the centre frequencies of rows of n samples: the plan (with
// its planning buffer and the tables FFTW keeps, up to about five transforms'
// worth for lengths with a large prime factor), and, per row being
// transformed at once, the buffer and FFTW's own scratch of up to two more.
std::size_t centroid_plan_bytes(std::size_t n);
std::size_t centroid_row_bytes(std::size_t n);

}  // namespace quorvane_emd::storage
