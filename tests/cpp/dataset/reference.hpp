#pragma once
// The imaging and HDF5 fixtures and their reference values, written by
// tests/data/dataset/make_fixtures.py (numpy, nibabel, h5py).
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace quorvane_test {

inline const std::filesystem::path kFixtures = std::filesystem::path(QUORVANE_TEST_DATA) / "dataset";

inline const nlohmann::json& reference() {
  static const nlohmann::json ref = [] {
    std::ifstream in(kFixtures / "reference.json");
    return nlohmann::json::parse(in);
  }();
  return ref;
}

}  // namespace quorvane_test
