#pragma once
// A dataset's metadata as the file stores it, read through the library's own
// file descriptor for what the HDF5 library of this system does not check
// and reads wrongly without an error: the number of messages of a version-1
// object header, and where the chunk index puts its chunks.
//
// The library keeps, of each chunk's recorded offset, only the offset
// divided by the chunk dimension: a chunk recorded off the grid (an index
// written for other chunk dimensions than the layout now records) lands on
// some place of it and its values are read there, and a chunk recorded
// outside the shape is never found (its place reads as fill values). Two
// means find them:
//
// - the index's keys as the file stores them, for the version-1 B-tree that
//   indexes every chunked dataset of the earliest file format (h5py's
//   default): every key's offsets must be multiples of the chunk dimensions,
//   each chunk's must lie inside the shape, no two chunks at one place or
//   over one another in the file, none past its end. The walk reads the
//   object header and the B-tree nodes and stops at bounds proportional to
//   the number of stored chunks;
// - otherwise each place of the grid is asked for its chunk, and a stored
//   chunk that no place finds is off the grid or outside the shape. This
//   costs a lookup per place, so it is made only where the grid has at most
//   `kGridPlacesPerChunk` places per stored chunk beyond `kGridPlacesFree`.
//   The newer index types (fixed and extensible arrays, version-2 B-trees)
//   store chunks by place rather than by offset, so only a version-2 B-tree
//   can put one outside the shape; their nodes carry checksums.
//
// Where the scale-offset filter encodes the chunks, the header of each
// chunk's stream is read too (not where its parameters make it hand the
// values on as they are, nor in the edge chunks that a dataset of the 1.10
// format keeps unfiltered; the library unpacks every value by the number
// of bits the header records, whether or not the value has that many bits
// and the chunk holds the bytes they fill, and gives bytes past the chunk's
// as values): at the address the chunk's key gives, or, place by place of
// the grid, in the chunk's stored bytes read whole.
#include <hdf5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane_hdf5 {

inline constexpr std::uint64_t kGridPlacesFree = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kGridPlacesPerChunk = 16;

// Why the object header of `object` (open in `file`) contradicts itself as
// the file stores it: a version-1 header whose blocks hold another number of
// messages than its prefix records. None when it does not, or when the
// header cannot be read within bounds.
std::optional<std::string> header_contradicts_itself(hid_t file, hid_t object);

struct ChunkIndexCheck {
  // How the chunks' places were checked.
  enum class By { Keys, Grid, Unchecked };
  By by = By::Unchecked;
  // What contradicts the grid, or the first scale-offset chunk whose stream
  // cannot hold its values, as the reason after "its values in {} are
  // damaged: ".
  std::optional<std::string> contradiction;
};

// `file` and `dset` open, `dcpl` the dataset's creation property list,
// `element` the bytes of a value, `dims` the dataset's shape, `chunk` its
// chunk dimensions (none 0), `stored` the number of chunks the library counts
// in its index (above 0). The library's error stack is left empty.
ChunkIndexCheck check_chunk_places(hid_t file, hid_t dset, hid_t dcpl, std::size_t element,
                                   const std::array<hsize_t, 2>& dims, const std::array<hsize_t, 2>& chunk,
                                   hsize_t stored);

}  // namespace quorvane_hdf5
