/*
 * Decodes pipeline specifications from a parsed document tree. from_toml and from_json turn text
 * into that tree and hand it to decode, which walks a fixed record shape and passes each field to
 * its reader: header, then steps, then each step's fields. Fields that hold one of two forms are
 * read by trying each form in turn, and the first that succeeds wins. Any decode failure becomes a
 * PipelineError::spec carrying the rendered message.
 */
#include "application/pipeline/spec.hpp"

namespace quorvane_pipeline {

using quorvane_base::Err;

// Anything other than these two shapes, or a name that kind_from_name does not know in either
// shape, falls through to the one error, reported at the value.
Decoded<ArtifactKind> read_kind(const Node& node) {
  if (node.type == Node::Type::String) {
    if (auto kind = kind_from_name(node.text)) return *kind;
  } else if (node.type == Node::Type::Table && node.members.size() == 1 &&
             node.members[0].value.type == Node::Type::Null) {
    if (auto kind = kind_from_name(node.members[0].key)) return *kind;
  }
  return Err{error_at_value(node, "unknown artifact kind")};
}

std::vector<std::pair<std::string, ArtifactKind>> InputDecl::kinds() const {
  std::vector<std::pair<std::string, ArtifactKind>> out;
  if (form == Form::List) {
    // The list form gives every name the kind Series, so ["a", "b"] yields (a, Series), (b,
    // Series) in list order.
    for (const auto& name : names) out.emplace_back(name, ArtifactKind::Series);
  } else {
    for (const auto& [name, kind] : table) out.emplace_back(name, kind);
  }
  return out;
}

namespace {

Decoded<InputDecl> read_input_decl(const Node& node) {
  // The list reading is tried first, so a node that reads as a sequence of strings is always a
  // List. Only a node that fails that reading is tried as a table of kinds, and a node that fails
  // both gets an error naming InputDecl.
  if (auto list = read_sequence<std::string>(node, read_string); list.ok()) {
    InputDecl d;
    d.form = InputDecl::Form::List;
    d.names = std::move(list).value();
    return d;
  }
  if (auto table = read_map<ArtifactKind>(node, read_kind); table.ok()) {
    InputDecl d;
    d.form = InputDecl::Form::Table;
    d.table = std::move(table).value();
    return d;
  }
  return Err{untagged_error(node, "InputDecl")};
}

Decoded<InputSpec> read_input_spec(const Node& node) {
  // A bare string is a single reference (form One); otherwise the node must be a table from port
  // name to reference string.
  if (node.type == Node::Type::String) {
    InputSpec s;
    s.form = InputSpec::Form::One;
    s.one = node.text;
    return s;
  }
  if (auto table = read_map<std::string>(node, read_string); table.ok()) {
    InputSpec s;
    s.form = InputSpec::Form::Table;
    s.table = std::move(table).value();
    return s;
  }
  return Err{untagged_error(node, "InputSpec")};
}

Decoded<PipelineHeader> read_header(const Node& node) {
  // The callback gets each field's position in this shape's list, so index 0 is name and any other
  // index is inputs.
  static const RecordShape shape{"PipelineHeader", {{"name", true}, {"inputs", false}}};
  PipelineHeader h;
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& value) -> DecodeStatus {
    if (field == 0) {
      QV_TRY(h.name, read_string(value));
    } else {
      QV_TRY(h.inputs, read_input_decl(value));
    }
    return {};
  }));
  return h;
}

Decoded<StepSpec> read_step(const Node& node) {
  static const RecordShape shape{
      "StepSpec", {{"id", true}, {"op", true}, {"input", false}, {"params", false}, {"keep", false}}};
  StepSpec s;
  // Indices follow the shape's field order: 0 id, 1 op, 2 input, 3 params, and the default branch
  // takes index 4, keep.
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& value) -> DecodeStatus {
    switch (field) {
      case 0: {
        QV_TRY(s.id, read_string(value));
        break;
      }
      case 1: {
        QV_TRY(s.op, read_string(value));
        break;
      }
      case 2: {
        QV_TRY(s.input, read_input_spec(value));
        break;
      }
      case 3: {
        // params must decode as a JSON object.
        QV_TRY(s.params, read_json_object(value));
        break;
      }
      default: {
        QV_TRY(s.keep, read_bool(value));
        break;
      }
    }
    return {};
  }));
  return s;
}

}  // namespace

Decoded<PipelineSpec> PipelineSpec::decode(const Node& node) {
  static const RecordShape shape{"PipelineSpec", {{"pipeline", true}, {"step", false}}};
  PipelineSpec spec;
  // Index 0 is the pipeline header; any other index is the step list, each element read by
  // read_step.
  QV_TRY_STATUS(read_record(node, shape, [&](std::size_t field, const Node& value) -> DecodeStatus {
    if (field == 0) {
      QV_TRY(spec.pipeline, read_header(value));
    } else {
      QV_TRY(spec.step, read_sequence<StepSpec>(value, read_step));
    }
    return {};
  }));
  return spec;
}

quorvane_base::Result<PipelineSpec, PipelineError> PipelineSpec::from_toml(std::string_view text) {
  // Both text forms share decode and wrap the rendered message in the same error, so callers see
  // one error type whichever format they read.
  return decode_toml_text<PipelineSpec>(text, PipelineSpec::decode).map_error([](std::string m) {
    return PipelineError::spec(std::move(m));
  });
}

quorvane_base::Result<PipelineSpec, PipelineError> PipelineSpec::from_json(std::string_view text) {
  return decode_json_text<PipelineSpec>(text, PipelineSpec::decode).map_error([](std::string m) {
    return PipelineError::spec(std::move(m));
  });
}

}  // namespace quorvane_pipeline
