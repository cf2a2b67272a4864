#pragma once
// Typed readers: the one home for decoding records from TOML text, JSON text
// and JSON values, with fixed messages:
//   "missing field `x`"
//   "unknown field `x`, expected `a` or `b`" (one of `a`, `b`, `c` for more)
//   "duplicate field `x`"
//   "invalid type: string \"x\", expected a boolean"
//   "invalid length 0, expected struct Header with 2 elements"
//   "data did not match any variant of untagged enum Name"
// Reports from TOML text open with "TOML parse error at line L, column C"
// and the source excerpt; reports from JSON text end with
// " at line L column C"; reports from values carry no position.
//
// A text is first read into a `Node` tree (TOML tables visited in byte order
// of their keys, JSON objects in text order); records are then decoded from
// nodes with `read_record` and the scalar readers below.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/pipeline/json_text.hpp"
#include "domain/base/result.hpp"

namespace quorvane_pipeline {

// Line and column counted from 1; 0 when unknown.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};
struct TextSpan {
  TextPosition begin;
  TextPosition end;
};

enum class NodeOrigin { Value, JsonText, TomlText };

struct NodeMember;

// One value of a read document.
struct Node {
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, DateTime, Array, Table };

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_value = 0;
  double real = 0.0;
  std::string text;  // String, DateTime
  std::vector<Node> items;
  std::vector<NodeMember> members;  // in reading order (duplicates kept, JSON text)
  TextSpan span;
  NodeOrigin origin = NodeOrigin::Value;

  // The value found, as messages describe it: `string "x"`, `integer `3``,
  // `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
  std::string describe() const;
};

struct NodeMember {
  std::string key;
  TextSpan key_span;
  Node value;
};

// A decoding problem and where it lies (for texts).
struct DecodeError {
  std::string message;
  TextSpan span;
};

template <class T>
using Decoded = quorvane_base::Result<T, DecodeError>;
using DecodeStatus = quorvane_base::Status<DecodeError>;

// ---- Reading texts into nodes (syntax errors come back fully rendered) ----
quorvane_base::Result<Node, std::string> parse_json_text(std::string_view text);
quorvane_base::Result<Node, std::string> parse_toml_text(std::string_view text);
Node node_from_json(const Json& value);
// The node as a JSON value (TOML date-times become strings).
Json node_to_json(const Node& node);

// The complete report of a decoding problem found in a node read from `text`.
std::string render_decode_error(const DecodeError& error, NodeOrigin origin, std::string_view text);

// ---- Errors at a node ----
DecodeError error_at_value(const Node& node, std::string message);  // the value itself
DecodeError error_at_end(const Node& node, std::string message);    // after the whole value
DecodeError invalid_type(const Node& node, std::string_view expected);
DecodeError untagged_error(const Node& node, std::string_view enum_name);

// The accepted names of a field or variant message: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`"; `none` when there are none.
std::string expected_names(std::span<const std::string_view> names, std::string_view none);

// ---- Scalar readers ----
Decoded<std::string> read_string(const Node& node);
Decoded<bool> read_bool(const Node& node);
Decoded<double> read_f64(const Node& node);
Decoded<std::uint64_t> read_u64(const Node& node);
Decoded<std::int64_t> read_i64(const Node& node);
Decoded<Json> read_any_json(const Node& node);
Decoded<Json> read_json_object(const Node& node);  // a map of free JSON values

// A sequence of items, each read by `item(const Node&) -> Decoded<T>`.
template <class T, class F>
Decoded<std::vector<T>> read_sequence(const Node& node, F&& item) {
  if (node.type != Node::Type::Array) return quorvane_base::Err{invalid_type(node, "a sequence")};
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const Node& n : node.items) {
    QV_TRY(T value, item(n));
    out.push_back(std::move(value));
  }
  return out;
}

// A map from text keys to values read by `item`; a later duplicate replaces
// an earlier one.
template <class T, class F>
Decoded<std::map<std::string, T>> read_map(const Node& node, F&& item) {
  if (node.type != Node::Type::Table) return quorvane_base::Err{invalid_type(node, "a map")};
  std::map<std::string, T> out;
  for (const NodeMember& m : node.members) {
    QV_TRY(T value, item(m.value));
    out.insert_or_assign(m.key, std::move(value));
  }
  return out;
}

// ---- Records ----
struct RecordField {
  std::string_view key;
  bool required = false;  // missing required keys are refused; others keep their defaults
};

struct RecordShape {
  std::string_view name;  // "PipelineHeader": named in "struct PipelineHeader"
  std::vector<RecordField> fields;
  bool ignore_unknown = false;  // skip undeclared keys instead of refusing them
};

// Called with the index of the field in the shape and its value.
using FieldVisitor = std::function<DecodeStatus(std::size_t field, const Node& value)>;

// Reads a record given as a table (keys in reading order) or as an array of
// its field values in declared order; `visit` stores each value.
DecodeStatus read_record(const Node& node, const RecordShape& shape, const FieldVisitor& visit);

// ---- Whole documents ----
// Decodes `text` with `decode(const Node&) -> Decoded<T>`, returning the
// complete report on failure.
template <class T, class F>
quorvane_base::Result<T, std::string> decode_json_text(std::string_view text, F&& decode) {
  QV_TRY(Node root, parse_json_text(text));
  auto r = decode(root);
  if (!r.ok()) return quorvane_base::Err{render_decode_error(r.error(), NodeOrigin::JsonText, text)};
  return std::move(r).value();
}
template <class T, class F>
quorvane_base::Result<T, std::string> decode_toml_text(std::string_view text, F&& decode) {
  QV_TRY(Node root, parse_toml_text(text));
  auto r = decode(root);
  if (!r.ok()) return quorvane_base::Err{render_decode_error(r.error(), NodeOrigin::TomlText, text)};
  return std::move(r).value();
}
template <class T, class F>
quorvane_base::Result<T, std::string> decode_json_value(const Json& value, F&& decode) {
  Node root = node_from_json(value);
  auto r = decode(root);
  if (!r.ok()) return quorvane_base::Err{std::move(r).error().message};
  return std::move(r).value();
}

}  // namespace quorvane_pipeline
