/*
 * Parses table cells as numbers and trims Unicode white space. parse_number strips one sign and
 * accepts inf, infinity and nan in any case. Otherwise it checks the body against the digit
 * grammar by hand and only then converts it with from_chars. trim_unicode_space walks inward from
 * both ends with space_at and space_before, which recognise the white-space characters by their
 * UTF-8 bytes.
 */
#include "domain/base/number.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace quorvane_base {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded; every other byte must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the Unicode white-space character that starts at text[i], or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  // A byte past the end reads as 0, which matches no lead byte, so the multi-byte checks need no
  // length test.
  auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned c0 = b(0);
  // Tab, line feed, vertical tab, form feed, carriage return and space.
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  // U+0085 and U+00A0, encoded as C2 85 and C2 A0.
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode white-space character that ends just before text[end], or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  // A match needs the character starting at end - len to span exactly len bytes; for a text ending
  // E3 80 80, lengths 1 and 2 start on a 0x80 byte and give 0, and length 3 gives 3.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // Only one sign is taken, so "+-1" leaves "-1", which then fails the digit check.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  // "", "." and "e5" all reach here with no mantissa digit and are refused.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    // "1e" and "1e+" are refused here.
    if (exponent_digits == 0) return std::nullopt;
  }
  // Trailing text such as "1x" or the second point of "1.2.3" is left over and refused.
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: the nearest value is infinity or zero.
    const std::string copy(body);
    // strtod needs a terminated string, hence the copy; the body has already passed the grammar
    // check.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" reads as negative zero.
  return negative ? -value : value;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_before(text, end);
    // Keeps the trimmed range from starting before begin when a trailing match would reach back
    // over it.
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorvane_base
