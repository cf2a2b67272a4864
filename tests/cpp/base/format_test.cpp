/*
 * Unit tests for the base text helpers. They cover shortest and three-decimal real formatting,
 * quoted debug text, and escaping of control characters and of line, bidirectional and invisible
 * characters. They also cover the placeholder filler, the Result/Status type with QV_TRY
 * propagation, checked size arithmetic, Unicode trimming before number parsing, and the total
 * order on doubles. A local UTF-8 encoder builds inputs for every Unicode scalar value.
 */
#include "domain/base/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

#include "domain/base/fault.hpp"
#include "domain/base/number.hpp"
#include "domain/base/result.hpp"

using namespace quorvane_base;

// Expectations are the shortest text that reads back exactly, always positional: 1e16 prints all
// 17 digits and 1e-7 prints its leading zeros. NaN and the infinities get fixed words.
TEST(FormatReal, ShortestPositional) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2"},
      {0.25, "0.25"},
      {1e-7, "0.0000001"},
      {1e16, "10000000000000000"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {250.0, "250"},
      {-1.5, "-1.5"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text) << c.text;
  // The smallest subnormal reads back exactly and has no exponent.
  std::string tiny = format_real(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.find('e'), std::string::npos);
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
  std::string huge = format_real(std::numeric_limits<double>::max());
  // DBL_MAX is about 1.8e308, so its positional form has 309 integer digits and no fraction.
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(std::strtod(huge.c_str(), nullptr), std::numeric_limits<double>::max());
}

TEST(FormatReal, ThreeDecimals) {
  EXPECT_EQ(format_real_fixed3(2.0), "2.000");
  EXPECT_EQ(format_real_fixed3(0.12345), "0.123");
  EXPECT_EQ(format_real_fixed3(0.0005), "0.001");  // 0.0005 is slightly above in binary
  EXPECT_EQ(format_real_fixed3(-1.25), "-1.250");
  EXPECT_EQ(format_real_fixed3(std::nan("")), "NaN");
  EXPECT_EQ(format_real_fixed3(-INFINITY), "-inf");
}

TEST(DebugText, Escapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"modes", "\"modes\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // é unchanged
      {"e\xcc\x81", "\"e\\u{301}\""},               // combining acute accent escaped
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK unchanged
      {"it's/ok", "\"it's/ok\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.in), c.out) << c.out;
}

// Inside a printed line only the control characters are escaped, with the
// escapes of the quoted form; everything else stays as it is.
TEST(EscapeControls, OnlyControlCharacters) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"sub-01", "sub-01"},
      {"", ""},
      {"a\nFAILED fake", "a\\nFAILED fake"},
      {"a\r  FAILED  b", "a\\r  FAILED  b"},
      {"a\x1b[2K\x1b[1Ab", "a\\u{1b}[2K\\u{1b}[1Ab"},
      {"a\tb", "a\\tb"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"del\x7f", "del\\u{7f}"},
      {"nel\xc2\x85" "csi\xc2\x9b" "2J", "nel\\u{85}csi\\u{9b}2J"},
      {"\x01\x1f", "\\u{1}\\u{1f}"},
      {"q\"b\\s", "q\"b\\s"},                       // quotes and backslashes unchanged
      {"e\xcc\x81 caf\xc3\xa9", "e\xcc\x81 caf\xc3\xa9"},  // combining and accented letters unchanged
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},              // U+00A0 is not a control
      {"bad\xff\xc2", "bad\xff\xc2"},                // bytes that are not UTF-8 unchanged
      {"\xc2\n", "\xc2\\n"},                         // a cut sequence does not swallow the line end
  };
  // Quotes and backslashes stay bare here, unlike in debug_text, since the result is not a quoted
  // string.
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
}

namespace {

// Encodes one code point as UTF-8 with no validation. For example, U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9, matching the "caf\xc3\xa9" input above.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

// Every character of the general category Cc (U+0000 to U+001F and U+007F
// to U+009F) is escaped, and so are the line and paragraph separators, the
// bidirectional controls and the invisible U+200B and U+FEFF, as \u{...};
// every other character stays as it is.
TEST(EscapeControls, ExactlyTheControlCategoryAndTheLineDisguises) {
  const std::set<char32_t> disguises = {0x2028, 0x2029, 0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                        0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0x200B, 0xFEFF};
  // Walks every code point up to U+10FFFF. This covers the whole C0 and C1 ranges and both planes
  // of the listed disguises.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are skipped because they have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const std::string text = utf8(c);
    const std::string shown = escape_controls(text);
    if (control) {
      ASSERT_EQ(shown.front(), '\\') << static_cast<std::uint32_t>(c);
      // The search string is built with an explicit length of 6 so that it includes the NUL byte.
      // Without that length, the NUL would end the literal.
      ASSERT_EQ(shown.find_first_of(std::string("\0\n\r\t\x1b\x7f", 6)), std::string::npos);
    } else if (disguises.count(c) != 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      ASSERT_EQ(shown, hex) << static_cast<std::uint32_t>(c);
    } else {
      ASSERT_EQ(shown, text) << static_cast<std::uint32_t>(c);
    }
  }
}

