#include "methods/parallel/parallel.hpp"

#include <climits>

namespace quorvane_parallel {

int bounded_threads(std::size_t threads) {
  if (threads > static_cast<std::size_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(threads);
}

}  // namespace quorvane_parallel
