#include "adapters/nifti/gzip_input.hpp"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvane_nifti {

namespace {

// The input buffer; a refill reads until half of it is new or the file ends
// (a compressed volume of a 2 mm run is about a megabyte: a few refills).
constexpr std::size_t kInputSize = std::size_t{1} << 18;
// isal_inflate counts output in 32 bits: larger reads go in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

bool gzip_magic(const inflate_state& s) { return s.avail_in >= 2 && s.next_in[0] == 0x1f && s.next_in[1] == 0x8b; }

void start_member(inflate_state& s) {
  isal_inflate_reset(&s);
  s.crc_flag = ISAL_GZIP;  // parses the member's header and checks its trailer
}

}  // namespace

std::unique_ptr<GzipInput> GzipInput::open(const std::filesystem::path& path) {
  std::unique_ptr<GzipInput> in(new GzipInput());
  in->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in->fd_ < 0) return nullptr;
  return in;
}

GzipInput::GzipInput() : in_(kInputSize), state_(std::make_unique<inflate_state>()) {
  isal_inflate_init(state_.get());
  state_->next_in = in_.data();
  state_->avail_in = 0;
}

GzipInput::~GzipInput() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t GzipInput::refill() {
  inflate_state& s = *state_;
  if (s.avail_in > 0 && s.next_in != in_.data()) std::memmove(in_.data(), s.next_in, s.avail_in);
  s.next_in = in_.data();
  std::size_t added = 0;
  while (s.avail_in + added < in_.size()) {
    const ssize_t got = ::read(fd_, in_.data() + s.avail_in + added, in_.size() - s.avail_in - added);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or an error that the caller meets as the end
    added += static_cast<std::size_t>(got);
    if (added >= in_.size() / 2) break;  // enough for now: keep the pieces large
  }
  s.avail_in += static_cast<std::uint32_t>(added);
  return added;
}

bool GzipInput::read(std::span<unsigned char> out) {
  while (true) {
    switch (mode_) {
      case Mode::Start:
        // As gzread: compressed when the file starts with the magic bytes.
        while (state_->avail_in < 2 && refill() > 0) {
        }
        if (gzip_magic(*state_)) {
          start_member(*state_);
          mode_ = Mode::Gzip;
        } else {
          mode_ = Mode::Direct;
        }
        continue;
      case Mode::Gzip: return read_gzip(out);
      case Mode::Direct: return read_direct(out);
      case Mode::End: return out.empty() && !failed_;
    }
  }
}

bool GzipInput::read_gzip(std::span<unsigned char> out) {
  inflate_state& s = *state_;
  std::size_t done = 0;
  bool stalled = false;
  while (done < out.size()) {
    if ((s.avail_in == 0 || stalled) && refill() == 0) return fail();  // the stream ends inside a member
    const std::size_t piece = std::min(out.size() - done, kMaxPiece);
    s.next_out = out.data() + done;
    s.avail_out = static_cast<std::uint32_t>(piece);
    const std::uint32_t in_before = s.avail_in;
    const int status = isal_inflate(&s);
    const std::size_t produced = piece - s.avail_out;
    done += produced;
    if (produced > 0) fresh_member_ = false;
    // ISAL_END_INPUT: a member's header continues past the input read so far.
    if (status != ISAL_DECOMP_OK && status != ISAL_END_INPUT) return fail();  // a damaged stream or checksum
    if (s.block_state == ISAL_BLOCK_FINISH) {
      if (!next_member()) return done == out.size();
      stalled = false;
      continue;
    }
    // No progress with input left: inflate waits for more input than the
    // buffer holds (a header or block split across reads).
    stalled = produced == 0 && s.avail_in == in_before;
  }
  return true;
}

bool GzipInput::next_member() {
  inflate_state& s = *state_;
  while (s.avail_in < 2 && refill() > 0) {
  }
  if (!gzip_magic(s)) {
    // No further member: what follows is ignored, as gzread does.
    mode_ = Mode::End;
    return false;
  }
  start_member(s);
  fresh_member_ = true;
  return true;
}

bool GzipInput::fail() {
  mode_ = Mode::End;
  failed_ = true;
  return false;
}

bool GzipInput::finish() {
  if (mode_ != Mode::Gzip) return !failed_;
  inflate_state& s = *state_;
  if (fresh_member_ || s.block_state == ISAL_BLOCK_FINISH) return true;
  unsigned char scratch[1 << 14];
  bool stalled = false;
  while (true) {
    if ((s.avail_in == 0 || stalled) && refill() == 0) return fail();
    s.next_out = scratch;
    s.avail_out = sizeof scratch;
    const std::uint32_t in_before = s.avail_in;
    const int status = isal_inflate(&s);
    if (status != ISAL_DECOMP_OK && status != ISAL_END_INPUT) return fail();
    if (s.block_state == ISAL_BLOCK_FINISH) return true;
    stalled = s.avail_out == sizeof scratch && s.avail_in == in_before;
  }
}

bool GzipInput::read_direct(std::span<unsigned char> out) {
  inflate_state& s = *state_;
  const std::size_t buffered = std::min<std::size_t>(s.avail_in, out.size());
  std::memcpy(out.data(), s.next_in, buffered);
  s.next_in += buffered;
  s.avail_in -= static_cast<std::uint32_t>(buffered);
  std::size_t done = buffered;
  while (done < out.size()) {
    const ssize_t got = ::read(fd_, out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail();
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool GzipInput::skip(std::uint64_t n) {
  unsigned char scratch[1 << 14];
  while (n > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
    if (!read(std::span<unsigned char>(scratch, piece))) return false;
    n -= piece;
  }
  return true;
}

}  // namespace quorvane_nifti
