// The only source file that compiles the TOML reader (header-only, TOML 1.1).
#include <sstream>

#include <toml++/toml.h>

#include "application/pipeline/decode.hpp"
#include "domain/base/format.hpp"

namespace quorvane_pipeline {

namespace {

TextSpan span_of(const toml::source_region& region) {
  return {{region.begin.line, region.begin.column}, {region.end.line, region.end.column}};
}

// Nesting is bounded, as in the JSON reader, so that no document can exhaust
// the stack: dotted keys and table headers nest tables without brackets, and
// the TOML parser bounds only the nesting of brackets.
constexpr std::size_t kMaxDepth = 128;

// Converts `value`, at nesting level `depth` (the document is level 1);
// false, with `error` set, when the nesting goes deeper than kMaxDepth.
bool convert(const toml::node& value, std::size_t depth, Node& node, DecodeError& error) {
  node.origin = NodeOrigin::TomlText;
  node.span = span_of(value.source());
  const bool container = value.type() == toml::node_type::table || value.type() == toml::node_type::array;
  if (container && depth > kMaxDepth) {
    error = DecodeError{"recursion limit exceeded", node.span};
    return false;
  }
  switch (value.type()) {
    case toml::node_type::table: {
      node.type = Node::Type::Table;
      // Tables keep their keys in byte order.
      for (const auto& [key, member] : *value.as_table()) {
        node.members.push_back(NodeMember{std::string(key.str()), span_of(key.source()), Node{}});
        if (!convert(member, depth + 1, node.members.back().value, error)) return false;
      }
      break;
    }
    case toml::node_type::array:
      node.type = Node::Type::Array;
      for (const auto& element : *value.as_array()) {
        node.items.emplace_back();
        if (!convert(element, depth + 1, node.items.back(), error)) return false;
      }
      break;
    case toml::node_type::string:
      node.type = Node::Type::String;
      node.text = value.ref<std::string>();
      break;
    case toml::node_type::integer:
      node.type = Node::Type::Integer;
      node.integer = value.ref<std::int64_t>();
      break;
    case toml::node_type::floating_point:
      node.type = Node::Type::Float;
      node.real = value.ref<double>();
      break;
    case toml::node_type::boolean:
      node.type = Node::Type::Boolean;
      node.boolean = value.ref<bool>();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      node.type = Node::Type::DateTime;
      std::ostringstream text;
      if (auto d = value.as_date()) text << d->get();
      if (auto t = value.as_time()) text << t->get();
      if (auto dt = value.as_date_time()) text << dt->get();
      node.text = text.str();
      break;
    }
    default: break;
  }
  return true;
}

}  // namespace

quorvane_base::Result<Node, std::string> parse_toml_text(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    DecodeError e{std::string(err.description()), span_of(err.source())};
    return quorvane_base::Err{render_decode_error(e, NodeOrigin::TomlText, text)};
  }
  Node root;
  DecodeError too_deep;
  if (!convert(parsed.table(), 1, root, too_deep))
    return quorvane_base::Err{render_decode_error(too_deep, NodeOrigin::TomlText, text)};
  // The document as a whole starts at its first byte and spans every line.
  root.span = {{1, 1}, {2, 1}};
  return root;
}

}  // namespace quorvane_pipeline
