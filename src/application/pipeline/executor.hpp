#pragma once
// Runs a plan once on one set of inputs against an artifact store, with
// content-addressed caching.
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "application/pipeline/artifact.hpp"
#include "application/pipeline/error.hpp"
#include "application/pipeline/manifest.hpp"
#include "application/pipeline/plan.hpp"
#include "application/pipeline/store.hpp"

namespace quorvane_pipeline {

struct RunResult {
  RunManifest manifest;
  // "step.output" -> key, for every declared output of every step.
  std::map<std::string, ArtifactKey> outputs;

  // The key of `name` ("step.output"), or of the only output of step `name`.
  std::optional<ArtifactKey> output_key(std::string_view name) const;
};

namespace executor {

// The key of a step: SHA-256 of the compact JSON
// {"op":...,"version":...,"params":...,"inputs":{port: key, ...}}.
ArtifactKey step_key(const OperationDescriptor& descriptor, const Json& params,
                     const std::map<std::string, ArtifactKey>& input_keys);
// The key of one output of a step: SHA-256 of "<step key>/<output name>".
ArtifactKey output_key(const ArtifactKey& step, std::string_view output);
// The key of a pipeline input (series, events or channels), or none for
// other kinds.
std::optional<ArtifactKey> input_key(const Artifact& artifact);

// Checks and stores the inputs, keys every step, runs the steps whose kept
// outputs are missing (and the transient steps they read), and records each
// step in the manifest. Runs on the calling thread. A step that runs out of
// memory (std::bad_alloc, or std::length_error from a size) fails with
// StepFailed, its message the words of quorvane_base::kNotEnoughMemory or
// kSizesTooLarge. Once `stop` is requested no further step starts (a step
// already running ends first) and the run fails with Interrupted; what the
// finished steps stored stays.
quorvane_base::Result<RunResult, PipelineError> run(const Plan& plan, const ArtifactMap& inputs,
                                                    ArtifactStore& store, const std::stop_token& stop = {});

}  // namespace executor
}  // namespace quorvane_pipeline
