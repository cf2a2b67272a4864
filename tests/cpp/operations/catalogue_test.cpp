// The operation catalogue and the reference page: type names, port lines and
// the rendering rules on hand-made catalogue documents, and the catalogue of
// the registered operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/operations/catalogue.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/json_text.hpp"

namespace {

namespace catalogue = quorvane_operations::catalogue;
using quorvane_pipeline::ArtifactKind;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;

Json parse(const char* text) { return Json::parse(text); }

const std::string kHeader =
    "# Operation reference\n"
    "\n"
    "<!-- Generated from the operations' own schemas by `quorvane ops --markdown`; do not edit.\n"
    "Regenerate with `QUORVANE_UPDATE_DOCS=1 python -m pytest tests/python/test_catalogue.py`. -->\n"
    "\n"
    "Every step in a pipeline names one of these operations. Parameters go in the step's `params` table; anything "
    "not listed is rejected, and missing parameters take the defaults shown. `quorvane ops --json` gives the same "
    "information as JSON Schema, for tools and agents.\n";

// ------------------------------------------------------------------ type names

TEST(CatalogueTypeName, Rules) {
  struct Case {
    const char* root;
    const char* schema;
    const char* name;
  };
  const char* defs = R"({"$defs": {
      "BoundaryName": {"type": "string", "enum": ["periodic", "reflection"]},
      "Window": {"type": "object", "additionalProperties": false,
                 "properties": {"tmin_s": {"type": "number"}, "tmax_s": {"type": "number"}}},
      "Alias": {"$ref": "#/$defs/BoundaryName"},
      "Bar": {"enum": ["a|b", "c"]}}})";
  const Case cases[] = {
      // Plain types and type lists.
      {"{}", R"({"type": "integer", "format": "uint", "minimum": 0})", "integer"},
      {"{}", R"({"type": "number", "format": "double"})", "number"},
      {"{}", R"({"type": "string"})", "string"},
      {"{}", R"({"type": "boolean"})", "boolean"},
      {"{}", R"({"type": "null"})", "null"},
      {"{}", R"({"type": ""})", ""},
      {"{}", R"({"type": "whatever"})", "whatever"},
      {"{}", R"({"type": ["integer", "null"], "format": "uint"})", "integer"},
      {"{}", R"({"type": ["null", "number"]})", "number"},
      {"{}", R"({"type": [3, null, "null", "string"]})", "string"},
      {"{}", R"({"type": ["null"]})", "value"},
      {"{}", R"({"type": []})", "value"},
      {"{}", R"({"type": 5})", "value"},
      {"{}", R"({"description": "no type"})", "value"},
      {"{}", "null", "value"},
      {"{}", "true", "value"},
      // Lists and tables.
      {"{}", R"({"type": "array", "items": {"type": "integer"}})", "list of integer"},
      {"{}", R"({"type": "array"})", "list of value"},
      {"{}", R"({"type": "array", "items": null})", "list of value"},
      {"{}", R"({"type": ["array", "null"], "items": {"type": "array", "items": {"type": "number"}}})",
       "list of list of number"},
      {"{}", R"({"type": "object", "properties": {"z": {}, "a": {}, "B": {}, "_": {}}})", "table (`B`, `_`, `a`, `z`)"},
      {"{}", R"({"type": "object", "properties": {}})", "table ()"},
      {"{}", R"({"type": "object", "properties": [1, 2]})", "table ()"},
      {"{}", R"({"type": "object"})", "table"},
      {"{}", R"({"type": "object", "additionalProperties": {"type": "string"}})", "table"},
      // Enumerations.
      {"{}", R"({"type": "string", "enum": ["rilling", "s_number", "fixed"]})", "`rilling`, `s_number`, `fixed`"},
      {"{}", R"({"enum": ["a", 1, null, "b"]})", "`a`, ``, ``, `b`"},
      {"{}", R"({"enum": []})", ""},
      {"{}", R"({"enum": "a", "type": "string"})", "string"},
      {"{}", R"({"enum": ["x"], "anyOf": [{"type": "integer"}]})", "`x`"},
      // References.
      {defs, R"({"$ref": "#/$defs/BoundaryName", "description": "d", "default": "periodic"})",
       "`periodic`, `reflection`"},
      {defs, R"({"$ref": "#/$defs/#/$defs/BoundaryName"})", "`periodic`, `reflection`"},
      {defs, R"({"$ref": "BoundaryName"})", "`periodic`, `reflection`"},
      {defs, R"({"$ref": "#/$defs/Missing", "type": "integer"})", "value"},
      {"{}", R"({"$ref": "#/$defs/BoundaryName"})", "value"},
      {R"({"$defs": 3})", R"({"$ref": "#/$defs/BoundaryName"})", "value"},
      {defs, R"({"$ref": 3, "type": "integer"})", "integer"},
      {defs, R"({"$ref": "#/$defs/Alias"})", "value"},  // only one reference is followed
      {defs, R"({"type": "array", "items": {"$ref": "#/$defs/Window"}})", "list of table (`tmax_s`, `tmin_s`)"},
      {defs, R"({"$ref": "#/$defs/Bar"})", "`a|b`, `c`"},
      // Alternatives.
      {defs, R"({"anyOf": [{"$ref": "#/$defs/BoundaryName"}, {"type": "null"}]})", "`periodic`, `reflection`"},
      {defs, R"({"anyOf": [{"$ref": "#/$defs/Alias"}, {"type": "null"}]})", "value"},
      {"{}", R"({"anyOf": [{"type": "integer"}, {"type": "null"}, {"type": "string"}]})", "integer or string"},
      {"{}", R"({"anyOf": [{"type": ["null"]}, {"type": "boolean"}]})", "value or boolean"},
      {"{}", R"({"anyOf": [{"type": "null"}]})", ""},
      {"{}", R"({"anyOf": []})", ""},
      {"{}", R"({"oneOf": [{"type": "number"}, {"type": "null"}], "type": "string"})", "number"},
      {"{}", R"({"anyOf": {}, "oneOf": [{"type": "string"}], "type": "boolean"})", "boolean"},
      {"{}", R"({"anyOf": [{"type": "integer"}], "oneOf": [{"type": "string"}]})", "integer"},
      {"{}", R"({"anyOf": [5, {"type": "array", "items": {"type": "integer"}}]})", "value or list of integer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogue::type_name(parse(c.root), parse(c.schema)), c.name) << c.schema;
  }
}

// ------------------------------------------------------------------ port lines

TEST(CataloguePortLine, Rules) {
  struct Case {
    const char* ports;
    const char* line;
  };
  const Case cases[] = {
      {R"([{"name": "data", "kinds": ["series", "decomposition", "instantaneous", "time_frequency"]},
           {"name": "events", "kinds": ["events"]}])",
       "`data` (series or decomposition or instantaneous or time_frequency), `events` (events)"},
      {R"([{"name": "epochs", "kinds": ["epochs"]}])", "`epochs` (epochs)"},
      {"[]", ""},
      {"{}", ""},
      {"null", ""},
      {R"("signal")", ""},
      {R"([{"kinds": ["series"]}])", "`` (series)"},
      {R"([{"name": 7, "kinds": ["series"]}])", "`` (series)"},
      {R"([{"name": "a"}])", "`a` ()"},
      {R"([{"name": "a", "kinds": "series"}])", "`a` ()"},
      {R"([{"name": "a", "kinds": [1, "series", null, "channels"]}])", "`a` (series or channels)"},
      {R"([3, {"name": "b", "kinds": []}])", "`` (), `b` ()"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogue::port_line(parse(c.ports)), c.line) << c.ports;
}

// ------------------------------------------------------------------ rendering

// The catalogue entry of `modwt_mra` as its parameter record's schema
// is laid out.
const char* kModwtEntry = R"({
  "name": "modwt_mra",
  "version": "0.2.0",
  "summary": "MODWT multiresolution analysis: octave-band details and a smooth that sum to each channel (docs/wavelets.md).",
  "inputs": [{"name": "signal", "kinds": ["series"]}],
  "outputs": [{"name": "modes", "kinds": ["decomposition"]}],
  "params": {
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "wavelet": {"type": "string", "description": "sym4 is the least-asymmetric filter of length 8, LA(8).",
                  "default": "sym4"},
      "levels": {"type": ["integer", "null"], "format": "uint", "minimum": 0,
                 "description": "Deepest level; by default the deepest whose filter fits the series."},
      "boundary": {"$ref": "#/$defs/BoundaryName",
                   "description": "`periodic` (as the MODWT is defined) or `reflection` (fewer edge effects for non-periodic series).",
                   "default": "periodic"}
    },
    "title": "Params",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$defs": {"BoundaryName": {"type": "string", "enum": ["periodic", "reflection"]}}
  }
})";

const std::string kModwtSection =
    "\n"
    "## `modwt_mra`\n"
    "\n"
    "MODWT multiresolution analysis: octave-band details and a smooth that sum to each channel (docs/wavelets.md).\n"
    "\n"
    "- **Inputs:** `signal` (series)\n"
    "- **Outputs:** `modes` (decomposition)\n"
    "\n"
    "| Parameter | Type | Default | Meaning |\n"
    "|---|---|---|---|\n"
    "| `boundary` | `periodic`, `reflection` | `\"periodic\"` | `periodic` (as the MODWT is defined) or "
    "`reflection` (fewer edge effects for non-periodic series). |\n"
    "| `levels` | integer | \u2014 | Deepest level; by default the deepest whose filter fits the series. |\n"
    "| `wavelet` | string | `\"sym4\"` | sym4 is the least-asymmetric filter of length 8, LA(8). |\n";

Json catalogue_of(const std::vector<const char*>& entries) {
  Json operations = Json::array();
  for (const char* e : entries) operations.push_back(parse(e));
  Json out = Json::object();
  out["operations"] = std::move(operations);
  return out;
}

TEST(CatalogueMarkdown, HeaderAndOneSectionPerEntryInOrder) {
  EXPECT_EQ(catalogue::render_markdown(catalogue_of({kModwtEntry})), kHeader + kModwtSection);
  const char* empty = R"({"name": "empty", "summary": "Nothing.", "inputs": [], "outputs": [],
                          "params": {"type": "object", "additionalProperties": false}})";
  const std::string empty_section =
      "\n## `empty`\n\nNothing.\n\n- **Inputs:** \n- **Outputs:** \n\nNo parameters.\n";
  EXPECT_EQ(catalogue::render_markdown(catalogue_of({empty, kModwtEntry})), kHeader + empty_section + kModwtSection);
  EXPECT_EQ(catalogue::render_markdown(catalogue_of({kModwtEntry, empty})), kHeader + kModwtSection + empty_section);
}

TEST(CatalogueMarkdown, OnlyTheHeaderWithoutAListOfOperations) {
  for (const char* doc : {R"({"operations": []})", "{}", R"({"operations": {}})", "null", "[1]"})
    EXPECT_EQ(catalogue::render_markdown(parse(doc)), kHeader) << doc;
}

TEST(CatalogueMarkdown, MissingOrMistypedMembersGiveEmptyTexts) {
  struct Case {
    const char* entry;
    const char* section;
  };
  const Case cases[] = {
      {"5", "\n## ``\n\n\n\n- **Inputs:** \n- **Outputs:** \n\nNo parameters.\n"},
      {"{}", "\n## ``\n\n\n\n- **Inputs:** \n- **Outputs:** \n\nNo parameters.\n"},
      {R"({"name": 1, "summary": ["x"], "inputs": "a", "outputs": {"name": "b"}, "params": []})",
       "\n## ``\n\n\n\n- **Inputs:** \n- **Outputs:** \n\nNo parameters.\n"},
      {R"({"name": "a", "summary": "S.", "inputs": [{"name": "x", "kinds": ["series", "epochs"]}],
           "outputs": [{"name": "y", "kinds": ["series"]}], "params": {"properties": {}}})",
       "\n## `a`\n\nS.\n\n- **Inputs:** `x` (series or epochs)\n- **Outputs:** `y` (series)\n\nNo parameters.\n"},
      {R"({"name": "a", "summary": "S.", "params": {"properties": [{"k": {}}]}})",
       "\n## `a`\n\nS.\n\n- **Inputs:** \n- **Outputs:** \n\nNo parameters.\n"},
      {R"({"name": "a", "summary": "S.", "params": {"properties": {"k": 3}, "required": "k"}})",
       "\n## `a`\n\nS.\n\n- **Inputs:** \n- **Outputs:** \n\n| Parameter | Type | Default | Meaning |\n"
       "|---|---|---|---|\n| `k` | value | \u2014 |  |\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogue::render_markdown(catalogue_of({c.entry})), kHeader + c.section) << c.entry;
  }
}

TEST(CatalogueMarkdown, RowsRequiredFirstThenByteOrderWithEscapedCells) {
  const char* entry = R"({
    "name": "rows", "summary": "Rows.", "inputs": [], "outputs": [],
    "params": {
      "type": "object",
      "properties": {
        "zeta": {"type": "integer", "description": "Required, though it sorts last."},
        "alpha": {"type": "number", "default": 1.0, "description": "a | b\nc\r\nd"},
        "Mu": {"type": "boolean", "default": true},
        "beta": {"type": ["number", "null"], "default": null, "description": "null default"},
        "gamma": {"$ref": "#/$defs/Bar", "default": "x|y", "description": 7},
        "delta": {"type": "array", "items": {"type": "integer"}, "default": [1, 2]},
        "epsilon": {"type": "object", "default": {"a": 0.5, "b": "t"}},
        "eta": {"type": "integer", "default": 2},
        "apple": {"type": "string", "description": "Required too."}
      },
      "required": ["zeta", 4, "apple", "missing"],
      "$defs": {"Bar": {"type": "string", "enum": ["a|b", "line\nbreak"]}}
    }
  })";
  const std::string expected = kHeader +
                               "\n## `rows`\n\nRows.\n\n- **Inputs:** \n- **Outputs:** \n\n"
                               "| Parameter | Type | Default | Meaning |\n"
                               "|---|---|---|---|\n"
                               "| `apple` | string | required | Required too. |\n"
                               "| `zeta` | integer | required | Required, though it sorts last. |\n"
                               "| `Mu` | boolean | `true` |  |\n"
                               "| `alpha` | number | `1.0` | a \\| b c d |\n"
                               "| `beta` | number | \u2014 | null default |\n"
                               "| `delta` | list of integer | `[1,2]` |  |\n"
                               "| `epsilon` | table | `{\"a\":0.5,\"b\":\"t\"}` |  |\n"
                               "| `eta` | integer | `2` |  |\n"
                               "| `gamma` | `a\\|b`, `line break` | `\"x|y\"` |  |\n";
  EXPECT_EQ(catalogue::render_markdown(catalogue_of({entry})), expected);
}

