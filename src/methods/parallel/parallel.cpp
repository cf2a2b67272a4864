#include "methods/parallel/parallel.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "domain/base/fault.hpp"

namespace quorvane_parallel {

int bounded_threads(std::size_t threads) {
  if (threads > static_cast<std::size_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(threads);
}

std::size_t units_at_once(std::size_t parallel_units) {
  const auto concurrency = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::min(parallel_units, concurrency);
}

void require_memory(std::size_t bytes_per_unit, std::size_t parallel_units) {
  const std::size_t units = std::max<std::size_t>(1, units_at_once(parallel_units));
  std::size_t total = 0;
  try {
    total = quorvane_base::checked_mul(bytes_per_unit, units);
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  if (!fits_in_memory(total)) throw std::bad_alloc();
}

namespace {

// Reads a small text file of the kernel into `buffer` (no allocation);
// nothing when it cannot be read.
std::optional<std::string_view> read_small(const char* path, char (&buffer)[512]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t used = 0;
  while (used < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + used, sizeof buffer - used);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return std::string_view(buffer, used);
}

std::optional<std::size_t> leading_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::size_t less_used(std::size_t limit, std::size_t used) { return limit > used ? limit - used : 0; }

// What a resource limit of this process leaves: the soft limit less `used`.
std::optional<std::size_t> limit_left(int resource, std::size_t used) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return less_used(static_cast<std::size_t>(limit.rlim_cur), used);
}

// The address space this process has mapped now (VmSize).
std::size_t mapped_bytes(std::size_t page_size) {
  char buffer[512];
  const auto statm = read_small("/proc/self/statm", buffer);
  if (!statm) return 0;
  return leading_number(*statm).value_or(0) * page_size;
}

// What the memory limit of this process's control group (cgroup v2) leaves:
// memory.max less memory.current; nothing where there is no such limit.
std::optional<std::size_t> cgroup_left() {
  char buffer[512];
  const auto membership = read_small("/proc/self/cgroup", buffer);
  if (!membership) return std::nullopt;
  const std::size_t at = membership->find("0::");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view group = membership->substr(at + 3);
  group = group.substr(0, group.find('\n'));
  constexpr std::string_view root = "/sys/fs/cgroup";
  char path[512 + 64];
  if (group.size() + root.size() + 32 > sizeof path) return std::nullopt;
  const auto file_of = [&](std::string_view name) {
    char* end = std::copy(root.begin(), root.end(), path);
    end = std::copy(group.begin(), group.end(), end);
    if (end[-1] != '/') *end++ = '/';
    end = std::copy(name.begin(), name.end(), end);
    *end = '\0';
    return path;
  };
  char text[512];
  const auto max = read_small(file_of("memory.max"), text);
  if (!max) return std::nullopt;
  const std::optional<std::size_t> limit = leading_number(*max);  // "max" reads as no number
  if (!limit) return std::nullopt;
  const auto current = read_small(file_of("memory.current"), text);
  return less_used(*limit, current ? leading_number(*current).value_or(0) : 0);
}

}  // namespace

std::size_t memory_ceiling() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  std::size_t ceiling = SIZE_MAX;
  if (pages > 0 && page_size > 0) ceiling = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
  const std::size_t mapped = page_size > 0 ? mapped_bytes(static_cast<std::size_t>(page_size)) : 0;
  for (const std::optional<std::size_t> left : {limit_left(RLIMIT_AS, mapped), cgroup_left()}) {
    if (left) ceiling = std::min(ceiling, *left);
  }
  return ceiling;
}

bool fits_in_memory(std::size_t bytes) { return bytes <= memory_ceiling(); }

}  // namespace quorvane_parallel
