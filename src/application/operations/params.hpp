#pragma once
// Parameter records of the built-in operations, declared once.
//
// A record is a struct deriving from `Record<Self>` that lists its fields in
// one place:
//
//   struct Params : params::Record<Params> {
//     std::vector<std::size_t> modes;
//     std::optional<double> gain;
//     static constexpr std::string_view kTitle = "Params";
//     static constexpr auto fields() {
//       return std::tuple{
//           params::required("modes", &Params::modes, "Mode indices."),
//           params::optional("gain", &Params::gain, ""),
//       };
//     }
//   };
//
// That declaration drives everything else: decoding from a JSON value with
// the engine's typed readers (undeclared keys refused, absent fields keeping
// the struct's default member values or staying unset, null meaning unset
// for optional fields only), the canonical JSON form (keys in declaration
// order, defaults written out, floats as floats, enumerations as their
// texts), and the JSON Schema (draft 2020-12) of the record.
//
// Value types: std::string, bool, double, std::size_t (a machine-word count,
// schema format "uint"), Uint64 (a 64-bit value such as a seed, "uint64"),
// std::vector<T>, std::map<std::string, T>, enumerations declared with
// `EnumInfo`, and nested records. Other value types plug in by specialising
// `Value<T>` with `read`, `write` and `schema`.
//
// Unset optional fields are left out of the canonical form unless the
// record declares `static constexpr Unset kUnset = Unset::Null;`; an optional
// field declared with `optional_null` also shows "default": null in the
// schema. A field declared with `sparse` (a list or table) is empty when
// absent, written only when it holds entries, and has no schema default. A record
// that declares `static constexpr bool kIgnoreUnknown = true;` skips keys it
// does not declare instead of refusing them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "application/pipeline/decode.hpp"
#include "application/pipeline/json_text.hpp"
#include "domain/base/result.hpp"

namespace quorvane_operations::params {

using quorvane_pipeline::Decoded;
using quorvane_pipeline::DecodeStatus;
using quorvane_pipeline::Json;
using quorvane_pipeline::Node;

// An unsigned 64-bit setting (seeds); counts use std::size_t.
struct Uint64 {
  std::uint64_t value = 0;
  bool operator==(const Uint64&) const = default;
};

// Declares an enumeration of texts: specialise with
//   static constexpr std::string_view name = "StopName";
//   static constexpr std::array<std::string_view, 3> texts = {"rilling", ...};
// the enumerators being 0, 1, 2, ... in the order of the texts.
template <class E>
struct EnumInfo;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumInfo<E>::name;
  EnumInfo<E>::texts;
};

template <Enumeration E>
constexpr std::string_view enum_text(E value) {
  return EnumInfo<E>::texts[static_cast<std::size_t>(value)];
}

enum class Presence { Required, Default, Optional, OptionalNull, Sparse };
enum class Unset { Omit, Null };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  std::string_view description;
  Presence presence;
};

// A field that must be given.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member, std::string_view description) {
  return {key, member, description, Presence::Required};
}
// A field that takes the struct's default member value when absent.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, std::string_view description) {
  return {key, member, description, Presence::Default};
}
// A field that may be absent or null ("not set").
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*member,
                                             std::string_view description) {
  return {key, member, description, Presence::Optional};
}

// An optional field whose schema shows "default": null.
template <class R, class T>
constexpr Field<R, std::optional<T>> optional_null(std::string_view key, std::optional<T> R::*member,
                                                  std::string_view description) {
  return {key, member, description, Presence::OptionalNull};
}
// A list or table that is empty when absent and written only when it has
// entries; its schema has no default.
template <class R, class M>
constexpr Field<R, M> sparse(std::string_view key, M R::*member, std::string_view description) {
  return {key, member, description, Presence::Sparse};
}

// ------------------------------------------------------------------ schemas

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Collects the definitions ("$defs") referred to while a schema is built,
// in the order of first reference.
class SchemaContext {
 public:
  // {"$ref": "#/$defs/<name>"}; the definition is built on first reference.
  Json reference(std::string_view name, const std::function<Json(SchemaContext&)>& build);
  const Json& definitions() const noexcept { return defs_; }

 private:
  Json defs_ = Json::object();
};

// The schema of a nested position ("items", "anyOf" entries) with its keys
// in the fixed order: $id, $schema, title, description, type, format,
// properties, the others as they stand, $defs last.
Json nested_order(const Json& schema);
// The schema of an optional value: null added to a single "type", or
// "anyOf" with a null schema for references and combinations.
Json nullable(const Json& schema);

