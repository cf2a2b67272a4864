#include "adapters/hdf5/hdf5.hpp"

#include "adapters/hdf5/stored_metadata.hpp"
#include "adapters/hdf5/h5.hpp"
#include "adapters/hdf5/library_read.hpp"
#include "adapters/hdf5/reader_process.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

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
using quorvane_base::Result;
using quorvane_signals::MultichannelSeries;
using quorvane_signals::SeriesStorage;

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
// leaves the file. Each component is asked about once, in the group where the
// components before it ended, so the cost grows with the length of the path
// and not with its square. A name it cannot follow to the end (no such link, a
// soft link loop, a component that is not a group) is left to the dataset
// lookup, which gives the library's own reason.
std::optional<std::string> link_out_of_file(hid_t file, const std::string& file_text, const std::string& name,
                                            hid_t lapl) {
  std::size_t soft_links_left = 0;
  if (H5Pget_nlinks(lapl, &soft_links_left) < 0) return std::nullopt;
  std::deque<std::string> pending;
  push_components(name, pending);
  // The group where the components resolved so far end, all hard links.
  std::optional<Id> group;
  group.emplace(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
  if (!group->valid()) return std::nullopt;
  while (!pending.empty()) {
    const std::string here = std::move(pending.front());
    pending.pop_front();
    H5L_info_t info;
    if (H5Lget_info(group->get(), here.c_str(), &info, lapl) < 0) return std::nullopt;
    switch (info.type) {
      case H5L_TYPE_HARD: {
        // The last component is the dataset itself, which is not walked into.
        if (pending.empty()) return std::nullopt;
        Id next(H5Gopen2(group->get(), here.c_str(), H5P_DEFAULT), H5Gclose);
        if (!next.valid()) return std::nullopt;
        group.emplace(std::move(next));
        break;
      }
      case H5L_TYPE_SOFT: {
        if (soft_links_left == 0) return std::nullopt;
        --soft_links_left;
        std::string target(info.u.val_size, '\0');
        if (target.empty() || H5Lget_val(group->get(), here.c_str(), target.data(), target.size(), lapl) < 0) {
          return std::nullopt;
        }
        target.resize(target.find('\0') == std::string::npos ? target.size() : target.find('\0'));
        // An absolute value starts again at the root group; a relative one
        // at the group holding the link.
        if (!target.empty() && target.front() == '/') {
          group.emplace(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
          if (!group->valid()) return std::nullopt;
        }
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

// The refusal of a dataset whose values need filter `id` (named `name` in the
// file, possibly empty), which the library cannot decode.
std::string filter_unavailable(H5Z_filter_t id, const std::string& name) {
  if (name.empty()) return fill("its values need filter {}, which is not available", id);
  return fill("its values need filter {} ({:?}), which is not available", id, name);
}

// The filters of a dataset's pipeline (its creation list `dcpl`) that the
// library cannot decode, in pipeline order: id, recorded name (possibly
// empty) and whether the file records them as optional. None when the
// library cannot tell.
struct MissingFilter {
  H5Z_filter_t id;
  std::string name;
  bool optional;
};
std::optional<std::vector<MissingFilter>> missing_filters(hid_t dcpl) {
  const int filters = H5Pget_nfilters(dcpl);
  if (filters < 0) return std::nullopt;
  std::vector<MissingFilter> missing;
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    unsigned config = 0;
    std::size_t n_values = 0;
    std::array<char, 256> name{};
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &n_values, nullptr, name.size(), name.data(), &config);
    if (id < 0) return std::nullopt;
    name.back() = '\0';
    // Looking for the filter may search the plugin folders; their failures
    // only mean that it is not there.
    const bool decodes = H5Zfilter_avail(id) > 0 && H5Zget_filter_info(id, &config) >= 0 &&
                         (config & H5Z_FILTER_CONFIG_DECODE_ENABLED) != 0;
    H5Eclear2(H5E_DEFAULT);
    if (!decodes) missing.push_back({id, std::string(name.data()), (flags & H5Z_FLAG_OPTIONAL) != 0});
  }
  return missing;
}

// Why the values of an open dataset cannot be read from this file alone: a
// virtual layout or external raw storage (their values live in other files),
// or a filter of its pipeline the library cannot decode; or the library's
// reason when it cannot tell. Checked before anything else is asked of the
// dataset: a virtual dataset's extent can already open its source files.
// A filter recorded as optional is not a reason by itself: a writer may have
// stored every chunk without it (its filter mask says so), and a dataset
// never written has no chunk at all. The library's read refuses exactly the
// chunks that need it (see `read_failure`).
std::optional<std::string> storage_out_of_reach(hid_t dset, const std::string& file_text, const ErrorCapture& errors) {
  Id dcpl(H5Dget_create_plist(dset), H5Pclose);
  if (!dcpl.valid()) return errors.message();
  const H5D_layout_t layout = H5Pget_layout(dcpl.get());
  if (layout < 0) return errors.message();
  if (layout == H5D_VIRTUAL) return stored_outside(file_text, "virtual dataset");
  const int external = H5Pget_external_count(dcpl.get());
  if (external < 0) return errors.message();
  if (external > 0) return stored_outside(file_text, "external raw storage");
  const auto missing = missing_filters(dcpl.get());
  if (!missing) return errors.message();
  for (const MissingFilter& filter : *missing) {
    if (!filter.optional) return filter_unavailable(filter.id, filter.name);
  }
  return std::nullopt;
}

// Why the read of an open dataset failed. The library refuses a chunk whose
// filter mask leaves a filter on that it cannot decode, and does so only for
// such chunks: that refusal is given the same text as a filter missing for
// every chunk. (Asking for each chunk's mask beforehand would cost the square
// of the number of chunks: the library walks its chunk index from the start
// for each one.) Any other failure gives the library's reason.
std::string read_failure(hid_t dset, const ErrorCapture& errors) {
  bool pipeline_refused = false;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* err, void* data) -> herr_t {
        if (err->maj_num == H5E_PLINE && err->min_num == H5E_READERROR && err->desc != nullptr &&
            std::string_view(err->desc).starts_with("required filter")) {
          *static_cast<bool*>(data) = true;
        }
        return 0;
      },
      &pipeline_refused);
  std::string reason = errors.message();
  if (!pipeline_refused) return reason;
  Id dcpl(H5Dget_create_plist(dset), H5Pclose);
  const auto missing = dcpl.valid() ? missing_filters(dcpl.get()) : std::nullopt;
  H5Eclear2(H5E_DEFAULT);
  // The read undoes the pipeline from its last filter: the last missing one
  // is the one it stopped at.
  if (!missing || missing->empty()) return reason;
  return filter_unavailable(missing->back().id, missing->back().name);
}

// Why a numeric element type contradicts itself: bit fields that do not fit
// in its bytes or overlap one another. The library of this system takes them
// as they are: converting values it reads bits past each element (memory
// past its buffer for the last one), or crashes, or does not finish.
std::optional<std::string> type_contradicts_itself(hid_t type) {
  const std::size_t bits = 8 * H5Tget_size(type);
  const std::size_t precision = H5Tget_precision(type);
  const int offset = H5Tget_offset(type);
  if (precision == 0) return std::string("its element type has no bits of precision");
  if (offset < 0 || static_cast<std::size_t>(offset) + precision > bits) {
    return fill("its element type has {} bits of precision from bit {}, beyond its {} bits", precision, offset, bits);
  }
  if (H5Tget_class(type) != H5T_FLOAT) return std::nullopt;
  std::size_t sign = 0;
  std::size_t exponent = 0;
  std::size_t exponent_size = 0;
  std::size_t mantissa = 0;
  std::size_t mantissa_size = 0;
  if (H5Tget_fields(type, &sign, &exponent, &exponent_size, &mantissa, &mantissa_size) < 0) return std::nullopt;
  struct Field {
    std::string_view name;
    std::size_t first;
    std::size_t size;
  };
  const std::array<Field, 3> fields{{{"sign", sign, 1}, {"exponent", exponent, exponent_size},
                                     {"mantissa", mantissa, mantissa_size}}};
  const auto where = [](const Field& f) {
    return f.size == 1 ? fill("bit {}", f.first) : fill("bits {} to {}", f.first, f.first + f.size - 1);
  };
  for (const Field& f : fields) {
    if (f.size == 0) return fill("its element type gives its {} no bits", f.name);
    if (f.first >= precision || f.size > precision - f.first) {
      return fill("its element type puts its {} at {}, outside its {} bits of precision", f.name, where(f), precision);
    }
  }
  for (std::size_t a = 0; a < fields.size(); ++a) {
    for (std::size_t b = a + 1; b < fields.size(); ++b) {
      if (fields[a].first < fields[b].first + fields[b].size && fields[b].first < fields[a].first + fields[a].size) {
        return fill("its element type puts its {} at {}, over its {} at {}", fields[b].name, where(fields[b]),
                    fields[a].name, where(fields[a]));
      }
    }
  }
  // A float of 4 or 8 bytes is read as IEEE's: its fields where IEEE puts
  // them, its exponent biased by 2^(bits - 1) - 1 and its mantissa's leading
  // bit implied. The library takes any other description as it is and
  // converts by it: a bias too large for a 64-bit float's range gives
  // zeros.
  const bool single = bits == 32;
  const std::array<Field, 3> ieee{{{"sign", bits - 1, 1},
                                   {"exponent", single ? 23u : 52u, single ? 8u : 11u},
                                   {"mantissa", 0, single ? 23u : 52u}}};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].first != ieee[f].first || fields[f].size != ieee[f].size) {
      return fill("its element type puts its {} at {} where an IEEE float of {} bytes has it at {}", fields[f].name,
                  where(fields[f]), bits / 8, where(ieee[f]));
    }
  }
  const std::size_t bias = H5Tget_ebias(type);
  const std::size_t ieee_bias = (std::size_t{1} << (exponent_size - 1)) - 1;
  if (bias != ieee_bias) {
    return fill("its element type biases its exponent of {} bits by {} where IEEE's is {}", exponent_size, bias,
                ieee_bias);
  }
  if (H5Tget_norm(type) != H5T_NORM_IMPLIED) {
    return std::string("its element type does not leave its mantissa's leading bit implied, as IEEE's does");
  }
  return std::nullopt;
}

