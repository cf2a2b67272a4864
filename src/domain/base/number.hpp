#pragma once
// The one numeric rule for numbers written as text in tables (event onsets
// and durations, covariate cells): an optional sign, then inf, infinity or
// nan in any letter case, or decimal digits with at most one point and at
// least one digit, then an optional exponent (e or E, optional sign, at least
// one digit). Nothing before or after: no digit separators, no hexadecimal.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quorvane_base {

// The number `text` reads as by the rule above, or nothing. A magnitude
// beyond the range of a double reads as the nearest value (infinity or 0).
std::optional<double> parse_number(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space
// property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text);

// A key whose signed integer order is the total order of doubles: negative
// NaN < -inf < ... < -0 < +0 < ... < inf < positive NaN. Negative values have
// their magnitude bits flipped so that larger magnitudes sort first.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// `a` before `b` in the total order of doubles (a strict weak order fit for
// sorting, NaN included).
inline bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace quorvane_base
