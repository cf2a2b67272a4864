#pragma once
// Functional connectivity: one channels × channels matrix per window and
// component.
//
// Built by `FunctionalConnectivity::create` and extended by the static
// builders `FunctionalConnectivity::with_windows` and
// `FunctionalConnectivity::with_centre_frequencies`, which consume a value;
// each returns Result<FunctionalConnectivity, MethodError>. The value is
// immutable afterwards; copying gives an independent deep copy. The values
// array is kept row-major (each matrix is one contiguous block).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_connectivity {

// The connectivity measures, in this order.
enum class Measure {
  Pearson,         // "pearson"
  PearsonFisherZ,  // "pearson_fisher_z"
  Plv,             // "plv"
};

// The measure whose text name equals `name` exactly, or nothing.
std::optional<Measure> measure_from_name(std::string_view name);
// The text name of a measure.
std::string_view measure_name(Measure measure);

// The event whose epoch a window is.
struct WindowInfo {
  std::string label;
  double event_onset_s = 0.0;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

class FunctionalConnectivity {
 public:
  // values: windows × components × channels × channels; both channel
  // dimensions must equal the label count (else InconsistentShape).
  static quorvane_base::Result<FunctionalConnectivity, quorvane_method::MethodError> create(
      quorvane_base::Array4 values, Measure measure, std::vector<std::string> labels);

  // Sets one entry per window and, optionally, windows × components
  // resolvable flags; replaces both earlier settings (no flags clears them).
  static quorvane_base::Result<FunctionalConnectivity, quorvane_method::MethodError> with_windows(
      FunctionalConnectivity value, std::vector<WindowInfo> windows,
      std::optional<quorvane_base::BoolMatrix> resolvable);

  // Sets one centre frequency per component, replacing earlier ones.
  static quorvane_base::Result<FunctionalConnectivity, quorvane_method::MethodError> with_centre_frequencies(
      FunctionalConnectivity value, std::vector<double> centre_frequencies_hz);

  // One matrix as a row-major channels × channels block. Negative indices
  // count from the end (-1 is the last); an index out of range is a Fault.
  std::span<const double> matrix(std::int64_t window, std::int64_t component) const;

  const quorvane_base::Array4& values() const noexcept { return values_; }
  std::size_t n_windows() const noexcept { return values_.dim(0); }
  std::size_t n_components() const noexcept { return values_.dim(1); }
  std::size_t n_channels() const noexcept { return values_.dim(2); }
  const std::vector<std::string>& labels() const noexcept { return labels_; }
  Measure measure() const noexcept { return measure_; }
  const std::optional<std::vector<WindowInfo>>& windows() const noexcept { return windows_; }
  const std::optional<std::vector<double>>& centre_frequencies_hz() const noexcept {
    return centre_frequencies_hz_;
  }
  const std::optional<quorvane_base::BoolMatrix>& resolvable() const noexcept { return resolvable_; }

 private:
  FunctionalConnectivity(quorvane_base::Array4 values, Measure measure, std::vector<std::string> labels);

  quorvane_base::Array4 values_;
  std::vector<std::string> labels_;
  Measure measure_;
  std::optional<std::vector<WindowInfo>> windows_;
  std::optional<std::vector<double>> centre_frequencies_hz_;
  std::optional<quorvane_base::BoolMatrix> resolvable_;
};

}  // namespace quorvane_connectivity
