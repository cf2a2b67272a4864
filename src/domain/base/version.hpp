#pragma once

namespace quorvane_base {
// The version of the package, the command line and every decomposer.
inline constexpr const char* kVersion = "0.2.0";
}  // namespace quorvane_base
