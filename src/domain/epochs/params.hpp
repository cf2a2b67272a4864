#pragma once
// The settings of epoching and the errors of cutting epochs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/result.hpp"

namespace quorvane_epochs {

class EpochError {
 public:
  enum class Kind {
    NotFinite,     // value, name, qualifier
    BadWindow,     // tmin_s, tmax_s
    NotPerSample,  // nothing
    OutOfRange,    // index, start, end, n_samples
  };

  // "{name} must be finite{qualifier}, got {value}"; name and qualifier are static texts.
  static EpochError not_finite(double value, std::string_view name, std::string_view qualifier) {
    EpochError e(Kind::NotFinite);
    e.value_ = value;
    e.name_ = name;
    e.qualifier_ = qualifier;
    return e;
  }
  static EpochError bad_window(double tmin_s, double tmax_s) {
    EpochError e(Kind::BadWindow);
    e.value_ = tmin_s;
    e.second_value_ = tmax_s;
    return e;
  }
  static EpochError not_per_sample() { return EpochError(Kind::NotPerSample); }
  static EpochError out_of_range(std::size_t index, std::uint64_t start, std::uint64_t end, std::size_t n_samples) {
    EpochError e(Kind::OutOfRange);
    e.index_ = index;
    e.start_ = start;
    e.end_ = end;
    e.n_samples_ = n_samples;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  double value() const noexcept { return value_; }                  // NotFinite
  std::string_view name() const noexcept { return name_; }          // NotFinite
  std::string_view qualifier() const noexcept { return qualifier_; }  // NotFinite
  double tmin_s() const noexcept { return value_; }                 // BadWindow
  double tmax_s() const noexcept { return second_value_; }          // BadWindow
  std::size_t index() const noexcept { return index_; }             // OutOfRange
  std::uint64_t start() const noexcept { return start_; }           // OutOfRange
  std::uint64_t end() const noexcept { return end_; }               // OutOfRange
  std::size_t n_samples() const noexcept { return n_samples_; }     // OutOfRange
  std::string display() const;

  friend bool operator==(const EpochError&, const EpochError&) = default;

 private:
  explicit EpochError(Kind kind) : kind_(kind) {}

  Kind kind_;
  double value_ = 0.0;
  double second_value_ = 0.0;
  std::string_view name_;
  std::string_view qualifier_;
  std::size_t index_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  std::size_t n_samples_ = 0;
};

// How epochs are placed around events; a plain record.
struct EpochParams {
  // A fixed window from tmin_s to tmax_s seconds around the shifted onset.
  struct Window {
    double tmin_s = 0.0;
    double tmax_s = 0.0;

    friend bool operator==(const Window&, const Window&) = default;
  };

  // Added to every onset before the window is placed (may be negative).
  double lag_s = 0.0;
  // Absent: each event's own span, from the shifted onset for its duration.
  std::optional<Window> window;
  // Event labels to keep; absent keeps every event, an empty list none.
  std::optional<std::vector<std::string>> conditions;
  // Cycles a mode must complete within an epoch to be resolvable; finite and > 0.
  double min_cycles = 1.0;

  // Checks, in order: lag_s finite; min_cycles finite and > 0; with a window,
  // tmin_s finite, tmax_s finite, tmin_s < tmax_s. Conditions are not checked.
  quorvane_base::Status<EpochError> validate() const;

  friend bool operator==(const EpochParams&, const EpochParams&) = default;
};

}  // namespace quorvane_epochs
