// Writes the results folder of export_sample.hpp into the folder given first
// and exports it as HDF5 into the folder given second, for the test that
// reads the file with h5py (tests/python/test_export.py).
#include <cstdio>

#include "export_sample.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: export_fixtures RESULTS TARGET\n");
    return 2;
  }
  auto folder = quorvane_results::ResultsDir::open(argv[1]);
  if (!folder.ok()) {
    std::fprintf(stderr, "%s\n", folder.error().display().c_str());
    return 1;
  }
  quorvane_test::export_sample(folder.value());
  auto written = folder.value().export_hdf5("kinds", argv[2]);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().display().c_str());
    return 1;
  }
  for (const auto& path : written.value()) std::printf("%s\n", path.c_str());
  return 0;
}
