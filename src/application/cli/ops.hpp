#pragma once
// The plain listing of `quorvane ops`.
#include <string>

#include "application/pipeline/registry.hpp"

namespace quorvane_cli {

// One four-line block per operation of `registry`, in the table's order:
//   "{name} {version}"
//   "  {summary}"
//   "  inputs:  {ports}"
//   "  outputs: {ports}"
// each ended by a line break; a port list is "{port} ({kind} or {kind})"
// per port, joined by ", ".
std::string operation_blocks(const quorvane_pipeline::Registry& registry);

}  // namespace quorvane_cli
