#pragma once
// What a built-in operation makes of a step's parameters, as one text to
// compare with the expected canonical form or refusal.
#include <string>
#include <string_view>

#include "application/operations/registry.hpp"
#include "application/pipeline/json_text.hpp"

namespace quorvane_test::ops {

// The canonical compact JSON of `params` as the built-in operation `op`
// resolves them, "error: <text>" when it refuses them, "no operation" when
// there is no such operation.
inline std::string resolved(std::string_view op, const char* params) {
  auto operation = quorvane_operations::builtin_registry().get(op);
  if (!operation) return "no operation";
  auto r = operation->resolve(quorvane_pipeline::Json::parse(params));
  return r.ok() ? quorvane_pipeline::to_compact_json(r.value()) : "error: " + r.error();
}

}  // namespace quorvane_test::ops
