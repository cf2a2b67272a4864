// Cost of checking where a chunked dataset's index puts its chunks
// (adapters/hdf5 check_chunk_places), against the number of chunks: the keys
// of a version-1 B-tree read from the file, or a lookup per place of the
// grid for the newer index types; and of checking the dataset's object
// header. Also the whole of the reader's open and checks
// (LibraryRead::open) for a small file, as a read makes them. The cases
// through the scale-offset filter have each chunk's header read as well.
//
//   bench_chunk_places [repeats]     (default 21)
//
// Prints one line per case: the index, the shape, the chunks, how they were
// checked and the median times of the chunks' check and the header's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/hdf5/stored_metadata.hpp"
#include "adapters/hdf5/h5.hpp"
#include "adapters/hdf5/library_read.hpp"

namespace {

using quorvane_hdf5::Id;

// One benchmark file. The HDF5 library picks the chunk index from the format bounds and the
// maximum dimensions, so `name` only labels the index expected.
struct Case {
  const char* name;
  H5F_libver_t format;
  std::array<hsize_t, 2> dims;
  std::array<hsize_t, 2> chunk;
  std::array<hsize_t, 2> max_dims;
  // Writes only element (0, 0), so a single chunk is stored out of the whole grid.
  bool one_chunk_written = false;
  bool scale_offset = false;
};

void write(const std::filesystem::path& path, const Case& c) {
  Id access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  // With the earliest format, the upper bound is capped at 1.8, which keeps the version-1 B-tree
  // index; other cases pin both bounds to their format.
  H5Pset_libver_bounds(access.get(), c.format, c.format == H5F_LIBVER_EARLIEST ? H5F_LIBVER_V18 : c.format);
  Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()), H5Fclose);
  Id space(H5Screate_simple(2, c.dims.data(), c.max_dims.data()), H5Sclose);
  Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(dcpl.get(), 2, c.chunk.data());
  if (c.scale_offset) H5Pset_scaleoffset(dcpl.get(), H5Z_SO_FLOAT_DSCALE, 2);
  Id dset(H5Dcreate2(file.get(), "bold", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
          H5Dclose);
  // Either one element or the whole dataset is written, both starting at the origin.
  const std::array<hsize_t, 2> count = c.one_chunk_written ? std::array<hsize_t, 2>{1, 1} : c.dims;
  std::vector<double> values(count[0] * count[1], 1.5);
  Id memory(H5Screate_simple(2, count.data(), nullptr), H5Sclose);
  const std::array<hsize_t, 2> start{0, 0};
  H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
  // A failed write exits with status 1 before anything is timed.
  if (H5Dwrite(dset.get(), H5T_NATIVE_DOUBLE, memory.get(), space.get(), H5P_DEFAULT, values.data()) < 0) {
    std::fprintf(stderr, "cannot write %s\n", c.name);
    std::exit(1);
  }
}

// main clamps repeats to at least 1, so `times` is never empty. nth_element only places the middle
// value: with 21 repeats, that is index 10, the 11th smallest time.
template <class F>
double median_seconds(int repeats, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + repeats / 2, times.end());
  return times[repeats / 2];
}

// Truncates toward zero: 0.0000157 s prints as "15 us".
std::string micro(double seconds) { return std::to_string(static_cast<long long>(seconds * 1e6)) + " us"; }

