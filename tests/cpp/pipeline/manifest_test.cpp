/*
 * Tests RunManifest, the record of one pipeline run. Its JSON text must follow a fixed member
 * order and two-space layout, and reading that text back must give an equal manifest. from_json
 * must accept or refuse hand-written documents with specific error texts. sample() builds a
 * one-step manifest whose step id contains a quote and a newline, so escaping is exercised in both
 * directions.
 */
#include "application/pipeline/manifest.hpp"

#include <gtest/gtest.h>

namespace qp = quorvane_pipeline;

namespace {

// The key's text is 64 copies of c, so 'a' and 'b' give keys that are easy to tell apart in the
// expected text.
qp::ArtifactKey key(char c) { return qp::ArtifactKey::from_text(std::string(64, c)); }

qp::RunManifest sample() {
  qp::RunManifest m;
  m.pipeline = "demo";
  m.quorvane_version = "0.2.0";
  m.inputs = {{"bold", key('a')}};
  qp::StepRecord s;
  // The quote and newline must be escaped when written and restored when read.
  s.id = "mo\"des\n";
  s.op = "emd";
  s.op_version = "0.2.0";
  s.params = qp::Json{{"max_imfs", 6}, {"sd", 0.25}};
  s.inputs = {{"signal", key('a')}};
  s.outputs = {{"modes", key('b')}};
  s.cached = false;
  s.stored = true;
  s.seconds = 3.0;
  m.steps.push_back(s);
  return m;
}

}  // namespace

TEST(Manifest, WritesTheFixedLayout) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The order is fixed: pipeline, version, inputs, steps, and within each step id through seconds.
  // Reals use the same rules as format_json_real, so 3.0 keeps its ".0".
  EXPECT_EQ(sample().to_json(),
            "{\n"
            "  \"pipeline\": \"demo\",\n"
            "  \"quorvane_version\": \"0.2.0\",\n"
            "  \"inputs\": {\n"
            "    \"bold\": \"" + a + "\"\n"
            "  },\n"
            "  \"steps\": [\n"
            "    {\n"
            "      \"id\": \"mo\\\"des\\n\",\n"
            "      \"op\": \"emd\",\n"
            "      \"op_version\": \"0.2.0\",\n"
            "      \"params\": {\n"
            "        \"max_imfs\": 6,\n"
            "        \"sd\": 0.25\n"
            "      },\n"
            "      \"inputs\": {\n"
            "        \"signal\": \"" + a + "\"\n"
            "      },\n"
            "      \"outputs\": {\n"
            "        \"modes\": \"" + b + "\"\n"
            "      },\n"
            "      \"cached\": false,\n"
            "      \"stored\": true,\n"
            "      \"seconds\": 3.0\n"
            "    }\n"
            "  ]\n"
            "}");
  qp::RunManifest empty;
  empty.pipeline = "e";
  empty.quorvane_version = "0.2.0";
  // Empty maps and an empty step list print inline as {} and [].
  EXPECT_EQ(empty.to_json(), "{\n  \"pipeline\": \"e\",\n  \"quorvane_version\": \"0.2.0\",\n  \"inputs\": {},\n  \"steps\": []\n}");
  qp::RunManifest small = sample();
  small.steps[0].seconds = 2e-6;
  // Tiny and zero durations follow the same number rules, giving exponent form and "0.0".
  EXPECT_NE(small.to_json().find("\"seconds\": 2e-6\n"), std::string::npos);
  small.steps[0].seconds = 0.0;
  EXPECT_NE(small.to_json().find("\"seconds\": 0.0\n"), std::string::npos);
}

TEST(Manifest, ReadsBackWhatItWrites) {
  qp::RunManifest m = sample();
  // A fifteen-digit value makes the equality below depend on exact round-tripping of reals.
  m.steps[0].seconds = 0.123456789012345;
  auto r = qp::RunManifest::from_json(m.to_json());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), m);
  // outputs() flattens step outputs into "<step id>.<output name>" keys, here joining the unusual
  // id with "modes".
  EXPECT_EQ(r->outputs().begin()->first, "mo\"des\n.modes");
}

TEST(Manifest, ReadingRules) {
  const std::string k = "\"" + std::string(64, 'c') + "\"";
  // Builds one step object as text, optionally leaving out cached or stored and appending extra
  // members before the closing brace.
  auto step = [&](const std::string& extra, bool with_stored, bool with_cached) {
    return std::string("{\"id\": \"s\", \"op\": \"o\", \"op_version\": \"1\", \"params\": 3, \"inputs\": {}, ") +
           "\"outputs\": {\"x\": " + k + "}" + (with_cached ? ", \"cached\": true" : "") +
           (with_stored ? ", \"stored\": false" : "") + ", \"seconds\": 1" + extra + "}";
  };
  // The top-level members are given in a different order from the writer's, so reading must not
  // depend on member order.
  auto doc = [&](const std::string& steps, const std::string& extra = "") {
    return "{\"steps\": [" + steps + "], \"inputs\": {}, \"quorvane_version\": \"0.2.0\", \"pipeline\": \"p\"" + extra +
           "}";
  };
  // Unknown members such as "later" and "note" are skipped, a missing stored defaults to true, and
  // the integer 1 for seconds reads as 1.0. params may be any JSON value, here 3.
  auto ok = qp::RunManifest::from_json(doc(step(", \"later\": [1, {}]", false, true), ", \"note\": null"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->steps[0].stored);
  EXPECT_EQ(ok->steps[0].seconds, 1.0);
  EXPECT_EQ(ok->outputs().at("s.x").text(), std::string(64, 'c'));

  auto missing = qp::RunManifest::from_json(doc(step("", true, false)));
  ASSERT_FALSE(missing.ok());
  // cached has no default, so leaving it out fails. Only the message prefix is checked, because
  // the position depends on the text.
  EXPECT_EQ(missing.error().rfind("missing field `cached` at line 1 column ", 0), 0u) << missing.error();

  auto dup = qp::RunManifest::from_json("{\"pipeline\": \"p\", \"pipeline\": \"q\"}");
  ASSERT_FALSE(dup.ok());
  // A repeated key is refused instead of the last value winning; column 28 is the closing quote of
  // the second "pipeline".
  EXPECT_EQ(dup.error(), "duplicate field `pipeline` at line 1 column 28");

  // from_json also accepts the positional array form, with fields in declaration order, and
  // refuses a step array that is too short.
  auto short_array = qp::RunManifest::from_json(
      "[\"p\", \"0.2.0\", {}, [[\"s\", \"o\", \"1\", {}, {}, {}, true]]]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error().rfind("invalid length 8, expected struct StepRecord with 9 elements", 0), 0u)
      << short_array.error();

  // A step given as a number gives a type error that quotes the value.
  auto wrong = qp::RunManifest::from_json("[\"p\", \"0.2.0\", {}, [3]]");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("invalid type: integer `3`, expected struct StepRecord", 0), 0u) << wrong.error();
}
