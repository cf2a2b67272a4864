#include "adapters/hdf5/hdf5.hpp"

#include "adapters/hdf5/h5.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_hdf5 {

namespace fs = std::filesystem;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Matrix;
using quorvane_base::Result;
using quorvane_signals::MultichannelSeries;

namespace {

// The element type's class, or its name when it is not one of the ten numeric types.
std::optional<std::string> non_numeric_name(hid_t type) {
  const std::size_t size = H5Tget_size(type);
  switch (H5Tget_class(type)) {
    case H5T_INTEGER:
      if (size == 1 || size == 2 || size == 4 || size == 8) return std::nullopt;
      return fill("integer of {} bytes", size);
    case H5T_FLOAT:
      if (size == 4 || size == 8) return std::nullopt;
      return fill("float of {} bytes", size);
    case H5T_STRING: return std::string(H5Tis_variable_str(type) > 0 ? "variable-length string" : "string");
    case H5T_COMPOUND: return std::string("compound");
    case H5T_ENUM: return std::string("enum");
    case H5T_ARRAY: return std::string("array");
    case H5T_VLEN: return std::string("variable-length sequence");
    case H5T_REFERENCE: return std::string("reference");
    case H5T_OPAQUE: return std::string("opaque");
    case H5T_BITFIELD: return std::string("bitfield");
    case H5T_TIME: return std::string("time");
    default: return std::string("unknown type");
  }
}

}  // namespace

std::string ErrorCapture::message() const {
  std::vector<std::string> parts;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* err, void* data) -> herr_t {
        auto* out = static_cast<std::vector<std::string>*>(data);
        if (err->desc != nullptr && *err->desc != '\0') out->emplace_back(err->desc);
        return 0;
      },
      &parts);
  H5Eclear2(H5E_DEFAULT);
  if (parts.empty()) return "unknown HDF5 error";
  return parts.back();
}

Hdf5Error Hdf5Error::open(std::string path, std::string message) {
  Hdf5Error e(Kind::Open);
  e.name_ = std::move(path);
  e.message_ = std::move(message);
  return e;
}
Hdf5Error Hdf5Error::read(std::string dataset, std::string message) {
  Hdf5Error e(Kind::Read);
  e.name_ = std::move(dataset);
  e.message_ = std::move(message);
  return e;
}
Hdf5Error Hdf5Error::shape(std::string dataset, std::vector<std::uint64_t> shape) {
  Hdf5Error e(Kind::Shape);
  e.name_ = std::move(dataset);
  e.shape_ = std::move(shape);
  return e;
}
Hdf5Error Hdf5Error::not_numeric(std::string dataset, std::string element_type) {
  Hdf5Error e(Kind::NotNumeric);
  e.name_ = std::move(dataset);
  e.message_ = std::move(element_type);
  return e;
}
Hdf5Error Hdf5Error::signal(quorvane_signals::SignalError error) {
  Hdf5Error e(Kind::Signal);
  e.signal_ = std::move(error);
  return e;
}

std::string Hdf5Error::display() const {
  switch (kind_) {
    case Kind::Open: return fill("cannot open {}: {}", name_, message_);
    case Kind::Read: return fill("cannot read dataset {:?}: {}", name_, message_);
    case Kind::Shape: {
      // The shape prints as a list of numbers: [4, 100, 3].
      const std::vector<std::size_t> dims(shape_.begin(), shape_.end());
      return fill("dataset {:?} must be 2D (channels and time), got shape {}", name_,
                  quorvane_base::format_shape_list(dims));
    }
    case Kind::NotNumeric: return fill("dataset {:?} is not numeric ({})", name_, message_);
    case Kind::Signal: return signal_->display();
  }
  return {};
}

Result<MultichannelSeries, Hdf5Error> read_series(const fs::path& path, const std::string& dataset, Layout layout,
                                                  double sampling_rate,
                                                  std::optional<std::vector<std::string>> labels) {
  ErrorCapture errors;
  // The library opens the file by name and would wait on a FIFO for a writer.
  if (std::error_code ec = quorvane_files::check_regular_file(path)) {
    return Err{Hdf5Error::open(quorvane_files::path_text(path), ec.message())};
  }
  Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.valid()) return Err{Hdf5Error::open(quorvane_files::path_text(path), errors.message())};
  // The library takes the name as a C string: a NUL would cut it short and
  // open another dataset.
  if (dataset.find('\0') != std::string::npos) {
    return Err{Hdf5Error::read(dataset, "a dataset name cannot hold a NUL character")};
  }
  Id dset(H5Dopen2(file.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
  if (!dset.valid()) return Err{Hdf5Error::read(dataset, errors.message())};
  Id type(H5Dget_type(dset.get()), H5Tclose);
  if (!type.valid()) return Err{Hdf5Error::read(dataset, errors.message())};
  if (auto name = non_numeric_name(type.get())) return Err{Hdf5Error::not_numeric(dataset, *name)};
  Id space(H5Dget_space(dset.get()), H5Sclose);
  if (!space.valid()) return Err{Hdf5Error::read(dataset, errors.message())};
  const int ndims = H5Sget_simple_extent_ndims(space.get());
  if (ndims < 0) return Err{Hdf5Error::read(dataset, errors.message())};
  std::vector<hsize_t> dims(static_cast<std::size_t>(ndims));
  if (ndims > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) {
    return Err{Hdf5Error::read(dataset, errors.message())};
  }
  if (ndims != 2) return Err{Hdf5Error::shape(dataset, std::vector<std::uint64_t>(dims.begin(), dims.end()))};
  const std::size_t rows = dims[0];
  const std::size_t cols = dims[1];
  // The shape is the file's word: it must fit into memory, as floats, before
  // anything is allocated for it (twice over when the layout transposes).
  const std::array<std::size_t, 2> shape{rows, cols};
  const std::size_t per_value = layout == Layout::ChannelsByTime ? sizeof(double) : 2 * sizeof(double);
  if (!quorvane_parallel::bytes_in_memory(shape, per_value)) {
    return Err{Hdf5Error::read(
        dataset, fill("shape {} does not fit in memory", quorvane_base::format_shape_list(shape)))};
  }
  std::vector<double> values(rows * cols);
  if (!values.empty() &&
      H5Dread(dset.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    return Err{Hdf5Error::read(dataset, errors.message())};
  }
  Matrix stored({rows, cols}, std::move(values));
  Matrix data;
  if (layout == Layout::ChannelsByTime) {
    data = std::move(stored);
  } else {
    data = Matrix({cols, rows});
    for (std::size_t t = 0; t < rows; ++t) {
      for (std::size_t c = 0; c < cols; ++c) data(c, t) = stored(t, c);
    }
  }
  std::vector<std::string> names;
  if (labels) {
    names = std::move(*labels);
  } else {
    for (std::size_t c = 0; c < data.dim(0); ++c) names.push_back(fill("ch{}", c));
  }
  auto series = MultichannelSeries::create(std::move(data), std::move(names), sampling_rate);
  if (!series.ok()) return Err{Hdf5Error::signal(std::move(series).error())};
  return std::move(series).value();
}

}  // namespace quorvane_hdf5
