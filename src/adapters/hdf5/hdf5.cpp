#include "adapters/hdf5/hdf5.hpp"

#include "adapters/hdf5/h5.hpp"
#include "adapters/hdf5/library_read.hpp"
#include "adapters/hdf5/reader_process.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>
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

// Set on a link-access list: the library calls it before it opens the file an
// external link names, and the refusal stops the traversal there. `met`
// records that a link was refused.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void* met) {
  *static_cast<bool*>(met) = true;
  return -1;
}

// The refusal of a dataset whose values live outside `file` (the path as
// text), `how` saying by which means.
std::string stored_outside(const std::string& file, std::string_view how) {
  return fill("its values are stored outside {} ({})", file, how);
}

// The components of a path inside the file, "." and empty ones left out, as
// the library leaves them out.
void push_components(std::string_view name, std::deque<std::string>& out) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  out.insert(out.begin(), parts.begin(), parts.end());
}

// Why `name` would lead out of the file: an external or a user-defined link at
// one of its components, soft links followed by their stored value. The walk
// asks the library only about links behind hard links, so nothing it does here
// leaves the file. A name it cannot follow to the end (no such link, a soft
// link loop) is left to the dataset lookup, which gives the library's own
// reason.
std::optional<std::string> link_out_of_file(hid_t file, const std::string& file_text, const std::string& name,
                                            hid_t lapl) {
  std::size_t soft_links_left = 0;
  if (H5Pget_nlinks(lapl, &soft_links_left) < 0) return std::nullopt;
  std::deque<std::string> pending;
  push_components(name, pending);
  std::string group;  // the components resolved so far, all hard links
  while (!pending.empty()) {
    const std::string here = group + "/" + pending.front();
    pending.pop_front();
    H5L_info_t info;
    if (H5Lget_info(file, here.c_str(), &info, lapl) < 0) return std::nullopt;
    switch (info.type) {
      case H5L_TYPE_HARD: group = here; break;
      case H5L_TYPE_SOFT: {
        if (soft_links_left == 0) return std::nullopt;
        --soft_links_left;
        std::string target(info.u.val_size, '\0');
        if (target.empty() || H5Lget_val(file, here.c_str(), target.data(), target.size(), lapl) < 0) {
          return std::nullopt;
        }
        target.resize(target.find('\0') == std::string::npos ? target.size() : target.find('\0'));
        // An absolute value starts again at the root group; a relative one
        // at the group holding the link.
        if (!target.empty() && target.front() == '/') group.clear();
        push_components(target, pending);
        break;
      }
      case H5L_TYPE_EXTERNAL: return stored_outside(file_text, "external link");
      default:
        return fill("it is reached through a user-defined link (class {}), which this reader does not follow",
                    static_cast<int>(info.type));
    }
  }
  return std::nullopt;
}

// Why the values of an open dataset cannot be read from this file alone: a
// virtual layout or external raw storage (their values live in other files),
// or a filter of its pipeline the library cannot decode; or the library's
// reason when it cannot tell. Checked before anything else is asked of the
// dataset: a virtual dataset's extent can already open its source files.
std::optional<std::string> storage_out_of_reach(hid_t dset, const std::string& file_text, const ErrorCapture& errors) {
  Id dcpl(H5Dget_create_plist(dset), H5Pclose);
  if (!dcpl.valid()) return errors.message();
  const H5D_layout_t layout = H5Pget_layout(dcpl.get());
  if (layout < 0) return errors.message();
  if (layout == H5D_VIRTUAL) return stored_outside(file_text, "virtual dataset");
  const int external = H5Pget_external_count(dcpl.get());
  if (external < 0) return errors.message();
  if (external > 0) return stored_outside(file_text, "external raw storage");
  const int filters = H5Pget_nfilters(dcpl.get());
  if (filters < 0) return errors.message();
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    unsigned config = 0;
    std::size_t n_values = 0;
    std::array<char, 256> name{};
    const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &n_values, nullptr,
                                           name.size(), name.data(), &config);
    if (id < 0) return errors.message();
    name.back() = '\0';
    // Looking for the filter may search the plugin folders; their failures
    // only mean that it is not there.
    const bool decodes = H5Zfilter_avail(id) > 0 && H5Zget_filter_info(id, &config) >= 0 &&
                         (config & H5Z_FILTER_CONFIG_DECODE_ENABLED) != 0;
    H5Eclear2(H5E_DEFAULT);
    if (!decodes) {
      const std::string text(name.data());
      if (text.empty()) return fill("its values need filter {}, which is not available", id);
      return fill("its values need filter {} ({:?}), which is not available", id, text);
    }
  }
  return std::nullopt;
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

