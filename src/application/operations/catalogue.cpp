#include "application/operations/catalogue.hpp"

#include <algorithm>
#include <vector>

#include "application/operations/registry.hpp"
#include "application/pipeline/kind.hpp"
#include "application/pipeline/registry.hpp"
#include "domain/base/format.hpp"

namespace quorvane_operations::catalogue {

namespace {

// ------------------------------------------------------------ reading JSON

// The member `key` of `value` when `value` is an object holding it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The text of the member `key`, or the empty text when it is missing or not
// a text.
std::string text_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// ------------------------------------------------------------ building

Json ports_json(std::span<const quorvane_pipeline::Port> ports) {
  Json out = Json::array();
  for (const auto& port : ports) {
    Json kinds = Json::array();
    for (auto kind : port.kinds) kinds.push_back(std::string(quorvane_pipeline::kind_name(kind)));
    Json entry = Json::object();
    entry["name"] = std::string(port.name);
    entry["kinds"] = std::move(kinds);
    out.push_back(std::move(entry));
  }
  return out;
}

// ------------------------------------------------------------ rendering

constexpr std::string_view kHeader =
    "# Operation reference\n"
    "\n"
    "<!-- Generated from the operations' own schemas by `quorvane ops --markdown`; do not edit.\n";
constexpr std::string_view kIntroduction =
    "Every step in a pipeline names one of these operations. Parameters go in the step's `params` table; anything "
    "not listed is rejected, and missing parameters take the defaults shown. `quorvane ops --json` gives the same "
    "information as JSON Schema, for tools and agents.\n";

// A table cell: every "|" as "\|", then every line break (LF, CR LF or a
// lone CR) as one space.
std::string cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string backticked(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

// Rules 2 to 4 of `type_name`, on a schema whose reference (if any) has
// already been followed.
std::string name_of_resolved(const Json& root, const Json& schema) {
  if (const Json* values = member(schema, "enum"); values != nullptr && values->is_array()) {
    std::vector<std::string> names;
    for (const Json& v : *values) names.push_back(backticked(v.is_string() ? v.get<std::string>() : std::string()));
    return quorvane_base::join(names, ", ");
  }

  const Json* any_of = member(schema, "anyOf");
  const Json* alternatives = any_of;
  if (alternatives == nullptr) alternatives = member(schema, "oneOf");
  if (alternatives != nullptr && alternatives->is_array()) {
    std::vector<std::string> names;
    for (const Json& alternative : *alternatives) {
      if (is_text(member(alternative, "type"), "null")) continue;
      names.push_back(type_name(root, alternative));
    }
    return quorvane_base::join(names, " or ");
  }

  const Json* type = member(schema, "type");
  std::string type_text;
  if (type != nullptr && type->is_array()) {
    const auto it = std::find_if(type->begin(), type->end(),
                                 [](const Json& t) { return t.is_string() && t.get_ref<const std::string&>() != "null"; });
    if (it == type->end()) return "value";
    type_text = it->get<std::string>();
  } else if (type != nullptr && type->is_string()) {
    type_text = type->get<std::string>();
  } else {
    return "value";
  }

  if (type_text == "array") {
    const Json* items = member(schema, "items");
    return "list of " + (items != nullptr ? type_name(root, *items) : std::string("value"));
  }
  if (type_text == "object") {
    const Json* properties = member(schema, "properties");
    if (properties == nullptr) return "table";
    std::vector<std::string> names;
    if (properties->is_object())
      for (const auto& [name, _] : properties->items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = backticked(name);
    return "table (" + quorvane_base::join(names, ", ") + ")";
  }
  return type_text;
}

// The parameter rows of one entry: required properties first, then the
// others, each group in byte order of the names.
void append_rows(std::string& out, const Json& params, const Json& properties) {
  std::vector<std::string> required;
  if (const Json* list = member(params, "required"); list != nullptr && list->is_array())
    for (const Json& name : *list)
      if (name.is_string()) required.push_back(name.get<std::string>());
  const auto is_required = [&](const std::string& name) {
    return std::find(required.begin(), required.end(), name) != required.end();
  };

  struct Row {
    bool required;
    std::string name;
    const Json* schema;
  };
  std::vector<Row> rows;
  for (const auto& [name, schema] : properties.items()) rows.push_back({is_required(name), name, &schema});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.required != b.required) return a.required;
    return a.name < b.name;
  });

