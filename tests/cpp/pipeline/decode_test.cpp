/*
 * Checks the decoders that read a record from JSON text, a JSON value or TOML text through a
 * reader supplied by the caller. read_probe describes Probe's three fields in a RecordShape. As
 * read_record hands over each present field by its index in that shape, read_probe stores the
 * value into the matching member. json_error and value_error reduce a result to its error text or
 * "<ok>", so each case compares one string. The cases fix the exact messages and positions, the
 * TOML report layout and key ordering, and require very deep nesting to come back as an error
 * rather than exhausting the stack.
 */
#include "application/pipeline/decode.hpp"

#include <gtest/gtest.h>

namespace qp = quorvane_pipeline;

namespace {

// A small record with three fields, one required.
struct Probe {
  // Only name is required by the shape in read_probe; rate and flag keep these initial values when
  // the input leaves them out.
  std::string name;
  double rate = 1.0;
  bool flag = false;
};

qp::Decoded<Probe> read_probe(const qp::Node& node) {
  // Built on the first call only. The order of entries fixes each field's index (name 0, rate 1,
  // flag 2), the order listed in unknown-field messages, the positions in the array form, and the
  // 3 in "expected struct Probe with 3 elements".
  static const qp::RecordShape shape{"Probe", {{"name", true}, {"rate", false}, {"flag", false}}};
  Probe p;
  // The lambda is called once for each present field with its index into shape. A failed read in
  // any branch becomes read_probe's error, as in "invalid type: integer `5`, expected a string".
  QV_TRY_STATUS(qp::read_record(node, shape, [&](std::size_t field, const qp::Node& value) -> qp::DecodeStatus {
    if (field == 0) {
      QV_TRY(p.name, qp::read_string(value));
    } else if (field == 1) {
      QV_TRY(p.rate, qp::read_f64(value));
    } else {
      // Any index other than 0 or 1 lands here; flag at index 2 is the only field left in shape.
      QV_TRY(p.flag, qp::read_bool(value));
    }
    // An empty status lets read_record go on to the next field.
    return {};
  }));
  return p;
}

// Returns "<ok>" on success, so each case compares a single string and Probe's content is not
// looked at.
std::string json_error(std::string_view text) {
  auto r = qp::decode_json_text<Probe>(text, read_probe);
  return r.ok() ? std::string("<ok>") : r.error();
}

// The same reduction for an already parsed Json value, which has no source position to report.
std::string value_error(const qp::Json& value) {
  auto r = qp::decode_json_value<Probe>(value, read_probe);
  return r.ok() ? std::string("<ok>") : r.error();
}

}  // namespace

// Each text error ends with " at line L column C". In {"rate": 2} the closing brace is the 11th
// character, where the object ends without name, hence column 11. In ["a", 2, true, 4] the fourth
// element starts at column 16 and is reported as trailing because the shape has only three fields.
TEST(Decode, JsonTextMessagesEndWithThePosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"rate": 2})", "missing field `name` at line 1 column 11"},
      {R"({"name": "a", "nme": 1})", "unknown field `nme`, expected one of `name`, `rate`, `flag` at line 1 column 19"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"name\": \"a\",\n \"flag\": \"no\"}", "invalid type: string \"no\", expected a boolean at line 2 column 13"},
      {R"({"name": "a", "rate": [1]})", "invalid type: sequence, expected f64 at line 1 column 23"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Probe with 3 elements at line 1 column 2"},
      {R"(["a", 2, true, 4])", "trailing characters at line 1 column 16"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
  };
  // Streaming the text after EXPECT_EQ shows which input failed.
  for (const auto& c : cases) EXPECT_EQ(json_error(c.text), c.message) << c.text;
}

TEST(Decode, JsonSyntaxErrorsCarryThePosition) {
  std::string e = json_error("{\"name\": \"a\"} x");
  EXPECT_NE(e.find("at line 1 column 15"), std::string::npos) << e;
  e = json_error("{\n  \"name\": }");
  EXPECT_NE(e.find(" at line 2 column 11"), std::string::npos) << e;
}