// The refusal of a dataset whose storage contradicts its own description in
// `file_text`, `what` saying how.
std::string damaged(const std::string& file_text, std::string_view what) {
  return fill("its values in {} are damaged: {}", file_text, what);
}

// Why the parameters of a filter contradict the chunks they describe. The
// n-bit and scale-offset filters record the number of values in a chunk and
// their size; undoing them, the library trusts these numbers over the
// chunk's and hands on a buffer whose rest it never wrote.
std::optional<std::string> filter_contradicts_chunks(hid_t dcpl, hsize_t chunk_values, std::size_t element) {
  const int filters = H5Pget_nfilters(dcpl);
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    std::array<unsigned, 8> values{};
    std::size_t n_values = values.size();
    const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &n_values, values.data(), 0,
                                           nullptr, nullptr);
    if ((id != H5Z_FILTER_NBIT && id != H5Z_FILTER_SCALEOFFSET) || n_values < 5) continue;
    // Both record the values of a chunk third and their size fifth.
    if (values[2] != chunk_values) {
      return fill("its filter {} records chunks of {} values where its chunks hold {}", id, values[2], chunk_values);
    }
    if (values[4] != element) {
      return fill("its filter {} records values of {} bytes where its element type has {}", id, values[4], element);
    }
  }
  return std::nullopt;
}

