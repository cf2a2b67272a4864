#pragma once
// The operation catalogue: every built-in operation with its version,
// summary, ports and parameter JSON Schema, as one JSON document built from
// the operations themselves, and the Markdown reference page rendered from
// that document alone (docs/reference/operations.md).
//
// Catalogue layout:
//   {"operations": [{"name", "version", "summary",
//                    "inputs": [{"name", "kinds": [...]}, ...],
//                    "outputs": [...],
//                    "params": <params_schema() as returned>}, ...]}
// entries in byte order of the names, keys in exactly this order.
//
// The renderer reads the document defensively: a missing or mistyped member
// gives an empty text, an empty port line, the type "value" or "No
// parameters.", never an error.
#include <string>
#include <string_view>

#include "application/pipeline/json_text.hpp"
#include "application/pipeline/operation.hpp"

namespace quorvane_operations::catalogue {

using quorvane_pipeline::Json;

// The command that rewrites docs/reference/operations.md from
// `quorvane ops --markdown`, named on the page's header.
inline constexpr std::string_view kRegenerateCommand =
    "QUORVANE_UPDATE_DOCS=1 python -m pytest tests/python/test_catalogue.py";

// The catalogue of the built-in operations, from a table of its own filled
// by `register_builtin`.
Json catalogue();

// The reference page: `render_markdown(catalogue())`.
std::string reference_markdown();

// The page of any catalogue document: the fixed header, then one section per
// entry of its "operations" list, in order.
std::string render_markdown(const Json& catalogue);

// The catalogue entry of one operation.
Json entry(const quorvane_pipeline::Operation& operation);

// "`name` (kind or kind), `name` (kind)": one element per port of a JSON
// list of ports ("inputs" or "outputs" of an entry); empty when `ports` is
// not a list.
std::string port_line(const Json& ports);

// A short readable type for the schema of one property; `root` is the
// operation's parameter schema, whose "$defs" a "$ref" names.
std::string type_name(const Json& root, const Json& schema);

}  // namespace quorvane_operations::catalogue
