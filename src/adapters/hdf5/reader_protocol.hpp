#pragma once
// The conversation between read_series and its reader process (the program
// quorvane-hdf5-reader, which runs the HDF5 library on one file).
//
// The reader gets these descriptors and no others:
//   0, 1, 2  /dev/null (nothing the library prints reaches the user)
//   3        a stream socket to the parent, for both directions
//   4        a shared memory file, empty until the parent sizes it
//   5        the HDF5 file, opened read-only by the parent, which checked that
//            it is a regular file; the reader opens this file and no other
//            (through /proc/self/fd/5), so a name that comes to stand for
//            another file meanwhile changes nothing
//
// Every message is a frame: its length (4 bytes, little-endian, at most
// kMaxFrame) and that many bytes, the first of which is the message's tag.
// Numbers inside are little-endian, 8 bytes unless said otherwise.
//
//   parent -> reader  Request  'R' path length, path bytes, name length, name bytes
//                              (the path as the user gave it, for messages only)
//   reader -> parent  Shape    'S' rows, cols, 1 byte: 1 when filtered, the offset
//                              in the file of the values when they are the file's
//                              own bytes (little-endian doubles), else kNotInFile,
//                              then the file's end of allocation (the byte after
//                              the last the library may read)
//                     Failure  'F' 1 byte kind (Open, Read, Shape, NotNumeric, as
//                              Hdf5Error::Kind numbers them), then for Shape the
//                              count of dimensions (4 bytes, at most kMaxRank) and
//                              the dimensions, for the others the text (UTF-8)
//   parent -> reader  Go       'G' the bytes of the shared file (rows x cols doubles)
//   reader -> parent  Done     'D' (the values are in the shared file)
//
// The reader answers a Request with a Shape or a Failure; the parent answers
// a Shape with Go, or ends the reader (refusing the shape, or reading values
// that lie in the file as they are by itself); the reader answers Go with Done or a
// Failure of kind Read. The parent accepts nothing else: a frame out of
// order, of an unknown tag or kind, of a wrong length or with an invalid
// text ends the reader and fails the read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_hdf5::protocol {

inline constexpr int kSocketFd = 3;
inline constexpr int kSharedFd = 4;
inline constexpr int kFileFd = 5;

// The longest frame either side sends, its length field left out: a text of
// kMaxText bytes and its header. Requests are bounded by what the parent was
// given; the reader reads them with kMaxRequest.
inline constexpr std::size_t kMaxText = std::size_t{1} << 16;
inline constexpr std::size_t kMaxFrame = kMaxText + 16;
inline constexpr std::size_t kMaxRequest = std::size_t{1} << 30;
// The most dimensions the library allows a dataspace.
inline constexpr std::uint32_t kMaxRank = 32;
inline constexpr std::uint64_t kNotInFile = ~std::uint64_t{0};

inline constexpr char kRequest = 'R';
inline constexpr char kShape = 'S';
inline constexpr char kFailure = 'F';
inline constexpr char kGo = 'G';
inline constexpr char kDone = 'D';

// Appends little-endian numbers and texts to a frame under construction.
class Writer {
 public:
  explicit Writer(char tag) : bytes_(4, '\0') { bytes_.push_back(tag); }
  Writer& u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u32(std::uint32_t v) { return number(v, 4); }
  Writer& u64(std::uint64_t v) { return number(v, 8); }
  Writer& text(std::string_view t) {
    bytes_.append(t);
    return *this;
  }
  // The frame with its length filled in.
  std::string finish() {
    const std::uint64_t length = bytes_.size() - 4;
    for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    return std::move(bytes_);
  }

 private:
  Writer& number(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string bytes_;
};

// Reads a frame's fields in order; every read past the end gives nothing.
class Reader {
 public:
  explicit Reader(std::string_view frame) : rest_(frame) {}
  std::optional<std::uint8_t> u8() {
    auto n = number(1);
    if (!n) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
  }
  std::optional<std::uint32_t> u32() {
    auto n = number(4);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }
  std::optional<std::uint64_t> u64() { return number(8); }
  std::optional<std::string_view> bytes(std::uint64_t count) {
    if (count > rest_.size()) return std::nullopt;
    const std::string_view out = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return out;
  }
  std::string_view rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }
  bool at_end() const noexcept { return rest_.empty(); }

 private:
  std::optional<std::uint64_t> number(std::size_t width) {
    if (rest_.size() < width) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(width);
    return v;
  }
  std::string_view rest_;
};

// The length field at the start of `header` (4 bytes).
inline std::uint32_t frame_length(const char* header) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
  return v;
}

}  // namespace quorvane_hdf5::protocol
