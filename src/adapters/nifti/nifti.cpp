#include "adapters/nifti/nifti.hpp"

#include <nifti2_io.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "adapters/files/files.hpp"
#include "adapters/nifti/gzip_input.hpp"
#include "domain/base/format.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_nifti {

namespace fs = std::filesystem;
using quorvane_base::Array4;
using quorvane_base::Err;
using quorvane_base::Matrix;
using quorvane_base::Result;

namespace {

struct ImageFree {
  void operator()(nifti_image* nim) const noexcept { nifti_image_free(nim); }
};
struct HeaderFree {
  void operator()(nifti_1_header* h) const noexcept { std::free(h); }
};
struct NameFree {
  void operator()(char* name) const noexcept { std::free(name); }
};
struct StreamClose {
  void operator()(znzptr* f) const noexcept { Xznzclose(&f); }
};

// The library reports some of its failures on stderr unless told otherwise;
// our callers get the failure as a value instead. (Others it reports
// whatever its debug level: see header_refusal.)
void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] { nifti_set_debug_level(0); });
}

// The reader's message for voxel data that cannot be read (a body shorter
// than the header says, a damaged compressed stream).
constexpr const char* kDataUnreadable = "cannot read the NIfTI-1 image data";

// The voxels of an image are read in pieces of this many values.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// `count` values of `each` bytes and `beside` bytes more, held from the
// memory budget (waiting, in a scope, for others to give memory back) while
// the result lives; nothing when they could never fit or the sum overflows.
std::optional<quorvane_parallel::Held> hold_with(std::size_t count, std::size_t each, std::size_t beside) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, each, &bytes) || __builtin_add_overflow(bytes, beside, &bytes)) return std::nullopt;
  return quorvane_parallel::Held::try_reserve(bytes);
}

// Bytes per stored value of the data types we convert; 0 for the others.
std::size_t value_size(int datatype) {
  switch (datatype) {
    case DT_UINT8:
    case DT_INT8: return 1;
    case DT_UINT16:
    case DT_INT16: return 2;
    case DT_UINT32:
    case DT_INT32:
    case DT_FLOAT32: return 4;
    case DT_UINT64:
    case DT_INT64:
    case DT_FLOAT64: return 8;
    default: return 0;
  }
}

// The n stored values, or only those at the offsets `at` (out[m] from
// at[m]) when given.
template <class T>
void convert(const unsigned char* raw, std::size_t n, double* out, const std::span<const std::uint64_t>* at) {
  if (at == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, raw + i * sizeof(T), sizeof(T));
      out[i] = static_cast<double>(v);
    }
    return;
  }
  for (std::size_t m = 0; m < at->size(); ++m) {
    T v;
    std::memcpy(&v, raw + (*at)[m] * sizeof(T), sizeof(T));
    out[m] = static_cast<double>(v);
  }
}

// An image file opened at the start of its voxel data: the raw header fields
// we use, the shape and how stored values become doubles.
struct Source {
  std::unique_ptr<nifti_1_header, HeaderFree> header;
  std::vector<std::size_t> shape;
  std::size_t count = 0;  // voxels
  int datatype = 0;
  std::size_t width = 0;  // bytes per stored value
  bool swap = false;
  // The library leaves the scaling to us. A slope of 0 means none, and so
  // does a NaN or infinite slope (writers such as nibabel store NaN for "no
  // scaling"; applying it would turn every voxel into NaN). A non-finite
  // intercept beside a valid slope counts as 0.
  bool scaled = false;
  double slope = 1.0;
  double inter = 0.0;
  // The data: an uncompressed file through the library's stream, a
  // compressed one inflated here (in pieces, as they are read).
  std::unique_ptr<znzptr, StreamClose> stream;
  std::unique_ptr<GzipInput> gzip;
  std::uint64_t gzip_offset = 0;  // bytes before the data, dropped at the first read
  std::vector<unsigned char> raw;  // stored bytes of the values being read

  bool read_bytes(std::span<unsigned char> bytes) {
    if (!gzip) return znzread(bytes.data(), 1, bytes.size(), stream.get()) == bytes.size();
    if (gzip_offset > 0) {
      if (!gzip->skip(gzip_offset)) return false;
      gzip_offset = 0;
    }
    return gzip->read(bytes);
  }

