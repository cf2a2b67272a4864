// The record declaration machinery: decoding, canonical form and schema of
// records declared once.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/operations/conventions.hpp"
#include "application/operations/params.hpp"
#include "application/pipeline/json_text.hpp"
#include "application/pipeline/operation.hpp"

namespace params = quorvane_operations::params;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;

namespace sample {

// Its JSON spellings come from the EnumInfo specialisation below, in enumerator order: Round is
// "round", Flat is "flat".
enum class Shape { Round, Flat };

// A record nested as an optional field of Params. low must be given and tag may be left out. tag's
// empty description leaves no description in the schema.
struct Inner : params::Record<Inner> {
  double low = 0.0;
  std::optional<std::string> tag;
  static constexpr std::string_view kTitle = "Inner";
  static constexpr auto fields() {
    return std::tuple{
        params::required("low", &Inner::low, "Lower edge."),
        params::optional("tag", &Inner::tag, ""),
    };
  }
};

// Covers each field form. Declaration order in fields() sets the canonical key order, the order of
// names in the unknown-field message and the order of schema properties. Defaulted fields are
// always written with their value, optional ones only when set, and label is the single required
// field.
struct Params : params::Record<Params> {
  std::size_t count = 3;
  // Uint64 takes integers only and appears in the schema as format uint64, so 2.0 is refused even
  // though it is whole.
  std::optional<params::Uint64> seed;
  double scale = 1.0;
  bool flag = false;
  std::string label;
  std::vector<std::size_t> picks;
  std::optional<Shape> shape;
  std::optional<Inner> window;
  // A std::map, so canonical output lists its keys sorted: given b then a, it writes a then b.
  std::map<std::string, double> weights;
  std::optional<std::vector<double>> edges;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::defaulted("count", &Params::count, "How many."),
        params::optional("seed", &Params::seed, "Seed."),
        params::defaulted("scale", &Params::scale, ""),
        params::defaulted("flag", &Params::flag, ""),
        params::required("label", &Params::label, "Name."),
        params::defaulted("picks", &Params::picks, ""),
        params::optional("shape", &Params::shape, "Shape."),
        params::optional("window", &Params::window, ""),
        params::defaulted("weights", &Params::weights, ""),
        params::optional("edges", &Params::edges, ""),
    };
  }
};

// The same fields, unset ones written as null.
struct NullParams : params::Record<NullParams> {
  // With kUnset set to Null, an unset optional is written as null instead of being left out, and
  // reading that null back gives the same record.
  std::optional<double> gain;
  std::size_t level = 1;
  static constexpr params::Unset kUnset = params::Unset::Null;
  static constexpr std::string_view kTitle = "NullParams";
  static constexpr auto fields() {
    return std::tuple{
        params::optional("gain", &NullParams::gain, ""),
        params::defaulted("level", &NullParams::level, ""),
    };
  }
};

// A table that ignores keys it does not declare.
struct Lenient : params::Record<Lenient> {
  // kIgnoreUnknown makes the reader skip undeclared keys instead of refusing them; required fields
  // are still enforced.
  double tmin_s = 0.0;
  static constexpr bool kIgnoreUnknown = true;
  static constexpr std::string_view kTitle = "Lenient";
  static constexpr auto fields() { return std::tuple{params::required("tmin_s", &Lenient::tmin_s, "")}; }
};

}  // namespace sample

// name is the $defs key and the enum's name in the schema. texts lists the accepted strings, which
// are also quoted in the unknown-variant message.
template <>
struct quorvane_operations::params::EnumInfo<sample::Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::array<std::string_view, 2> texts = {"round", "flat"};
};

