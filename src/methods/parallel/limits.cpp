#include "methods/parallel/limits.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>

namespace quorvane_parallel::limits {

namespace {

// Reads the start of a file into `buffer` (no allocation); nothing when it
// cannot be opened.
std::optional<std::string_view> read_start(const char* path, std::span<char> buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return std::string_view(buffer.data(), used);
}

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

std::optional<std::size_t> cgroup_room(const std::vector<Group>& groups) {
  std::optional<std::size_t> room;
  char path[4096];
  char text[8192];
  const auto file_of = [&](const std::string& dir, std::string_view name) -> const char* {
    if (dir.size() + name.size() + 2 > sizeof path) return nullptr;
    char* end = std::copy(dir.begin(), dir.end(), path);
    *end++ = '/';
    end = std::copy(name.begin(), name.end(), end);
    *end = '\0';
    return path;
  };
  const auto number_in = [&](const std::string& dir, std::string_view name) -> std::optional<std::size_t> {
    const char* file = file_of(dir, name);
    if (file == nullptr) return std::nullopt;
    const auto content = read_start(file, std::span<char>(text, 64));
    return content ? leading_number(*content) : std::nullopt;  // "max" reads as no number
  };
  for (const Group& group : groups) {
    const std::optional<std::size_t> limit = number_in(group.dir, group.v2 ? "memory.max" : "memory.limit_in_bytes");
    if (!limit) continue;
    std::size_t used = number_in(group.dir, group.v2 ? "memory.current" : "memory.usage_in_bytes").value_or(0);
    std::size_t cache = 0;
    if (const char* file = file_of(group.dir, "memory.stat")) {
      if (const auto stat = read_start(file, std::span<char>(text, sizeof text))) {
        // v1 keeps the group's own figures apart from its descendants'.
        std::optional<std::size_t> inactive = group.v2 ? std::nullopt : field(*stat, "total_inactive_file");
        if (!inactive) inactive = field(*stat, "inactive_file");
        cache = inactive.value_or(0);
      }
    }
    used -= std::min(used, cache);
    const std::size_t left = *limit > used ? *limit - used : 0;
    room = room ? std::min(*room, left) : left;
  }
  return room;
}

std::optional<std::size_t> available_memory(const std::string& root) {
  char path[4096];
  constexpr std::string_view name = "/proc/meminfo";
  std::string_view base = root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.size() + name.size() + 1 > sizeof path) return std::nullopt;
  char* end = std::copy(base.begin(), base.end(), path);
  end = std::copy(name.begin(), name.end(), end);
  *end = '\0';
  char text[1024];
  const auto content = read_start(path, std::span<char>(text, sizeof text));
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

std::size_t mapped_bytes() {
  char text[256];
  const auto statm = read_start("/proc/self/statm", std::span<char>(text, sizeof text));
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (!statm || page_size <= 0) return 0;
  return leading_number(*statm).value_or(0) * static_cast<std::size_t>(page_size);
}

Allocator allocator() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = ::mallinfo2();
  return {info.fordblks, info.uordblks + info.hblkhd};
#else
  return {};
#endif
}

}  // namespace quorvane_parallel::limits
