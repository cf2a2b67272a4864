/*
 * Formats epoching errors from the fields their factories set, and checks EpochParams, returning
 * the first rule that fails.
 */
#include "domain/epochs/params.hpp"

#include <cmath>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_epochs {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Status;

std::string EpochError::display() const {
  switch (kind_) {
    case Kind::NotFinite: return fill("{} must be finite{}, got {}", name_, qualifier_, value_);
    // Printed as a half-open range of the two window bounds.
    case Kind::BadWindow: return fill("fixed window needs tmax_s > tmin_s, got [{}, {})", value_, second_value_);
    case Kind::NotPerSample:
      return "a time-frequency map can only be epoched when it has one time column per sample "
             "(CWT, Hilbert spectrum), not frames (STFT)";
    case Kind::OutOfRange:
      return fill("epoch {}: samples {}..{} do not fit a source of {} samples", index_, start_, end_, n_samples_);
  }
  // Reached only if kind_ holds a value outside the enum.
  throw quorvane_base::Fault("unknown epoch error kind");
}

Status<EpochError> EpochParams::validate() const {
  if (!std::isfinite(lag_s)) return Err{EpochError::not_finite(lag_s, "lag_s", "")};
  // Infinities and NaN fail the finite test, and zero, -0 and negatives the > 0 test, all with the
  // same message.
  if (!std::isfinite(min_cycles) || !(min_cycles > 0.0)) {
    return Err{EpochError::not_finite(min_cycles, "min_cycles", " and > 0")};
  }
  if (window) {
    if (!std::isfinite(window->tmin_s)) return Err{EpochError::not_finite(window->tmin_s, "tmin_s", "")};
    if (!std::isfinite(window->tmax_s)) return Err{EpochError::not_finite(window->tmax_s, "tmax_s", "")};
    // Written negated so equal bounds also fail: tmin_s 0.5 with tmax_s 0.5 is a BadWindow.
    if (!(window->tmin_s < window->tmax_s)) return Err{EpochError::bad_window(window->tmin_s, window->tmax_s)};
  }
  return {};
}

}  // namespace quorvane_epochs
