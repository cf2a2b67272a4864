#include "adapters/hdf5/stored_metadata.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "adapters/hdf5/h5.hpp"
#include "domain/base/format.hpp"

namespace quorvane_hdf5 {

namespace {

using quorvane_base::fill;

std::string list(std::span<const hsize_t> values) {
  std::vector<std::size_t> n(values.begin(), values.end());
  return quorvane_base::format_shape_list(n);
}

// The bytes of an open file at its own addresses (counted from its base, past
// any user block), read through the descriptor the library itself reads, so
// that they are the bytes of the file the library has open.
class FileBytes {
 public:
  static std::optional<FileBytes> of(hid_t file) {
    Id access(H5Fget_access_plist(file), H5Pclose);
    if (!access.valid() || H5Pget_driver(access.get()) != H5FD_SEC2) return std::nullopt;
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file, access.get(), &handle) < 0 || handle == nullptr) return std::nullopt;
    Id creation(H5Fget_create_plist(file), H5Pclose);
    std::size_t address_size = 0;
    std::size_t length_size = 0;
    hsize_t base = 0;
    unsigned chunk_btree_k = 0;
    if (!creation.valid() || H5Pget_sizes(creation.get(), &address_size, &length_size) < 0 ||
        H5Pget_userblock(creation.get(), &base) < 0 || H5Pget_istore_k(creation.get(), &chunk_btree_k) < 0) {
      return std::nullopt;
    }
    if (address_size < 2 || address_size > 8 || length_size < 2 || length_size > 8) return std::nullopt;
    return FileBytes(*static_cast<int*>(handle), base, static_cast<unsigned>(address_size),
                     static_cast<unsigned>(length_size), chunk_btree_k);
  }

  unsigned address_size() const noexcept { return address_size_; }
  unsigned length_size() const noexcept { return length_size_; }
  // Half the number of entries a node of a chunk B-tree is made for.
  unsigned chunk_btree_k() const noexcept { return chunk_btree_k_; }
  // The address every bit of whose field is set: no address at all.
  std::uint64_t undefined() const noexcept {
    return address_size_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * address_size_)) - 1;
  }

  // `size` bytes from `address` into `out`; false when the file does not
  // hold them all.
  bool read(std::uint64_t address, std::size_t size, std::vector<std::uint8_t>& out) const {
    out.resize(size);
    if (address > UINT64_MAX - base_ || base_ + address > static_cast<std::uint64_t>(INT64_MAX) - size) return false;
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd_, out.data() + got, size - got, static_cast<off_t>(base_ + address + got));
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        return false;
      }
    }
    return true;
  }

 private:
  FileBytes(int fd, std::uint64_t base, unsigned address_size, unsigned length_size, unsigned chunk_btree_k)
      : fd_(fd),
        base_(base),
        address_size_(address_size),
        length_size_(length_size),
        chunk_btree_k_(chunk_btree_k) {}
  int fd_;
  std::uint64_t base_;
  unsigned address_size_;
  unsigned length_size_;
  unsigned chunk_btree_k_;
};