// Why the storage of an open two-dimensional dataset (its dataspace `space`
// and element type `type`) contradicts its shape in a way that the library
// of this system does not check and that would make it read outside the
// storage: memory past a buffer, or bytes past the end of the file, returned
// as values or crashing the process. Checked before the values are read,
// once the shape is known to fit in memory as 64-bit values (so that its
// byte count cannot overflow).
std::optional<std::string> storage_contradicts_shape(hid_t file, hid_t dset, hid_t space, hid_t type,
                                                     const std::string& file_text, const ErrorCapture& errors) {
  std::array<hsize_t, 2> dims{};
  std::array<hsize_t, 2> max_dims{};
  if (H5Sget_simple_extent_dims(space, dims.data(), max_dims.data()) != 2) return errors.message();
  const hsize_t bytes = dims[0] * dims[1] * H5Tget_size(type);
  const auto list = [](const std::array<hsize_t, 2>& d) {
    const std::array<std::size_t, 2> n{d[0], d[1]};
    return quorvane_base::format_shape_list(n);
  };
  // Every later check and the library's own chunk arithmetic take the
  // maximum dimensions to bound the shape.
  for (std::size_t d = 0; d < 2; ++d) {
    if (max_dims[d] != H5S_UNLIMITED && dims[d] > max_dims[d]) {
      return damaged(file_text, fill("its shape {} exceeds its maximum dimensions {}", list(dims), list(max_dims)));
    }
  }
  Id dcpl(H5Dget_create_plist(dset), H5Pclose);
  if (!dcpl.valid()) return errors.message();
  switch (H5Pget_layout(dcpl.get())) {
    case H5D_COMPACT: {
      // The values are copied out of a buffer of the stored size.
      const hsize_t stored = H5Dget_storage_size(dset);
      if (stored != bytes) {
        return damaged(file_text, fill("its compact storage holds {} bytes where its shape needs {}", stored, bytes));
      }
      return std::nullopt;
    }
    case H5D_CONTIGUOUS: {
      // The values are read from the stored address on, whatever size the
      // file records; past the end of the file's data the library copies
      // from beyond its own buffer.
      const haddr_t start = H5Dget_offset(dset);
      if (start == HADDR_UNDEF || bytes == 0) return std::nullopt;  // never written: fill values
      haddr_t end_of_data = 0;
      if (H5Fget_eoa(file, &end_of_data) < 0) return errors.message();
      if (start > end_of_data || bytes > end_of_data - start) {
        return damaged(file_text, fill("its storage of {} bytes at byte {} runs past the end of the file at byte {}",
                                       bytes, start, end_of_data));
      }
      return std::nullopt;
    }
    case H5D_CHUNKED: {
      std::array<hsize_t, 2> chunk{};
      const int rank = H5Pget_chunk(dcpl.get(), 2, chunk.data());
      if (rank < 0) return errors.message();
      if (rank != 2) return damaged(file_text, fill("its chunks have {} dimensions where its shape has 2", rank));
      // A chunk larger than a fixed extent makes the library take a
      // chunk's stored bytes for more values than they hold.
      for (std::size_t d = 0; d < 2; ++d) {
        if (dims[d] > 0 && max_dims[d] != H5S_UNLIMITED && chunk[d] > max_dims[d]) {
          return damaged(file_text,
                         fill("its chunk dimensions {} exceed its maximum dimensions {}", list(chunk), list(max_dims)));
        }
      }
      if (chunk[0] == 0 || chunk[1] == 0) return std::nullopt;  // refused by the library when opened
      // The library refuses chunks of 4 GiB or more, but multiplies their
      // dimensions in 64 bits: a product that wraps around passes, and the
      // read crashes.
      constexpr hsize_t kChunkLimit = 0xffffffff;
      const hsize_t element = H5Tget_size(type);
      if (chunk[0] > kChunkLimit / chunk[1] || chunk[0] * chunk[1] > kChunkLimit / element) {
        return damaged(file_text, fill("its chunks of {} values of {} bytes exceed the 4 GiB a chunk can hold",
                                       list(chunk), element));
      }
      // More stored chunks than the shape has places for: the chunks were
      // written for other chunk dimensions than the file now records.
      const hsize_t places = ((dims[0] + chunk[0] - 1) / chunk[0]) * ((dims[1] + chunk[1] - 1) / chunk[1]);
      hsize_t stored = 0;
      if (H5Dget_num_chunks(dset, space, &stored) < 0) return errors.message();
      if (stored > places) {
        return damaged(file_text, fill("it stores {} chunks where its shape has places for {}", stored, places));
      }
      if (auto why = filter_contradicts_chunks(dcpl.get(), chunk[0] * chunk[1], element)) {
        return damaged(file_text, *why);
      }
      // Chunks recorded off the grid or outside the shape: their values
      // would be read into other places, or not at all. Scale-offset chunks
      // whose header asks for more bits or bytes than they hold: their
      // values would be unpacked from bytes past them.
      if (stored > 0) {
        if (auto why = check_chunk_places(file, dset, dcpl.get(), element, dims, chunk, stored).contradiction) {
          return damaged(file_text, *why);
        }
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The series' first two checks, made as soon as the values are read, on the
// shape they will have: the transpose walks every stored row and names are
// built one per channel, and a file may declare a billion rows or channels
// of no value.
std::optional<quorvane_signals::SignalError> too_empty(std::size_t channels, std::size_t samples) {
  if (channels == 0) return quorvane_signals::SignalError::no_channels();
  if (samples < 2) return quorvane_signals::SignalError::too_few_samples(samples);
  return std::nullopt;
}

// Asks the kernel to back the fresh storage of a large matrix with huge
// pages where it can (as NumPy does for its large arrays): filling it then
// takes a few hundred page faults instead of one per 4 KiB. Only advice: the
// storage is the same either way.
void back_with_huge_pages(void* storage, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 2 * kHuge) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(storage) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(storage) + bytes) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Whether a description on the current error stack starts with `text`.
bool stack_holds(std::string_view text) {
  struct Search {
    std::string_view text;
    bool found = false;
  } search{text};
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* err, void* data) -> herr_t {
        auto* s = static_cast<Search*>(data);
        if (err->desc != nullptr && std::string_view(err->desc).starts_with(s->text)) s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

// How the library says that the file's own name no longer leads to the file
// it opened (it looks that name up when it opens a file).
constexpr std::string_view kNameLost = "can't retrieve real path for file";

// How the library refuses a message of a dataset's header (its layout,
// dataspace, element type, fill value or filters) of a version it does not
// know: that of a newer library's format.
constexpr std::array<std::string_view, 5> kUnknownVersions{
    "bad version number for layout message", "wrong version number in dataspace message",
    "bad version number for datatype message", "bad version number for fill value message",
    "bad version number for filter pipeline message"};

// The library's reason for a failure on the dataset in `file_text`; one
// that is a message of a version it does not know says so.
std::string newer_format(const std::string& file_text, const ErrorCapture& errors) {
  const bool newer = std::any_of(kUnknownVersions.begin(), kUnknownVersions.end(), stack_holds);
  std::string reason = errors.message();
  if (!newer) return reason;
  return fill("{} is written in a newer HDF5 format than this reader supports ({})", file_text, reason);
}

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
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

std::optional<Hdf5Error> LibraryRead::open(int descriptor, const std::string& file_text, const std::string& dataset) {
  ErrorCapture& errors = errors_;
  dataset_ = dataset;
  // The library opens files by name: this name leads to the open file
  // itself, whatever its own name leads to by now.
  const std::string by_descriptor = fill("/proc/self/fd/{}", descriptor);
  const Id& file = file_.emplace(H5Fopen(by_descriptor.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.valid()) {
    // The library looks the file's own name up through that one, and fails
    // once the file was removed or replaced since it was opened.
    struct stat status {};
    if (stack_holds(kNameLost) || (::fstat(descriptor, &status) == 0 && status.st_nlink == 0)) {
      H5Eclear2(H5E_DEFAULT);
      return Hdf5Error::read(dataset, changed_while_read(file_text));
    }
    return Hdf5Error::open(file_text, replace_all(errors.message(), by_descriptor, file_text));
  }
  // From the file's start, a user block included.
  haddr_t end_of_allocation = 0;
  if (H5Fget_eoa(file.get(), &end_of_allocation) < 0) return Hdf5Error::open(file_text, errors.message());
  end_of_allocation_ = end_of_allocation;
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
  if (auto why = link_out_of_file(file.get(), file_text, dataset, access.get())) {
    return Hdf5Error::read(dataset, *why);
  }
  const Id& dset = dset_.emplace(H5Dopen2(file.get(), dataset.c_str(), access.get()), H5Dclose);
  if (!dset.valid()) {
    if (external_link_met) {
      H5Eclear2(H5E_DEFAULT);
      return Hdf5Error::read(dataset, stored_outside(file_text, "external link"));
    }
    return Hdf5Error::read(dataset, newer_format(file_text, errors));
  }
  if (auto why = header_contradicts_itself(file.get(), dset.get())) {
    return Hdf5Error::read(dataset, damaged(file_text, *why));
  }
  if (auto why = storage_out_of_reach(dset.get(), file_text, errors)) return Hdf5Error::read(dataset, std::move(*why));
  Id type(H5Dget_type(dset.get()), H5Tclose);
  if (!type.valid()) return Hdf5Error::read(dataset, errors.message());
  if (auto name = non_numeric_name(type.get())) return Hdf5Error::not_numeric(dataset, *name);
  if (auto why = type_contradicts_itself(type.get())) return Hdf5Error::read(dataset, damaged(file_text, *why));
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
  // What the library would misread (layout, dataspace and filter messages
  // that contradict each other) is refused before anything is read.
  if (auto why = storage_contradicts_shape(file.get(), dset.get(), space.get(), type.get(), file_text, errors)) {
    return Hdf5Error::read(dataset, std::move(*why));
  }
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
    return Hdf5Error::read(dataset_, read_failure(dset_->get(), errors_));
  }
  return std::nullopt;
}

Result<MultichannelSeries, Hdf5Error> read_series(const fs::path& path, const std::string& dataset, Layout layout,
                                                  double sampling_rate,
                                                  std::optional<std::vector<std::string>> labels,
                                                  const ReaderLimits& limits) {
  // The shape is the file's word: it must fit into memory, as floats, before
  // anything is allocated for it: twice over when the values pass through
  // shared memory or the layout transposes them. It is held from the budget
  // until the read returns (waiting, in a scope, for others to give memory
  // back); a caller that gathers it holds it on with the series.
  std::optional<quorvane_parallel::Held> held;
  const auto admit = [&](std::uint64_t rows, std::uint64_t cols, bool in_shared_memory) -> std::optional<Hdf5Error> {
    const std::array<std::size_t, 2> shape{rows, cols};
    const std::size_t per_value =
        layout == Layout::ChannelsByTime && !in_shared_memory ? sizeof(double) : 2 * sizeof(double);
    held.reset();
    held = quorvane_parallel::hold_in_memory(shape, per_value);
    if (!held) {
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
  // A declared emptiness is refused as the series would refuse it, before
  // anything (channel names included) is made for the shape.
  const bool by_time = layout == Layout::ChannelsByTime;
  if (auto empty = too_empty(by_time ? rows : cols, by_time ? cols : rows)) {
    return Err{Hdf5Error::signal(std::move(*empty))};
  }
  const auto unreadable = [&](std::string why) { return Err{Hdf5Error::read(dataset, std::move(why))}; };
  // The values go straight into the series' storage, which nothing zeroes
  // first, in pieces of about 1 MiB: each piece's finiteness is checked
  // while it is still in cache.
  constexpr std::size_t kPiece = std::size_t{1} << 17;
  SeriesStorage storage(by_time ? rows : cols, by_time ? cols : rows);
  const std::span<double> values = storage.values();
  back_with_huge_pages(values.data(), values.size_bytes());
  if (by_time) {
    for (std::size_t first = 0; first < values.size(); first += kPiece) {
      const std::span<double> piece = values.subspan(first, std::min(kPiece, values.size() - first));
      if (auto why = stored.copy(first, piece)) return unreadable(std::move(*why));
      storage.written(piece);
    }
  } else {
    // Stored rows (samples) are read in blocks of about 1 MiB and scattered
    // into the channels' rows.
    const std::size_t block_rows = std::max<std::size_t>(1, kPiece / cols);
    std::vector<double> block(std::min(rows, block_rows) * cols);
    for (std::size_t first = 0; first < rows; first += block_rows) {
      const std::size_t n = std::min(block_rows, rows - first);
      const std::span<double> part(block.data(), n * cols);
      if (auto why = stored.copy(first * cols, part)) return unreadable(std::move(*why));
      storage.written(part);
      for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t c = 0; c < cols; ++c) values[c * rows + first + t] = part[t * cols + c];
      }
    }
  }
  // Values read from the file itself are the file's only if it did not
  // change while they were copied.
  if (auto why = stored.changed()) return unreadable(std::move(*why));
  std::vector<std::string> names;
  if (labels) {
    names = std::move(*labels);
  } else {
    const std::size_t channels = by_time ? rows : cols;
    names.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) names.push_back(fill("ch{}", c));
  }
  auto series = std::move(storage).into_series(std::move(names), sampling_rate);
  if (!series.ok()) return Err{Hdf5Error::signal(std::move(series).error())};
  return std::move(series).value();
}

}  // namespace quorvane_hdf5
