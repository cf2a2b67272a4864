#pragma once
// Pipeline specifications, read from TOML or JSON text.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "application/pipeline/decode.hpp"
#include "application/pipeline/error.hpp"
#include "application/pipeline/json_text.hpp"
#include "application/pipeline/kind.hpp"
#include "domain/base/result.hpp"

namespace quorvane_pipeline {

// Reads an artifact kind: its text name, or (JSON) a table with exactly one
// member named by a kind and holding null.
Decoded<ArtifactKind> read_kind(const Node& node);

// The declared pipeline inputs: a list of names (all series), or a table
// from name to kind (held in byte order of the names).
struct InputDecl {
  enum class Form { List, Table };
  Form form = Form::List;
  std::vector<std::string> names;                      // List
  std::map<std::string, ArtifactKind> table;           // Table

  // (name, kind) pairs: list order with kind series, or table order.
  std::vector<std::pair<std::string, ArtifactKind>> kinds() const;
  bool operator==(const InputDecl&) const = default;
};

// A step's input binding: one reference, or a table from port to reference.
struct InputSpec {
  enum class Form { One, Table };
  Form form = Form::Table;
  std::string one;                                 // One
  std::map<std::string, std::string> table;        // Table
  bool operator==(const InputSpec&) const = default;
};

struct PipelineHeader {
  std::string name;
  InputDecl inputs;
  bool operator==(const PipelineHeader&) const = default;
};

struct StepSpec {
  std::string id;
  std::string op;
  InputSpec input;
  Json params = Json::object();
  bool keep = true;
  bool operator==(const StepSpec&) const = default;
};

struct PipelineSpec {
  PipelineHeader pipeline;
  std::vector<StepSpec> step;

  static quorvane_base::Result<PipelineSpec, PipelineError> from_toml(std::string_view text);
  static quorvane_base::Result<PipelineSpec, PipelineError> from_json(std::string_view text);
  // Decoding from a read document (either text form).
  static Decoded<PipelineSpec> decode(const Node& node);
  bool operator==(const PipelineSpec&) const = default;
};

}  // namespace quorvane_pipeline