// A two-element array fills name and rate in shape order and leaves flag at its default, while []
// fails because name is required.
TEST(Decode, ArrayFormAndDefaults) {
  auto r = qp::decode_json_text<Probe>(R"(["a", 2])", read_probe);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->rate, 2.0);
  EXPECT_FALSE(r->flag);
}

TEST(Decode, ValuesCarryNoPosition) {
  EXPECT_EQ(value_error(qp::Json{{"name", "a"}, {"x", 1}}),
            "unknown field `x`, expected one of `name`, `rate`, `flag`");
  EXPECT_EQ(value_error(qp::Json::object()), "missing field `name`");
  EXPECT_EQ(value_error(qp::Json{{"name", "a"}, {"rate", "fast"}}),
            "invalid type: string \"fast\", expected f64");
  EXPECT_EQ(value_error(qp::Json{{"name", "a"}, {"rate", 1.5}}), "<ok>");
}

TEST(Decode, TomlReportsShowTheSourceLine) {
  auto r = qp::decode_toml_text<Probe>("name = \"a\"\nflag = 3\n", read_probe);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | flag = 3\n"
            "  |        ^\n"
            "invalid type: integer `3`, expected a boolean\n");
  auto missing = qp::decode_toml_text<Probe>("", read_probe);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | \n"
            "  | ^\n"
            "missing field `name`\n");
  auto syntax = qp::decode_toml_text<Probe>("name = \"a\"\nrate = = 2\n", read_probe);
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().rfind("TOML parse error at line 2, column ", 0), 0u) << syntax.error();
  EXPECT_NE(syntax.error().find("2 | rate = = 2\n"), std::string::npos) << syntax.error();
}

// parse_toml_text only parses, and node_to_json turns the tree into Json. Keys written z, a, m
// come out as a, m, z, the integer 1 stays an integer and the mixed array keeps its order.
TEST(Decode, TomlTablesAreVisitedInKeyOrder) {
  auto r = qp::parse_toml_text("[t]\nz = 1\na = 2.5\nm = [true, \"s\"]\n");
  ASSERT_TRUE(r.ok()) << r.error();
  qp::Json j = qp::node_to_json(r.value());
  EXPECT_EQ(qp::to_compact_json(j), R"({"t":{"a":2.5,"m":[true,"s"],"z":1}})");
}

