#include "adapters/nifti/nifti.hpp"

#include <nifti2_io.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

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

// The library reports its failures on stderr unless told otherwise; our
// callers get the failure as a value instead.
void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] { nifti_set_debug_level(0); });
}

// An image as read: the raw header fields we use and the voxels as doubles
// in file order (first axis fastest).
struct Image {
  std::unique_ptr<nifti_1_header, HeaderFree> header;
  std::vector<std::size_t> shape;
  std::vector<double> values;
};

template <class T>
void convert(const void* data, std::size_t n, std::vector<double>& out) {
  const T* p = static_cast<const T*>(data);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(p[i]);
}

Result<Image, NiftiError> read_image(const fs::path& path) {
  quiet_library();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return Err{error(path, std::make_error_code(std::errc::no_such_file_or_directory).message())};
  }
  if (fs::is_directory(path, ec)) return Err{error(path, std::make_error_code(std::errc::is_a_directory).message())};
  int swapped = 0;
  Image img;
  img.header.reset(nifti_read_n1_hdr(path.c_str(), &swapped, 1));
  if (!img.header) return Err{error(path, "not a readable NIfTI-1 image")};
  std::unique_ptr<nifti_image, ImageFree> nim(nifti_image_read(path.c_str(), 0));
  if (!nim) return Err{error(path, "cannot read the NIfTI-1 image data")};
  // The library allocates the size the header states before reading: a
  // short uncompressed file is refused before that allocation.
  if (nim->iname != nullptr && nifti_is_gzfile(nim->iname) == 0) {
    std::int64_t needed = 0;
    std::error_code size_ec;
    const auto held = fs::file_size(nim->iname, size_ec);
    if (nim->nvox < 0 || nim->nbyper <= 0 || nim->iname_offset < 0 ||
        __builtin_mul_overflow(nim->nvox, static_cast<std::int64_t>(nim->nbyper), &needed) ||
        __builtin_add_overflow(needed, nim->iname_offset, &needed) || size_ec ||
        static_cast<std::uintmax_t>(needed) > held) {
      return Err{error(path, "the file is shorter than its header says")};
    }
  }
  if (nifti_image_load(nim.get()) != 0 || nim->data == nullptr) {
    return Err{error(path, "cannot read the NIfTI-1 image data")};
  }
  const nifti_1_header& h = *img.header;
  const int ndim = h.dim[0];
  if (ndim < 1 || ndim > 7) return Err{error(path, "invalid number of dimensions in the header")};
  std::size_t count = 1;
  for (int d = 1; d <= ndim; ++d) {
    const auto len = static_cast<std::size_t>(std::max<std::int64_t>(nim->dim[d], 1));
    img.shape.push_back(len);
    count = quorvane_base::checked_mul(count, len);
  }
  if (nim->nvox < 0 || static_cast<std::size_t>(nim->nvox) != count) {
    return Err{error(path, "the voxel count does not match the dimensions")};
  }
  switch (nim->datatype) {
    case DT_UINT8: convert<std::uint8_t>(nim->data, count, img.values); break;
    case DT_INT8: convert<std::int8_t>(nim->data, count, img.values); break;
    case DT_UINT16: convert<std::uint16_t>(nim->data, count, img.values); break;
    case DT_INT16: convert<std::int16_t>(nim->data, count, img.values); break;
    case DT_UINT32: convert<std::uint32_t>(nim->data, count, img.values); break;
    case DT_INT32: convert<std::int32_t>(nim->data, count, img.values); break;
    case DT_UINT64: convert<std::uint64_t>(nim->data, count, img.values); break;
    case DT_INT64: convert<std::int64_t>(nim->data, count, img.values); break;
    case DT_FLOAT32: convert<float>(nim->data, count, img.values); break;
    case DT_FLOAT64: convert<double>(nim->data, count, img.values); break;
    default:
      return Err{error(path, quorvane_base::fill("unsupported data type {}", nifti_datatype_string(nim->datatype)))};
  }
  // The library leaves the scaling to us. A slope of 0 means none, and so
  // does a NaN or infinite slope (writers such as nibabel store NaN for "no
  // scaling"; applying it would turn every voxel into NaN). A non-finite
  // intercept beside a valid slope counts as 0.
  const double slope = static_cast<double>(h.scl_slope);
  const double inter = std::isfinite(h.scl_inter) ? static_cast<double>(h.scl_inter) : 0.0;
  if (slope != 0.0 && std::isfinite(slope)) {
    for (double& v : img.values) v = v * slope + inter;
  }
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

Result<LabelAtlas, NiftiError> read_labels(const fs::path& path) {
  QV_TRY(Image img, read_image(path));
  const bool three = img.shape.size() == 3 || (img.shape.size() == 4 && img.shape[3] == 1);
  if (!three) return Err{error(path, "a label atlas must be 3D")};
  // With a fourth axis of length 1 the first block is the whole volume.
  for (double v : img.values) {
    if (v - std::trunc(v) != 0.0) return Err{error(path, "label values must be whole numbers")};
  }
  std::vector<std::int32_t> labels(img.values.size());
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  for (std::size_t n = 0; n < labels.size(); ++n) {
    labels[n] = static_cast<std::int32_t>(std::clamp(img.values[n], lo, hi));
  }
  LabelAtlas atlas;
  atlas.affine = affine(*img.header);
  atlas.labels = LabelVolume::column_major({img.shape[0], img.shape[1], img.shape[2]}, std::move(labels));
  return atlas;
}

}  // namespace quorvane_nifti
