#pragma once
// The record of one run of a plan: pipeline, program version, input keys
// and one record per step. Written as pretty JSON and read back.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "application/pipeline/decode.hpp"
#include "application/pipeline/json_text.hpp"
#include "application/pipeline/key.hpp"
#include "domain/base/result.hpp"

namespace quorvane_pipeline {

struct StepRecord {
  std::string id;
  std::string op;
  std::string op_version;
  Json params = Json::object();
  std::map<std::string, ArtifactKey> inputs;
  std::map<std::string, ArtifactKey> outputs;
  bool cached = false;
  bool stored = true;
  double seconds = 0.0;

  Json to_json_value() const;
  static Decoded<StepRecord> decode(const Node& node);
  bool operator==(const StepRecord&) const = default;
};

struct RunManifest {
  std::string pipeline;
  std::string quorvane_version;
  std::map<std::string, ArtifactKey> inputs;
  std::vector<StepRecord> steps;

  // The manifest as two-space pretty JSON (empty text if writing failed).
  std::string to_json() const;
  Json to_json_value() const;
  // "step.output" -> key for every output of every step record.
  std::map<std::string, ArtifactKey> outputs() const;

  // Reads manifest text; undeclared keys are skipped, a missing `stored`
  // reads as true.
  static quorvane_base::Result<RunManifest, std::string> from_json(std::string_view text);
  static Decoded<RunManifest> decode(const Node& node);
  bool operator==(const RunManifest&) const = default;
};

}  // namespace quorvane_pipeline
