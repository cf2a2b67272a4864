#pragma once
// The one numeric rule for numbers written as text in tables (event onsets
// and durations, covariate cells): an optional sign, then inf, infinity or
// nan in any letter case, or decimal digits with at most one point and at
// least one digit, then an optional exponent (e or E, optional sign, at least
// one digit). Nothing before or after: no digit separators, no hexadecimal.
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

}  // namespace quorvane_base
