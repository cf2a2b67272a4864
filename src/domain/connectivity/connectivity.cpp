/*
 * Maps connectivity measures to and from their text names and builds the FunctionalConnectivity
 * value. create checks that both channel dimensions match the label count. with_windows and
 * with_centre_frequencies take a value by value, check their extras against its window and
 * component counts, and return it with them attached. matrix turns a window and a component,
 * either possibly negative, into a flat offset into the row-major values storage and returns one
 * channels × channels block as a view.
 */
#include "domain/connectivity/connectivity.hpp"

#include <string>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_connectivity {

using quorvane_base::Array4;
using quorvane_base::BoolMatrix;
using quorvane_base::checked_add;
using quorvane_base::checked_mul;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::ShapeArg;
using quorvane_method::MethodError;

namespace {

// This one table serves both lookup directions; a measure missing from it makes measure_name throw
// a Fault.
constexpr struct {
  Measure measure;
  std::string_view name;
} kMeasures[] = {
    {Measure::Pearson, "pearson"},
    {Measure::PearsonFisherZ, "pearson_fisher_z"},
    {Measure::Plv, "plv"},
};

// A signed index (negative counts from the end) resolved against a count.
std::size_t resolve_index(std::int64_t index, std::size_t count, const char* what) {
  // With count 5, index 3 gives 3, -1 gives 4 and -5 gives 0, while 5 or -6 reach the Fault.
  if (index >= 0) {
    const auto i = static_cast<std::size_t>(index);
    if (i < count) return i;
  } else {
    // -index without overflow for the most negative value.
    const std::size_t back = static_cast<std::size_t>(-(index + 1)) + 1;
    // back is the distance from the end (1 for -1), so count - back stays in range whenever back ≤
    // count.
    if (back <= count) return count - back;
  }
  throw quorvane_base::Fault(std::string(what) + " index out of range");
}

}  // namespace

// The match is exact and case-sensitive, so "Pearson" gives nothing.
std::optional<Measure> measure_from_name(std::string_view name) {
  for (const auto& m : kMeasures)
    if (m.name == name) return m.measure;
  return std::nullopt;
}

std::string_view measure_name(Measure measure) {
  for (const auto& m : kMeasures)
    if (m.measure == measure) return m.name;
  throw quorvane_base::Fault("unknown connectivity measure");
}

// Values are re-stored from their row-major vector with the same shape, which is what lets matrix
// slice contiguous blocks.
FunctionalConnectivity::FunctionalConnectivity(Array4 values, Measure measure, std::vector<std::string> labels)
    : values_(values.shape(), std::move(values).into_row_major_vector()),
      labels_(std::move(labels)),
      measure_(measure) {}

quorvane_base::Result<FunctionalConnectivity, MethodError> FunctionalConnectivity::create(
    Array4 values, Measure measure, std::vector<std::string> labels) {
  // Only dimensions 2 and 3 are checked; the window and component counts may be anything,
  // including zero.
  if (values.dim(2) != values.dim(3) || values.dim(2) != labels.size()) {
    return Err{MethodError::inconsistent_shape(
        fill("matrices are {} × {} but there are {} labels", values.dim(2), values.dim(3), labels.size()))};
  }
  return FunctionalConnectivity(std::move(values), measure, std::move(labels));
}

quorvane_base::Result<FunctionalConnectivity, MethodError> FunctionalConnectivity::with_windows(
    FunctionalConnectivity value, std::vector<WindowInfo> windows, std::optional<BoolMatrix> resolvable) {
  if (windows.size() != value.n_windows()) {
    return Err{MethodError::inconsistent_shape(
        fill("{} windows but {} window entries", value.n_windows(), windows.size()))};
  }
  // Flags are checked against the new window list's length, which the previous check has already
  // tied to n_windows().
  if (resolvable && (resolvable->dim(0) != windows.size() || resolvable->dim(1) != value.n_components())) {
    return Err{MethodError::inconsistent_shape(fill("resolvable flags are {:?}, expected {:?}",
                                                    ShapeArg{{resolvable->dim(0), resolvable->dim(1)}},
                                                    ShapeArg{{windows.size(), value.n_components()}}))};
  }
  value.windows_ = std::move(windows);
  if (resolvable) {
    // The flags are rebuilt from row-major data so they share the values' layout.
    value.resolvable_ = BoolMatrix(resolvable->shape(), std::move(*resolvable).into_row_major_vector());
  } else {
    // Passing no flags clears any flags set by an earlier call.
    value.resolvable_.reset();
  }
  return value;
}

quorvane_base::Result<FunctionalConnectivity, MethodError> FunctionalConnectivity::with_centre_frequencies(
    FunctionalConnectivity value, std::vector<double> centre_frequencies_hz) {
  if (centre_frequencies_hz.size() != value.n_components()) {
    return Err{MethodError::inconsistent_shape(
        fill("{} components but {} centre frequencies", value.n_components(), centre_frequencies_hz.size()))};
  }
  value.centre_frequencies_hz_ = std::move(centre_frequencies_hz);
  return value;
}

std::span<const double> FunctionalConnectivity::matrix(std::int64_t window, std::int64_t component) const {
  const std::size_t w = resolve_index(window, n_windows(), "window");
  const std::size_t c = resolve_index(component, n_components(), "component");
  // With 3 components and 4 channels, block is 16. Window 1 with component -1 gives c = 2 and
  // index 1×3+2 = 5, so the block starts at offset 80.
  const std::size_t block = checked_mul(n_channels(), n_channels());
  const std::size_t index = checked_add(checked_mul(w, n_components()), c);
  // The span views values_' storage, so it is valid only while this object lives.
  return values_.storage().subspan(checked_mul(index, block), block);
}

}  // namespace quorvane_connectivity
