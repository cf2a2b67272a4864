#pragma once
// Opens a results folder in a test, treating failure as a fault of the test.
#include <filesystem>
#include <utility>

#include "adapters/results/results_dir.hpp"
#include "domain/base/fault.hpp"

namespace quorvane_test {

inline quorvane_results::ResultsDir open_dir(const std::filesystem::path& path) {
  auto dir = quorvane_results::ResultsDir::open(path);
  if (!dir.ok()) throw quorvane_base::Fault(dir.error().display());
  return std::move(dir).value();
}

}  // namespace quorvane_test
