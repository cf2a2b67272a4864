#pragma once
// A results folder whose pipeline "kinds" has one run record, of recording
// "sub-01", with one step per artifact kind (step id = kind name, output
// "value") plus the special cases of the HDF5 export: epochs cut from a
// decomposition with a duration window and no dropped events, a
// time-frequency map without mask or sampling rate, empty events, labels of
// different byte lengths (non-ASCII included), a step that kept nothing, and
// a run record longer than 64 KiB. Values follow sample_artifacts.hpp.
#include <filesystem>
#include <string>

#include "../store-zarr/sample_artifacts.hpp"
#include "adapters/results/results_dir.hpp"

namespace quorvane_test {

inline quorvane_pipeline::RunManifest export_sample(const quorvane_results::ResultsDir& folder) {
  namespace pl = quorvane_pipeline;
  std::vector<std::pair<std::string, pl::ArtifactPtr>> steps;
  for (const auto& artifact : sample_artifacts()) steps.emplace_back(std::string(pl::kind_name(artifact->kind())), artifact);

  quorvane_epochs::EpochParams duration;
  duration.min_cycles = 2.0;
  steps.emplace_back("epochs_of_modes", pl::Artifact::make(take(quorvane_epochs::Epochs::from_parts(
                                            quorvane_epochs::EpochSource(sample_decomposition()),
                                            {{"go", 0.05, 4, 9}, {"stop", 0.01, 1, 6}}, {}, duration))));
  std::vector<double> times = {0.0, 0.5, 1.5, 2.0, 4.0};
  steps.emplace_back("bare_map", pl::Artifact::make(take(quorvane_spectral::TimeFrequencyMap::create(
                                     ramp<3>({3, 4, 5}, 8.0), {1.0, 2.0, 4.0, 8.0}, times, {"ch0", "ch1", "ch2"}))));
  steps.emplace_back("no_events", pl::Artifact::make(take(quorvane_epochs::Events::create({}))));
  steps.emplace_back("labels", pl::Artifact::make(take(quorvane_signals::MultichannelSeries::create(
                                   ramp<2>({3, 4}, 9.0), {"a", "longer", "\xc3\xbc\xe6\x97\xa5"}, 2.5))));

  pl::RunManifest manifest;
  manifest.pipeline = "kinds";
  manifest.quorvane_version = "0.2.0";
  for (const auto& [id, artifact] : steps) {
    const auto key = pl::ArtifactKey::from_bytes("export " + id);
    auto put = folder.store().put(key, artifact);
    if (!put.ok()) throw quorvane_base::Fault(put.error().display());
    pl::StepRecord record;
    record.id = id;
    record.op = "fixture";
    record.op_version = "0.2.0";
    record.outputs = {{"value", key}};
    manifest.steps.push_back(std::move(record));
  }
  pl::StepRecord transient;
  transient.id = "transient";
  transient.op = "fixture";
  transient.op_version = "0.2.0";
  transient.outputs = {{"value", pl::ArtifactKey::from_bytes("never stored")}};
  transient.stored = false;
  // A long parameter makes the run record larger than an attribute kept in
  // an object header may be.
  transient.params["note"] = std::string(100000, 'x');
  manifest.steps.push_back(std::move(transient));

  auto saved = folder.save_run("kinds", "sub-01", manifest);
  if (!saved.ok()) throw quorvane_base::Fault(saved.error().display());
  return manifest;
}

}  // namespace quorvane_test
