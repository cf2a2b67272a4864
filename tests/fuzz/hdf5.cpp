// HDF5 files read as a dataset input reads them: read_series, whose reader
// process runs the HDF5 library. The library crashes or loops on some
// damaged files; through the reader process that is an error of the read,
// never a crash of this process, so only this side's faults are findings.
//
// Input: one byte that says how to read, then the file.
//   bit 0:    0 channels_by_time, 1 time_by_channels
//   bits 1-2: the dataset's name: "bold", "data", "g/bold", "/"
//
// The reader's limits are short (a looping library is cut off well within
// libFuzzer's own timeout), and files may grow to 64 MiB at most, so that a
// dataset declaring gigabytes is refused when its shared values are sized
// rather than filled.
#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adapters/hdf5/hdf5.hpp"
#include "fuzz_file.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit files{std::size_t{64} << 20, std::size_t{64} << 20};
  ::setrlimit(RLIMIT_FSIZE, &files);
  // The reader carries the sanitizers too: a crash of the library in it
  // should be the signal it is, and its allocations stay bounded.
  std::string options = "handle_segv=0:handle_sigbus=0:handle_abort=0:max_allocation_size_mb=1024";
  if (const char* given = std::getenv("ASAN_OPTIONS")) options = std::string(given) + ":" + options;
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"bold", "data", "g/bold", "/"};
  const auto layout = (data[0] & 1) ? quorvane_hdf5::Layout::TimeByChannels : quorvane_hdf5::Layout::ChannelsByTime;
  const std::string name = kNames[(data[0] >> 1) & 3];
  const auto path = fuzz::write_file("input.h5", data + 1, size - 1);
  quorvane_hdf5::ReaderLimits limits;
  limits.metadata_seconds = 2.0;
  limits.read_seconds = 2.0;
  limits.read_seconds_per_mib = 0.0;
  auto series = quorvane_hdf5::read_series(path, name, layout, 10.0, std::nullopt, limits);
  if (!series.ok()) (void)series.error().display();
  return 0;
}