  // After the last value: the end of a compressed member is checked too.
  bool finish() {
    std::vector<unsigned char>().swap(raw);
    return !gzip || gzip->finish();
  }

  // Reads the next n values and keeps them converted and scaled in `out`
  // (all n, or only those at the offsets `at`, in that order); false when
  // the data end early or cannot be decoded.
  bool read(std::size_t n, std::span<double> out, const std::span<const std::uint64_t>* at = nullptr) {
    const std::size_t bytes = quorvane_base::checked_mul(n, width);
    raw.resize(bytes);
    if (bytes > 0 && !read_bytes(raw)) return false;
    if (swap) nifti_swap_Nbytes(static_cast<std::int64_t>(n), static_cast<int>(width), raw.data());
    double* o = out.data();
    const unsigned char* r = raw.data();
    switch (datatype) {
      case DT_UINT8: convert<std::uint8_t>(r, n, o, at); break;
      case DT_INT8: convert<std::int8_t>(r, n, o, at); break;
      case DT_UINT16: convert<std::uint16_t>(r, n, o, at); break;
      case DT_INT16: convert<std::int16_t>(r, n, o, at); break;
      case DT_UINT32: convert<std::uint32_t>(r, n, o, at); break;
      case DT_INT32: convert<std::int32_t>(r, n, o, at); break;
      case DT_UINT64: convert<std::uint64_t>(r, n, o, at); break;
      case DT_INT64: convert<std::int64_t>(r, n, o, at); break;
      case DT_FLOAT32: convert<float>(r, n, o, at); break;
      case DT_FLOAT64: convert<double>(r, n, o, at); break;
      default: throw quorvane_base::Fault("conversion of an unsupported NIfTI data type");
    }
    if (scaled) {
      for (double& v : out) v = v * slope + inter;
    }
    return true;
  }
};

// Why the library would refuse the header of the image at `path`, in the
// reader's words, or nothing when it takes it. The library writes lines of
// its own to standard error about a header it refuses, and about an image it
// cannot make of one, whatever its debug level; so a header reaches it only
// once it passes the library's checks here, made on the file the library
// would read (the header file found as the library finds it):
// - refused when the header is read ("not a readable NIfTI-1 image"): fewer
//   than 348 bytes, an ASCII header, a dim[0] from 1 to 7 in neither byte
//   order (or, with dim[0] 0, a sizeof_hdr of 348 in neither), and whatever
//   nifti_hdr1_looks_good refuses (dimensions, data type), which is silent;
//   also the magic of a later NIfTI version ("n+2", "ni2" and so on) on a
//   header that looks byte-swapped, which the library would swap as the
//   larger header of that version, past the end of the buffer it read;
// - refused when the image is made of it ("cannot read the NIfTI-1 image
//   data"): the data types "unknown" and "binary" and those without a
//   size, a first dimension below 1, and, in a single file (.nii, .nii.gz),
//   data placed beyond what the file can hold (the extensions before the
//   data are sized by that offset).
std::optional<const char*> header_refusal(const fs::path& path) {
  constexpr const char* unreadable = "not a readable NIfTI-1 image";
  std::unique_ptr<char, NameFree> found(nifti_findhdrname(path.c_str()));
  if (!found) return unreadable;
  const fs::path header_file(found.get());
  if (header_file != path && quorvane_files::check_regular_file(header_file)) return unreadable;
  const bool compressed = nifti_is_gzfile(found.get()) != 0;
  std::array<unsigned char, sizeof(nifti_1_header)> head{};
  if (compressed) {
    auto in = GzipInput::open(header_file);
    if (!in || !in->read(head)) return unreadable;
  } else {
    std::ifstream in(header_file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) return unreadable;
  }
  constexpr std::string_view ascii = "<nifti_image";
  if (std::memcmp(head.data(), ascii.data(), ascii.size()) == 0) return unreadable;
  const unsigned char* magic = head.data() + offsetof(nifti_1_header, magic);
  if (magic[0] == 'n' && (magic[1] == '+' || magic[1] == 'i') && magic[2] >= '2' && magic[2] <= '9' &&
      magic[3] == '\0') {
    return unreadable;
  }
  nifti_1_header h;
  std::memcpy(&h, head.data(), sizeof h);
  bool swap = false;
  if (h.dim[0] != 0) {
    std::int16_t d0 = h.dim[0];
    if (d0 < 1 || d0 > 7) {
      nifti_swap_2bytes(1, &d0);
      if (d0 < 1 || d0 > 7) return unreadable;
      swap = true;
    }
  } else if (h.sizeof_hdr != 348) {
    std::int32_t size = h.sizeof_hdr;
    nifti_swap_4bytes(1, &size);
    if (size != 348) return unreadable;
    swap = true;
  }
  if (swap) swap_nifti_header(&h, NIFTI_VERSION(h));
  if (nifti_hdr1_looks_good(&h) == 0) return unreadable;
  int value_bytes = 0, swap_bytes = 0;
  nifti_datatype_sizes(h.datatype, &value_bytes, &swap_bytes);
  if (h.datatype == DT_UNKNOWN || h.datatype == DT_BINARY || value_bytes == 0 || h.dim[1] < 1) return kDataUnreadable;
  std::string name(found.get());
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool single_file = name.ends_with(".nii") || name.ends_with(".nii.gz");
  if (single_file && NIFTI_VERSION(h) != 0 && NIFTI_ONEFILE(h) &&
      h.vox_offset > static_cast<float>(sizeof(nifti_1_header))) {
    const std::int64_t size = nifti_get_filesize(found.get());
    const double have = static_cast<double>(std::max<std::int64_t>(size, 0));
    if (!(static_cast<double>(h.vox_offset) <= (compressed ? have * 1032.0 : have))) return kDataUnreadable;
  }
  return std::nullopt;
}