std::optional<Hdf5Error> LibraryRead::open(const fs::path& path, const std::string& dataset) {
  ErrorCapture& errors = errors_;
  dataset_ = dataset;
  // The library opens the file by name and would wait on a FIFO for a writer.
  if (std::error_code ec = quorvane_files::check_regular_file(path)) {
    return Hdf5Error::open(quorvane_files::path_text(path), ec.message());
  }
  const Id& file = file_.emplace(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.valid()) return Hdf5Error::open(quorvane_files::path_text(path), errors.message());
  // The library takes the name as a C string: a NUL would cut it short and
  // open another dataset.
  if (dataset.find('\0') != std::string::npos) {
    return Hdf5Error::read(dataset, "a dataset name cannot hold a NUL character");
  }
  // Only values stored in this file are read: a link that leads to another
  // file is refused before the lookup follows it (and opens that file, which
  // could be a FIFO that never answers), and so is every external link the
  // lookup itself meets.
  bool external_link_met = false;
  Id access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  if (!access.valid() || H5Pset_elink_cb(access.get(), refuse_external_link, &external_link_met) < 0) {
    return Hdf5Error::read(dataset, errors.message());
  }
  const std::string file_text = quorvane_files::path_text(path);
  if (auto why = link_out_of_file(file.get(), file_text, dataset, access.get())) {
    return Hdf5Error::read(dataset, *why);
  }
  const Id& dset = dset_.emplace(H5Dopen2(file.get(), dataset.c_str(), access.get()), H5Dclose);
  if (!dset.valid()) {
    if (external_link_met) {
      H5Eclear2(H5E_DEFAULT);
      return Hdf5Error::read(dataset, stored_outside(file_text, "external link"));
    }
    return Hdf5Error::read(dataset, errors.message());
  }
  if (auto why = storage_out_of_reach(dset.get(), file_text, errors)) return Hdf5Error::read(dataset, std::move(*why));
  Id type(H5Dget_type(dset.get()), H5Tclose);
  if (!type.valid()) return Hdf5Error::read(dataset, errors.message());
  if (auto name = non_numeric_name(type.get())) return Hdf5Error::not_numeric(dataset, *name);
  Id space(H5Dget_space(dset.get()), H5Sclose);
  if (!space.valid()) return Hdf5Error::read(dataset, errors.message());
  const int ndims = H5Sget_simple_extent_ndims(space.get());
  if (ndims < 0) return Hdf5Error::read(dataset, errors.message());
  std::vector<hsize_t> dims(static_cast<std::size_t>(ndims));
  if (ndims > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) {
    return Hdf5Error::read(dataset, errors.message());
  }
  if (ndims != 2) return Hdf5Error::shape(dataset, std::vector<std::uint64_t>(dims.begin(), dims.end()));
  rows_ = dims[0];
  cols_ = dims[1];
  // What the time allowed for the read grows with: whether a filter decodes
  // the values. And where in the file the values lie when they are the
  // file's own bytes: one contiguous run of little-endian 64-bit floats,
  // all written, undecoded (the library would copy exactly those bytes).
  Id dcpl(H5Dget_create_plist(dset.get()), H5Pclose);
  filtered_ = dcpl.valid() && H5Pget_nfilters(dcpl.get()) > 0;
  const haddr_t offset = H5Dget_offset(dset.get());
  if (dcpl.valid() && !filtered_ && H5Pget_layout(dcpl.get()) == H5D_CONTIGUOUS &&
      H5Tequal(type.get(), H5T_IEEE_F64LE) > 0 && H5Tequal(H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE) > 0 &&
      offset != HADDR_UNDEF && rows_ <= UINT64_MAX / 8 / std::max<std::uint64_t>(cols_, 1) &&
      H5Dget_storage_size(dset.get()) == rows_ * cols_ * sizeof(double)) {
    in_file_at_ = offset;
  }
  H5Eclear2(H5E_DEFAULT);
  return std::nullopt;
}

std::optional<Hdf5Error> LibraryRead::read_into(std::span<double> values) {
  if (!values.empty() &&
      H5Dread(dset_->get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    return Hdf5Error::read(dataset_, errors_.message());
  }
  return std::nullopt;
}

Result<MultichannelSeries, Hdf5Error> read_series(const fs::path& path, const std::string& dataset, Layout layout,
                                                  double sampling_rate,
                                                  std::optional<std::vector<std::string>> labels,
                                                  const ReaderLimits& limits) {
  // The shape is the file's word: it must fit into memory, as floats, before
  // anything is allocated for it: twice over when the values pass through
  // shared memory or the layout transposes them.
  const auto admit = [&](std::uint64_t rows, std::uint64_t cols, bool in_shared_memory) -> std::optional<Hdf5Error> {
    const std::array<std::size_t, 2> shape{rows, cols};
    const std::size_t per_value =
        layout == Layout::ChannelsByTime && !in_shared_memory ? sizeof(double) : 2 * sizeof(double);
    if (!quorvane_parallel::bytes_in_memory(shape, per_value)) {
      return Hdf5Error::read(dataset,
                             fill("shape {} does not fit in memory", quorvane_base::format_shape_list(shape)));
    }
    return std::nullopt;
  };
  auto read = read_apart(reader_program(), path, dataset, admit, limits);
  if (!read.ok()) return Err{std::move(read).error()};
  const StoredValues& stored = *read;
  const std::size_t rows = stored.rows();
  const std::size_t cols = stored.cols();
  const auto unreadable = [&](std::error_code ec) {
    return Err{Hdf5Error::read(dataset, fill("cannot take the values over: {}", ec.message()))};
  };
  Matrix data;
  if (layout == Layout::ChannelsByTime) {
    std::vector<double> values(rows * cols);
    if (auto ec = stored.copy(0, values)) return unreadable(ec);
    data = Matrix({rows, cols}, std::move(values));
  } else {
    // Stored rows are taken over in blocks of about 1 MiB and scattered.
    data = Matrix({cols, rows});
    const std::size_t block_rows = cols == 0 ? rows : std::max<std::size_t>(1, (std::size_t{1} << 17) / cols);
    std::vector<double> block(std::min(rows, block_rows) * cols);
    for (std::size_t first = 0; first < rows; first += block_rows) {
      const std::size_t n = std::min(block_rows, rows - first);
      const std::span<double> part(block.data(), n * cols);
      if (auto ec = stored.copy(first * cols, part)) return unreadable(ec);
      for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t c = 0; c < cols; ++c) data(c, first + t) = part[t * cols + c];
      }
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
