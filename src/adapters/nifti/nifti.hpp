#pragma once
// NIfTI-1 input: BOLD runs (x, y, z, time) and label atlases (x, y, z), each
// with the affine that takes voxel indices to world positions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"

struct nifti_1_header;

namespace quorvane_nifti {

// A file that could not be read as wanted, named by its path.
struct NiftiError {
  std::string path;
  std::string message;
  std::string display() const;
};

using LabelVolume = quorvane_base::NdArray<std::int32_t, 3>;

struct BoldRun {
  quorvane_base::Array4 data;  // [i, j, k, t], scaled voxel values
  quorvane_base::Matrix affine;  // 4 x 4
  std::optional<double> repetition_time_s;
};

struct LabelAtlas {
  LabelVolume labels;  // [i, j, k]
  quorvane_base::Matrix affine;  // 4 x 4
};

quorvane_base::Result<BoldRun, NiftiError> read_bold(const std::filesystem::path& path);
quorvane_base::Result<LabelAtlas, NiftiError> read_labels(const std::filesystem::path& path);

// The 4 x 4 affine of a header: the sform rows when sform_code > 0, else the
// quaternion form.
quorvane_base::Matrix affine(const nifti_1_header& header);

NiftiError error(const std::filesystem::path& path, std::string message);

}  // namespace quorvane_nifti
