#pragma once
// The HDF5 library's part of read_series: open the file, find the dataset,
// make every check on it and read its values into a caller's buffer. Run only
// inside the reader process (quorvane-hdf5-reader): the library crashes,
// over-reads or loops on some damaged files, so read_series never calls it in
// the caller's process.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "adapters/hdf5/h5.hpp"
#include "adapters/hdf5/hdf5.hpp"

namespace quorvane_hdf5 {

class LibraryRead {
 public:
  LibraryRead() = default;
  LibraryRead(const LibraryRead&) = delete;
  LibraryRead& operator=(const LibraryRead&) = delete;

  // Opens the regular file open as descriptor `file` (the file the user
  // named `file_text`, the name every message gives it), looks `dataset` up
  // and checks it: its links and storage stay inside the file, its filters
  // can be decoded, its element type is numeric and it is two-dimensional.
  // The first refusal is returned.
  std::optional<Hdf5Error> open(int file, const std::string& file_text, const std::string& dataset);

  // After a successful open: the stored shape, whether a filter pipeline
  // decodes the values, and the offset in the file from which they are the
  // file's own bytes as little-endian 64-bit floats in row-major order,
  // when they are.
  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  bool filtered() const noexcept { return filtered_; }
  std::optional<std::uint64_t> in_file_at() const noexcept { return in_file_at_; }
  // The end of the file's allocated space, from the file's start: the byte
  // after the last the library may read.
  std::uint64_t end_of_allocation() const noexcept { return end_of_allocation_; }

  // Reads every value as a 64-bit float, row-major, into `values`, which
  // holds rows() x cols() of them.
  std::optional<Hdf5Error> read_into(std::span<double> values);

 private:
  ErrorCapture errors_;
  std::string dataset_;
  std::optional<Id> file_;
  std::optional<Id> dset_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  bool filtered_ = false;
  std::optional<std::uint64_t> in_file_at_;
  std::uint64_t end_of_allocation_ = 0;
};

}  // namespace quorvane_hdf5