// The debug form of messages escapes controls only: the line disguises
// stay as they are there, and so do the joiners in printed lines.
TEST(EscapeControls, LineDisguisesStayInTheDebugForm) {
  // debug_text, unlike escape_controls, leaves these characters as they are inside its quotes.
  for (char32_t c : {0x2028, 0x2029, 0x061C, 0x200E, 0x200F, 0x202A, 0x202E, 0x2066, 0x2069, 0x200B, 0xFEFF}) {
    const std::string text = "a" + utf8(c) + "b";
    EXPECT_EQ(debug_text(text), "\"" + text + "\"") << static_cast<std::uint32_t>(c);
  }
  // An emoji sequence joined by U+200D and a letter followed by U+200C must pass escape_controls
  // unchanged.
  const std::string joined = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb m\xdb\x8c\xe2\x80\x8c";  // ZWJ, ZWNJ
  EXPECT_EQ(escape_controls(joined), joined);
  // A line separator inside a label is escaped, so it cannot make the text after it look like a
  // separate output line.
  EXPECT_EQ(escape_controls("sub-a\xe2\x80\xa8  FAILED  x"), "sub-a\\u{2028}  FAILED  x");
}

// Combining characters that extend the one before them are escaped, every
// other printable character stays; the expectations are the Grapheme_Extend
// entries of the Unicode character database (DerivedCoreProperties.txt).
TEST(DebugText, CombiningCharactersOfManyScripts) {
  const struct {
    char32_t base;
    char32_t mark;
    bool escaped;
    const char* what;
  } cases[] = {
      {U'a', 0x0301, true, "Latin: combining acute accent (Mn)"},
      {U'a', 0x1AB0, true, "Latin: combining doubled circumflex (Mn, extended block)"},
      {0x0438, 0x0483, true, "Cyrillic: titlo (Mn)"},
      {0x0915, 0x0941, true, "Devanagari: vowel sign u (Mn)"},
      {0x0915, 0x094D, true, "Devanagari: virama (Mn)"},
      {0x0915, 0x0901, true, "Devanagari: candrabindu (Mn)"},
      {0x0915, 0x093F, false, "Devanagari: vowel sign i is a spacing mark (Mc)"},
      {0x0995, 0x09BE, true, "Bengali: vowel sign aa, a spacing mark that extends"},
      {0x05D0, 0x05B7, true, "Hebrew: patah (Mn)"},
      {0x05D0, 0x05BF, true, "Hebrew: rafe (Mn)"},
      {0x05D0, 0x05BE, false, "Hebrew: maqaf is punctuation"},
      {0x0628, 0x064E, true, "Arabic: fatha (Mn)"},
      {0x0628, 0x0670, true, "Arabic: superscript alef (Mn)"},
      {0x0628, 0x06D6, true, "Arabic: small high ligature (Mn)"},
      {0x0E01, 0x0E31, true, "Thai: mai han-akat (Mn)"},
      {0x0E01, 0x0E33, false, "Thai: sara am is a letter"},
      {0x0F40, 0x0F71, true, "Tibetan: vowel sign aa (Mn)"},
      {0x1000, 0x102D, true, "Myanmar: vowel sign i (Mn)"},
      {0x1780, 0x17B4, true, "Khmer: inherent vowel (Mn)"},
      {0x1E900, 0x1E944, true, "Adlam: alif lengthener (Mn, astral)"},
      {0x30AB, 0x3099, true, "Kana: combining voiced sound mark (Mn)"},
      {0xFF76, 0xFF9E, true, "Halfwidth kana: voiced sound mark (Lm, extends)"},
      {0x2764, 0xFE0F, true, "variation selector 16"},
      {0x8FBB, 0xE0100, true, "variation selector 17 (astral)"},
      {U'1', 0x20E3, true, "combining enclosing keycap (Me)"},
      {0x0646, 0x200C, true, "zero width non-joiner extends"},
      {0x0646, 0x200D, false, "zero width joiner does not extend"},
      {0x1F44B, 0x1F3FB, false, "emoji modifier is a base character"},
      {0x1F3F4, 0xE0067, true, "tag character (flag sequences)"},
      {U'x', 0xE0001, false, "language tag does not extend"},
      {0x1D158, 0x1D165, true, "musical symbol combining stem (Mc, extends)"},
      {0x1100, 0x1160, false, "Hangul jamo filler is a letter"},
  };
  // Each case pairs a base character with one mark and expects only the mark escaped when it
  // extends the base; otherwise the pair is quoted unchanged.
  for (const auto& c : cases) {
    const std::string in = utf8(c.base) + utf8(c.mark);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c.mark));
    const std::string expected =
        "\"" + utf8(c.base) + (c.escaped ? "\\u{" + std::string(hex) + "}" : utf8(c.mark)) + "\"";
    EXPECT_EQ(debug_text(in), expected) << c.what;
  }
}

