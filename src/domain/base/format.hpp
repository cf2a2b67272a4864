#pragma once
// The text forms every message of the system uses:
//   "{}"    a count in decimal, a text unchanged, a real by its shortest
//           round-trip digits in positional notation (2, 0.25, 0.0000001,
//           NaN, inf, -inf; never an exponent);
//   "{:.3}" a real with exactly three decimals;
//   "{:?}"  a text in debug form ("a\"b"), a list of texts in list form
//           (["a", "b"]), a shape as a parenthesised list ((2, 3));
//   a set of texts in braces, each in debug form ({"rest", "task"}; {}).
// A shape also has a bracketed form ([2, 3]) for messages that show it as a
// list of numbers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvane_base {

std::string format_real(double value);          // "{}"
std::string format_real_fixed3(double value);   // "{:.3}"
std::string debug_text(std::string_view text);  // "{:?}" of a text
// `text` with its control characters (C0, DEL, C1) escaped as debug_text
// escapes them (\n, \t, \r, \0, \u{1b}, \u{85}), and in the same \u{...}
// form the characters that split, reorder or hide parts of a line: the line
// and paragraph separators U+2028 and U+2029, the bidirectional controls
// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069, and the
// invisible U+200B and U+FEFF. Nothing else changes: no quotes around it,
// quotes, backslashes, combining characters, U+200C and U+200D as they are,
// bytes that are not UTF-8 as they are. A line shown in this form holds no
// line end, no terminal escape sequence and no change of direction of its
// own. (debug_text, and with it every message, escapes controls only.)
std::string escape_controls(std::string_view text);
std::string debug_list(std::span<const std::string> texts);  // "{:?}" of a list of texts
// The texts in debug form, separated by ", ", inside braces; {} when empty.
// The caller gives them in the order wanted (sets: byte order).
std::string debug_set(std::span<const std::string> texts);
std::string format_shape(std::span<const std::size_t> shape);  // (2, 3)
std::string format_shape_list(std::span<const std::size_t> shape);  // [2, 3]
std::string join(std::span<const std::string> texts, std::string_view separator);

// A shape argument for fill(): renders as (2, 3).
struct ShapeArg {
  std::vector<std::size_t> dims;
};

// One argument of fill(), rendered according to its placeholder.
class FormatArg {
 public:
  enum class Kind { Integer, Unsigned, Real, Text, TextList, Shape };

  template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool>)
  FormatArg(I v) : kind_(Kind::Integer), i_(v) {}  // NOLINT(implicit)
  template <class U>
    requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  FormatArg(U v) : kind_(Kind::Unsigned), u_(v) {}  // NOLINT(implicit)
  FormatArg(double v) : kind_(Kind::Real), r_(v) {}  // NOLINT(implicit)
  FormatArg(std::string_view v) : kind_(Kind::Text), text_(v) {}  // NOLINT(implicit)
  FormatArg(const std::string& v) : kind_(Kind::Text), text_(v) {}  // NOLINT(implicit)
  FormatArg(const char* v) : kind_(Kind::Text), text_(v) {}  // NOLINT(implicit)
  FormatArg(const std::vector<std::string>& v) : kind_(Kind::TextList), list_(&v) {}  // NOLINT(implicit)
  FormatArg(const ShapeArg& v) : kind_(Kind::Shape), shape_(&v) {}  // NOLINT(implicit)

  // spec is the text between '{' and '}': "", ":?" or ":.3".
  std::string render(std::string_view spec) const;

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double r_ = 0.0;
  std::string_view text_;
  const std::vector<std::string>* list_ = nullptr;
  const ShapeArg* shape_ = nullptr;
};

std::string fill_args(std::string_view templ, std::span<const FormatArg> args);

// Fills the placeholders of `templ` in order: fill("got {} for {:?}", 3, name).
template <class... A>
std::string fill(std::string_view templ, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return fill_args(templ, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace quorvane_base