// ------------------------------------------------------------------ the catalogue

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

TEST(Catalogue, OneEntryPerRegisteredOperationInByteOrder) {
  const Json doc = catalogue::catalogue();
  ASSERT_EQ(keys_of(doc), std::vector<std::string>{"operations"});
  const Json& operations = doc["operations"];
  ASSERT_TRUE(operations.is_array());

  const auto registry = quorvane_operations::builtin_registry();
  ASSERT_EQ(operations.size(), registry.operations().size());
  std::vector<std::string> names;
  for (const Json& e : operations) names.push_back(e["name"].get<std::string>());
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);

  std::size_t i = 0;
  for (const auto& [name, operation] : registry.operations()) {
    const Json& e = operations[i++];
    const auto d = operation->descriptor();
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"name", "version", "summary", "inputs", "outputs", "params"}));
    EXPECT_EQ(e["name"], name);
    EXPECT_EQ(e["version"], "0.2.0");
    EXPECT_EQ(e["summary"], std::string(operation->summary()));
    // The schema exactly as the operation gives it, key order included.
    EXPECT_EQ(to_compact_json(e["params"]), to_compact_json(operation->params_schema())) << name;
    ASSERT_EQ(e["inputs"].size(), d.inputs.size());
    for (std::size_t p = 0; p < d.inputs.size(); ++p) {
      EXPECT_EQ(keys_of(e["inputs"][p]), (std::vector<std::string>{"name", "kinds"}));
      EXPECT_EQ(e["inputs"][p]["name"], std::string(d.inputs[p].name));
      ASSERT_EQ(e["inputs"][p]["kinds"].size(), d.inputs[p].kinds.size());
    }
    ASSERT_EQ(e["outputs"].size(), d.outputs.size());
  }
}

