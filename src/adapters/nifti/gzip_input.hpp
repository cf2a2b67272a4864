#pragma once
// The bytes of a gzip-compressed file, inflated in pieces as they are asked
// for (ISA-L's streaming inflate). Reads as zlib's gzread does: the members
// of a multi-member file one after the other as one stream, bytes after the
// last member that do not start another one ignored, and a file that does not
// start with the gzip magic bytes read as it is. Holds one input buffer and
// the inflate state, whatever the size of the file. Not shared between threads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

struct inflate_state;

namespace quorvane_nifti {

class GzipInput {
 public:
  // Null when the file cannot be opened.
  static std::unique_ptr<GzipInput> open(const std::filesystem::path& path);
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;
  ~GzipInput();

  // Fills `out` with the next bytes of the stream; false when the stream ends
  // first or cannot be decoded (a damaged member, a wrong checksum, a read
  // error). After a failure every later call fails too.
  bool read(std::span<unsigned char> out);
  // Reads and drops the next `n` bytes.
  bool skip(std::uint64_t n);
  // Inflates on to the end of the member being read and checks its CRC-32
  // and length, so that damage after the last byte wanted is not missed;
  // false when the member is damaged or ends early. What follows the member
  // is not looked at.
  bool finish();

 private:
  enum class Mode { Start, Gzip, Direct, End };
  GzipInput();
  // Moves the unread input to the front of the buffer and appends what the
  // file has next; the number of bytes added (0 at the end of the file or
  // on a read error).
  std::size_t refill();
  bool read_gzip(std::span<unsigned char> out);
  bool read_direct(std::span<unsigned char> out);
  // After a member: another starts only where the gzip magic bytes are.
  bool next_member();
  bool fail();

  int fd_ = -1;
  Mode mode_ = Mode::Start;
  bool failed_ = false;
  bool fresh_member_ = false;  // a member started, none of its bytes read yet
  std::vector<unsigned char> in_;
  // Also the cursor of the unread input in in_ (next_in, avail_in), in
  // every mode.
  std::unique_ptr<inflate_state> state_;
};

}  // namespace quorvane_nifti
