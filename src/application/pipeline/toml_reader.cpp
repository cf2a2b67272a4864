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

Node convert(const toml::node& value) {
  Node node;
  node.origin = NodeOrigin::TomlText;
  node.span = span_of(value.source());
  switch (value.type()) {
    case toml::node_type::table: {
      node.type = Node::Type::Table;
      // Tables keep their keys in byte order.
      for (const auto& [key, member] : *value.as_table())
        node.members.push_back(NodeMember{std::string(key.str()), span_of(key.source()), convert(member)});
      break;
    }
    case toml::node_type::array:
      node.type = Node::Type::Array;
      for (const auto& element : *value.as_array()) node.items.push_back(convert(element));
      break;
    case toml::node_type::string:
      node.type = Node::Type::String;
      node.text = value.as_string()->get();
      break;
    case toml::node_type::integer:
      node.type = Node::Type::Integer;
      node.integer = value.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      node.type = Node::Type::Float;
      node.real = value.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      node.type = Node::Type::Boolean;
      node.boolean = value.as_boolean()->get();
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
  return node;
}

}  // namespace

quorvane_base::Result<Node, std::string> parse_toml_text(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    DecodeError e{std::string(err.description()), span_of(err.source())};
    return quorvane_base::Err{render_decode_error(e, NodeOrigin::TomlText, text)};
  }
  Node root = convert(parsed.table());
  // The document as a whole starts at its first byte and spans every line.
  root.span = {{1, 1}, {2, 1}};
  return root;
}

}  // namespace quorvane_pipeline