// Times check_chunk_places on the file's dataset and prints the case's line.
void time_check(const std::filesystem::path& path, const Case& c, int repeats) {
  Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  Id dset(H5Dopen2(file.get(), "bold", H5P_DEFAULT), H5Dclose);
  Id space(H5Dget_space(dset.get()), H5Sclose);
  hsize_t stored = 0;
  // Counts chunks actually allocated, 1 for the one-chunk case, and passes the count on to
  // check_chunk_places.
  H5Dget_num_chunks(dset.get(), space.get(), &stored);
  // The header check is timed separately and its result discarded.
  const double header_seconds =
      median_seconds(repeats, [&] { (void)quorvane_hdf5::header_contradicts_itself(file.get(), dset.get()); });
  Id dcpl(H5Dget_create_plist(dset.get()), H5Pclose);
  quorvane_hdf5::ChunkIndexCheck check;
  // `check` keeps the result of the last run, which the printed line reports.
  const double seconds = median_seconds(repeats, [&] {
    check = quorvane_hdf5::check_chunk_places(file.get(), dset.get(), dcpl.get(), sizeof(double), c.dims, c.chunk,
                                              stored);
  });
  // Any method other than Keys or Grid prints as "unchecked".
  const char* by = check.by == quorvane_hdf5::ChunkIndexCheck::By::Keys   ? "keys"
                   : check.by == quorvane_hdf5::ChunkIndexCheck::By::Grid ? "grid"
                                                                           : "unchecked";
  std::printf("%-26s (%llu, %llu) chunks (%llu, %llu): %7llu stored, by %-9s %10s (header %s)%s\n", c.name,
              static_cast<unsigned long long>(c.dims[0]), static_cast<unsigned long long>(c.dims[1]),
              static_cast<unsigned long long>(c.chunk[0]), static_cast<unsigned long long>(c.chunk[1]),
              static_cast<unsigned long long>(stored), by, micro(seconds).c_str(), micro(header_seconds).c_str(),
              check.contradiction ? " (contradiction!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for non-numeric text, so the count then becomes 1.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  constexpr hsize_t kUnlimited = H5S_UNLIMITED;
  const std::vector<Case> cases = {
      {"v1 B-tree", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {6, 400}},
      {"v1 B-tree", H5F_LIBVER_EARLIEST, {64, 100000}, {1, 1000}, {64, 100000}},
      {"v1 B-tree", H5F_LIBVER_EARLIEST, {200, 200}, {1, 1}, {200, 200}},
      {"v1 B-tree", H5F_LIBVER_EARLIEST, {400, 400}, {1, 1}, {400, 400}},
      {"fixed array", H5F_LIBVER_V110, {6, 400}, {3, 100}, {6, 400}},
      {"fixed array", H5F_LIBVER_V110, {200, 200}, {1, 1}, {200, 200}},
      {"v2 B-tree", H5F_LIBVER_V110, {200, 200}, {1, 1}, {kUnlimited, kUnlimited}},
      {"v2 B-tree", H5F_LIBVER_V110, {400, 400}, {1, 1}, {kUnlimited, kUnlimited}},
      {"extensible array, 1 chunk", H5F_LIBVER_V110, {1, hsize_t{1} << 20}, {1, 1}, {1, kUnlimited}, true},
      {"v1 B-tree, scale-offset", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {6, 400}, false, true},
      {"v1 B-tree, scale-offset", H5F_LIBVER_EARLIEST, {64, 100000}, {1, 1000}, {64, 100000}, false, true},
      {"v1 B-tree, scale-offset", H5F_LIBVER_EARLIEST, {200, 200}, {1, 1}, {200, 200}, false, true},
      {"fixed array, scale-offset", H5F_LIBVER_V110, {6, 400}, {3, 100}, {6, 400}, false, true},
      {"fixed array, scale-offset", H5F_LIBVER_V110, {200, 200}, {1, 1}, {200, 200}, false, true},
  };
  // Every case rewrites the same chunked.h5 in this folder before timing it.
  const auto folder = std::filesystem::temp_directory_path() / "quorvane-chunk-places-bench";
  std::filesystem::create_directories(folder);
  quorvane_hdf5::ErrorCapture errors;
  for (const Case& c : cases) {
    const auto path = folder / "chunked.h5";
    write(path, c);
    time_check(path, c, repeats);
    // The whole reader is timed only for files of at most 2400 elements: 6 × 400 = 2400 qualifies,
    // but 200 × 200 does not.
    if (c.dims[0] * c.dims[1] <= 2400) {
      // One descriptor serves every repeat, while each repeat builds a fresh LibraryRead, so each
      // time includes the whole open.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::exit(1);
      const double whole = median_seconds(repeats, [&] {
        quorvane_hdf5::LibraryRead library;
        // A truthy result from open is treated as failure and exits with status 1.
        if (library.open(fd, path.string(), "bold")) std::exit(1);
      });
      ::close(fd);
      std::printf("%-26s   the reader's open and every check: %s\n", "", micro(whole).c_str());
    }
  }
  std::filesystem::remove_all(folder);
}
