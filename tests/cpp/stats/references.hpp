/*
 * Test helpers for the stats tests: they read the reference JSON under the QUORVANE_TEST_DATA
 * directory, turn JSON lists into doubles or a DataMatrix, and compare numbers with a relative
 * tolerance.
 */
#pragma once
// Reference values made by tests/data/stats/make_references.py (scipy,
// statsmodels, numpy brute force).
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "methods/stats/dist.hpp"

namespace stats_test {

inline const nlohmann::json& references() {
  // The static local parses the file on the first call only; later calls return the same object.
  static const nlohmann::json data = [] {
    std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/stats/references.json");
    return nlohmann::json::parse(in);
  }();
  return data;
}

inline std::vector<double> reals(const nlohmann::json& list) {
  std::vector<double> out;
  // JSON null becomes NaN, so undefined reference values stay undefined.
  for (const auto& v : list) out.push_back(v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>());
  return out;
}

inline quorvane_stats::DataMatrix matrix(const nlohmann::json& rows) {
  // The column count comes from the first row, so rows must not be empty.
  quorvane_stats::DataMatrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows[0].size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) m(i, j) = rows[i][j].get<double>();
  }
  return m;
}

// |a − b| <= rel · |b| (both NaN counts as equal).
inline bool close(double a, double b, double rel) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // When b is 0 the bound is 0, so only an exact match passes.
  return std::abs(a - b) <= rel * std::abs(b);
}

}  // namespace stats_test
