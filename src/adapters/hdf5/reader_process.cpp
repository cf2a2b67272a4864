#include "adapters/hdf5/reader_process.hpp"

#include <dlfcn.h>
#include <link.h>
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
#ifndef QUORVANE_HDF5_BUILD_TREE
#define QUORVANE_HDF5_BUILD_TREE ""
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
  if (fd < 0 || fd > protocol::kFileFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, protocol::kFileFd + 1);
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
  // A descriptor that polls readable once the reader has ended (-1 when the
  // system gives none: then only its end of the socket tells).
  int ending() const noexcept { return pidfd_.get(); }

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

  // How the reader ended, for a read it did not finish (`file`: the path
  // as text): killed by a signal, the library failed on the file; having
  // exited, the reader itself gave up (it lost its parent, or is not this
  // system's reader).
  std::string how(const std::string& file) const {
    if (WIFEXITED(status_)) {
      return fill("the HDF5 reader ended without answering (exit status {})", WEXITSTATUS(status_));
    }
    if (WIFSIGNALED(status_)) return fill("the HDF5 library failed on {} (signal {})", file, WTERMSIG(status_));
    return fill("the HDF5 library failed on {} (ended)", file);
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

// Waits until `fd` is ready for `events`, the reader ends (`ending`, its
// pidfd, or -1) or the deadline passes. Every wait on the reader watches its
// process beside the socket: a copy of the socket held elsewhere (a process
// forked from this one while the reader started) keeps the socket open after
// the reader died. False when the deadline passed; `ended` is set once the
// reader has ended.
bool wait_for(int fd, short events, int ending, bool& ended, Clock::time_point deadline) {
  pollfd p[2] = {{fd, events, 0}, {ending, POLLIN, 0}};
  const int ready = ::poll(p, ending >= 0 ? 2 : 1, millis_left(deadline));
  if (ready == 0) return false;
  if (ready > 0 && ending >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ended = true;
  return true;
}

// Sends all of `bytes`; false when the reader is gone or the deadline passed.
bool send_all(int fd, int ending, std::string_view bytes, Clock::time_point deadline) {
  bool ended = false;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (ended || !wait_for(fd, POLLOUT, ending, ended, deadline)) return false;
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

// Fills `out` from the socket; Closed, TimedOut or nothing (filled). What
// the reader sent before it ended is still taken: the socket is read dry
// once more after its end was seen.
std::optional<Received> receive_exactly(int fd, int ending, char* out, std::size_t size,
                                        Clock::time_point deadline) {
  std::size_t got = 0;
  bool ended = false;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Received{Closed{}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Received{Closed{}};
    if (ended) return Received{Closed{}};
    if (!wait_for(fd, POLLIN, ending, ended, deadline)) return Received{TimedOut{}};
  }
  return std::nullopt;
}

Received receive_frame(int fd, int ending, Clock::time_point deadline) {
  char header[4];
  if (auto stop = receive_exactly(fd, ending, header, sizeof header, deadline)) return *stop;
  const std::uint32_t length = protocol::frame_length(header);
  if (length == 0 || length > protocol::kMaxFrame) return Malformed{};
  std::string frame(length, '\0');
  if (auto stop = receive_exactly(fd, ending, frame.data(), frame.size(), deadline)) return *stop;
  return frame;
}

// The reader's Failure frame as the Hdf5Error it stands for; nothing when
// the frame breaks the protocol. After Go only a Read failure may come.
std::optional<Hdf5Error> failure_from(std::string_view frame, const std::string& file_text,
                                      const std::string& dataset, bool reading) {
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
    case Hdf5Error::Kind::Open: return Hdf5Error::open(file_text, std::string(text));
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

// Starts the reader with the socket as descriptor 3, the shared file as 4 and
// the HDF5 file as 5, /dev/null as 0 to 2, every other descriptor closed. The
// error code when it cannot be started.
int spawn_reader(const fs::path& program, int socket, int shared, int file, pid_t& pid) {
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
  step(posix_spawn_file_actions_adddup2(&actions, file, protocol::kFileFd));
  step(posix_spawn_file_actions_addclosefrom_np(&actions, protocol::kFileFd + 1));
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

std::string changed_while_read(const std::string& file) {
  return fill("the file {} changed while it was read", file);
}

Result<OpenedFile, Hdf5Error> OpenedFile::open(const fs::path& path) {
  std::string text = quorvane_files::path_text(path);
  auto opened = quorvane_files::open_regular_file(path);
  if (!opened.ok()) return Err{Hdf5Error::open(std::move(text), opened.error().message())};
  OpenedFile file(above_reader_fds(*opened), std::move(text));
  struct stat status {};
  if (file.fd_ < 0 || ::fstat(file.fd_, &status) != 0) {
    return Err{Hdf5Error::open(file.text_, std::generic_category().message(errno))};
  }
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  file.mtime_seconds_ = status.st_mtim.tv_sec;
  file.mtime_nanoseconds_ = status.st_mtim.tv_nsec;
  return file;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      text_(std::move(other.text_)),
      size_(other.size_),
      mtime_seconds_(other.mtime_seconds_),
      mtime_nanoseconds_(other.mtime_nanoseconds_) {}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> OpenedFile::size_now() const {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::string> OpenedFile::changed(std::uint64_t end_of_allocation) const {
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && static_cast<std::uint64_t>(status.st_size) == size_ &&
      status.st_mtim.tv_sec == mtime_seconds_ && status.st_mtim.tv_nsec == mtime_nanoseconds_ &&
      size_ >= end_of_allocation) {
    return std::nullopt;
  }
  return changed_while_read(text_);
}

StoredValues::StoredValues(std::uint64_t rows, std::uint64_t cols, int memory) noexcept
    : rows_(rows), cols_(cols), memory_(memory) {}

StoredValues::StoredValues(std::uint64_t rows, std::uint64_t cols, OpenedFile file, std::uint64_t start,
                           std::uint64_t end_of_allocation) noexcept
    : rows_(rows), cols_(cols), file_(std::move(file)), start_(start), end_of_allocation_(end_of_allocation) {}

StoredValues::StoredValues(StoredValues&& other) noexcept
    : rows_(other.rows_),
      cols_(other.cols_),
      memory_(std::exchange(other.memory_, -1)),
      file_(std::move(other.file_)),
      start_(other.start_),
      end_of_allocation_(other.end_of_allocation_) {}

StoredValues::~StoredValues() {
  if (memory_ >= 0) ::close(memory_);
}

std::optional<std::string> StoredValues::copy(std::uint64_t first, std::span<double> out) const {
  const int from = file_ ? file_->fd() : memory_;
  auto* bytes = reinterpret_cast<char*>(out.data());
  std::size_t left = out.size_bytes();
  auto offset = static_cast<off_t>(start_ + first * sizeof(double));
  while (left > 0) {
    const ssize_t n = ::pread(from, bytes, left, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fill("cannot take the values over: {}", std::generic_category().message(errno));
    // The reader saw the values inside the file, and so did the parent.
    if (n == 0 && file_) return changed_while_read(file_->text());
    if (n == 0) return fill("cannot take the values over: {}", std::make_error_code(std::errc::io_error).message());
    bytes += n;
    left -= static_cast<std::size_t>(n);
    offset += n;
  }
  return std::nullopt;
}

std::optional<std::string> StoredValues::changed() const {
  if (!file_) return std::nullopt;
  return file_->changed(end_of_allocation_);
}

namespace {

// The conversation of read_apart with a reader started on `file`.
Result<StoredValues, Hdf5Error> converse(const fs::path& program, OpenedFile& file, const std::string& dataset,
                                         const AdmitShape& admit, const ReaderLimits& limits) {
  const std::string& file_text = file.text();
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
  if (int e = spawn_reader(program, theirs.get(), shared.get(), file.fd(), child.pid())) {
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
    return Err{Hdf5Error::read(dataset, child.how(file_text))};
  };

  double seconds = limits.metadata_seconds;
  Clock::time_point deadline = after(seconds);
  std::string request = protocol::Writer(protocol::kRequest)
                            .u64(file_text.size())
                            .text(file_text)
                            .u64(dataset.size())
                            .text(dataset)
                            .finish();
  if (!send_all(ours.get(), child.ending(), request, deadline)) return ended(deadline, seconds);
  request.clear();

  // The reader's next frame, unless it refused (its error), ended, broke
  // the protocol or ran out of time. After Go only a Read failure may come.
  const auto next_frame = [&](bool reading) -> Result<std::string, Hdf5Error> {
    Received reply = receive_frame(ours.get(), child.ending(), deadline);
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
    auto error = failure_from(*frame, file_text, dataset, reading);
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
  const auto end_of_allocation = shape.u64();
  if (frame[0] != protocol::kShape || !rows || !cols || !filtered || *filtered > 1 || !in_file_at ||
      !end_of_allocation || !shape.at_end()) {
    child.end();
    return failed("malformed reply");
  }
  std::uint64_t bytes = 0;
  const bool overflows =
      __builtin_mul_overflow(*rows, *cols, &bytes) || __builtin_mul_overflow(bytes, sizeof(double), &bytes);
  // Values that lie in the file as they are need no library to read them:
  // they are read from the file here (the one the reader checked), when it
  // holds them all. Otherwise the reader reads them into shared memory, and
  // gives the library's reason if it cannot.
  bool from_file = false;
  if (!overflows && *in_file_at != protocol::kNotInFile && bytes > 0) {
    const auto size = file.size_now();
    from_file = size && *in_file_at <= *size && bytes <= *size - *in_file_at;
  }
  if (auto refused = admit(*rows, *cols, !from_file)) {
    child.end();
    return Err{std::move(*refused)};
  }
  if (overflows) {
    child.end();
    return Err{Hdf5Error::read(dataset, fill("shape [{}, {}] does not fit in memory", *rows, *cols))};
  }
  if (from_file) {
    child.end();
    return StoredValues(*rows, *cols, std::move(file), *in_file_at, *end_of_allocation);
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
  if (!send_all(ours.get(), child.ending(), protocol::Writer(protocol::kGo).u64(bytes).finish(), deadline)) {
    return ended(deadline, seconds);
  }

  auto last = next_frame(true);
  if (!last.ok()) return Err{std::move(last).error()};
  // The reader has nothing left to do once it said Done.
  child.end();
  if (*last != std::string_view(&protocol::kDone, 1)) return failed("malformed reply");
  // The library read what the file held while it read: the same file only
  // if its size and modification time are still those it was opened with.
  if (auto why = file.changed(*end_of_allocation)) return Err{Hdf5Error::read(dataset, std::move(*why))};
  return StoredValues(*rows, *cols, shared.release());
}

// The binary that holds this code (the Python extension module, or a
// program) as the loader names it, made absolute; empty when unknown.
fs::path binary_holding_this_code() {
  static const char marker = 0;
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(&marker, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
  // The main program's entry has no name of its own (the loader gives the
  // first argument, which need not be a path).
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
  }
  std::error_code ec;
  fs::path binary = fs::absolute(map->l_name, ec);
  return ec ? fs::path() : binary;
}

// Whether `binary` lies in the build tree that made this code, by its path
// as given or with links resolved.
bool in_build_tree(const fs::path& binary) {
  const fs::path tree(QUORVANE_HDF5_BUILD_TREE);
  if (tree.empty() || binary.empty()) return false;
  const auto within = [](const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_normal().lexically_relative(outer.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
  };
  std::error_code ec;
  const fs::path real_binary = fs::weakly_canonical(binary, ec);
  std::error_code ec_tree;
  const fs::path real_tree = fs::weakly_canonical(tree, ec_tree);
  return within(binary, tree) || (!ec && !ec_tree && within(real_binary, real_tree));
}

}  // namespace

Result<StoredValues, Hdf5Error> read_apart(const fs::path& program, const fs::path& path, const std::string& dataset,
                                           const AdmitShape& admit, const ReaderLimits& limits) {
  auto opened = OpenedFile::open(path);
  if (!opened.ok()) return Err{std::move(opened).error()};
  OpenedFile file = std::move(opened).value();
  auto read = converse(program, file, dataset, admit, limits);
  // A reader that refused or failed on a file that changed meanwhile may
  // have seen a file half written: the change is the reason given. (A
  // successful read moved the file into its values, or checked it.)
  if (!read.ok()) {
    if (auto why = file.changed(0)) return Err{Hdf5Error::read(dataset, std::move(*why))};
  }
  return read;
}

const fs::path& reader_program() {
  static const fs::path program = [] {
    const fs::path binary = binary_holding_this_code();
    if (binary.empty()) return fs::path(QUORVANE_HDF5_READER_BUILT);
    const fs::path beside = binary.parent_path() / "quorvane-hdf5-reader";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    // The build's own reader serves only what this build made and runs
    // from its tree (tests, benchmarks, a development module).
    if (in_build_tree(binary) && *QUORVANE_HDF5_READER_BUILT != '\0') return fs::path(QUORVANE_HDF5_READER_BUILT);
    return beside;
  }();
  return program;
}

}  // namespace quorvane_hdf5
