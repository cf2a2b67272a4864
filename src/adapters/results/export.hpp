#pragma once
// The HDF5 export: one self-contained HDF5 file per recording of a pipeline,
// holding the recording's run record and every saved output of every step,
// laid out by artifact kind (ResultsDir::export_hdf5 is the entry point).
//
// Each file is built whole in memory (the HDF5 core driver) and written out
// in one pass when it is closed, under a temporary name that then replaces
// the file, so a recording whose export fails leaves no file and an older
// file of the same name stays as it was.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <hdf5.h>

#include "adapters/results/error.hpp"
#include "adapters/store-zarr/zarr_store.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/manifest.hpp"
#include "domain/base/result.hpp"

// ("export" is a keyword of the language, hence the name.)
namespace quorvane_results::hdf5_export {

// The text dataset `name` of `group`: fixed-length UTF-8 strings, null
// padded, one element per text, the string size being the byte length of
// the longest text (1 when there is none or all are empty). Fails with the
// HDF5 library's message.
quorvane_base::Status<std::string> strings(hid_t group, const std::string& name, std::span<const std::string> texts);

// The attribute "kind" and the members of one artifact, written into `group`.
quorvane_base::Status<std::string> write_artifact(hid_t group, const quorvane_pipeline::Artifact& artifact);

// One recording's file at `path`: the root attributes "recording",
// "pipeline" and "manifest", then a group per step record holding a group
// per stored output. Outputs of steps whose record says they were not stored
// (keep = false) are passed over; their step group is still written.
quorvane_base::Status<ResultsError> write_recording(const quorvane_store_zarr::ZarrStore& store,
                                                    std::string_view recording,
                                                    const quorvane_pipeline::RunManifest& manifest,
                                                    const std::filesystem::path& path);

}  // namespace quorvane_results::hdf5_export