namespace {

// Checks at compile time that a Record-derived type satisfies the pipeline's ParamsRecord concept.
static_assert(quorvane_pipeline::ParamsRecord<sample::Params>);

// resolve_params yields a pair whose second member is the canonical JSON. Failures come back
// prefixed with "error: ", so a message can never equal an expected canonical text.
std::string canonical_text(const std::string& params_text) {
  auto r = quorvane_pipeline::resolve_params<sample::Params>(Json::parse(params_text));
  if (!r.ok()) return "error: " + r.error();
  return to_compact_json(r.value().second);
}

// Every canonical text lists count, scale, flag, label, picks and weights, which are defaulted.
// seed, shape, window and edges appear only when given a non-null value.
TEST(ParamsRecord, CanonicalForm) {
  struct Case {
    const char* given;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({"label":"a"})", R"({"count":3,"scale":1.0,"flag":false,"label":"a","picks":[],"weights":{}})"},
      // keys in declaration order whatever the given order; integers for floats become floats
      {R"({"scale":2,"label":"a","count":4,"seed":7})",
       R"({"count":4,"seed":7,"scale":2.0,"flag":false,"label":"a","picks":[],"weights":{}})"},
      // null means unset for optional fields
      {R"({"label":"a","seed":null,"shape":null})",
       R"({"count":3,"scale":1.0,"flag":false,"label":"a","picks":[],"weights":{}})"},
      {R"({"label":"a","shape":"flat","window":{"tag":"x","low":1},"picks":[2,0,2],"weights":{"b":1,"a":0.5},"edges":[1,2.5]})",
       R"({"count":3,"scale":1.0,"flag":false,"label":"a","picks":[2,0,2],"shape":"flat","window":{"low":1.0,"tag":"x"},"weights":{"a":0.5,"b":1.0},"edges":[1.0,2.5]})"},
      // an enumeration may also be a one-entry table holding null
      {R"({"label":"a","shape":{"round":null}})",
       R"({"count":3,"scale":1.0,"flag":false,"label":"a","picks":[],"shape":"round","weights":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_text(c.given), c.canonical) << c.given;
}

// Each message names the first problem in the reader's terms. Counts are unsigned 64-bit (u64) and
// scale is a double (f64), so negative, fractional and string counts each get their own text.
TEST(ParamsRecord, ReaderMessages) {
  struct Case {
    const char* given;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `label`"},
      // the unknown key is reported before the missing required field
      {R"({"alpha":1})",
       "unknown field `alpha`, expected one of `count`, `seed`, `scale`, `flag`, `label`, `picks`, `shape`, "
       "`window`, `weights`, `edges`"},
      {R"({"label":"a","count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"label":"a","count":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"label":"a","count":"2"})", "invalid type: string \"2\", expected u64"},
      {R"({"label":"a","seed":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"label":"a","scale":null})", "invalid type: null, expected f64"},
      {R"({"label":"a","scale":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"label":"a","shape":"Round"})", "unknown variant `Round`, expected `round` or `flat`"},
      {R"({"label":"a","shape":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"label":"a","window":{}})", "missing field `low`"},
      {R"({"label":"a","window":{"low":1,"high":2}})", "unknown field `high`, expected `low` or `tag`"},
      {R"({"label":"a","picks":[1,-2]})", "invalid value: integer `-2`, expected u64"},
      {R"([])", "invalid length 4, expected struct Params with 10 elements"},  // the first required field
      {R"("x")", "invalid type: string \"x\", expected struct Params"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_text(c.given), std::string("error: ") + c.message) << c.given;
}

// Resolving the canonical text again gives the same JSON, so the canonical form is a fixed point
// of resolve.
TEST(ParamsRecord, UnsetWrittenAsNull) {
  auto r = quorvane_pipeline::resolve_params<sample::NullParams>(Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_compact_json(r.value().second), R"({"gain":null,"level":1})");
  auto again = quorvane_pipeline::resolve_params<sample::NullParams>(r.value().second);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().second, r.value().second);
}

TEST(ParamsRecord, IgnoringUnknownKeys) {
  // The unknown key other is skipped, and -2 is stored as a double and written back as -2.0.
  auto r = params::read_json<sample::Lenient>(Json::parse(R"({"other":1,"tmin_s":-2})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_compact_json(r.value().to_json()), R"({"tmin_s":-2.0})");
  EXPECT_EQ(params::read_json<sample::Lenient>(Json::parse(R"({"other":1})")).error(), "missing field `tmin_s`");
}

// Defaulted fields carry their default. Optional ones carry a type with null added and no default.
// Fields with an empty description carry none. Nested types (Shape, Inner) go into $defs and are
// referenced through anyOf with null.
TEST(ParamsRecord, Schema) {
  const char* expected =
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("count":{"type":"integer","format":"uint","minimum":0,"description":"How many.","default":3},)"
      R"("seed":{"type":["integer","null"],"format":"uint64","minimum":0,"description":"Seed."},)"
      R"("scale":{"type":"number","format":"double","default":1.0},)"
      R"("flag":{"type":"boolean","default":false},)"
      R"("label":{"type":"string","description":"Name."},)"
      R"("picks":{"type":"array","items":{"type":"integer","format":"uint","minimum":0},"default":[]},)"
      R"("shape":{"anyOf":[{"$ref":"#/$defs/Shape"},{"type":"null"}],"description":"Shape."},)"
      R"("window":{"anyOf":[{"$ref":"#/$defs/Inner"},{"type":"null"}]},)"
      R"("weights":{"type":"object","additionalProperties":{"type":"number","format":"double"},"default":{}},)"
      R"("edges":{"type":["array","null"],"items":{"type":"number","format":"double"}}},)"
      R"("required":["label"],"title":"Params","$schema":"https://json-schema.org/draft/2020-12/schema",)"
      R"("$defs":{"Shape":{"type":"string","enum":["round","flat"]},)"
      R"("Inner":{"type":"object","additionalProperties":false,"properties":{)"
      R"("low":{"type":"number","format":"double","description":"Lower edge."},)"
      R"("tag":{"type":["string","null"]}},"required":["low"]}}})";
  EXPECT_EQ(to_compact_json(sample::Params::schema()), expected);
}

TEST(ParamsSchema, NestedKeyOrderAndNullable) {
  // nested_order puts the keys in a fixed order, title, type, format, minimum and then $defs,
  // whatever order they were given in.
  Json s = Json::parse(R"({"minimum":0,"$defs":{},"format":"uint","type":"integer","title":"T"})");
  EXPECT_EQ(to_compact_json(params::nested_order(s)),
            R"({"title":"T","type":"integer","format":"uint","minimum":0,"$defs":{}})");
  // nullable leaves a type list that already has null unchanged and appends null to one that lacks
  // it. A schema without type is wrapped in anyOf together with a null schema.
  EXPECT_EQ(to_compact_json(params::nullable(Json::parse(R"({"type":["string","null"]})"))),
            R"({"type":["string","null"]})");
  EXPECT_EQ(to_compact_json(params::nullable(Json::parse(R"({"type":["string","integer"]})"))),
            R"({"type":["string","integer","null"]})");
  EXPECT_EQ(to_compact_json(params::nullable(Json::parse(R"({"oneOf":[{"type":"string"}]})"))),
            R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})");
}

}  // namespace

// ---- Record operations: read, write back, then the operation's own checks ----

namespace {

// Both bounds have defaults, so an empty table reads as low 0, high 1.
struct RangeParams : params::Record<RangeParams> {
  double low = 0.0;
  double high = 1.0;
  static constexpr std::string_view kTitle = "RangeParams";
  static constexpr auto fields() {
    return std::tuple{params::defaulted("low", &RangeParams::low, ""),
                      params::defaulted("high", &RangeParams::high, "")};
  }
};

// A minimal operation on RangeParams: it has no ports, and run only reads the record and then
// fetches the signal input.
class RangeOperation final : public quorvane_operations::RecordOperation<RangeParams> {
 public:
  quorvane_pipeline::OperationDescriptor descriptor() const override { return {"range", "0.2.0", {}, {}}; }
  quorvane_base::Result<quorvane_pipeline::ArtifactMap, std::string> run(
      const Json& p, const quorvane_pipeline::ArtifactMap& inputs) const override {
    QV_TRY(RangeParams record, read(p));
    (void)record;
    // input_of takes the port name and a description of the expected kind. An absent port gives
    // the missing-input message tested below.
    QV_TRY(const auto* series, quorvane_operations::input_of<quorvane_signals::MultichannelSeries>(
                                   inputs, "signal", "a series"));
    (void)series;
    return quorvane_pipeline::ArtifactMap{};
  }
  std::string_view summary() const override { return "Test."; }

