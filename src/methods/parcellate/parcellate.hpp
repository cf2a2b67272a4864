#pragma once
// Region time series: the mean of the BOLD voxels that fall on each label of
// an atlas, the two grids related by their affines.
#include <cstdint>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_parcellate {

enum class Standardize { None, ZscoreSample };

struct Parcellation {
  quorvane_base::Matrix signals;       // regions x time points
  std::vector<std::int32_t> labels;    // region labels, ascending; row r is labels[r]
  std::vector<std::int32_t> empty;     // labels that no BOLD voxel reached (NaN rows before z-scoring)
};

// bold is indexed [i, j, k, t] in any memory order, labels [i, j, k]; both
// affines are 4 x 4 with the last row (0, 0, 0, 1).
quorvane_base::Result<Parcellation, quorvane_method::MethodError> parcellate(
    const quorvane_base::Array4& bold, const quorvane_base::Matrix& bold_affine,
    const quorvane_base::NdArray<std::int32_t, 3>& labels, const quorvane_base::Matrix& label_affine,
    Standardize standardize);

}  // namespace quorvane_parcellate