// Reads and checks the header of the image at `path` and opens its voxel
// data: the file, the number of dimensions and the voxel count, the data
// type, and for an uncompressed file that it is long enough to hold them.
Result<Source, NiftiError> open_image(const fs::path& path) {
  quiet_library();
  // Anything but a regular file (a FIFO, a device) could block the reads
  // below forever: refuse it before the file is opened.
  if (std::error_code ec = quorvane_files::check_regular_file(path)) return Err{error(path, ec.message())};
  if (const auto refused = header_refusal(path)) return Err{error(path, *refused)};
  int swapped = 0;
  Source src;
  src.header.reset(nifti_read_n1_hdr(path.c_str(), &swapped, 1));
  if (!src.header) return Err{error(path, "not a readable NIfTI-1 image")};
  std::unique_ptr<nifti_image, ImageFree> nim(nifti_image_read(path.c_str(), 0));
  if (!nim || nim->iname == nullptr) return Err{error(path, kDataUnreadable)};
  // The data of a header/image pair live in a second file, opened later.
  if (std::error_code ec = quorvane_files::check_regular_file(nim->iname)) {
    return Err{error(nim->iname, ec.message())};
  }
  const nifti_1_header& h = *src.header;
  const int ndim = h.dim[0];
  if (ndim < 1 || ndim > 7) return Err{error(path, "invalid number of dimensions in the header")};
  // Dimensions whose product overflows declare more data than any file
  // holds: the data cannot be read.
  std::size_t count = 1;
  bool overflows = false;
  for (int d = 1; d <= ndim; ++d) {
    const auto len = static_cast<std::size_t>(std::max<std::int64_t>(nim->dim[d], 1));
    src.shape.push_back(len);
    overflows = overflows || __builtin_mul_overflow(count, len, &count);
  }
  if (overflows) return Err{error(path, kDataUnreadable)};
  if (nim->nvox < 0 || static_cast<std::size_t>(nim->nvox) != count) {
    return Err{error(path, "the voxel count does not match the dimensions")};
  }
  src.count = count;
  src.datatype = nim->datatype;
  src.width = value_size(nim->datatype);
  if (src.width == 0) {
    return Err{error(path, quorvane_base::fill("unsupported data type {}", nifti_datatype_string(nim->datatype)))};
  }
  src.swap = src.width > 1 && nim->byteorder != nifti_short_order();
  const double slope = static_cast<double>(h.scl_slope);
  if (slope != 0.0 && std::isfinite(slope)) {
    src.scaled = true;
    src.slope = slope;
    src.inter = std::isfinite(h.scl_inter) ? static_cast<double>(h.scl_inter) : 0.0;
  }
  const bool compressed = nifti_is_gzfile(nim->iname) != 0;
  const std::int64_t size = nifti_get_filesize(nim->iname);
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, src.width, &bytes) || size < 0) return Err{error(path, kDataUnreadable)};
  const auto have = static_cast<std::uint64_t>(size);
  // In a single file the data follow the 348 header bytes and the 4 bytes of
  // the extension flag; the library would read an offset below 352 from the
  // end of the header, every value shifted.
  if (NIFTI_ONEFILE(h) && !(h.vox_offset >= 352.0f)) return Err{error(path, kDataUnreadable)};
  // A negative offset (possible in a header pair) places the data at the end
  // of an uncompressed file, as the library does when it reads the data.
  if (nim->iname_offset < 0 && compressed) return Err{error(path, kDataUnreadable)};
  const std::uint64_t offset = nim->iname_offset >= 0 ? static_cast<std::uint64_t>(nim->iname_offset)
                               : have > bytes      ? have - bytes
                                                   : 0;
  // A plain file must hold every value before any is read. A compressed one
  // cannot expand by more than deflate's largest ratio (1032:1), so a header
  // that claims more than that is refused before anything is sized by it; a
  // shorter body is met while reading.
  const bool fits = compressed ? bytes / 1032 <= have && offset / 1032 <= have
                               : have >= offset && have - offset >= bytes;
  if (!fits) return Err{error(path, kDataUnreadable)};
  if (compressed) {
    // The bytes before the data are inflated and dropped at the first read,
    // where a stream that ends before the data is met.
    src.gzip = GzipInput::open(nim->iname);
    if (!src.gzip) return Err{error(path, kDataUnreadable)};
    src.gzip_offset = offset;
    return src;
  }
  src.stream.reset(znzopen(nim->iname, "rb", 0));
  if (!src.stream) return Err{error(path, kDataUnreadable)};
  if (znzseek(src.stream.get(), static_cast<znz_off_t>(offset), SEEK_SET) < 0) return Err{error(path, kDataUnreadable)};
  return src;
}

