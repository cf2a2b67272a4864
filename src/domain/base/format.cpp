#include "domain/base/format.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "domain/base/fault.hpp"
#include "domain/base/unicode.hpp"

namespace quorvane_base {

std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::length_error("size computation overflows");
  return r;
}

std::size_t checked_add(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw std::length_error("size computation overflows");
  return r;
}

namespace {

bool special_real(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out += '}';
}

// Decodes one UTF-8 sequence starting at text[i]; returns its length, or 0
// when the bytes do not form a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& c) {
  auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  if (len == 1) {
    c = b0;
    return 1;
  }
  c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 0x2) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::string format_real(double value) {
  std::string out;
  if (special_real(value, out)) return out;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) throw Fault("real formatting failed");
  return std::string(buf, res.ptr);
}

std::string format_real_fixed3(double value) {
  std::string out;
  if (special_real(value, out)) return out;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  if (res.ec != std::errc()) throw Fault("real formatting failed");
  return std::string(buf, res.ptr);
}

namespace {

// Appends the escape of a control character (C0, DEL or C1): \t, \r, \n and
// \0 for the usual four, \u{...} for the others. False, with nothing
// appended, for any other character.
bool append_control_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    case '\n': out += "\\n"; return true;
    case 0: out += "\\0"; return true;
    default:
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        append_hex_escape(out, c);
        return true;
      }
      return false;
  }
}

// Walks the UTF-8 characters of `text`, letting `escape` append an escape
// for a character or decline (false), in which case the character's bytes
// are copied. Bytes that do not form UTF-8 are copied one at a time.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t len = decode_utf8(text, i, c);
    if (len == 0) {  // not UTF-8: the byte stays as it is
      out += text[i++];
      continue;
    }
    if (!escape(out, c)) out.append(text.substr(i, len));
    i += len;
  }
}

}  // namespace

std::string debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, [](std::string& o, char32_t c) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
      return true;
    }
    if (append_control_escape(o, c)) return true;
    // Combining characters would otherwise merge with the quote or the
    // character before them.
    if (!grapheme_extend(c)) return false;
    append_hex_escape(o, c);
    return true;
  });
  out += '"';
  return out;
}

namespace {

// Characters that are no control characters but still change how a line
// reads: the line and paragraph separators (a line break to any reader that
// splits by Unicode's rules), the bidirectional marks, embeddings,
// overrides and isolates (they reorder the rest of the line), and the
// invisible zero-width space and byte order mark (two names would look the
// same). The zero-width non-joiner and joiner are not among them: they
// belong to the spelling of emoji sequences and of Persian and Indic words.
bool disguises_a_line(char32_t c) {
  return c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200B || c == 0xFEFF;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, [](std::string& o, char32_t c) {
    if (append_control_escape(o, c)) return true;
    if (!disguises_a_line(c)) return false;
    append_hex_escape(o, c);
    return true;
  });
  return out;
}

namespace {

// The texts in debug form, separated by ", ", between `open` and `close`.
std::string debug_sequence(std::span<const std::string> texts, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(texts[i]);
  }
  out += close;
  return out;
}

}  // namespace

std::string debug_set(std::span<const std::string> texts) { return debug_sequence(texts, '{', '}'); }

std::string debug_list(std::span<const std::string> texts) { return debug_sequence(texts, '[', ']'); }

namespace {

std::string shape_text(std::span<const std::size_t> shape, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += close;
  return out;
}

}  // namespace

std::string format_shape(std::span<const std::size_t> shape) { return shape_text(shape, '(', ')'); }

std::string format_shape_list(std::span<const std::size_t> shape) { return shape_text(shape, '[', ']'); }

std::string join(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

std::string FormatArg::render(std::string_view spec) const {
  const bool debug = spec == ":?";
  const bool fixed3 = spec == ":.3";
  if (!debug && !fixed3 && !spec.empty()) throw Fault("unknown placeholder {" + std::string(spec) + "}");
  switch (kind_) {
    case Kind::Integer:
      return std::to_string(i_);
    case Kind::Unsigned:
      return std::to_string(u_);
    case Kind::Real:
      return fixed3 ? format_real_fixed3(r_) : format_real(r_);
    case Kind::Text:
      return debug ? debug_text(text_) : std::string(text_);
    case Kind::TextList:
      return debug ? debug_list(*list_) : join(*list_, ", ");
    case Kind::Shape:
      return format_shape(shape_->dims);
  }
  throw Fault("unknown format argument");
}

std::string fill_args(std::string_view templ, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(templ.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{') {
      std::size_t close = templ.find('}', i);
      if (close == std::string_view::npos) throw Fault("unterminated placeholder in message template");
      if (next >= args.size()) throw Fault("too few arguments for message template");
      out += args[next++].render(templ.substr(i + 1, close - i - 1));
      i = close;
    } else {
      out += templ[i];
    }
  }
  if (next != args.size()) throw Fault("too many arguments for message template");
  return out;
}

}  // namespace quorvane_base
