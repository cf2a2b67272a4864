#pragma once
// The layout of one artifact in the Zarr store, and its writer and reader.
//
// Every artifact is one group whose attributes hold one member, "quorvane":
// an object whose first member "kind" names the artifact kind, followed by
// that kind's members. Its arrays are child nodes of the group, float64, with
// dimension names, chunked along the first axis only (at most 4 MiB a chunk
// unless one step along the first axis is larger), bytes codec little-endian.
// An epochs artifact keeps its source as the child group "source". The
// group's "zarr.json" is written last, so a group without it is unfinished.
//
// Stored number lists: JSON has no number for NaN or the infinities, so an
// element of a list of reals in the attribute object that is not finite is
// written as the string "NaN", "Infinity" or "-Infinity" (the spelling Zarr
// version 3 uses for fill values). The reader accepts exactly these three
// strings inside lists of numbers and reads them back as the same values;
// everywhere else it requires JSON numbers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/store-zarr/zarr.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/kind.hpp"
#include "application/pipeline/error.hpp"
#include "domain/brain/table.hpp"
#include "domain/epochs/epochs.hpp"
#include "domain/epochs/events.hpp"

namespace quorvane_store_zarr {

using quorvane_pipeline::StoreError;

template <class T>
using StoreResult = quorvane_base::Result<T, StoreError>;
using StoreStatus = quorvane_base::Status<StoreError>;

// A StoreError whose message is exactly the display text of `error`.
template <class E>
StoreError store_error(const E& error) {
  return StoreError{std::string(error.display())};
}

namespace codec {

using zarr::DirectoryStore;
using zarr::Json;

// A float64 array as read: its shape and its elements in C order.
struct ArrayData {
  std::vector<std::uint64_t> shape;
  std::vector<double> values;
};

// Chunk shape of an array: every axis after the first whole (1 where its
// length is 0); the first axis cut so that a chunk holds at most 4 MiB, or
// one step when a single step is larger.
std::vector<std::uint64_t> chunk_shape(std::span<const std::uint64_t> shape);

// Writes one array (metadata document, then the chunks); `values` in C order.
StoreStatus write_array(const DirectoryStore& store, std::string_view path, std::span<const std::uint64_t> shape,
                        std::span<const double> values, std::span<const std::string_view> dimension_names);

// Writes the artifact's arrays, then (epochs) its source group, then the
// group's metadata document with the attribute object.
StoreStatus write(const DirectoryStore& store, std::string_view path, const quorvane_pipeline::Artifact& artifact);

// The attribute objects of events and epochs ("kind" included).
Json events_json(const quorvane_epochs::Events& events);
Json epochs_json(const quorvane_epochs::Epochs& epochs);

// Reads the whole array at `path` as float64 in C order.
StoreResult<ArrayData> read_array(const DirectoryStore& store, std::string_view path);

// Rebuilds the artifact of the group at `path` through the validating
// constructors of its value; every refusal names the group.
StoreResult<quorvane_pipeline::Artifact> read(const DirectoryStore& store, std::string_view path);

// The epochs of the group at `path`, whose attribute object is `attributes`.
StoreResult<quorvane_pipeline::Artifact> read_epochs(const DirectoryStore& store, std::string_view path,
                                                     const Json& attributes);

// One member of an attribute object read as a typed value: std::string,
// double, std::vector<std::string>, std::vector<double>,
// std::optional<std::vector<double>>, std::optional<std::vector<std::string>>,
// std::uint64_t (a sample index) or quorvane_brain::Tags. A missing member
// reads as null. The error is "{path}: {name}: {the JSON reader's message}".
template <class T>
StoreResult<T> field(const Json& attributes, std::string_view path, std::string_view name);

}  // namespace codec
}  // namespace quorvane_store_zarr
