#pragma once
// HDF5 series input: one two-dimensional numeric dataset of a file read as a
// MultichannelSeries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/signals/series.hpp"

namespace quorvane_hdf5 {

// How the stored matrix is laid out: rows are channels, or rows are samples.
enum class Layout { ChannelsByTime, TimeByChannels };

class Hdf5Error {
 public:
  enum class Kind { Open, Read, Shape, NotNumeric, Signal };

  static Hdf5Error open(std::string path, std::string message);
  static Hdf5Error read(std::string dataset, std::string message);
  static Hdf5Error shape(std::string dataset, std::vector<std::uint64_t> shape);
  static Hdf5Error not_numeric(std::string dataset, std::string element_type);
  static Hdf5Error signal(quorvane_signals::SignalError error);

  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return name_; }          // Open
  const std::string& dataset() const noexcept { return name_; }       // Read, Shape, NotNumeric
  const std::string& message() const noexcept { return message_; }    // Open, Read
  const std::string& element_type() const noexcept { return message_; }  // NotNumeric
  const std::vector<std::uint64_t>& dims() const noexcept { return shape_; }  // Shape
  const std::optional<quorvane_signals::SignalError>& signal_error() const noexcept { return signal_; }

  std::string display() const;

 private:
  explicit Hdf5Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string name_;
  std::string message_;
  std::vector<std::uint64_t> shape_;
  std::optional<quorvane_signals::SignalError> signal_;
};

// How long and how large the reader process of read_series may grow (see
// reader_process.hpp): the library runs there, under these limits.
struct ReaderLimits {
  // Opening the file, following the path to the dataset and checking it:
  // metadata only, whatever the dataset's size.
  double metadata_seconds = 10.0;
  // Reading the values: a fixed part and a part per MiB of values (as 64-bit
  // floats), twice as large when a filter decodes them. 4 MiB a second is
  // slower than any disk a recording would sit on, and slower than inflating
  // a gzip stream that it would fill.
  double read_seconds = 10.0;
  double read_seconds_per_mib = 0.25;
  double filtered_factor = 2.0;
  // The reader's address space while it opens and checks: the program, the
  // library and its metadata caches. While it reads, twice the bytes of the
  // values are added: the shared values and the library's own buffers
  // (chunks, type conversion).
  std::size_t metadata_address_space = std::size_t{512} << 20;
};

// Reads `dataset` of the file at `path` as channels x samples. `labels` name
// the channels in row order of the result; without them they are ch0, ch1, ...
// The sampling rate is stored unchanged (callers check it first). The HDF5
// library reads the file in a reader process started for this call, under
// `limits`; its crash or its running out of time fails this read alone
// (Hdf5Error::Read naming the file). The file is opened once, here: the
// values are that file's whatever its name comes to lead to, and a file that
// changes before they are all read fails the read (Hdf5Error::Read naming
// the file).
quorvane_base::Result<quorvane_signals::MultichannelSeries, Hdf5Error> read_series(
    const std::filesystem::path& path, const std::string& dataset, Layout layout, double sampling_rate,
    std::optional<std::vector<std::string>> labels, const ReaderLimits& limits = ReaderLimits{});

}  // namespace quorvane_hdf5
