/*
 * Builds JSON text by appending to one output string. format_json_real and append_json_string
 * produce the leaf texts, and write_scalar picks between them by value type. The compact and
 * pretty writers recurse through objects and arrays and call write_scalar at the leaves.
 */
#include "application/pipeline/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "domain/base/fault.hpp"

namespace quorvane_pipeline {

std::string format_json_real(double value) {
  // NaN and both infinities become the literal null, so any double yields valid JSON.
  if (!std::isfinite(value)) return "null";
  std::string out;
  // The sign comes from the bit, not a comparison, so negative zero is written "-0.0". Everything
  // after this works on the magnitude.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0.0) return out + "0.0";
  // Shortest round-trip digits, read off the scientific form d.ddde[+-]XX.
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits and at least two
  // exponent digits. For example, 1234.5 becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) throw quorvane_base::Fault("real does not fit its text buffer");
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  // The exponent text keeps its sign and leading zero ("+03", "-07"), which atoi reads as 3 and
  // -7.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // For 6.0, the digits are "6", the exponent is 0 and int_len is 1, so the result is "6" then
      // ".0". For 1234.5 there are five digits against an int_len of 4, so the else branch gives
      // "1234.5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // For 0.00001 ("1e-05"), this writes "0.", then four zeros, then "1".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Outside [-5, 15], the point appears only after a first digit that has others following it, and
  // the exponent loses its padding. So 1e16 gives "1e+16" and 1.5e-7 gives "1.5e-7".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

namespace {

void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += format_json_real(value.get<double>()); break;
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); break;
    default: out += "null"; break;
  }
}

void write_compact(std::string& out, const Json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      write_compact(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write_compact(out, element);
    }
    out += ']';
  } else {
    write_scalar(out, value);
  }
}

void indent(std::string& out, std::size_t level) { out.append(2 * level, ' '); }

void write_pretty(std::string& out, const Json& value, std::size_t level) {
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [key, member] : value.items()) {
      indent(out, level + 1);
      append_json_string(out, key);
      out += ": ";
      write_pretty(out, member, level + 1);
      // The pre-increment counts the members written so far, so only the last one ends with a bare
      // line break. For example, {"a":1} at level 0 becomes "{", newline, two spaces, "a": 1,
      // newline, "}".
      out += ++i < value.size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    std::size_t i = 0;
    for (const auto& element : value) {
      indent(out, level + 1);
      write_pretty(out, element, level + 1);
      out += ++i < value.size() ? ",\n" : "\n";
    }
    indent(out, level);
    out += ']';
  } else {
    write_scalar(out, value);
  }
}

}  // namespace

std::string to_compact_json(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string to_pretty_json(const Json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace quorvane_pipeline