// A little-endian number of `size` bytes (at most 8) at `p`.
std::uint64_t number(const std::uint8_t* p, unsigned size) {
  std::uint64_t value = 0;
  for (unsigned i = size; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

// Bounds of the walk through an object header: its blocks and their sizes.
// A dataset's header holds a few hundred bytes in one or two blocks.
constexpr std::size_t kMaxHeaderBlocks = 64;
constexpr std::uint64_t kMaxHeaderBlock = std::uint64_t{1} << 20;
constexpr std::uint16_t kContinuation = 0x10;
constexpr std::uint16_t kLayout = 0x08;

// An object header as the file stores it: its version, the number of
// messages its prefix records (version 1 only), the messages its blocks
// hold and the body of its layout message.
struct StoredHeader {
  int version = 0;
  std::uint64_t recorded = 0;
  std::uint64_t held = 0;
  std::optional<std::vector<std::uint8_t>> layout;
  // the bytes of the file it takes: its first block with the prefix, then
  // the continuation blocks (address, size)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
};

// The object header at `address`, every continuation block followed. None
// when it cannot be walked within the bounds.
std::optional<StoredHeader> stored_header(const FileBytes& bytes, std::uint64_t address) {
  struct Block {
    std::uint64_t address;
    std::uint64_t size;
  };
  StoredHeader header;
  std::vector<std::uint8_t> prefix;
  if (!bytes.read(address, 16, prefix)) return std::nullopt;
  const bool second = prefix[0] == 'O' && prefix[1] == 'H' && prefix[2] == 'D' && prefix[3] == 'R';
  std::vector<Block> blocks;
  std::size_t message_header = 8;
  if (!second) {
    // Version 1: the version, a reserved byte, the number of messages, the
    // reference count and the size of the first block, padded to 16 bytes;
    // messages of 8 bytes of header, aligned to 8 bytes.
    if (prefix[0] != 1) return std::nullopt;
    header.version = 1;
    header.recorded = number(&prefix[2], 2);
    blocks.push_back({address + 16, number(&prefix[8], 4)});
  } else {
    // Version 2: the signature, version and flags, the optional times and
    // attribute bounds, then the size of the first block in 1 to 8 bytes.
    if (prefix[4] != 2) return std::nullopt;
    header.version = 2;
    const std::uint8_t flags = prefix[5];
    const std::size_t at = 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
    const unsigned width = 1u << (flags & 0x03);
    if (!bytes.read(address, at + width, prefix)) return std::nullopt;
    blocks.push_back({address + at + width, number(&prefix[at], width)});
    message_header = (flags & 0x04) != 0 ? 6 : 4;
  }
  header.extents.emplace_back(address, blocks[0].address - address + blocks[0].size);
  std::vector<std::uint8_t> block;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b >= kMaxHeaderBlocks || blocks[b].size > kMaxHeaderBlock) return std::nullopt;
    if (b > 0) header.extents.emplace_back(blocks[b].address, blocks[b].size);
    if (!bytes.read(blocks[b].address, static_cast<std::size_t>(blocks[b].size), block)) return std::nullopt;
    std::size_t at = 0;
    std::size_t end = block.size();
    if (second && b > 0) {
      // A continuation block of version 2: its signature, then messages, then
      // a checksum.
      if (end < 8 || block[0] != 'O' || block[1] != 'C' || block[2] != 'H' || block[3] != 'K') return std::nullopt;
      at = 4;
      end -= 4;
    }
    while (end - at >= message_header) {
      const std::uint16_t type = second ? block[at] : static_cast<std::uint16_t>(number(&block[at], 2));
      const std::size_t size = number(&block[at + (second ? 1 : 2)], 2);
      const std::size_t data = at + message_header;
      if (size > end - data) return std::nullopt;
      ++header.held;
      if (type == kLayout && !header.layout) {
        header.layout.emplace(block.begin() + static_cast<std::ptrdiff_t>(data),
                              block.begin() + static_cast<std::ptrdiff_t>(data + size));
      }
      if (type == kContinuation) {
        if (size < bytes.address_size() + bytes.length_size()) return std::nullopt;
        blocks.push_back({number(&block[data], bytes.address_size()),
                          number(&block[data + bytes.address_size()], bytes.length_size())});
      }
      at = data + size;
    }
  }
  return header;
}

// The stored object header of an open object.
std::optional<StoredHeader> header_of(const FileBytes& bytes, hid_t object) {
  H5O_info_t info;
  if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) return std::nullopt;
  return stored_header(bytes, info.addr);
}

// The address of the version-1 B-tree of a chunked dataset's layout message
// of version 1 to 3, whose chunk dimensions (one more than the dataset's:
// the last is the size of a value) must be `chunk`. None for a layout of
// another version or one that does not read so.
std::optional<std::uint64_t> btree_address(const FileBytes& bytes, const std::vector<std::uint8_t>& layout,
                                           const std::array<hsize_t, 2>& chunk) {
  if (layout.size() < 3) return std::nullopt;
  std::size_t at = 0;
  unsigned dimensions = 0;
  if (layout[0] == 1 || layout[0] == 2) {
    // version, dimensionality, class, 5 reserved bytes, then the address
    if (layout[2] != 2) return std::nullopt;
    dimensions = layout[1];
    at = 8;
  } else if (layout[0] == 3) {
    // version, class, dimensionality, then the address
    if (layout[1] != 2) return std::nullopt;
    dimensions = layout[2];
    at = 3;
  } else {
    return std::nullopt;
  }
  if (dimensions != 3 || layout.size() < at + bytes.address_size() + 4 * dimensions) return std::nullopt;
  const std::uint64_t address = number(&layout[at], bytes.address_size());
  at += bytes.address_size();
  for (std::size_t d = 0; d < 2; ++d) {
    if (number(&layout[at + 4 * d], 4) != chunk[d]) return std::nullopt;
  }
  return address;
}

