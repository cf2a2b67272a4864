#include "adapters/hdf5/reader_process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

#include "adapters/files/files.hpp"
#include "adapters/hdf5/reader_protocol.hpp"
#include "domain/base/format.hpp"

extern char** environ;

#ifndef QUORVANE_HDF5_READER_BUILT
#define QUORVANE_HDF5_READER_BUILT ""
#endif

namespace quorvane_hdf5 {

namespace fs = std::filesystem;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;

namespace {

// Sanitizer runtimes reserve terabytes of address space for their shadow
// memory; a reader built with one runs without the address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A descriptor above the ones the reader gets, close-on-exec: the spawn's
// duplications then never overwrite a source they still need.
int above_reader_fds(int fd) {
  if (fd < 0 || fd > protocol::kSharedFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, protocol::kSharedFd + 1);
  ::close(fd);
  return moved;
}

// The milliseconds left until `deadline` for poll, at least 0.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// One spawned reader: killed and reaped on destruction unless reaped before.
class ReaderChild {
 public:
  ReaderChild() = default;
  ReaderChild(const ReaderChild&) = delete;
  ReaderChild& operator=(const ReaderChild&) = delete;
  ~ReaderChild() { end(); }

  pid_t& pid() noexcept { return pid_; }
  void watch() noexcept { pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))); }

  // Kills the reader (whatever state it is in) and reaps it.
  void end() noexcept {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  // Waits until the reader ends or `deadline` passes; true when it ended
  // (and is reaped).
  bool wait_until(Clock::time_point deadline) noexcept {
    if (reaped_) return true;
    if (pidfd_.get() >= 0) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      while (true) {
        const int ready = ::poll(&p, 1, millis_left(deadline));
        if (ready > 0) break;
        if (ready == 0) return false;
        if (errno != EINTR) break;
      }
    }
    reap();
    return true;
  }

  // How the reader ended, for a read it did not finish.
  std::string how() const {
    if (WIFSIGNALED(status_)) return fill("signal {}", WTERMSIG(status_));
    if (WIFEXITED(status_)) return fill("exit status {}", WEXITSTATUS(status_));
    return "ended";
  }

 private:
  void reap() noexcept {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_t pid_ = -1;
  Fd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

// Sends all of `bytes`; false when the reader is gone or the deadline passed.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, millis_left(deadline));
      if (ready == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// What receiving one frame gave.
struct Closed {};     // the reader's end closed (it ended, or is ending)
struct TimedOut {};   // the deadline passed
struct Malformed {};  // a length the protocol does not allow
using Received = std::variant<std::string, Closed, TimedOut, Malformed>;

// Fills `out` from the socket; Closed, TimedOut or nothing (filled).
std::optional<Received> receive_exactly(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Received{Closed{}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Received{Closed{}};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_left(deadline));
    if (ready == 0) return Received{TimedOut{}};
  }
  return std::nullopt;
}

Received receive_frame(int fd, Clock::time_point deadline) {
  char header[4];
  if (auto stop = receive_exactly(fd, header, sizeof header, deadline)) return *stop;
  const std::uint32_t length = protocol::frame_length(header);
  if (length == 0 || length > protocol::kMaxFrame) return Malformed{};
  std::string frame(length, '\0');
  if (auto stop = receive_exactly(fd, frame.data(), frame.size(), deadline)) return *stop;
  return frame;
}

// The reader's Failure frame as the Hdf5Error it stands for; nothing when
// the frame breaks the protocol. After Go only a Read failure may come.
std::optional<Hdf5Error> failure_from(std::string_view frame, const fs::path& path, const std::string& dataset,
                                      bool reading) {
  protocol::Reader in(frame.substr(1));
  const auto kind = in.u8();
  if (!kind || *kind > static_cast<std::uint8_t>(Hdf5Error::Kind::NotNumeric)) return std::nullopt;
  const auto k = static_cast<Hdf5Error::Kind>(*kind);
  if (reading && k != Hdf5Error::Kind::Read) return std::nullopt;
  if (k == Hdf5Error::Kind::Shape) {
    const auto rank = in.u32();
    if (!rank || *rank > protocol::kMaxRank || *rank == 2) return std::nullopt;
    std::vector<std::uint64_t> dims;
    for (std::uint32_t i = 0; i < *rank; ++i) {
      const auto d = in.u64();
      if (!d) return std::nullopt;
      dims.push_back(*d);
    }
    if (!in.at_end()) return std::nullopt;
    return Hdf5Error::shape(dataset, std::move(dims));
  }
  const std::string_view text = in.rest();
  if (text.size() > protocol::kMaxText || !quorvane_files::is_utf8(text)) return std::nullopt;
  switch (k) {
    case Hdf5Error::Kind::Open: return Hdf5Error::open(quorvane_files::path_text(path), std::string(text));
    case Hdf5Error::Kind::NotNumeric: return Hdf5Error::not_numeric(dataset, std::string(text));
    default: return Hdf5Error::read(dataset, std::string(text));
  }
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void limit_address_space(pid_t pid, std::size_t bytes) {
  if (!kLimitAddressSpace) return;
  const rlimit limit{bytes, RLIM_INFINITY};
  rlimit keep{};
  // Only the soft limit is set (the hard one may only be lowered); a reader
  // that is already gone needs none.
  if (::prlimit(pid, RLIMIT_AS, nullptr, &keep) == 0) {
    const rlimit bounded{std::min<rlim_t>(limit.rlim_cur, keep.rlim_max), keep.rlim_max};
    ::prlimit(pid, RLIMIT_AS, &bounded, nullptr);
  }
}

// Starts the reader with the socket as descriptor 3 and the shared file as 4,
// /dev/null as 0 to 2, every other descriptor closed. The error code when it
// cannot be started.
int spawn_reader(const fs::path& program, int socket, int shared, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int e = posix_spawn_file_actions_init(&actions)) return e;
  if (int e = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  int error = 0;
  const auto step = [&](int e) {
    if (error == 0) error = e;
  };
  step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
  step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
  step(posix_spawn_file_actions_adddup2(&actions, socket, protocol::kSocketFd));
  step(posix_spawn_file_actions_adddup2(&actions, shared, protocol::kSharedFd));
  step(posix_spawn_file_actions_addclosefrom_np(&actions, protocol::kSharedFd + 1));
  // No signal is blocked in the reader, and those an interpreter ignores for
  // its own reasons take their default action there. Signals the user chose
  // to ignore (an interrupt, under nohup) stay ignored.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  step(posix_spawnattr_setsigmask(&attributes, &none));
  step(posix_spawnattr_setsigdefault(&attributes, &defaults));
  step(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (error == 0) {
    std::string name = program.string();
    char* argv[] = {name.data(), nullptr};
    error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

StoredValues::StoredValues(StoredValues&& other) noexcept
    : rows_(other.rows_), cols_(other.cols_), file_(std::exchange(other.file_, -1)), start_(other.start_) {}

StoredValues::~StoredValues() {
  if (file_ >= 0) ::close(file_);
}

std::error_code StoredValues::copy(std::uint64_t first, std::span<double> out) const {
  return read_values(file_, start_ + first * sizeof(double), out.size(), out.data());
}

std::error_code read_values(int fd, std::uint64_t offset, std::size_t count, double* destination) {
  auto* bytes = reinterpret_cast<char*>(destination);
  std::size_t left = count * sizeof(double);
  auto at = static_cast<off_t>(offset);
  while (left > 0) {
    const ssize_t n = ::pread(fd, bytes, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes += n;
    left -= static_cast<std::size_t>(n);
    at += n;
  }
  return {};
}

Result<StoredValues, Hdf5Error> read_apart(const fs::path& program, const fs::path& path, const std::string& dataset,
                                           const AdmitShape& admit, const ReaderLimits& limits) {
  const std::string file_text = quorvane_files::path_text(path);
  const auto failed = [&](std::string_view how) {
    return Err{Hdf5Error::read(dataset, fill("the HDF5 library failed on {} ({})", file_text, how))};
  };
  const auto cut_off = [&](double seconds) {
    return Err{Hdf5Error::read(
        dataset, fill("the HDF5 library did not finish reading {} within {} s", file_text, seconds))};
  };
  const auto system_failure = [&](std::string_view what, int error) {
    return Err{Hdf5Error::read(dataset, fill("{}: {}", what, std::generic_category().message(error)))};
  };

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
    return system_failure("cannot start the HDF5 reader", errno);
  }
  Fd ours(above_reader_fds(pair[0]));
  Fd theirs(above_reader_fds(pair[1]));
  Fd shared(above_reader_fds(static_cast<int>(::memfd_create("quorvane-hdf5-values", MFD_CLOEXEC))));
  if (ours.get() < 0 || theirs.get() < 0 || shared.get() < 0) {
    return system_failure("cannot start the HDF5 reader", errno);
  }

  ReaderChild child;
  if (int e = spawn_reader(program, theirs.get(), shared.get(), child.pid())) {
    return Err{Hdf5Error::read(dataset, fill("cannot start the HDF5 reader {}: {}", quorvane_files::path_text(program),
                                             std::generic_category().message(e)))};
  }
  child.watch();
  theirs.reset();
  // The reader does nothing before it has the request, which follows.
  limit_address_space(child.pid(), limits.metadata_address_space);

  // How the reader ended, once it closed its end or broke the protocol.
  const auto ended = [&](Clock::time_point deadline, double seconds) -> Err<Hdf5Error> {
    if (!child.wait_until(deadline)) {
      child.end();
      return cut_off(seconds);
    }
    return failed(child.how());
  };

  double seconds = limits.metadata_seconds;
  Clock::time_point deadline = after(seconds);
  std::string request = protocol::Writer(protocol::kRequest)
                            .u64(path.native().size())
                            .text(path.native())
                            .u64(dataset.size())
                            .text(dataset)
                            .finish();
  if (!send_all(ours.get(), request, deadline)) return ended(deadline, seconds);
  request.clear();

  // The reader's next frame, unless it refused (its error), ended, broke
  // the protocol or ran out of time. After Go only a Read failure may come.
  const auto next_frame = [&](bool reading) -> Result<std::string, Hdf5Error> {
    Received reply = receive_frame(ours.get(), deadline);
    if (std::holds_alternative<TimedOut>(reply)) {
      child.end();
      return cut_off(seconds);
    }
    if (std::holds_alternative<Closed>(reply)) return ended(deadline, seconds);
    const std::string* frame = std::get_if<std::string>(&reply);
    if (frame == nullptr) {
      child.end();
      return failed("malformed reply");
    }
    if (frame->front() != protocol::kFailure) return std::move(*frame);
    auto error = failure_from(*frame, path, dataset, reading);
    child.end();
    if (!error) return failed("malformed reply");
    return Err{std::move(*error)};
  };

  // Either the reader's refusal or the dataset's shape.
  auto first = next_frame(false);
  if (!first.ok()) return Err{std::move(first).error()};
  const std::string& frame = *first;
  protocol::Reader shape(std::string_view(frame).substr(1));
  const auto rows = shape.u64();
  const auto cols = shape.u64();
  const auto filtered = shape.u8();
  const auto in_file_at = shape.u64();
  if (frame[0] != protocol::kShape || !rows || !cols || !filtered || *filtered > 1 || !in_file_at ||
      !shape.at_end()) {
    child.end();
    return failed("malformed reply");
  }
  std::uint64_t bytes = 0;
  const bool overflows =
      __builtin_mul_overflow(*rows, *cols, &bytes) || __builtin_mul_overflow(bytes, sizeof(double), &bytes);
  // Values that lie in the file as they are need no library to read them:
  // they are read from the file here, when it holds them all. Otherwise the
  // reader reads them into shared memory, and gives the library's reason if
  // it cannot.
  Fd file;
  if (!overflows && *in_file_at != protocol::kNotInFile && bytes > 0) {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (file.get() >= 0 && !(::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                             *in_file_at <= static_cast<std::uint64_t>(status.st_size) &&
                             bytes <= static_cast<std::uint64_t>(status.st_size) - *in_file_at)) {
      file.reset();
    }
  }
  if (auto refused = admit(*rows, *cols, file.get() < 0)) {
    child.end();
    return Err{std::move(*refused)};
  }
  if (overflows) {
    child.end();
    return Err{Hdf5Error::read(dataset, fill("shape [{}, {}] does not fit in memory", *rows, *cols))};
  }
  if (file.get() >= 0) {
    child.end();
    return StoredValues(*rows, *cols, file.release(), *in_file_at);
  }
  if (bytes > 0 && ::ftruncate(shared.get(), static_cast<off_t>(bytes)) < 0) {
    const int e = errno;
    child.end();
    return system_failure("cannot hold the values", e);
  }
  limit_address_space(child.pid(), limits.metadata_address_space + 2 * bytes);
  seconds = limits.read_seconds +
            mib(bytes) * limits.read_seconds_per_mib * (*filtered != 0 ? limits.filtered_factor : 1.0);
  deadline = after(seconds);
  if (!send_all(ours.get(), protocol::Writer(protocol::kGo).u64(bytes).finish(), deadline)) {
    return ended(deadline, seconds);
  }

  auto last = next_frame(true);
  if (!last.ok()) return Err{std::move(last).error()};
  // The reader has nothing left to do once it said Done.
  child.end();
  if (*last != std::string_view(&protocol::kDone, 1)) return failed("malformed reply");
  return StoredValues(*rows, *cols, shared.release(), 0);
}

const fs::path& reader_program() {
  static const fs::path program = [] {
    static const char marker = 0;
    Dl_info info{};
    if (::dladdr(&marker, &info) != 0 && info.dli_fname != nullptr) {
      const fs::path beside = fs::path(info.dli_fname).parent_path() / "quorvane-hdf5-reader";
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return fs::path(QUORVANE_HDF5_READER_BUILT);
  }();
  return program;
}

}  // namespace quorvane_hdf5