TEST(DebugText, ListsAndShapes) {
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"v.modes", "a\"b"}), "[\"v.modes\", \"a\\\"b\"]");
  EXPECT_EQ(format_shape(std::vector<std::size_t>{2, 3}), "(2, 3)");
  EXPECT_EQ(format_shape(std::vector<std::size_t>{4, 1, 2}), "(4, 1, 2)");
  EXPECT_EQ(format_shape_list(std::vector<std::size_t>{2, 3, 1000}), "[2, 3, 1000]");
  EXPECT_EQ(format_shape_list(std::vector<std::size_t>{}), "[]");
}

// {} prints plainly, {:?} in debug form and {:.3} with three decimals. A vector joins with ", "
// under {} but becomes a bracketed list under {:?}.
TEST(Fill, PlaceholdersInOrder) {
  std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(fill("series needs at least 2 samples, got {}", std::size_t{1}),
            "series needs at least 2 samples, got 1");
  EXPECT_EQ(fill("duplicate channel label {:?}", "a"), "duplicate channel label \"a\"");
  EXPECT_EQ(fill("rate {} and {:.3} of {:?} in {} or {:?}", 0.5, 2.0, "x", names, names),
            "rate 0.5 and 2.000 of \"x\" in a, b or [\"a\", \"b\"]");
  EXPECT_EQ(fill("shape {:?}", ShapeArg{{2, 3}}), "shape (2, 3)");
  EXPECT_EQ(fill("{} and {}", -3, 7u), "-3 and 7");
  // Too few or too many arguments for the placeholders throw a Fault rather than silently
  // truncating.
  EXPECT_THROW(fill("{} {}", 1), Fault);
  EXPECT_THROW(fill("{}", 1, 2), Fault);
}

namespace {
struct Oops {
  std::string why;
};
// Returns an Oops error for odd input and half the value otherwise.
Result<int, Oops> half(int x) {
  if (x % 2) return Err{Oops{"odd"}};
  return x / 2;
}
Result<int, Oops> quarter(int x) {
  // QV_TRY binds the value on success and returns the error from quarter at once on failure.
  QV_TRY(int h, half(x));
  return half(h);
}
}  // namespace

TEST(ResultType, ValuesErrorsAndPropagation) {
  // 8 halves to 4 and then to 2.
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and the second half call fails on the odd value, so the error propagates out of
  // quarter.
  auto bad = quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().why, "odd");
  // Reading the value of an error result throws a Fault.
  EXPECT_THROW((void)bad.value(), Fault);
  // A default-constructed Status counts as success.
  Status<Oops> fine;
  EXPECT_TRUE(fine.ok());
  Status<Oops> failed = Err{Oops{"no"}};
  EXPECT_EQ(failed.error().why, "no");
}

TEST(CheckedArithmetic, Overflow) {
  EXPECT_EQ(checked_mul(3, 4), 12u);
  // 2^40 · 2^40 = 2^80 exceeds a 64-bit size_t, so the multiplication throws length_error instead
  // of wrapping.
  EXPECT_THROW(checked_mul(std::size_t{1} << 40, std::size_t{1} << 40), std::length_error);
  EXPECT_THROW(checked_add(~std::size_t{0}, 1), std::length_error);
}

TEST(Format, BracedSets) {
  EXPECT_EQ(debug_set(std::vector<std::string>{}), "{}");
  EXPECT_EQ(debug_set(std::vector<std::string>{"rest", "ta\"sk"}), "{\"rest\", \"ta\\\"sk\"}");
}

// Trimming strips Unicode white space such as U+00A0, U+3000, U+2003, U+2029 and U+2009 from both
// ends. parse_number itself accepts no spaces, decimal commas or hex.
TEST(Numbers, UnicodeTrimThenTheTableRule) {
  EXPECT_EQ(trim_unicode_space(" \t12\u00a0\u3000"), "12");
  EXPECT_EQ(trim_unicode_space("\u2003a b\u2029"), "a b");
  EXPECT_EQ(trim_unicode_space("\u00a0"), "");
  EXPECT_EQ(trim_unicode_space("\u00e9"), "\u00e9");  // not white space
  // After the thin space is trimmed, "-.5e1" parses as −0.5·10 = −5.
  EXPECT_EQ(parse_number(trim_unicode_space("\u2009-.5e1 ")), -5.0);
  EXPECT_FALSE(parse_number(" 12").has_value());  // the rule itself trims nothing
  EXPECT_FALSE(parse_number("1,5").has_value());
  EXPECT_FALSE(parse_number("0x10").has_value());
}

TEST(Numbers, TotalOrderMatchesTheStandardOne) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The values are listed in ascending total order, so "less" must agree both with
  // std::strong_order and with index order. −NaN sorts first, −0 sorts before +0, and +NaN sorts
  // last.
  const std::vector<double> values = {-nan, -inf, -1e308, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 1e308, inf, nan};
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      const bool expected = std::strong_order(values[i], values[j]) < 0;
      EXPECT_EQ(total_order_less(values[i], values[j]), expected) << i << " " << j;
      EXPECT_EQ(total_order_less(values[i], values[j]), i < j) << i << " " << j;
    }
  }
}