TEST(Catalogue, ListsExactlyTheNineteenBuiltinsInByteOrder) {
  const std::vector<std::string> expected = {
      "ceemdan", "cwt",     "eemd",        "emd",            "epoch",  "functional_connectivity", "hilbert",
      "hilbert_spectrum",   "memd",        "modwt_mra",      "mvmd",   "na_mvmd",  "reconstruct",
      "region_average",     "select",      "spectrum",       "stft",   "vlmd",     "vmd"};
  std::vector<std::string> names;
  const Json listed = catalogue::catalogue();
  for (const Json& e : listed["operations"]) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, expected);
}

// An operation with a port of several kinds and no parameters.
class TwoKindOperation final : public quorvane_pipeline::Operation {
 public:
  quorvane_pipeline::OperationDescriptor descriptor() const override { return {"two", "9.9.9", kIn, kOut}; }
  quorvane_base::Result<Json, std::string> resolve(Json) const override { return Json::object(); }
  quorvane_base::Result<quorvane_pipeline::ArtifactMap, std::string> run(
      const Json&, const quorvane_pipeline::ArtifactMap&) const override {
    return quorvane_pipeline::ArtifactMap{};
  }
  std::string_view summary() const override { return "Two kinds."; }
  Json params_schema() const override { return parse(R"({"type": "object", "additionalProperties": false})"); }

