#include "methods/parallel/limits.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace quorvane_parallel::limits {

namespace {

// A whole file as text (for the few files read once); empty when unreadable.
std::string read_whole(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The first line of `text`, which then holds what follows it.
std::string_view next_line(std::string_view& text) {
  const std::size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  return line;
}

std::optional<std::size_t> leading_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The value of the line "`key` N" (or "`key`: N ...") of a key-value file.
std::optional<std::size_t> field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    if (!line.empty() && line.front() == ':') line.remove_prefix(1);
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return leading_number(line);
  }
  return std::nullopt;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return out;
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
  }
  return false;
}

struct Mount {
  std::string_view root;  // the group the mount shows at its top
  std::string_view point;
};

// Adds the folder of `path` (a group as /proc/self/cgroup names it) under
// `mount`, and every ancestor up to the mount, to `out`.
void add_with_ancestors(const std::string& root, const Mount& mount, std::string_view path, bool v2,
                        std::vector<Group>& out) {
  if (mount.root != "/") {
    // The group must lie inside the mount's top group.
    if (!path.starts_with(mount.root)) return;
    path.remove_prefix(mount.root.size());
    if (!path.empty() && path.front() != '/') return;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string top = root;
  while (!top.empty() && top.back() == '/') top.pop_back();
  top.append(mount.point);
  for (;;) {
    std::string dir = top;
    dir.append(path);
    out.push_back(Group{std::move(dir), v2});
    if (path.empty()) break;
    path = path.substr(0, path.rfind('/'));
  }
}

}  // namespace

std::vector<Group> memory_groups(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string membership = read_whole(base + "/proc/self/cgroup");
  const std::string mountinfo = read_whole(base + "/proc/self/mountinfo");
  std::optional<Mount> unified;
  std::optional<Mount> memory;
  std::string_view lines = mountinfo;
  while (!lines.empty()) {
    const std::string_view line = next_line(lines);
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto before = words(line.substr(0, dash));
    const auto after = words(line.substr(dash + 3));
    if (before.size() < 5 || after.size() < 3) continue;
    const Mount mount{before[3], before[4]};
    if (after[0] == "cgroup2" && !unified) unified = mount;
    if (after[0] == "cgroup" && has_option(after[2], "memory") && !memory) memory = mount;
  }
  std::vector<Group> out;
  std::string_view rest = membership;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      if (unified) add_with_ancestors(root, *unified, path, true, out);
    } else if (has_option(controllers, "memory")) {
      if (memory) add_with_ancestors(root, *memory, path, false, out);
    }
  }
  return out;
}

namespace {

std::size_t less(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// `dir`/`name` as a path (for the files opened once).
std::string path_in(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path += '/';
  path.append(name);
  return path;
}

// The number a file of limits or use holds, read now.
std::optional<std::size_t> number_in(const KeptFile& file) {
  char text[64];
  const auto content = file.read(std::span<char>(text, sizeof text));
  return content ? leading_number(*content) : std::nullopt;
}

// The address space mapped, from proc/self/statm (its first number, pages).
std::size_t mapped_in(const KeptFile& statm) {
  const long page_size = sysconf(_SC_PAGE_SIZE);
  return page_size > 0 ? number_in(statm).value_or(0) * static_cast<std::size_t>(page_size) : 0;
}

// The kernel's "no limit" of a memory control group as a number of bytes:
// the largest count of pages (v1 prints it; v2 prints "max", which reads as
// no number).
std::size_t no_limit() {
  const long page = sysconf(_SC_PAGE_SIZE);
  const auto size = static_cast<std::size_t>(page > 0 ? page : 4096);
  return static_cast<std::size_t>(LONG_MAX) / size * size;
}

}  // namespace

KeptFile::KeptFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}

KeptFile::~KeptFile() {
  if (fd_ >= 0) ::close(fd_);
}

KeptFile::KeptFile(KeptFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<std::string_view> KeptFile::read(std::span<char> buffer) const {
  if (fd_ < 0) return std::nullopt;
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t got = ::pread(fd_, buffer.data() + used, buffer.size() - used, static_cast<off_t>(used));
    if (got < 0 && used == 0) return std::nullopt;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  return std::string_view(buffer.data(), used);
}

Meter::Meter(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  meminfo_ = KeptFile((base + "/proc/meminfo").c_str());
  for (const Group& group : memory_groups(root)) {
    Watched watched;
    watched.v2 = group.v2;
    watched.limit = KeptFile(path_in(group.dir, group.v2 ? "memory.max" : "memory.limit_in_bytes").c_str());
    const std::optional<std::size_t> limit = number_in(watched.limit);
    if (!limit || *limit >= no_limit()) continue;  // no limit: never read again
    watched.bytes = *limit;
    watched.usage = KeptFile(path_in(group.dir, group.v2 ? "memory.current" : "memory.usage_in_bytes").c_str());
    watched.stat = KeptFile(path_in(group.dir, "memory.stat").c_str());
    groups_.push_back(std::move(watched));
  }
}

void Meter::read_limits() {
  std::erase_if(groups_, [](Watched& group) {
    const std::optional<std::size_t> limit = number_in(group.limit);
    if (!limit || *limit >= no_limit()) return true;
    group.bytes = *limit;
    return false;
  });
}

std::size_t Meter::room(std::size_t allocator_free) {
  std::size_t room = SIZE_MAX;
  // A system call, not a file: cheap enough for every reading, and a process
  // may set its own limit at any time (`resource.setrlimit`).
  const std::optional<std::size_t> address_space = address_space_limit();
  if (address_space) {
    // The file names the process that opened it: a forked child opens its own.
    const pid_t self = ::getpid();
    if (!statm_.is_open() || statm_pid_ != self) {
      statm_ = KeptFile("/proc/self/statm");
      statm_pid_ = self;
    }
    // Not the allocator's free space: under such a limit every block from
    // 128 KiB is mapped on its own (settle_allocator), and the arrays that
    // reservations count are such blocks, which that space cannot serve.
    room = std::min(room, less(*address_space, mapped_in(statm_)));
  }
  if (const auto left = cgroup_room()) room = std::min(room, *left + allocator_free);
  if (const auto free = available()) {
    room = std::min(room, *free + allocator_free);
  } else {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
      room = std::min(room, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size));
  }
  return room;
}

std::optional<std::size_t> Meter::cgroup_room() const {
  std::optional<std::size_t> room;
  char text[8192];
  for (const Watched& group : groups_) {
    std::size_t used = number_in(group.usage).value_or(0);
    std::size_t cache = 0;
    if (const auto stat = group.stat.read(std::span<char>(text, sizeof text))) {
      // v1 keeps the group's own figures apart from its descendants'.
      std::optional<std::size_t> inactive = group.v2 ? std::nullopt : field(*stat, "total_inactive_file");
      if (!inactive) inactive = field(*stat, "inactive_file");
      cache = inactive.value_or(0);
    }
    used -= std::min(used, cache);
    const std::size_t left = less(group.bytes, used);
    room = room ? std::min(*room, left) : left;
  }
  return room;
}

std::optional<std::size_t> Meter::available() const {
  char text[1024];
  const auto content = meminfo_.read(std::span<char>(text, sizeof text));
  if (!content) return std::nullopt;
  const auto kib = field(*content, "MemAvailable");
  if (!kib) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::size_t> address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t mapped_bytes() { return mapped_in(KeptFile("/proc/self/statm")); }

Allocator allocator() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = ::mallinfo2();
  return {info.fordblks, info.uordblks + info.hblkhd};
#else
  return {};
#endif
}

}  // namespace quorvane_parallel::limits
