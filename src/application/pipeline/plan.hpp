#pragma once
// Planning: a pipeline specification checked against the table of
// operations, wired, ordered and typed into an immutable plan.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/pipeline/error.hpp"
#include "application/pipeline/operation.hpp"
#include "application/pipeline/registry.hpp"
#include "application/pipeline/spec.hpp"

namespace quorvane_pipeline {

// Where an input port reads from: a pipeline input, or an output of a step.
struct Source {
  enum class Kind { Input, Step };
  Kind kind = Kind::Input;
  std::string name;    // the input's name, or the step's id
  std::string output;  // Step: the output-port name

  static Source input(std::string name) { return {Kind::Input, std::move(name), {}}; }
  static Source step(std::string id, std::string output) { return {Kind::Step, std::move(id), std::move(output)}; }
  bool operator==(const Source&) const = default;
};

struct PlannedStep {
  std::string id;
  // One entry per input port, in the operation's declaration order, with
  // the reference as the specification wrote it.
  std::vector<std::pair<Port, std::string>> bindings;
  Json params;  // canonical parameters
  OperationPtr operation;
  std::map<std::string, Source> inputs;              // by input-port name
  std::map<std::string, ArtifactKind> output_kinds;  // by output-port name
  bool keep = true;
};

struct Plan {
  std::string name;
  std::vector<std::string> input_names;  // declaration order
  std::vector<PlannedStep> steps;        // execution order
  std::map<std::string, ArtifactKind> input_kinds;

  // Checks, wires and orders the specification; the first problem is the
  // error. The plan keeps its own handles to the operations.
  static quorvane_base::Result<Plan, PipelineError> create(const PipelineSpec& spec, const Registry& registry);
};

}  // namespace quorvane_pipeline
