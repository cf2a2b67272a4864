// `quorvane ops`: the operations as text blocks, as the catalogue's JSON or
// as the reference page.
#include "application/cli/ops.hpp"

#include <vector>

#include "application/cli/commands.hpp"
#include "application/cli/output.hpp"
#include "application/operations/catalogue.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/kind.hpp"
#include "domain/base/format.hpp"

namespace quorvane_cli {

namespace {

// Builds one port list: each port's name, then its accepted kinds joined by " or " in parentheses,
// with the ports joined by ", ". For example, a port x accepting two kinds k1 and k2 gives "x (k1
// or k2)". An empty span gives an empty text.
std::string port_list(std::span<const quorvane_pipeline::Port> ports) {
  std::vector<std::string> parts;
  for (const auto& port : ports) {
    std::vector<std::string> kinds;
    for (auto kind : port.kinds) kinds.emplace_back(quorvane_pipeline::kind_name(kind));
    parts.push_back(std::string(port.name) + " (" + quorvane_base::join(kinds, " or ") + ")");
  }
  return quorvane_base::join(parts, ", ");
}

}  // namespace

std::string operation_blocks(const quorvane_pipeline::Registry& registry) {
  std::string out;
  for (const auto& [name, entry] : registry.operations()) {
    // The operation is looked up again by its name rather than read from the entry, and the result
    // is used without a check, so every name that operations() lists must resolve through get.
    const auto operation = registry.get(name);
    const auto descriptor = operation->descriptor();
    out += name;
    out += ' ';
    out += descriptor.version;
    out += "\n  ";
    out += operation->summary();
    out += "\n  inputs:  ";
    out += port_list(descriptor.inputs);
    out += "\n  outputs: ";
    out += port_list(descriptor.outputs);
    out += '\n';
  }
  return out;
}

namespace commands {

// The flags are tested in order, so json wins when both flags are set. With neither flag set, the
// plain blocks of the built-in registry are written.
void ops(bool json, bool markdown) {
  namespace catalogue = quorvane_operations::catalogue;
  if (json) {
    write_stdout_verbatim(quorvane_pipeline::to_pretty_json(catalogue::catalogue()) + "\n");
  } else if (markdown) {
    write_stdout_verbatim(catalogue::reference_markdown());
  } else {
    write_stdout_verbatim(operation_blocks(quorvane_operations::builtin_registry()));
  }
}

}  // namespace commands

}  // namespace quorvane_cli