 private:
  static constexpr ArtifactKind kKinds[] = {ArtifactKind::Epochs, ArtifactKind::Series};
  static constexpr ArtifactKind kNone[] = {ArtifactKind::Series};
  static constexpr quorvane_pipeline::Port kIn[] = {{"data", kKinds}, {"extra", {}}};
  static constexpr quorvane_pipeline::Port kOut[] = {{"out", kNone}};
};

TEST(Catalogue, EntryKeepsThePortsKindOrder) {
  const Json e = catalogue::entry(TwoKindOperation{});
  EXPECT_EQ(to_compact_json(e),
            R"({"name":"two","version":"9.9.9","summary":"Two kinds.",)"
            R"("inputs":[{"name":"data","kinds":["epochs","series"]},{"name":"extra","kinds":[]}],)"
            R"("outputs":[{"name":"out","kinds":["series"]}],)"
            R"("params":{"type":"object","additionalProperties":false}})");
  Json doc = Json::object();
  doc["operations"] = Json::array({e});
  EXPECT_EQ(catalogue::render_markdown(doc),
            kHeader +
                "\n## `two`\n\nTwo kinds.\n\n- **Inputs:** `data` (epochs or series), `extra` ()\n"
                "- **Outputs:** `out` (series)\n\nNo parameters.\n");
}

TEST(Catalogue, ReferencePageIsTheRenderedCatalogue) {
  const std::string page = catalogue::reference_markdown();
  EXPECT_EQ(page, catalogue::render_markdown(catalogue::catalogue()));
  EXPECT_TRUE(page.starts_with(kHeader));
}

TEST(Catalogue, ReconstructSection) {
  const std::string page = catalogue::reference_markdown();
  const std::string section =
      "\n## `reconstruct`\n\nSums chosen modes of a decomposition back into a series, for example to keep one band.\n\n"
      "- **Inputs:** `modes` (decomposition)\n- **Outputs:** `signal` (series)\n\n"
      "| Parameter | Type | Default | Meaning |\n|---|---|---|---|\n"
      "| `modes` | list of integer | required | Mode indices to sum, counted from the lowest frequency. |\n";
  EXPECT_NE(page.find(section), std::string::npos) << page;
}

}  // namespace