 protected:
  // Runs during resolve after the record has been read. Because the test is written as !(low <
  // high), NaN bounds are refused too.
  quorvane_base::Status<std::string> check(const RangeParams& p) const override {
    if (!(p.low < p.high)) return quorvane_base::Err{std::string("need low < high")};
    return {};
  }
};

TEST(RecordOperation, ResolveReadsThenChecks) {
  RangeOperation op;
  // high 2 with the default low 0 passes the check, and the canonical form fills in low.
  auto ok = op.resolve(Json::parse(R"({"high":2})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(to_compact_json(ok.value()), R"({"low":0.0,"high":2.0})");
  // low 3 reads fine but fails the check against the default high 1.
  EXPECT_EQ(op.resolve(Json::parse(R"({"low":3})")).error(), "need low < high");
  // the reader's message comes before any check
  EXPECT_EQ(op.resolve(Json::parse(R"({"low":3,"mid":1})")).error(), "unknown field `mid`, expected `low` or `high`");
  // The operation's schema is the record's own schema.
  EXPECT_EQ(to_compact_json(op.params_schema()), to_compact_json(RangeParams::schema()));
  // An empty object reads as the defaults, so the error comes from the missing signal port.
  EXPECT_EQ(op.run(Json::object(), {}).error(), "input \"signal\" missing");
}

}  // namespace