// A shared record's schema reduced to one family member's settings: the
// properties named in `dropped` removed, and every kept property whose key
// has a value in `defaults` (the member's canonical parameters of an empty
// step) given that value as "default", its last key.
Json reduced_schema(Json schema, std::initializer_list<std::string_view> dropped, const Json& defaults);

// ------------------------------------------------------------------ values

template <class T>
struct Value;

// Records (forward): types deriving from Record<T>.
template <class Self>
struct Record;
template <class T>
concept RecordType = std::is_base_of_v<Record<T>, T>;

template <>
struct Value<std::string> {
  static Decoded<std::string> read(const Node& node) { return quorvane_pipeline::read_string(node); }
  static Json write(const std::string& value) { return value; }
  static Json schema(SchemaContext&);
};

template <>
struct Value<bool> {
  static Decoded<bool> read(const Node& node) { return quorvane_pipeline::read_bool(node); }
  static Json write(bool value) { return value; }
  static Json schema(SchemaContext&);
};

template <>
struct Value<double> {
  static Decoded<double> read(const Node& node) { return quorvane_pipeline::read_f64(node); }
  static Json write(double value) { return value; }
  static Json schema(SchemaContext&);
};

template <>
struct Value<std::size_t> {
  static Decoded<std::size_t> read(const Node& node);
  static Json write(std::size_t value) { return static_cast<std::uint64_t>(value); }
  static Json schema(SchemaContext&);
};

template <>
struct Value<Uint64> {
  static Decoded<Uint64> read(const Node& node);
  static Json write(Uint64 value) { return value.value; }
  static Json schema(SchemaContext&);
};

template <class T>
struct Value<std::vector<T>> {
  static Decoded<std::vector<T>> read(const Node& node) {
    return quorvane_pipeline::read_sequence<T>(node, [](const Node& n) { return Value<T>::read(n); });
  }
  static Json write(const std::vector<T>& values) {
    Json out = Json::array();
    for (const T& v : values) out.push_back(Value<T>::write(v));
    return out;
  }
  static Json schema(SchemaContext& ctx) {
    Json out = Json::object();
    out["type"] = "array";
    out["items"] = nested_order(Value<T>::schema(ctx));
    return out;
  }
};

template <class T>
struct Value<std::map<std::string, T>> {
  static Decoded<std::map<std::string, T>> read(const Node& node) {
    return quorvane_pipeline::read_map<T>(node, [](const Node& n) { return Value<T>::read(n); });
  }
  static Json write(const std::map<std::string, T>& values) {
    Json out = Json::object();
    for (const auto& [k, v] : values) out[k] = Value<T>::write(v);
    return out;
  }
  static Json schema(SchemaContext& ctx) {
    Json out = Json::object();
    out["type"] = "object";
    out["additionalProperties"] = Value<T>::schema(ctx);
    return out;
  }
};

// Reads one of `texts` exactly (or a table with one member named by a text
// and holding null): the index, or the reader's message naming the accepted
// texts.
Decoded<std::size_t> read_enum_index(const Node& node, const std::string_view* texts, std::size_t count);
Json enum_schema(const std::string_view* texts, std::size_t count);

template <Enumeration E>
struct Value<E> {
  static Decoded<E> read(const Node& node) {
    constexpr auto& texts = EnumInfo<E>::texts;
    QV_TRY(std::size_t index, read_enum_index(node, texts.data(), texts.size()));
    return static_cast<E>(index);
  }
  static Json write(E value) { return std::string(enum_text(value)); }
  static Json schema(SchemaContext& ctx) {
    return ctx.reference(EnumInfo<E>::name, [](SchemaContext&) {
      constexpr auto& texts = EnumInfo<E>::texts;
      return enum_schema(texts.data(), texts.size());
    });
  }
};

template <RecordType R>
struct Value<R> {
  static Decoded<R> read(const Node& node) { return R::decode(node); }
  static Json write(const R& value) { return value.to_json(); }
  static Json schema(SchemaContext& ctx) {
    return ctx.reference(R::kTitle, [](SchemaContext& inner) { return R::object_schema(inner); });
  }
};

// ------------------------------------------------------------------ records

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class Tuple, class F, std::size_t... I>
void for_each_field(const Tuple& fields, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(fields), I), ...);
}

