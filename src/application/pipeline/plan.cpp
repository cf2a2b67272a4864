/*
 * Checks a pipeline specification against the operation registry and builds an ordered plan.
 * Plan::create works in stages and returns the first error it meets. The stages are: input kinds,
 * names, operation lookup, parameters and port bindings, ordering, kind checks in execution order,
 * and unread transient steps. Ordering relies on every step reference having been resolved, and
 * kind checks rely on producers coming before their readers.
 */
#include "application/pipeline/plan.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_pipeline {

using quorvane_base::Err;
using quorvane_base::fill;

namespace {

std::string port_names(std::span<const Port> ports) {
  std::vector<std::string> names;
  for (const Port& p : ports) names.emplace_back(p.name);
  return quorvane_base::join(names, ", ");
}

const Port* find_port(std::span<const Port> ports, std::string_view name) {
  for (const Port& p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

quorvane_base::Result<Plan, PipelineError> Plan::create(const PipelineSpec& spec, const Registry& registry) {
  // Declared input kinds.
  const auto declared = spec.pipeline.inputs.kinds();
  for (const auto& [name, kind] : declared) {
    // Any of the other six kinds is refused here, before names are checked.
    if (kind != ArtifactKind::Series && kind != ArtifactKind::Events && kind != ArtifactKind::Channels)
      return Err{PipelineError::spec(fill("input {:?}: only series, events and channels can be pipeline inputs, not {}",
                                          name, kind_name(kind)))};
  }
  std::map<std::string, ArtifactKind> input_kinds;
  for (const auto& [name, kind] : declared) input_kinds.emplace(name, kind);

  // Names: inputs and steps share one namespace.
  {
    std::set<std::string, std::less<>> seen;
    auto check = [&](const std::string& name) -> quorvane_base::Status<PipelineError> {
      // An empty name, or one containing a dot (the "step.output" separator), reports
      // invalid_step_id, whether it is an input name or a step id.
      if (name.empty() || name.find('.') != std::string::npos) return Err{PipelineError::invalid_step_id(name)};
      if (!seen.insert(name).second) return Err{PipelineError::duplicate_name(name)};
      return {};
    };
    // Inputs are checked first, so when a step shares an input's name, the step is reported as the
    // duplicate.
    for (const auto& [name, kind] : declared) QV_TRY_STATUS(check(name));
    for (const StepSpec& s : spec.step) QV_TRY_STATUS(check(s.id));
  }

  // Operations, all looked up before any parameters are resolved.
  std::map<std::string, OperationPtr, std::less<>> op_of_step;
  for (const StepSpec& s : spec.step) {
    // Every operation is looked up before the step loop, because a step may read a step declared
    // after it and needs that producer's descriptor.
    OperationPtr op = registry.get(s.op);
    if (!op) return Err{PipelineError::unknown_operation(s.id, s.op)};
    op_of_step.emplace(s.id, std::move(op));
  }

  // Steps: parameters, port bindings, references.
  std::vector<PlannedStep> planned;
  for (const StepSpec& s : spec.step) {
    PlannedStep p;
    p.id = s.id;
    p.keep = s.keep;
    p.operation = op_of_step.at(s.id);
    const OperationDescriptor d = p.operation->descriptor();
    auto resolved = p.operation->resolve(s.params);
    if (!resolved.ok()) return Err{PipelineError::invalid_params(s.id, std::move(resolved).error())};
    p.params = std::move(resolved).value();

    if (s.input.form == InputSpec::Form::Table) {
      // In table form, every key must name a port, and then every port must be bound. A table
      // naming only x, for an operation with ports x and y, fails with y not connected.
      for (const auto& [key, reference] : s.input.table) {
        if (!find_port(d.inputs, key))
          return Err{PipelineError::invalid_inputs(
              s.id, fill("operation {:?} has no input {:?}; it takes [{}]", d.name, key, port_names(d.inputs)))};
      }
      for (const Port& port : d.inputs) {
        auto it = s.input.table.find(std::string(port.name));
        if (it == s.input.table.end())
          return Err{PipelineError::invalid_inputs(s.id, fill("input {:?} is not connected", port.name))};
        p.bindings.emplace_back(port, it->second);
      }
    } else {
      // The single form binds its reference to the operation's only input port; an operation with
      // zero or several ports is refused.
      if (d.inputs.size() != 1)
        return Err{PipelineError::invalid_inputs(
            s.id, fill("operation {:?} takes inputs [{}]; name each one in a table", d.name, port_names(d.inputs)))};
      p.bindings.emplace_back(d.inputs.front(), s.input.one);
    }

    for (const auto& [port, reference] : p.bindings) {
      // Input names are tried first. Names are unique across inputs and steps, so a reference that
      // matches an input cannot also name a step.
      if (input_kinds.count(reference) != 0) {
        p.inputs.insert_or_assign(std::string(port.name), Source::input(reference));
        continue;
      }
      auto dot = reference.find('.');
      // substr(0, npos) keeps the whole reference when it has no dot.
      std::string step_part = reference.substr(0, dot);
      auto producer = op_of_step.find(step_part);
      if (producer == op_of_step.end()) return Err{PipelineError::unknown_reference(s.id, reference)};
      const OperationDescriptor pd = producer->second->descriptor();
      if (dot == std::string::npos) {
        // A bare step name is allowed only for a producer with one output. Reading "f" when f has
        // outputs lo and hi fails and offers "f.lo" and "f.hi".
        if (pd.outputs.size() != 1) {
          std::vector<std::string> choices;
          for (const Port& out : pd.outputs) choices.push_back(reference + "." + std::string(out.name));
          return Err{PipelineError::invalid_inputs(
              s.id, fill("{:?} has several outputs; pick one of {:?}", reference, choices))};
        }
        p.inputs.insert_or_assign(std::string(port.name), Source::step(step_part, std::string(pd.outputs[0].name)));
      } else {
        std::string output = reference.substr(dot + 1);
        if (!find_port(pd.outputs, output)) return Err{PipelineError::unknown_reference(s.id, reference)};
        p.inputs.insert_or_assign(std::string(port.name), Source::step(step_part, output));
      }
    }
    planned.push_back(std::move(p));
  }

  // Order: the first pending step, in specification order, whose producers
  // are all placed, repeatedly. Each step counts the step outputs it reads
  // that are not placed yet; the steps whose count is zero wait in a
  // min-heap on their specification position, so its top is that first
  // step. Placing a step counts down each of its readers. Steps that never
  // reach zero are on a cycle or read from one (a step reading its own
  // output counts itself and never does).
  std::vector<PlannedStep> ordered;
  {
    const std::size_t n = planned.size();
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(n);
    for (std::size_t i = 0; i < n; ++i) position.emplace(planned[i].id, i);
    std::vector<std::size_t> unplaced_producers(n, 0);
    std::vector<std::vector<std::size_t>> readers(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& [port, source] : planned[i].inputs) {
        if (source.kind != Source::Kind::Step) continue;
        ++unplaced_producers[i];
        // position.at cannot throw, because every step source was resolved against op_of_step,
        // which holds every step id. A step reading two outputs of one producer counts it twice
        // and is listed twice as its reader, so the count still reaches zero.
        readers[position.at(source.name)].push_back(i);
      }
    }
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < n; ++i)
      if (unplaced_producers[i] == 0) ready.push(i);
    std::vector<std::size_t> order;
    order.reserve(n);
    // Suppose a reads b, b reads nothing, and c reads a. The counts are 1, 0 and 1, so only b is
    // ready. Placing b readies a, and placing a readies c, giving the order b, a, c.
    while (!ready.empty()) {
      const std::size_t next = ready.top();
      ready.pop();
      order.push_back(next);
      for (std::size_t reader : readers[next])
        if (--unplaced_producers[reader] == 0) ready.push(reader);
    }
    if (order.size() != n) {
      std::vector<std::string> ids;  // every step still pending, in specification order
      for (std::size_t i = 0; i < n; ++i)
        if (unplaced_producers[i] != 0) ids.push_back(planned[i].id);
      return Err{PipelineError::cycle(std::move(ids))};
    }
    ordered.reserve(n);
    // planned is not read after this point, so its steps are moved out.
    for (std::size_t i : order) ordered.push_back(std::move(planned[i]));
  }

  // Kinds, in execution order.
  std::map<std::string, ArtifactKind> output_kind_of;  // "step.output" -> kind
  // Because steps run in execution order, each producer's output kinds are in output_kind_of
  // before any reader looks them up with at().
  for (PlannedStep& p : ordered) {
    std::map<std::string, ArtifactKind> bound;
    for (const auto& [port, reference] : p.bindings) {
      const Source& src = p.inputs.at(std::string(port.name));
      ArtifactKind kind = src.kind == Source::Kind::Input ? input_kinds.at(src.name)
                                                          : output_kind_of.at(src.name + "." + src.output);
      // The kind reaching a port must be one the port lists. The error quotes the reference as
      // written, which may be a bare step name.
      if (std::find(port.kinds.begin(), port.kinds.end(), kind) == port.kinds.end())
        return Err{PipelineError::kind_mismatch(p.id, std::string(port.name), reference,
                                                std::vector<ArtifactKind>(port.kinds.begin(), port.kinds.end()), kind)};
      bound.insert_or_assign(std::string(port.name), kind);
    }
    for (const Port& out : p.operation->descriptor().outputs) {
      // An operation may derive an output kind from the bound input kinds.
      ArtifactKind kind = p.operation->output_kind(out, bound);
      p.output_kinds.insert_or_assign(std::string(out.name), kind);
      output_kind_of.insert_or_assign(p.id + "." + std::string(out.name), kind);
    }
  }

  // Transient steps must be read by some step.
  std::unordered_set<std::string_view> read;
  // The set holds views into the step ids in ordered, which live until the function returns.
  for (const PlannedStep& q : ordered)
    for (const auto& [port, source] : q.inputs)
      if (source.kind == Source::Kind::Step) read.insert(source.name);
  for (const PlannedStep& p : ordered) {
    // A step with keep false that no step reads is refused; kept steps need no reader.
    if (!p.keep && read.count(p.id) == 0) return Err{PipelineError::unused_transient(p.id)};
  }

  Plan plan;
  plan.name = spec.pipeline.name;
  // input_names follow the order in which declared iterates.
  for (const auto& [name, kind] : declared) plan.input_names.push_back(name);
  plan.input_kinds = std::move(input_kinds);
  plan.steps = std::move(ordered);
  return plan;
}

}  // namespace quorvane_pipeline
