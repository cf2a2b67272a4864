/*
 * Implements the non-template parts of the parameter-record machinery: the schema helpers and the
 * readers and schemas of scalar and enumeration values. SchemaContext gathers "$defs" as records
 * and enumerations are referenced. nested_order and nullable reshape the schemas the templates
 * produce, and reduced_schema cuts a shared record down to one variant. read_enum_index turns a
 * text into the index that Value<E> casts back to the enumerator.
 */
#include "application/operations/params.hpp"

#include <algorithm>
#include <limits>

#include "domain/base/format.hpp"

namespace quorvane_operations::params {

using quorvane_base::Err;
using quorvane_pipeline::error_at_value;
using quorvane_pipeline::invalid_type;

// Builds each name once; later references only return the $ref. Because the placeholder is already
// set, a definition that refers back to its own name also just gets the $ref instead of recursing.
Json SchemaContext::reference(std::string_view name, const std::function<Json(SchemaContext&)>& build) {
  std::string key(name);
  if (!defs_.contains(key)) {
    // Hold the place first, so that the definition keeps the position of its
    // first reference even when it refers to further definitions.
    defs_[key] = nullptr;
    Json definition = build(*this);
    defs_[key] = std::move(definition);
  }
  Json out = Json::object();
  out["$ref"] = "#/$defs/" + key;
  return out;
}

// Non-object schemas pass through unchanged. Listed keys come first in kFirst order, then the
// remaining keys, then $defs. For example, {"$defs":…, "default":0, "type":"integer"} becomes
// type, default, $defs.
Json nested_order(const Json& schema) {
  if (!schema.is_object()) return schema;
  static constexpr std::string_view kFirst[] = {"$id", "$schema", "title", "description",
                                                "type", "format", "properties"};
  Json out = Json::object();
  for (std::string_view key : kFirst) {
    auto it = schema.find(std::string(key));
    if (it != schema.end()) out[std::string(key)] = *it;
  }
  for (const auto& [key, value] : schema.items()) {
    if (key == "$defs" || out.contains(key)) continue;
    out[key] = value;
  }
  if (auto it = schema.find("$defs"); it != schema.end()) out["$defs"] = *it;
  return out;
}

Json nullable(const Json& schema) {
  static constexpr std::string_view kCombinations[] = {"$ref", "anyOf", "oneOf", "allOf", "if"};
  bool combined = false;
  for (std::string_view key : kCombinations) combined = combined || schema.contains(std::string(key));
  // A plain typed schema gains null in its type: "string" becomes ["string","null"], and an array
  // type gets "null" appended only if missing. References, combinations and untyped schemas cannot
  // take that, so they are wrapped in anyOf with a null schema below.
  if (!combined && schema.contains("type")) {
    Json out = schema;
    Json& type = out.at("type");
    if (type.is_string()) {
      type = Json::array({type, "null"});
    } else if (type.is_array() && std::find(type.begin(), type.end(), Json("null")) == type.end()) {
      type.push_back("null");
    }
    return out;
  }
  Json null_schema = Json::object();
  null_schema["type"] = "null";
  Json out = Json::object();
  out["anyOf"] = Json::array({nested_order(schema), null_schema});
  return out;
}

Json reduced_schema(Json schema, std::initializer_list<std::string_view> dropped, const Json& defaults) {
  // A schema without properties is returned as given.
  if (!schema.contains("properties")) return schema;
  Json& properties = schema["properties"];
  for (std::string_view key : dropped) properties.erase(std::string(key));
  // Defaults are applied after removal, so only kept properties get one; keys absent from
  // `defaults` keep their schema as it was.
  for (auto& [key, property] : properties.items())
    if (defaults.contains(key)) property["default"] = defaults[key];
  return schema;
}

namespace {

Json typed(std::string_view type, std::string_view format = {}) {
  Json out = Json::object();
  out["type"] = std::string(type);
  if (!format.empty()) out["format"] = std::string(format);
  return out;
}

std::string accepted_variants(const std::string_view* texts, std::size_t count) {
  return quorvane_pipeline::expected_names(std::span<const std::string_view>(texts, count), "there are no variants");
}

}  // namespace

Json Value<std::string>::schema(SchemaContext&) { return typed("string"); }
Json Value<bool>::schema(SchemaContext&) { return typed("boolean"); }
Json Value<double>::schema(SchemaContext&) { return typed("number", "double"); }

Decoded<std::size_t> Value<std::size_t>::read(const Node& node) {
  QV_TRY(std::uint64_t v, quorvane_pipeline::read_u64(node));
  // read_u64 accepts the full 64-bit range; where size_t is narrower, larger values are refused
  // here with a "usize" message.
  if (v > std::numeric_limits<std::size_t>::max())
    return Err{error_at_value(node, quorvane_base::fill("invalid value: {}, expected usize", node.describe()))};
  return static_cast<std::size_t>(v);
}

Json Value<std::size_t>::schema(SchemaContext&) {
  Json out = typed("integer", "uint");
  out["minimum"] = 0;
  return out;
}

Decoded<Uint64> Value<Uint64>::read(const Node& node) {
  // No range check is needed, since Uint64 holds everything read_u64 returns.
  QV_TRY(std::uint64_t v, quorvane_pipeline::read_u64(node));
  return Uint64{v};
}

Json Value<Uint64>::schema(SchemaContext&) {
  Json out = typed("integer", "uint64");
  out["minimum"] = 0;
  return out;
}

Decoded<std::size_t> read_enum_index(const Node& node, const std::string_view* texts, std::size_t count) {
  const std::string* name = nullptr;
  // Accepts "log" or the single-member form {"log": null}. A table with more members or a non-null
  // value is refused as the wrong type.
  if (node.type == Node::Type::String) {
    name = &node.text;
  } else if (node.type == Node::Type::Table && node.members.size() == 1 &&
             node.members[0].value.type == Node::Type::Null) {
    name = &node.members[0].key;
  } else {
    return Err{invalid_type(node, "string or map")};
  }
  // Matching is exact and case-sensitive. The index is the enumerator value because EnumInfo texts
  // follow enumerator order.
  for (std::size_t i = 0; i < count; ++i)
    if (texts[i] == *name) return i;
  return Err{error_at_value(
      node, quorvane_base::fill("unknown variant `{}`, expected {}", *name, accepted_variants(texts, count)))};
}

// A plain string enum in text order; Value<E>::schema places it under $defs by the enumeration's
// name.
Json enum_schema(const std::string_view* texts, std::size_t count) {
  Json out = typed("string");
  Json values = Json::array();
  for (std::size_t i = 0; i < count; ++i) values.push_back(std::string(texts[i]));
  out["enum"] = std::move(values);
  return out;
}

}  // namespace quorvane_operations::params