// An image as read whole: the raw header fields we use and the voxels as
// doubles in file order (first axis fastest).
struct Image {
  std::unique_ptr<nifti_1_header, HeaderFree> header;
  std::vector<std::size_t> shape;
  std::vector<double> values;
};

Result<Image, NiftiError> read_image(const fs::path& path) {
  QV_TRY(Source src, open_image(path));
  // Read in pieces so that the stored bytes never need a second full copy:
  // the values as doubles and one piece of stored bytes at the peak.
  const auto held = hold_with(src.count, sizeof(double), std::min(kPiece, src.count) * src.width);
  if (!held) {
    return Err{error(path, too_large(src.shape))};
  }
  Image img;
  img.values.resize(src.count);
  for (std::size_t at = 0; at < src.count; at += kPiece) {
    const std::size_t n = std::min(kPiece, src.count - at);
    if (!src.read(n, std::span<double>(img.values).subspan(at, n))) return Err{error(path, kDataUnreadable)};
  }
  if (!src.finish()) return Err{error(path, kDataUnreadable)};
  img.header = std::move(src.header);
  img.shape = std::move(src.shape);
  return img;
}

std::optional<double> repetition_time(const nifti_1_header& h) {
  const int unit = h.xyzt_units & 0x38;
  double factor = 0.0;
  if (unit == NIFTI_UNITS_SEC) {
    factor = 1.0;
  } else if (unit == NIFTI_UNITS_MSEC) {
    factor = 0.001;
  } else if (unit == NIFTI_UNITS_USEC) {
    factor = 0.000001;
  } else {
    return std::nullopt;
  }
  const double dt = static_cast<double>(h.pixdim[4]);
  if (!(dt > 0.0)) return std::nullopt;
  return factor * dt;
}

}  // namespace

std::string NiftiError::display() const { return quorvane_base::fill("{}: {}", path, message); }

NiftiError error(const fs::path& path, std::string message) {
  return NiftiError{quorvane_files::path_text(path), std::move(message)};
}

