/*
 * Runs a planned pipeline against an artifact store, reusing results already stored. `run` first
 * checks the given inputs and stores them, then derives a content key for every step from its
 * operation name, version, params and input keys. A backward pass marks the steps that must
 * execute, and a forward pass runs them in plan order. Kept outputs go to the store; the outputs
 * of other steps live in an in-memory map until their last needed consumer has run. Each step, run
 * or skipped, gets a manifest record.
 */
#include "application/pipeline/executor.hpp"

#include <chrono>
#include <unordered_map>

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "domain/base/version.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_pipeline {

using quorvane_base::Err;
using quorvane_base::fill;

// An exact output name wins; otherwise `name` is taken as a step id and all outputs starting with
// "name." are scanned. Because the map is sorted, those entries are contiguous from lower_bound.
// With only "filt.out" present, "filt" finds it; with "filt.a" and "filt.b", the result is
// nullopt.
std::optional<ArtifactKey> RunResult::output_key(std::string_view name) const {
  if (auto it = outputs.find(std::string(name)); it != outputs.end()) return it->second;
  std::string prefix = std::string(name) + ".";
  std::optional<ArtifactKey> found;
  std::size_t count = 0;
  for (auto it = outputs.lower_bound(prefix); it != outputs.end() && it->first.starts_with(prefix); ++it) {
    found = it->second;
    ++count;
  }
  return count == 1 ? found : std::nullopt;
}

namespace executor {

// The same operation, version, params and input keys always produce the same description, and so
// the same key. Changing any of them, including an upstream key, gives a new key and forces a
// rerun. `input_keys` is iterated in port order.
ArtifactKey step_key(const OperationDescriptor& descriptor, const Json& params,
                     const std::map<std::string, ArtifactKey>& input_keys) {
  Json description = Json::object();
  description["op"] = descriptor.name;
  description["version"] = descriptor.version;
  description["params"] = params;
  Json inputs = Json::object();
  for (const auto& [port, key] : input_keys) inputs[port] = key.text();
  description["inputs"] = std::move(inputs);
  return ArtifactKey::from_bytes(to_compact_json(description));
}

// The output key hashes the step key's text plus "/" and the output name, so each output gets a
// distinct key that changes whenever the step key does.
ArtifactKey output_key(const ArtifactKey& step, std::string_view output) {
  std::string text = step.text();
  text += '/';
  text += output;
  return ArtifactKey::from_bytes(text);
}

// Only series, events and channel tables have input keys; any other kind gives nullopt, which
// `run` turns into a Fault.
std::optional<ArtifactKey> input_key(const Artifact& artifact) {
  if (auto s = artifact.get_if<quorvane_signals::MultichannelSeries>()) return ArtifactKey::of_series(*s);
  if (auto e = artifact.get_if<quorvane_epochs::Events>()) return ArtifactKey::of_events(*e);
  if (auto c = artifact.get_if<quorvane_brain::ChannelTable>()) return ArtifactKey::of_channels(*c);
  return std::nullopt;
}

namespace {

struct StepKeys {
  std::map<std::string, ArtifactKey> inputs;   // by input port
  std::map<std::string, ArtifactKey> outputs;  // by output name
};

}  // namespace

quorvane_base::Result<RunResult, PipelineError> run(const Plan& plan, const ArtifactMap& inputs,
                                                    ArtifactStore& store, const std::stop_token& stop) {
  // Inputs: every given name must be declared; each declared input must be
  // given, of its kind, and is stored under its key when absent.
  for (const auto& [name, artifact] : inputs) {
    // Undeclared names are refused before the store is touched.
    if (plan.input_kinds.count(name) == 0) return Err{PipelineError::unexpected_input(name)};
  }
  std::map<std::string, ArtifactKey> references;
  for (const std::string& name : plan.input_names) {
    auto given = inputs.find(name);
    // A null pointer counts as not provided.
    if (given == inputs.end() || !given->second) return Err{PipelineError::missing_input(name)};
    const ArtifactKind expected = plan.input_kinds.at(name);
    const Artifact& artifact = *given->second;
    if (artifact.kind() != expected) return Err{PipelineError::input_kind(name, expected, artifact.kind())};
    std::optional<ArtifactKey> key = input_key(artifact);
    if (!key) throw quorvane_base::Fault("a plan declared an input kind that has no input key");
    // An input is written only when its key is absent, so repeated runs with the same data do not
    // rewrite it.
    QV_TRY(bool present, store.contains(*key));
    if (!present) QV_TRY_STATUS(store.put(*key, given->second));
    references.insert_or_assign(name, *key);
  }

  RunResult result;
  result.manifest.pipeline = plan.name;
  result.manifest.quorvane_version = std::string(quorvane_base::kVersion);
  result.manifest.inputs = references;

  // Keys of every step, in plan order.
  const std::size_t n = plan.steps.size();
  std::vector<StepKeys> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PlannedStep& step = plan.steps[i];
    const OperationDescriptor d = step.operation->descriptor();
    for (const auto& [port, source] : step.inputs) {
      // Pipeline inputs are referenced by name and step outputs as "id.output"; `at` needs every
      // producer to come earlier in the plan.
      const std::string ref = source.kind == Source::Kind::Input ? source.name : source.name + "." + source.output;
      keys[i].inputs.insert_or_assign(port, references.at(ref));
    }
    const ArtifactKey key = step_key(d, step.params, keys[i].inputs);
    for (const Port& out : d.outputs) keys[i].outputs.insert_or_assign(std::string(out.name), output_key(key, out.name));
    for (const auto& [name, out_key] : keys[i].outputs) {
      // Every step output is listed in the result, including those of steps that are skipped or
      // not kept.
      references.insert_or_assign(step.id + "." + name, out_key);
      result.outputs.insert_or_assign(step.id + "." + name, out_key);
    }
  }

