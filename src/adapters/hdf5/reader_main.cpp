// quorvane-hdf5-reader: the process in which read_series runs the HDF5
// library on one file (see reader_protocol.hpp for the conversation). It
// leaves by _exit: the library's own clean-up at exit is skipped, since a
// damaged file can make that loop too.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/hdf5/library_read.hpp"
#include "adapters/hdf5/reader_protocol.hpp"

namespace {

namespace protocol = quorvane_hdf5::protocol;
using quorvane_hdf5::Hdf5Error;

// Exit statuses of a conversation that went wrong on the parent's side (the
// parent then reports the status).
constexpr int kLostParent = 3;
constexpr int kBadRequest = 4;
constexpr int kNoValues = 5;

bool read_exactly(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(protocol::kSocketFd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The next frame from the parent, at most `max` bytes; nothing when the
// parent is gone or sent more.
std::optional<std::string> read_frame(std::size_t max) {
  char header[4];
  if (!read_exactly(header, sizeof header)) return std::nullopt;
  const std::uint32_t length = protocol::frame_length(header);
  if (length == 0 || length > max) return std::nullopt;
  std::string frame(length, '\0');
  if (!read_exactly(frame.data(), frame.size())) return std::nullopt;
  return frame;
}

void send_frame(const std::string& frame) {
  std::string_view rest = frame;
  while (!rest.empty()) {
    const ssize_t n = ::send(protocol::kSocketFd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::_exit(kLostParent);
    }
  }
}

// A text cut to the protocol's bound, at a character boundary.
std::string_view bounded(std::string_view text) {
  if (text.size() <= protocol::kMaxText) return text;
  std::size_t end = protocol::kMaxText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

[[noreturn]] void refuse(const Hdf5Error& error) {
  protocol::Writer out(protocol::kFailure);
  out.u8(static_cast<std::uint8_t>(error.kind()));
  switch (error.kind()) {
    case Hdf5Error::Kind::Shape:
      out.u32(static_cast<std::uint32_t>(error.dims().size()));
      for (std::uint64_t d : error.dims()) out.u64(d);
      break;
    case Hdf5Error::Kind::NotNumeric: out.text(bounded(error.element_type())); break;
    default: out.text(bounded(error.message())); break;
  }
  send_frame(out.finish());
  ::_exit(0);
}

}  // namespace

int main() {
  // The reader never outlives the thread that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(kLostParent);

  const auto request = read_frame(protocol::kMaxRequest);
  if (!request || (*request)[0] != protocol::kRequest) ::_exit(kBadRequest);
  protocol::Reader in(std::string_view(*request).substr(1));
  const auto path_size = in.u64();
  const auto path = path_size ? in.bytes(*path_size) : std::nullopt;
  const auto name_size = in.u64();
  const auto name = name_size ? in.bytes(*name_size) : std::nullopt;
  if (!path || !name || !in.at_end()) ::_exit(kBadRequest);

  quorvane_hdf5::LibraryRead library;
  if (auto error = library.open(protocol::kFileFd, std::string(*path), std::string(*name))) refuse(*error);
  send_frame(protocol::Writer(protocol::kShape)
                 .u64(library.rows())
                 .u64(library.cols())
                 .u8(library.filtered() ? 1 : 0)
                 .u64(library.in_file_at().value_or(protocol::kNotInFile))
                 .u64(library.end_of_allocation())
                 .finish());

  const auto go = read_frame(16);
  if (!go || (*go)[0] != protocol::kGo) ::_exit(kLostParent);
  protocol::Reader sized(std::string_view(*go).substr(1));
  const auto bytes = sized.u64();
  const std::uint64_t count = library.rows() * library.cols();
  struct stat shared {};
  if (!bytes || !sized.at_end() || *bytes != count * sizeof(double) || ::fstat(protocol::kSharedFd, &shared) < 0 ||
      static_cast<std::uint64_t>(shared.st_size) != *bytes) {
    ::_exit(kNoValues);
  }
  double* values = nullptr;
  if (count > 0) {
    void* mapped = ::mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, protocol::kSharedFd, 0);
    if (mapped == MAP_FAILED) ::_exit(kNoValues);
    values = static_cast<double*>(mapped);
  }
  if (auto error = library.read_into(std::span<double>(values, count))) refuse(*error);
  send_frame(protocol::Writer(protocol::kDone).finish());
  ::_exit(0);
}