std::string too_large(std::span<const std::size_t> shape) {
  return quorvane_base::fill("image of shape {} does not fit in memory", quorvane_base::format_shape_list(shape));
}

Matrix affine(const nifti_1_header& h) {
  Matrix a({4, 4}, 0.0);
  if (h.sform_code > 0) {
    for (std::size_t c = 0; c < 4; ++c) {
      a(0, c) = static_cast<double>(h.srow_x[c]);
      a(1, c) = static_cast<double>(h.srow_y[c]);
      a(2, c) = static_cast<double>(h.srow_z[c]);
    }
  } else {
    const double b = h.quatern_b;
    const double c = h.quatern_c;
    const double d = h.quatern_d;
    const double aa = std::sqrt(std::max(0.0, 1.0 - (b * b + c * c + d * d)));
    const double qfac = h.pixdim[0] < 0.0f ? -1.0 : 1.0;
    const double r[3][3] = {
        {aa * aa + b * b - c * c - d * d, 2 * (b * c - aa * d), 2 * (b * d + aa * c)},
        {2 * (b * c + aa * d), aa * aa + c * c - b * b - d * d, 2 * (c * d - aa * b)},
        {2 * (b * d - aa * c), 2 * (c * d + aa * b), aa * aa + d * d - b * b - c * c},
    };
    const double scale[3] = {static_cast<double>(h.pixdim[1]), static_cast<double>(h.pixdim[2]),
                             qfac * static_cast<double>(h.pixdim[3])};
    const double offset[3] = {static_cast<double>(h.qoffset_x), static_cast<double>(h.qoffset_y),
                              static_cast<double>(h.qoffset_z)};
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t col = 0; col < 3; ++col) a(row, col) = r[row][col] * scale[col];
      a(row, 3) = offset[row];
    }
  }
  a(3, 3) = 1.0;
  return a;
}

Result<BoldRun, NiftiError> read_bold(const fs::path& path) {
  QV_TRY(Image img, read_image(path));
  if (img.shape.size() != 4) return Err{error(path, "a BOLD run must be 4D (x, y, z, time)")};
  BoldRun run;
  run.affine = affine(*img.header);
  run.repetition_time_s = repetition_time(*img.header);
  run.data = Array4::column_major({img.shape[0], img.shape[1], img.shape[2], img.shape[3]}, std::move(img.values));
  return run;
}

struct BoldVolumes::State {
  fs::path path;
  Source source;
  std::array<std::size_t, 4> shape{};
  std::size_t volume_size = 0;
  Matrix affine;
  std::optional<double> repetition_time_s;
  std::size_t position = 0;
};

BoldVolumes::BoldVolumes(std::unique_ptr<State> state) : state_(std::move(state)) {}
BoldVolumes::BoldVolumes(BoldVolumes&&) noexcept = default;
BoldVolumes& BoldVolumes::operator=(BoldVolumes&&) noexcept = default;
BoldVolumes::~BoldVolumes() = default;

