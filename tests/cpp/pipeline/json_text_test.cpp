/*
 * Checks the exact text produced by the pipeline's JSON helpers: real numbers through
 * format_json_real, strings through json_string, and whole values through the compact and pretty
 * writers. Every expectation is a literal string, so any change to number formatting, escaping,
 * member order or indentation fails a comparison.
 */
#include "application/pipeline/json_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qp = quorvane_pipeline;

// Integral reals keep a trailing ".0". Large and tiny magnitudes switch to exponent form with no
// leading zeros and a "+" only on positive exponents: 1e15 is still written out in full, while
// 1e16 becomes "1e+16". NaN and infinities become null.
TEST(JsonText, RealsUseTheFixedNumberFormat) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {6.0, "6.0"},         {0.25, "0.25"},         {0.00001, "0.00001"}, {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},   {0.0, "0.0"},           {-0.0, "-0.0"},       {3.0, "3.0"},
      {2e-6, "2e-6"},       {123456789.5, "123456789.5"}, {1e15, "1000000000000000.0"},
      {9.999999999999998e15, "9999999999999998.0"}, {-2.5e20, "-2.5e+20"}, {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {-std::numeric_limits<double>::infinity(), "null"},
  };
  // Streaming c.text names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(qp::format_json_real(c.value), c.text) << c.text;
}

// std::stod must give back the identical double, so the formatter has to emit enough digits to
// round-trip rather than a fixed precision.
TEST(JsonText, RealsReadBackExactly) {
  for (double v : {0.1, 1.0 / 7.0, 1e-5, 9.87654321e-6, 123.456e10, 6.02214076e23}) {
    std::string text = qp::format_json_real(v);
    EXPECT_EQ(std::stod(text), v) << text;
  }
}

TEST(JsonText, StringsEscapeOnlyWhatTheFormatEscapes) {
  EXPECT_EQ(qp::json_string("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(qp::json_string("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(qp::json_string(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  // The explicit length makes the NUL byte part of the input instead of ending it.
  EXPECT_EQ(qp::json_string(std::string("\0", 1)), R"("\u0000")");
  EXPECT_EQ(qp::json_string("h\xC3\xA9llo \xE2\x82\xAC"), "\"h\xC3\xA9llo \xE2\x82\xAC\"");
}

TEST(JsonText, CompactKeepsMemberOrderAndHasNoWhitespace) {
  qp::Json v = qp::Json::object();
  v["op"] = "emd";
  v["version"] = "0.2.0";
  // Members keep insertion order rather than being sorted, so "z" is written before "a".
  v["params"] = {{"z", 1}, {"a", -2}, {"r", 6.0}, {"l", qp::Json::array({true, false, nullptr})}};
  v["inputs"] = qp::Json::object();
  EXPECT_EQ(qp::to_compact_json(v),
            R"({"op":"emd","version":"0.2.0","params":{"z":1,"a":-2,"r":6.0,"l":[true,false,null]},"inputs":{}})");
  // The largest uint64 is printed as an exact integer, not through the real formatter.
  EXPECT_EQ(qp::to_compact_json(qp::Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonText, PrettyIndentsByTwoSpaces) {
  qp::Json v = qp::Json::object();
  v["name"] = "x";
  v["empty_object"] = qp::Json::object();
  v["empty_array"] = qp::Json::array();
  v["list"] = qp::Json::array({1, qp::Json{{"k", 0.5}}});
  EXPECT_EQ(qp::to_pretty_json(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": 0.5\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty container prints as {} with no line break, as the nested empties above do.
  EXPECT_EQ(qp::to_pretty_json(qp::Json::object()), "{}");
}