// The scale-offset filter's stream, as it lies in a chunk: a header of
// `kScaleOffsetHeader` bytes (the number of bits each value is packed in, 4
// bytes little-endian; the size of the minimum, 1 byte; the minimum, 8 bytes
// little-endian; 8 unused bytes), then each value less the minimum in that
// many bits. The filter writes the values as they are behind the header when
// they need all their bits (the number of bits is then the value's own), and
// no packed bits at all when every value is the minimum (0 bits); otherwise
// it writes a byte more than the packed bits fill. The library of this system
// takes the number of bits as it finds it and unpacks every value of the
// chunk from the bytes that follow the header, whatever the chunk's size: a
// number of bits beyond the value's, or fewer bytes than the packed values
// fill, gives bytes past the chunk's (or none of them) as values.
constexpr std::uint64_t kScaleOffsetHeader = 21;
constexpr std::uint64_t kChecksumBytes = 4;

// Whether, and where, a chunk's stored bytes show the scale-offset filter's
// stream. The filters after it in the pipeline encode the stream further,
// except where a chunk's filter mask says they were skipped: a Fletcher-32
// checksum adds 4 bytes at its end, any other filter hides it.
struct ScaleOffsetStream {
  unsigned place = 0;           // the filter's place in the pipeline
  std::uint32_t hiding = 0;     // the mask bits of the later filters that hide the stream
  std::uint32_t checksums = 0;  // the mask bits of the later Fletcher-32 filters
  std::uint64_t values = 0;     // the values of a chunk
  std::uint64_t bits = 0;       // the bits of a value
  // The chunks that reach past the shape in some dimension are stored as
  // their values, no filter applied, whatever their mask says (a layout
  // option of the 1.10 format).
  bool edges_unfiltered = false;
};

// The scale-offset filter's parameters as the file records them: 20 values,
// the scale type first (0 and 1 for floats, 2 for integers), then the scale
// factor (for integers, the number of bits to pack each value in; 0 or
// below, the filter finds it), the values of a chunk, the class of the
// values (0 integers, 1 floats) and their size in bytes.
constexpr std::size_t kScaleOffsetParameters = 20;

// Whether the scale-offset filter with parameters `p` hands every chunk on
// as it comes, both ways: an integer scale whose number of bits is the
// value's whole size. Such chunks hold the values alone, with no header.
// Parameters the filter refuses (a float class with an integer scale, an
// integer class with another) make no such chunk: the filter fails on them.
bool scale_offset_passes_through(std::span<const unsigned> p) {
  if (p.size() != kScaleOffsetParameters) return false;
  const unsigned scale_type = p[0];
  const unsigned value_class = p[3];
  if (scale_type == 0 || scale_type == 1 || value_class == 1) return false;
  if (value_class == 0 && scale_type != 2) return false;
  // The filter takes the factor and the whole size as C ints, the size in
  // bits counted in unsigned arithmetic; an integer factor below 0 counts 0.
  int factor = static_cast<int>(p[1]);
  if (value_class == 0 && factor < 0) factor = 0;
  return factor == static_cast<int>(p[4] * 8u);
}