template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  for_each_field(fields, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

template <class Self>
struct Record {
  // Reads the record from a value (a table, or a list of the field values in
  // declaration order), refusing keys it does not declare.
  static Decoded<Self> decode(const Node& node) {
    static const quorvane_pipeline::RecordShape shape = make_shape();
    Self record{};
    QV_TRY_STATUS(quorvane_pipeline::read_record(node, shape, [&](std::size_t index, const Node& value) {
      DecodeStatus status;
      detail::for_each_field(Self::fields(), [&](const auto& field, std::size_t i) {
        if (i == index) status = read_field(record, field, value);
      });
      return status;
    }));
    return record;
  }

  // The canonical JSON object: every field in declaration order.
  Json to_json() const {
    const Self& self = static_cast<const Self&>(*this);
    Json out = Json::object();
    detail::for_each_field(Self::fields(), [&](const auto& field, std::size_t) {
      const auto& value = self.*(field.member);
      using M = std::remove_cvref_t<decltype(value)>;
      if constexpr (detail::IsOptional<M>::value) {
        using T = typename detail::IsOptional<M>::inner;
        if (value) {
          out[std::string(field.key)] = Value<T>::write(*value);
        } else if (unset_policy() == Unset::Null) {
          out[std::string(field.key)] = nullptr;
        }
      } else {
        bool written = true;
        if constexpr (requires { value.empty(); }) written = field.presence != Presence::Sparse || !value.empty();
        if (written) out[std::string(field.key)] = Value<M>::write(value);
      }
    });
    return out;
  }
  // The form the engine's `resolve_params` expects; writing cannot fail.
  quorvane_base::Result<Json, std::string> encode() const { return to_json(); }

  // The record's object schema without title, dialect and definitions (the
  // form of a nested record's definition).
  static Json object_schema(SchemaContext& ctx) {
    Json properties = Json::object();
    Json required_names = Json::array();
    const Self defaults{};
    detail::for_each_field(Self::fields(), [&](const auto& field, std::size_t) {
      using M = std::remove_cvref_t<decltype(defaults.*(field.member))>;
      Json schema;
      if constexpr (detail::IsOptional<M>::value) {
        schema = nullable(Value<typename detail::IsOptional<M>::inner>::schema(ctx));
      } else {
        schema = Value<M>::schema(ctx);
      }
      if (!field.description.empty()) schema["description"] = std::string(field.description);
      if (field.presence == Presence::OptionalNull) schema["default"] = nullptr;
      if constexpr (!detail::IsOptional<M>::value) {
        if (field.presence == Presence::Default) schema["default"] = Value<M>::write(defaults.*(field.member));
        if (field.presence == Presence::Required) required_names.push_back(std::string(field.key));
      }
      properties[std::string(field.key)] = std::move(schema);
    });
    Json out = Json::object();
    out["type"] = "object";
    out["additionalProperties"] = false;
    if (!properties.empty()) out["properties"] = std::move(properties);
    if (!required_names.empty()) out["required"] = std::move(required_names);
    return out;
  }

  // The root schema: the object schema, "title", "$schema" and "$defs".
  static Json schema() {
    SchemaContext ctx;
    Json out = object_schema(ctx);
    out["title"] = std::string(Self::kTitle);
    out["$schema"] = std::string(kSchemaDialect);
    if (!ctx.definitions().empty()) out["$defs"] = ctx.definitions();
    return out;
  }

 private:
  static constexpr Unset unset_policy() {
    if constexpr (requires { Self::kUnset; }) {
      return Self::kUnset;
    } else {
      return Unset::Omit;
    }
  }

  static quorvane_pipeline::RecordShape make_shape() {
    quorvane_pipeline::RecordShape shape;
    shape.name = Self::kTitle;
    if constexpr (requires { Self::kIgnoreUnknown; }) shape.ignore_unknown = Self::kIgnoreUnknown;
    detail::for_each_field(Self::fields(), [&](const auto& field, std::size_t) {
      shape.fields.push_back({field.key, field.presence == Presence::Required});
    });
    return shape;
  }

  template <class M>
  static DecodeStatus read_field(Self& record, const Field<Self, M>& field, const Node& value) {
    if constexpr (detail::IsOptional<M>::value) {
      using T = typename detail::IsOptional<M>::inner;
      if (value.type == Node::Type::Null) {
        record.*(field.member) = std::nullopt;
        return {};
      }
      QV_TRY(T v, Value<T>::read(value));
      record.*(field.member) = std::move(v);
    } else {
      QV_TRY(M v, Value<M>::read(value));
      record.*(field.member) = std::move(v);
    }
    return {};
  }
};

// Reads a JSON value into a record (the reader's message on failure, with no
// position).
template <RecordType R>
quorvane_base::Result<R, std::string> read_json(const Json& value) {
  return quorvane_pipeline::decode_json_value<R>(value, [](const Node& n) { return R::decode(n); });
}

}  // namespace quorvane_operations::params
