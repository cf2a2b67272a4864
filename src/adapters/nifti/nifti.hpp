#pragma once
// NIfTI-1 input: BOLD runs (x, y, z, time) and label atlases (x, y, z), each
// with the affine that takes voxel indices to world positions.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// The whole run in memory as 64-bit floats.
quorvane_base::Result<BoldRun, NiftiError> read_bold(const std::filesystem::path& path);
quorvane_base::Result<LabelAtlas, NiftiError> read_labels(const std::filesystem::path& path);

// The memory a caller of read_labels needs for its work on an atlas while it
// still holds the labels, given the atlas's voxel count and the most distinct
// labels its data type can hold; nothing when that count overflows.
using LabelWork = std::function<std::optional<std::size_t>(std::size_t voxels, std::size_t max_labels)>;

// read_labels for a caller that works on the atlas afterwards: an atlas whose
// labels and `work` do not fit in memory together is refused, naming the
// file, before its data are read.
quorvane_base::Result<LabelAtlas, NiftiError> read_labels(const std::filesystem::path& path, const LabelWork& work);

// The 4 x 4 affine of a header: the sform rows when sform_code > 0, else the
// quaternion form.
quorvane_base::Matrix affine(const nifti_1_header& header);

NiftiError error(const std::filesystem::path& path, std::string message);

// The reason given for an image whose data, with the work done on them,
// cannot fit into memory: "image of shape [x, y, ...] does not fit in memory".
std::string too_large(std::span<const std::size_t> shape);

// A BOLD run opened for reading its volumes one at a time, in file order
// (plain and gzip-compressed files alike). Opening reads and checks the
// header as `read_bold` does (the file, the number of dimensions, the data
// type, and for a plain file that it holds every volume); a body that ends
// early is reported by `next` when it is met. Holds one volume of stored
// values at a time (an image whose volume cannot fit into memory is refused
// when opened) and none after the last. Not shared between threads.
class BoldVolumes {
 public:
  static quorvane_base::Result<BoldVolumes, NiftiError> open(const std::filesystem::path& path);
  BoldVolumes(BoldVolumes&&) noexcept;
  const std::filesystem::path& path() const noexcept;
  BoldVolumes& operator=(BoldVolumes&&) noexcept;
  ~BoldVolumes();

  // x, y, z, time.
  const std::array<std::size_t, 4>& shape() const noexcept;
  std::size_t volume_size() const noexcept;  // x * y * z
  std::size_t stored_volume_bytes() const noexcept;  // one volume as stored in the file
  const quorvane_base::Matrix& affine() const noexcept;
  std::optional<double> repetition_time_s() const noexcept;
  // Volumes read so far.
  std::size_t position() const noexcept;

  // Reads the next volume into `out` (volume_size() values, first axis
  // fastest), converted to 64-bit floats and scaled as `read_bold` does.
  // Fails with the reader's message when the data end early; a call after
  // the last volume is an internal fault.
  quorvane_base::Status<NiftiError> next(std::span<double> out);
  // The same, keeping only the values at `voxels` (offsets into the volume,
  // ascending): out[n] (voxels.size() values) is the value at voxels[n], with
  // the bits `next` gives it. Every value is still read from the file.
  quorvane_base::Status<NiftiError> next(std::span<double> out, std::span<const std::uint64_t> voxels);

 private:
  struct State;
  explicit BoldVolumes(std::unique_ptr<State> state);
  quorvane_base::Status<NiftiError> read_next(std::span<double> out, const std::span<const std::uint64_t>* voxels);
  std::unique_ptr<State> state_;
};

}  // namespace quorvane_nifti
