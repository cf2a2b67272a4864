#pragma once
// The one home of JSON text output: the compact form (step keys, stored
// attributes) and the two-space pretty form (manifests, run records,
// summaries), with the fixed number format and string escapes.
//
// Numbers: integers as plain decimal digits; reals with the fewest significant
// digits that read back to the same value, in plain notation with at least one
// digit after the point when the decimal exponent of the first significant
// digit lies in [-5, 15] (6.0, 0.25, 0.00001, 0.0), otherwise as mantissa, "e",
// sign and exponent (1e+16, 1.5e-7). Non-finite reals are written as null.
// Strings: '"' and '\' escaped with '\', \b \t \n \f \r, other bytes below
// 0x20 as \u00xx (lower-case hex); every other byte unchanged.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane_pipeline {

// JSON values keep the insertion order of object members.
using Json = nlohmann::ordered_json;

// A real in the JSON number format above ("null" when not finite).
std::string format_json_real(double value);
// Appends `text` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// No whitespace between tokens; members in the order the value holds them.
std::string to_compact_json(const Json& value);
// Every member and element on a line of its own, indented by two spaces per
// level; ": " after keys; empty objects and arrays as {} and []; no final
// line break.
std::string to_pretty_json(const Json& value);

}  // namespace quorvane_pipeline