Result<BoldVolumes, NiftiError> BoldVolumes::open(const fs::path& path) {
  QV_TRY(Source src, open_image(path));
  if (src.shape.size() != 4) return Err{error(path, "a BOLD run must be 4D (x, y, z, time)")};
  // One volume of stored bytes is held while it is read.
  if (!hold_with(src.shape[0] * src.shape[1] * src.shape[2], src.width, 0)) {
    return Err{error(path, too_large(src.shape))};
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->shape = {src.shape[0], src.shape[1], src.shape[2], src.shape[3]};
  state->volume_size = src.shape[0] * src.shape[1] * src.shape[2];  // the product is checked by open_image
  state->affine = quorvane_nifti::affine(*src.header);
  state->repetition_time_s = repetition_time(*src.header);
  state->source = std::move(src);
  return BoldVolumes(std::move(state));
}

const std::array<std::size_t, 4>& BoldVolumes::shape() const noexcept { return state_->shape; }
std::size_t BoldVolumes::volume_size() const noexcept { return state_->volume_size; }
const fs::path& BoldVolumes::path() const noexcept { return state_->path; }
std::size_t BoldVolumes::stored_volume_bytes() const noexcept {
  return state_->volume_size * state_->source.width;  // the product is checked by open_image
}
const Matrix& BoldVolumes::affine() const noexcept { return state_->affine; }
std::optional<double> BoldVolumes::repetition_time_s() const noexcept { return state_->repetition_time_s; }
std::size_t BoldVolumes::position() const noexcept { return state_->position; }

quorvane_base::Status<NiftiError> BoldVolumes::next(std::span<double> out) { return read_next(out, nullptr); }

quorvane_base::Status<NiftiError> BoldVolumes::next(std::span<double> out, std::span<const std::uint64_t> voxels) {
  if (!voxels.empty() && voxels.back() >= state_->volume_size) {
    throw quorvane_base::Fault("voxel offset outside the volume");
  }
  return read_next(out, &voxels);
}

quorvane_base::Status<NiftiError> BoldVolumes::read_next(std::span<double> out,
                                                         const std::span<const std::uint64_t>* voxels) {
  State& s = *state_;
  if (s.position >= s.shape[3] || out.size() != (voxels != nullptr ? voxels->size() : s.volume_size)) {
    throw quorvane_base::Fault("volume read past the end of a run or into a buffer of the wrong size");
  }
  if (!s.source.read(s.volume_size, out, voxels)) return Err{error(s.path, kDataUnreadable)};
  ++s.position;
  if (s.position == s.shape[3] && !s.source.finish()) return Err{error(s.path, kDataUnreadable)};
  return {};
}

Result<LabelAtlas, NiftiError> read_labels(const fs::path& path) { return read_labels(path, LabelWork()); }

Result<LabelAtlas, NiftiError> read_labels(const fs::path& path, const LabelWork& work) {
  QV_TRY(Source src, open_image(path));
  const bool three = src.shape.size() == 3 || (src.shape.size() == 4 && src.shape[3] == 1);
  // At the peak: the labels (4 bytes a voxel) beside either one piece of
  // values being read (as doubles and as stored) or the caller's work. A
  // stored type of one or two bytes holds at most 256 or 65536 distinct
  // values, and so at most as many labels.
  const std::size_t piece = std::min(kPiece, src.count);
  const std::size_t max_labels = src.width <= 2 ? std::min(src.count, std::size_t{1} << (8 * src.width)) : src.count;
  const std::optional<std::size_t> after = work ? work(src.count, max_labels) : std::optional<std::size_t>(0);
  const auto held = after ? hold_with(src.count, sizeof(std::int32_t), std::max(piece * (sizeof(double) + src.width), *after))
                          : std::nullopt;
  if (!held) {
    // An image that would be refused for its axes anyway says so.
    return Err{error(path, three ? too_large(src.shape) : std::string("a label atlas must be 3D"))};
  }
  // Each value must be a whole number; those that are become 32-bit labels
  // as they are read, whole numbers beyond that range clamped. A value that
  // is not whole refuses the atlas once it has been read to its end (a body
  // that ends early is reported first), so no partial atlas is returned.
  std::vector<std::int32_t> labels(src.count);
  bool whole = true;
  {
    std::vector<double> values(piece);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    for (std::size_t at = 0; at < src.count; at += kPiece) {
      const std::size_t n = std::min(kPiece, src.count - at);
      const std::span<double> read(values.data(), n);
      if (!src.read(n, read)) return Err{error(path, kDataUnreadable)};
      for (std::size_t m = 0; m < n; ++m) {
        const double v = read[m];
        if (v - std::trunc(v) != 0.0) {
          whole = false;
          labels[at + m] = 0;
        } else {
          labels[at + m] = static_cast<std::int32_t>(std::clamp(v, lo, hi));
        }
      }
    }
  }
  if (!src.finish()) return Err{error(path, kDataUnreadable)};
  if (!three) return Err{error(path, "a label atlas must be 3D")};
  if (!whole) return Err{error(path, "label values must be whole numbers")};
  // With a fourth axis of length 1 the first block is the whole volume.
  LabelAtlas atlas;
  atlas.affine = affine(*src.header);
  atlas.labels = LabelVolume::column_major({src.shape[0], src.shape[1], src.shape[2]}, std::move(labels));
  return atlas;
}

}  // namespace quorvane_nifti