  for (const Row& row : rows) {
    std::string default_cell;
    if (row.required) {
      default_cell = "required";
    } else if (const Json* value = member(*row.schema, "default"); value != nullptr && !value->is_null()) {
      default_cell = backticked(quorvane_pipeline::to_compact_json(*value));
    } else {
      default_cell = "\u2014";
    }
    out += "| ";
    out += backticked(row.name);
    out += " | ";
    out += cell(type_name(params, *row.schema));
    out += " | ";
    out += default_cell;
    out += " | ";
    out += cell(text_member(*row.schema, "description"));
    out += " |\n";
  }
}

void append_section(std::string& out, const Json& entry) {
  out += "\n## `";
  out += text_member(entry, "name");
  out += "`\n\n";
  out += text_member(entry, "summary");
  out += "\n\n- **Inputs:** ";
  out += port_line(member(entry, "inputs") ? *member(entry, "inputs") : null_json());
  out += "\n- **Outputs:** ";
  out += port_line(member(entry, "outputs") ? *member(entry, "outputs") : null_json());
  out += '\n';

  const Json& params = member(entry, "params") ? *member(entry, "params") : null_json();
  const Json* properties = member(params, "properties");
  if (properties != nullptr && properties->is_object() && !properties->empty()) {
    out += "\n| Parameter | Type | Default | Meaning |\n|---|---|---|---|\n";
    append_rows(out, params, *properties);
  } else {
    out += "\nNo parameters.\n";
  }
}

}  // namespace

Json entry(const quorvane_pipeline::Operation& operation) {
  const auto descriptor = operation.descriptor();
  Json out = Json::object();
  out["name"] = std::string(descriptor.name);
  out["version"] = std::string(descriptor.version);
  out["summary"] = std::string(operation.summary());
  out["inputs"] = ports_json(descriptor.inputs);
  out["outputs"] = ports_json(descriptor.outputs);
  out["params"] = operation.params_schema();
  return out;
}

Json catalogue() {
  quorvane_pipeline::Registry registry;
  register_builtin(registry);
  Json operations = Json::array();
  for (const auto& [name, operation] : registry.operations()) operations.push_back(entry(*operation));
  Json out = Json::object();
  out["operations"] = std::move(operations);
  return out;
}

std::string reference_markdown() { return render_markdown(catalogue()); }

std::string render_markdown(const Json& catalogue) {
  std::string out(kHeader);
  out += "Regenerate with `";
  out += kRegenerateCommand;
  out += "`. -->\n\n";
  out += kIntroduction;
  if (const Json* operations = member(catalogue, "operations"); operations != nullptr && operations->is_array())
    for (const Json& e : *operations) append_section(out, e);
  return out;
}

std::string port_line(const Json& ports) {
  if (!ports.is_array()) return {};
  std::vector<std::string> parts;
  for (const Json& port : ports) {
    std::vector<std::string> kinds;
    if (const Json* list = member(port, "kinds"); list != nullptr && list->is_array())
      for (const Json& kind : *list)
        if (kind.is_string()) kinds.push_back(kind.get<std::string>());
    parts.push_back(backticked(text_member(port, "name")) + " (" + quorvane_base::join(kinds, " or ") + ")");
  }
  return quorvane_base::join(parts, ", ");
}

std::string type_name(const Json& root, const Json& schema) {
  const Json* ref = member(schema, "$ref");
  if (ref == nullptr || !ref->is_string()) return name_of_resolved(root, schema);
  std::string_view name = ref->get_ref<const std::string&>();
  constexpr std::string_view kPrefix = "#/$defs/";
  while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  const Json* defs = member(root, "$defs");
  const Json* target = defs != nullptr ? member(*defs, name) : nullptr;
  return name_of_resolved(root, target != nullptr ? *target : null_json());
}

}  // namespace quorvane_operations::catalogue
