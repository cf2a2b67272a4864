#pragma once
// Running the HDF5 library in a process apart: read_series starts the reader
// program (quorvane-hdf5-reader) for each call, hands it the file and the
// dataset name, and takes back either its refusal or the values, which the
// reader writes straight into shared memory. The library crashes, over-reads
// or loops on some damaged files; in the reader that costs the one read, never
// the caller. The reader runs under an address-space limit and a time limit,
// and is killed and reaped before the call returns, whatever happened.
//
// The conversation itself is described in reader_protocol.hpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "adapters/hdf5/hdf5.hpp"
#include "domain/base/result.hpp"

namespace quorvane_hdf5 {

// The values of a read, rows x cols doubles in row-major order from byte
// `start` of an open file: the shared memory the reader process filled, or
// the HDF5 file itself when they lie there as they are. The file is closed
// (the memory released) with this object.
class StoredValues {
 public:
  StoredValues(std::uint64_t rows, std::uint64_t cols, int file, std::uint64_t start) noexcept
      : rows_(rows), cols_(cols), file_(file), start_(start) {}
  StoredValues(StoredValues&& other) noexcept;
  StoredValues& operator=(StoredValues&&) = delete;
  StoredValues(const StoredValues&) = delete;
  ~StoredValues();

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }

  // Copies out.size() values, starting at the value of index `first`, into
  // `out` (a range inside the rows x cols values); the system's reason when
  // they cannot be read back.
  std::error_code copy(std::uint64_t first, std::span<double> out) const;

 private:
  std::uint64_t rows_;
  std::uint64_t cols_;
  int file_;
  std::uint64_t start_;
};

// Reads `count` doubles from byte `offset` of the open file `fd` into
// `destination` (pread, so the file's position is left alone); the system's
// reason when they cannot all be read (a file that ends before them gives an
// I/O error).
std::error_code read_values(int fd, std::uint64_t offset, std::size_t count, double* destination);

// Decides, from the stored shape the reader reports, whether the values may be
// read: nothing, or the refusal that ends the call. `in_shared_memory` tells
// whether they will be held there until they are taken over (otherwise they
// are read straight from the file).
using AdmitShape =
    std::function<std::optional<Hdf5Error>(std::uint64_t rows, std::uint64_t cols, bool in_shared_memory)>;

// Runs `program` (the reader) on `dataset` of the file at `path`. Its
// refusals come back as the Hdf5Error it made; its death, a reply outside the
// protocol or a time limit passed give Hdf5Error::Read naming the file.
quorvane_base::Result<StoredValues, Hdf5Error> read_apart(const std::filesystem::path& program,
                                                          const std::filesystem::path& path,
                                                          const std::string& dataset, const AdmitShape& admit,
                                                          const ReaderLimits& limits);

// The reader program: "quorvane-hdf5-reader" in the folder of the binary that
// holds this code (the Python extension module of an installed package or a
// development build), else the one the build tree made.
const std::filesystem::path& reader_program();

}  // namespace quorvane_hdf5
