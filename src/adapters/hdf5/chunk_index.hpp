#pragma once
// Where the chunk index of a two-dimensional chunked dataset puts its chunks,
// checked against the dataset's grid of chunks before anything is read.
//
// The HDF5 library of this system keeps, of each chunk's recorded offset,
// only the offset divided by the chunk dimension: a chunk recorded off the
// grid (an index written for other chunk dimensions than the layout now
// records) lands on some place of it and its values are read there, and a
// chunk recorded outside the shape is never found (its place reads as fill
// values). Two means find them:
//
// - the index's keys as the file stores them, for the version-1 B-tree that
//   indexes every chunked dataset of the earliest file format (h5py's
//   default): each chunk's offsets must be multiples of the chunk dimensions
//   and lie inside the shape. The walk reads the object header and the
//   B-tree nodes through the library's own file descriptor and stops at
//   bounds proportional to the number of stored chunks;
// - otherwise each place of the grid is asked for its chunk, and a stored
//   chunk that no place finds is off the grid or outside the shape. This
//   costs a lookup per place, so it is made only where the grid has at most
//   `kGridPlacesPerChunk` places per stored chunk beyond `kGridPlacesFree`.
//   The newer index types (fixed and extensible arrays, version-2 B-trees)
//   store chunks by place rather than by offset, so only a version-2 B-tree
//   can put one outside the shape.
#include <hdf5.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane_hdf5 {

inline constexpr std::uint64_t kGridPlacesFree = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kGridPlacesPerChunk = 16;

struct ChunkIndexCheck {
  // How the chunks' places were checked.
  enum class By { Keys, Grid, Unchecked };
  By by = By::Unchecked;
  // What contradicts the grid, as the reason after "its values in {} are
  // damaged: ".
  std::optional<std::string> contradiction;
};

// `file` and `dset` open, `dims` the dataset's shape, `chunk` its chunk
// dimensions (none 0), `stored` the number of chunks the library counts in
// its index (above 0). The library's error stack is left empty.
ChunkIndexCheck check_chunk_places(hid_t file, hid_t dset, const std::array<hsize_t, 2>& dims,
                                   const std::array<hsize_t, 2>& chunk, hsize_t stored);

}  // namespace quorvane_hdf5