  // Which steps must run, from the last to the first.
  std::vector<bool> needed(n, false);
  // `i-- > 0` walks from n-1 down to 0 without unsigned wraparound. A kept step is needed when any
  // of its outputs is missing from the store. A transient step is needed only if a later needed
  // step reads it; those later steps were decided first. Example: transient A feeds kept B. If B's
  // output is missing, both run; if it is stored, neither does.
  for (std::size_t i = n; i-- > 0;) {
    const PlannedStep& step = plan.steps[i];
    if (step.keep) {
      for (const auto& [name, out_key] : keys[i].outputs) {
        QV_TRY(bool present, store.contains(out_key));
        if (!present) needed[i] = true;
      }
    } else {
      for (std::size_t j = i + 1; j < n && !needed[i]; ++j) {
        if (!needed[j]) continue;
        for (const auto& [port, source] : plan.steps[j].inputs)
          if (source.kind == Source::Kind::Step && source.name == step.id) needed[i] = true;
      }
    }
  }

  // Uses of each key by the input bindings of needed steps.
  std::unordered_map<ArtifactKey, std::size_t> uses;
  // Only needed steps count as consumers, so a transient output is released after its last
  // consumer that actually runs.
  for (std::size_t i = 0; i < n; ++i)
    if (needed[i])
      for (const auto& [port, key] : keys[i].inputs) ++uses[key];

  std::unordered_map<ArtifactKey, ArtifactPtr> transient;
  for (std::size_t i = 0; i < n; ++i) {
    const PlannedStep& step = plan.steps[i];
    // The timer starts before the `needed` check, so skipped steps record only the bookkeeping
    // time.
    const auto started = std::chrono::steady_clock::now();
    const OperationDescriptor d = step.operation->descriptor();
    // A step that runs out of memory on its data fails like any other
    // failing step, naming the step; what it had stored stays.
    const auto run_step = [&]() -> quorvane_base::Status<PipelineError> {
      // What the step's computations reserve from the process's memory
      // budget is given back when it ends.
      const quorvane_parallel::Scope scope;
      ArtifactMap op_inputs;
      for (const auto& [port, key] : keys[i].inputs) {
        ArtifactPtr artifact;
        // Outputs of transient steps are looked up in memory first; everything else comes from the
        // store, where a null result becomes a step failure.
        if (auto t = transient.find(key); t != transient.end()) {
          artifact = t->second;
        } else {
          QV_TRY(artifact, store.get(key));
        }
        if (!artifact)
          return Err{PipelineError::step_failed(step.id, fill("input {:?} is missing from the store", port))};
        op_inputs.emplace(port, std::move(artifact));
      }
      auto ran = step.operation->run(step.params, op_inputs);
      op_inputs.clear();
      if (!ran.ok()) return Err{PipelineError::step_failed(step.id, std::move(ran).error())};
      ArtifactMap produced = std::move(ran).value();
      // Each declared output must be present, non-null and of its planned kind. Matched entries
      // are erased, so anything left over is undeclared and is reported by its first name in map
      // order.
      for (const Port& out : d.outputs) {
        const std::string name(out.name);
        auto it = produced.find(name);
        if (it == produced.end() || !it->second)
          return Err{PipelineError::step_failed(step.id, fill("operation did not produce {:?}", name))};
        const ArtifactKind expected = step.output_kinds.at(name);
        if (it->second->kind() != expected)
          return Err{PipelineError::step_failed(
              step.id, fill("output {:?} should be {}, got {}", name, kind_name(expected), kind_name(it->second->kind())))};
        const ArtifactKey& out_key = keys[i].outputs.at(name);
        if (step.keep) {
          QV_TRY_STATUS(store.put(out_key, it->second));
        } else {
          transient.insert_or_assign(out_key, it->second);
        }
        produced.erase(it);
      }
      if (!produced.empty())
        return Err{PipelineError::step_failed(step.id,
                                              fill("operation produced undeclared output {:?}", produced.begin()->first))};
      // A key used by two ports was counted twice and is decremented twice. Erasing a stored key
      // from `transient` does nothing.
      for (const auto& [port, key] : keys[i].inputs) {
        auto u = uses.find(key);
        if (u != uses.end() && --u->second == 0) {
          uses.erase(u);
          transient.erase(key);
        }
      }
      return {};
    };
    if (needed[i]) {
      // Stopping is checked only before each needed step; a step already running is not cut short
      // here.
      if (stop.stop_requested()) return Err{PipelineError::interrupted()};
      // An out-of-memory failure inside `run_step` is turned into a StepFailed error carrying the
      // given words, instead of ending the run another way.
      QV_TRY_STATUS(quorvane_base::unless_out_of_memory(run_step, [&](std::string words) {
        return quorvane_base::Status<PipelineError>(Err{PipelineError::step_failed(step.id, std::move(words))});
      }));
    }
    StepRecord record;
    record.id = step.id;
    record.op = std::string(d.name);
    record.op_version = std::string(d.version);
    record.params = step.params;
    record.inputs = keys[i].inputs;
    record.outputs = keys[i].outputs;
    // Marked cached whenever the step did not run, whether or not its outputs are in the store.
    record.cached = !needed[i];
    record.stored = step.keep;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    record.seconds = static_cast<double>(elapsed.count()) / 1e9;
    result.manifest.steps.push_back(std::move(record));
  }
  return result;
}

}  // namespace executor
}  // namespace quorvane_pipeline