// The scale-offset filter of a dataset's pipeline (its creation list `dcpl`),
// for chunks of `values` values of `element` bytes; none when it has none, or
// when its parameters make it hand the chunks on as they come.
std::optional<ScaleOffsetStream> scale_offset_stream(hid_t dcpl, std::uint64_t values, std::size_t element) {
  const int filters = H5Pget_nfilters(dcpl);
  std::optional<ScaleOffsetStream> stream;
  for (int i = 0; i < filters && i < H5Z_MAX_NFILTERS; ++i) {
    unsigned flags = 0;
    std::array<unsigned, kScaleOffsetParameters + 1> parameters{};
    std::size_t n_values = parameters.size();
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &n_values, parameters.data(), 0, nullptr, nullptr);
    if (id < 0) return std::nullopt;
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (id == H5Z_FILTER_SCALEOFFSET) {
      // The library gives the number of parameters the file records, and
      // fills in at most as many as there is room for.
      if (n_values == kScaleOffsetParameters &&
          scale_offset_passes_through(std::span(parameters).first(kScaleOffsetParameters))) {
        return std::nullopt;
      }
      stream = ScaleOffsetStream{static_cast<unsigned>(i), 0, 0, values, 8 * std::uint64_t{element}};
    } else if (stream && id == H5Z_FILTER_FLETCHER32) {
      stream->checksums |= bit;
    } else if (stream) {
      stream->hiding |= bit;
    }
  }
  return stream;
}

// Whether the chunk at `place` of a grid of chunks `chunk` reaches past the
// shape `dims` in some dimension.
bool reaches_past(const std::array<hsize_t, 2>& place, const std::array<hsize_t, 2>& dims,
                  const std::array<hsize_t, 2>& chunk) {
  for (std::size_t d = 0; d < 2; ++d) {
    if (place[d] > dims[d] || chunk[d] > dims[d] - place[d]) return true;
  }
  return false;
}

// The bytes of the chunk at `place` stored in `size` bytes with filter mask
// `mask` that its scale-offset stream takes, when they show the stream.
std::optional<std::uint64_t> stream_bytes(const ScaleOffsetStream& stream, std::uint64_t size, std::uint32_t mask,
                                          const std::array<hsize_t, 2>& place, const std::array<hsize_t, 2>& dims,
                                          const std::array<hsize_t, 2>& chunk) {
  if (stream.edges_unfiltered && reaches_past(place, dims, chunk)) return std::nullopt;
  const std::uint32_t on = ~mask;
  if ((on & (std::uint32_t{1} << stream.place)) == 0 || (on & stream.hiding) != 0) return std::nullopt;
  const std::uint64_t checksums = kChecksumBytes * static_cast<unsigned>(std::popcount(on & stream.checksums));
  return size > checksums ? size - checksums : 0;
}

// Why the scale-offset stream of `held` bytes of the chunk at `place` cannot
// hold its values: a header cut short, a number of bits beyond the value's,
// fewer bytes than the packed values fill. `header` holds the stream's first
// `kScaleOffsetHeader` bytes, where it has them.
std::optional<std::string> scale_offset_damage(const ScaleOffsetStream& stream, std::uint64_t held,
                                               std::span<const std::uint8_t> header,
                                               const std::array<hsize_t, 2>& place) {
  if (held < kScaleOffsetHeader || header.size() < kScaleOffsetHeader) {
    return fill("its scale-offset chunk at {} holds {} bytes, fewer than the {} of its header", list(place), held,
                kScaleOffsetHeader);
  }
  const std::uint64_t bits = number(header.data(), 4);
  if (bits > stream.bits) {
    return fill("its scale-offset chunk at {} packs its values in {} bits where they have {}", list(place), bits,
                stream.bits);
  }
  // At most 2^32 values of at most 64 bits.
  const std::uint64_t needed = kScaleOffsetHeader + (stream.values * bits + 7) / 8;
  if (held < needed) {
    return fill("its scale-offset chunk at {} holds {} bytes where its header and {} values of {} bits need {}",
                list(place), held, stream.values, bits, needed);
  }
  return std::nullopt;
}

// What the dataset's filters make of its chunks' stored bytes.
struct ChunkEncoding {
  // The size of every chunk, when no filter encodes them.
  std::optional<std::uint64_t> unfiltered;
  // Where the scale-offset filter's stream shows.
  std::optional<ScaleOffsetStream> scale_offset;
};