// 100000 nested arrays inside name must fail with "recursion limit exceeded" and a position. The
// 100 levels under an unknown key go through parse_json_text, which parses without decoding into
// Probe, and succeed.
TEST(Decode, DeepJsonNestingIsRefusedNotOverflowed) {
  std::string deep = "{\"name\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string e = json_error(deep);
  EXPECT_EQ(e.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << e.substr(0, 80);
  std::string fine = "{\"name\": \"a\", \"x\": " + std::string(100, '[') + std::string(100, ']') + "}";
  auto r = qp::parse_json_text(fine);
  EXPECT_TRUE(r.ok());
}

TEST(Decode, DeepTomlNestingIsRefusedNotOverflowed) {
  // Dotted keys and table headers nest tables without any bracket.
  auto dotted = [](std::size_t depth, bool header) {
    // The depth counts parts: dotted(3, false) gives "a.k.k = 1\n" and dotted(3, true) gives
    // "[a.k.k]\n".
    std::string text = header ? "[a" : "a";
    for (std::size_t i = 1; i < depth; ++i) text += ".k";
    text += header ? "]\n" : " = 1\n";
    return text;
  };
  // At 20000 parts both forms are refused with the usual TOML report and the depth message on its
  // own line; at 100 parts both are read.
  for (const std::string& text : {dotted(20000, false), dotted(20000, true)}) {
    auto r = qp::parse_toml_text(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("TOML parse error at line 1, column ", 0), 0u) << r.error().substr(0, 80);
    EXPECT_NE(r.error().find("\nrecursion limit exceeded\n"), std::string::npos) << r.error().substr(0, 80);
  }
  EXPECT_TRUE(qp::parse_toml_text(dotted(100, false)).ok());
  EXPECT_TRUE(qp::parse_toml_text(dotted(100, true)).ok());
  // A million parts: the TOML library's own recursion over the tree it builds
  // would exhaust the stack, so such text never reaches it.
  std::string inline_tables = "x = ";
  for (int i = 0; i < 100000; ++i) inline_tables += "{a = ";
  const std::string arrays = "x = " + std::string(100000, '[');
  // Neither part is deep alone, yet together they nest 600 levels, so the depth under a header
  // carries over to the keys below it.
  const std::string under_header = dotted(300, true) + dotted(300, false);  // 600 levels
  // Only the report prefix is checked here; the inline-table and array texts open 100000 levels
  // and never close them.
  for (const std::string& text : {dotted(1000000, false), dotted(1000000, true), inline_tables, arrays, under_header}) {
    auto r = qp::parse_toml_text(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("TOML parse error at line ", 0), 0u) << r.error().substr(0, 80);
  }
}

// Each text has many dots, brackets, quotes or equal signs that are not nesting. They include 2000
// decimal points in floats, a quoted key of 2000 dots, brackets and keys inside strings and
// comments, dotted keys in an inline table, an array-of-tables header and a fractional datetime.
// All of them must parse.
TEST(Decode, TomlDepthScanFollowsStringsCommentsAndValues) {
  // Dots, brackets, quotes and equal signs inside strings, comments and
  // numbers are not keys: none of these is refused for depth.
  std::string floats = "v = [";
  for (int i = 0; i < 2000; ++i) floats += "1.5, ";
  floats += "]\n";
  const std::string texts[] = {
      floats,
      "[\"" + std::string(2000, '.') + "\"]\nk = 1\n",
      "a = \"x.y.z = [[[{\" # a.b.c.d = [\n'b.c' = 'd.e.f'\n",
      R"(s = """
line [x.y]
"q" \" = ''"""
t = '''it's [a.b] ''''
)",
      "t = { a.b = [1, {c.d = 2},], e = {} }\n[[x.y]]\nz = 1979-05-27T07:32:00.999Z\n",
      "u = {\n  a = 1, # a comment\n  b = [\n 2,\n ],\n}\n",
  };
  for (const std::string& text : texts) {
    auto r = qp::parse_toml_text(text);
    // The error is printed only when one exists, so r.error() is never called on success.
    EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error());
  }
}

TEST(Decode, NonAsciiCharactersInTomlAreReadOrRefused) {
  // Characters of U+00A1..U+0499 and U+FB26..U+FEFE where the reader tests
  // for white space (a table header, after a key or a value) once reached an
  // unreachable branch of the TOML library.
  auto header = qp::parse_toml_text("[\xd1\xb5]\nx = 1\n[caf\xc3\xa9]\ny = 2\n");  // [ѵ], [café]
  // The second header sorts first in the output because keys are ordered by their bytes.
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(qp::to_compact_json(qp::node_to_json(header.value())), "{\"caf\xc3\xa9\":{\"y\":2},\"\xd1\xb5\":{\"x\":1}}");
  const char* refused[] = {
      "x\xc2\xa1 = 1\n",      // ¡ after a key
      "a = 1 \xd1\xb5\n",     // ѵ after a value
      "a = 1 \xef\xb0\x80\n",  // U+FC00 after a value
      "[a \xef\xbb\x80]\n",    // U+FEC0 inside a header
  };
  for (const char* text : refused) {
    auto r = qp::parse_toml_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().rfind("TOML parse error at line 1, column ", 0), 0u) << r.error();
  }
}

// JSON has no non-finite numbers, so nan, inf and -inf each become null while 1.5 is kept.
TEST(Decode, NonFiniteTomlRealsBecomeNullAsJson) {
  auto r = qp::parse_toml_text("a = nan\nb = inf\nc = -inf\nd = 1.5\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(qp::to_compact_json(qp::node_to_json(r.value())), R"({"a":null,"b":null,"c":null,"d":1.5})");
}
