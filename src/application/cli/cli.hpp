#pragma once
// The `quorvane` command line: its only entry.
#include <cstdint>
#include <span>
#include <string>

namespace quorvane_cli {

// Runs the command with `args` (the first element is the program name) and
// returns its exit code: 0 on success, 1 for a usage error or a failed
// command, 2 when `run` finished with a failed recording. Writes straight to
// the process's standard output and standard error.
std::uint8_t main(std::span<const std::string> args);

}  // namespace quorvane_cli