// Why the keys of the version-1 B-tree at `root` put a chunk off the grid,
// outside the shape, over another chunk or over metadata (the superblock's
// signature, the extents of `header`, the B-tree's nodes) or past
// `end_of_file`, or record a size other than the `encoding`'s unfiltered
// one, read as the file stores them; or why a chunk's scale-offset stream
// cannot hold its values. `walked` tells whether the walk met every one of
// the `stored` chunks the library counts, within its bounds (each node read
// once, none with no entry, levels going down by one): only then do the keys
// it saw stand for the whole index.
std::optional<std::string> keys_off_grid(const FileBytes& bytes, std::uint64_t root,
                                         const std::array<hsize_t, 2>& dims, const std::array<hsize_t, 2>& chunk,
                                         hsize_t stored, std::uint64_t end_of_file, const StoredHeader& header,
                                         const ChunkEncoding& encoding, bool& walked) {
  walked = false;
  const unsigned address_size = bytes.address_size();
  // A node: "TREE", its type (1: chunks), level and number of entries, the
  // addresses of its siblings; then keys and children in turn, one key more
  // than children. A key: the stored size of the chunk to its right, its
  // filter mask and its offset in each dimension and within a value, 8
  // bytes each. The last key of a node bounds its chunks from above.
  const std::size_t head = 8 + 2 * address_size;
  constexpr std::size_t kKey = 8 + 8 * 3;
  const std::uint64_t max_nodes = 2 * static_cast<std::uint64_t>(stored) + 64;
  std::uint64_t nodes = 0;
  struct Extent {
    std::uint64_t address;
    std::uint64_t size;
    std::optional<std::array<hsize_t, 2>> chunk;  // its place on the grid; none for metadata
  };
  std::vector<Extent> chunks;
  // The chunks whose bytes show a scale-offset stream, and the stream's size.
  std::vector<std::pair<Extent, std::uint64_t>> streams;
  std::vector<Extent> metadata{{0, 8, std::nullopt}};
  for (const auto& [at, size] : header.extents) metadata.push_back({at, size, std::nullopt});
  std::vector<std::pair<std::uint64_t, int>> pending{{root, -1}};  // address, expected level
  std::vector<std::uint8_t> node;
  while (!pending.empty()) {
    const auto [address, expected] = pending.back();
    pending.pop_back();
    if (++nodes > max_nodes || address == bytes.undefined()) return std::nullopt;
    if (!bytes.read(address, head, node)) return std::nullopt;
    if (node[0] != 'T' || node[1] != 'R' || node[2] != 'E' || node[3] != 'E' || node[4] != 1) return std::nullopt;
    const int level = node[5];
    const std::size_t entries = number(&node[6], 2);
    if ((expected >= 0 && level != expected) || entries == 0) return std::nullopt;
    if (!bytes.read(address, head + entries * (kKey + address_size) + kKey, node)) return std::nullopt;
    // A node takes the room of 2K entries, whatever number it uses.
    const std::uint64_t room = head + 2 * std::uint64_t{bytes.chunk_btree_k()} * (kKey + address_size) + kKey;
    metadata.push_back({address, std::max<std::uint64_t>(node.size(), room), std::nullopt});
    for (std::size_t e = 0; e <= entries; ++e) {
      const std::uint8_t* key = &node[head + e * (kKey + address_size)];
      const std::array<hsize_t, 2> at{number(key + 8, 8), number(key + 16, 8)};
      if (level == 0 && e < entries && (at[0] >= dims[0] || at[1] >= dims[1])) {
        return fill("its chunk index records a chunk at {}, outside its shape {}", list(at), list(dims));
      }
      // Every key, the bounds too, is taken divided by the chunk dimensions.
      if (at[0] % chunk[0] != 0 || at[1] % chunk[1] != 0) {
        return fill("its chunk index records a chunk at {}, off its grid of chunks of {}", list(at), list(chunk));
      }
      if (e == entries) break;
      const std::uint64_t child = number(key + kKey, address_size);
      if (level > 0) {
        // Every node waiting is one more to read.
        if (nodes + pending.size() >= max_nodes) return std::nullopt;
        pending.emplace_back(child, level - 1);
        continue;
      }
      if (chunks.size() >= stored) return std::nullopt;
      if (const std::uint64_t within = number(key + 24, 8); within != 0) {
        return fill("its chunk index records a chunk at {} starting {} bytes into a value", list(at), within);
      }
      const std::uint64_t size = number(key, 4);
      if (child > end_of_file || size > end_of_file - child) {
        return fill("its chunk index puts the chunk at {} at bytes {} to {}, past the end of the file at byte {}",
                    list(at), child, child + size - 1, end_of_file);
      }
      chunks.push_back({child, size, at});
      if (encoding.scale_offset) {
        const auto mask = static_cast<std::uint32_t>(number(key + 4, 4));
        if (const auto held = stream_bytes(*encoding.scale_offset, size, mask, at, dims, chunk)) {
          streams.emplace_back(chunks.back(), *held);
        }
      }
    }
  }
  // The library reads an unencoded chunk by the size its key records.
  for (const Extent& c : chunks) {
    if (encoding.unfiltered && c.size != *encoding.unfiltered) {
      return fill("its chunk index records the chunk at {} as {} bytes where its chunks hold {}", list(*c.chunk),
                  c.size, *encoding.unfiltered);
    }
  }
  // Two chunks at one place: the library finds one of them, and the place
  // that the other's was stands empty.
  std::sort(chunks.begin(), chunks.end(), [](const Extent& a, const Extent& b) { return *a.chunk < *b.chunk; });
  const auto same_place = [](const Extent& a, const Extent& b) { return *a.chunk == *b.chunk; };
  if (const auto twice = std::adjacent_find(chunks.begin(), chunks.end(), same_place); twice != chunks.end()) {
    return fill("its chunk index records two chunks at {}", list(*twice->chunk));
  }
  // A chunk over another or over metadata: its address moved, its values are
  // some other bytes. The extents in order of address, each compared with
  // the one reaching furthest before it.
  const std::size_t chunk_count = chunks.size();
  chunks.insert(chunks.end(), metadata.begin(), metadata.end());
  std::sort(chunks.begin(), chunks.end(), [](const Extent& a, const Extent& b) { return a.address < b.address; });
  const Extent* furthest = nullptr;
  for (const Extent& extent : chunks) {
    if (furthest != nullptr && extent.address - furthest->address < furthest->size &&
        (extent.chunk || furthest->chunk)) {
      if (extent.chunk && furthest->chunk) {
        return fill("its chunk index puts the chunks at {} and {} over one another in the file",
                    list(*furthest->chunk), list(*extent.chunk));
      }
      const Extent& moved = extent.chunk ? extent : *furthest;
      const Extent& other = extent.chunk ? *furthest : extent;
      return fill("its chunk index puts the chunk at {} over the file's metadata at bytes {} to {}",
                  list(*moved.chunk), other.address, other.address + other.size - 1);
    }
    if (furthest == nullptr || extent.address + extent.size > furthest->address + furthest->size) furthest = &extent;
  }
  // Each chunk's scale-offset header, once every chunk lies apart inside the
  // file; in the index's order.
  std::vector<std::uint8_t> first;
  for (const auto& [c, held] : streams) {
    first.clear();
    if (held >= kScaleOffsetHeader && !bytes.read(c.address, kScaleOffsetHeader, first)) continue;
    if (auto why = scale_offset_damage(*encoding.scale_offset, held, first, *c.chunk)) return why;
  }
  walked = chunk_count == stored;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> header_contradicts_itself(hid_t file, hid_t object) {
  const auto bytes = FileBytes::of(file);
  const auto header = bytes ? header_of(*bytes, object) : std::nullopt;
  H5Eclear2(H5E_DEFAULT);
  // The library of this system counts the messages of a version-1 header
  // only under strict format checks, which it is not built with: a message
  // changed in size or kind shifts the rest of its block, and the messages
  // read from there on are others (a filter pipeline taken for a message of
  // no content: compressed bytes read as values).
  if (header && header->version == 1 && header->held != header->recorded) {
    return fill("its object header holds {} messages where it records {}", header->held, header->recorded);
  }
  return std::nullopt;
}

ChunkIndexCheck check_chunk_places(hid_t file, hid_t dset, hid_t dcpl, std::size_t element,
                                   const std::array<hsize_t, 2>& dims, const std::array<hsize_t, 2>& chunk,
                                   hsize_t stored) {
  ChunkIndexCheck check;
  // What the filters make of a chunk's bytes.
  ChunkEncoding encoding;
  if (H5Pget_nfilters(dcpl) == 0) {
    encoding.unfiltered = chunk[0] * chunk[1] * element;
  } else {
    encoding.scale_offset = scale_offset_stream(dcpl, chunk[0] * chunk[1], element);
    unsigned options = 0;
    if (encoding.scale_offset && H5Pget_chunk_opts(dcpl, &options) >= 0) {
      encoding.scale_offset->edges_unfiltered = (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
    }
  }
  // The end of the file's allocated space: no chunk lies past it.
  haddr_t end_of_file = 0;
  const bool ended = H5Fget_eoa(file, &end_of_file) >= 0;
  // The keys as stored, where the index is a version-1 B-tree.
  if (const auto bytes = FileBytes::of(file); bytes && ended) {
    const auto header = header_of(*bytes, dset);
    const auto root = header && header->layout ? btree_address(*bytes, *header->layout, chunk) : std::nullopt;
    if (root) {
      bool walked = false;
      check.contradiction = keys_off_grid(*bytes, *root, dims, chunk, stored, end_of_file, *header, encoding, walked);
      if (check.contradiction || walked) {
        check.by = ChunkIndexCheck::By::Keys;
        H5Eclear2(H5E_DEFAULT);
        return check;
      }
    }
  }
  H5Eclear2(H5E_DEFAULT);
  // Otherwise the places of the grid, each asked for its chunk, where they
  // are not too many for the chunks stored.
  const hsize_t rows = dims[0] / chunk[0] + (dims[0] % chunk[0] != 0);
  const hsize_t cols = dims[1] / chunk[1] + (dims[1] % chunk[1] != 0);
  const std::uint64_t budget = stored > (UINT64_MAX - kGridPlacesFree) / kGridPlacesPerChunk
                                   ? UINT64_MAX
                                   : kGridPlacesFree + kGridPlacesPerChunk * stored;
  if (cols != 0 && rows > budget / cols) return check;
  if (rows * cols > budget) return check;
  hsize_t found = 0;
  // The first chunk whose scale-offset stream cannot hold its values.
  std::optional<std::string> stream_damage;
  std::vector<std::uint8_t> buffer;
  for (hsize_t r = 0; r < rows; ++r) {
    for (hsize_t c = 0; c < cols; ++c) {
      const std::array<hsize_t, 2> offset{r * chunk[0], c * chunk[1]};
      hsize_t size = 0;
      // The lookup fails where the grid has no chunk.
      if (H5Dget_chunk_storage_size(dset, offset.data(), &size) < 0) {
        H5Eclear2(H5E_DEFAULT);
        continue;
      }
      ++found;
      if (!encoding.scale_offset || stream_damage || !ended || size > end_of_file) continue;
      // An edge chunk kept unfiltered holds the values alone: nothing to read.
      if (encoding.scale_offset->edges_unfiltered && reaches_past(offset, dims, chunk)) continue;
      // The chunk's stored bytes, read whole: the queries of this library
      // that give a chunk's address and mask alone walk the whole index for
      // each chunk. A size past the file is the library's to refuse.
      std::uint32_t mask = 0;
      buffer.resize(size);
      if (H5Dread_chunk(dset, H5P_DEFAULT, offset.data(), &mask, buffer.data()) < 0) {
        H5Eclear2(H5E_DEFAULT);
        continue;
      }
      if (const auto held = stream_bytes(*encoding.scale_offset, size, mask, offset, dims, chunk)) {
        stream_damage = scale_offset_damage(*encoding.scale_offset, *held,
                                            std::span(buffer).first(std::min<std::size_t>(size, kScaleOffsetHeader)),
                                            offset);
      }
    }
  }
  check.by = ChunkIndexCheck::By::Grid;
  if (found < stored) {
    check.contradiction = fill("its chunk index finds {} of its {} stored chunks at the places of its grid of chunks of {} "
                               "over its shape {}",
                               found, stored, list(chunk), list(dims));
  } else {
    check.contradiction = std::move(stream_damage);
  }
  return check;
}

}  // namespace quorvane_hdf5
