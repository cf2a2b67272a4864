#pragma once
// The `quorvane` command line: its only entry.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "application/pipeline/batch.hpp"

namespace quorvane_cli {

// The exit code of a `run` whose batch `watch` stopped unfinished: it prints
// nothing more (no totals line, no summary written), and the caller that
// stopped it reports the interruption in its own way.
inline constexpr std::uint8_t kExitInterrupted = 130;

// Runs the command with `args` (the first element is the program name) and
// returns its exit code: 0 on success, 1 for a usage error or a failed
// command, 2 when `run` finished with a failed recording, kExitInterrupted
// when `watch` stopped its batch. `watch` is asked on the calling thread
// while a batch runs. Writes straight to the process's standard output and
// standard error.
std::uint8_t main(std::span<const std::string> args, const quorvane_pipeline::batch::Watch& watch = {});

// Ends a call of the command before anything is parsed or run, for an
// argument that no process's command line can hold: writes "error: the
// argument {:?} holds {what}, which no command-line argument can" to
// standard error and returns 1. `main` refuses an argument holding a NUL
// character this way; a caller that receives texts rather than the
// system's bytes refuses with it a text that has no bytes as a file name.
std::uint8_t refuse_argument(std::string_view arg, std::string_view what);

}  // namespace quorvane_cli
