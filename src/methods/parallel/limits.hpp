#pragma once
// Readers of the memory limits that bind this process, as the kernel shows
// them under /proc and /sys. Every reader takes the root of the file tree
// ("/" for the running system; a folder holding a made-up tree in tests).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_parallel::limits {

// One control group whose memory limit applies to this process: its folder
// (root included) and whether it belongs to the cgroup v2 hierarchy (else to
// the v1 memory controller's).
struct Group {
  std::string dir;
  bool v2 = true;
};

// The process's own memory control groups and every ancestor up to the
// mount of their hierarchy, in the unified (v2) hierarchy and in the v1
// memory controller's (both on hybrid hosts), found from
// proc/self/cgroup and proc/self/mountinfo under `root`. Empty where neither
// can be read.
std::vector<Group> memory_groups(const std::string& root);

// What the groups' limits leave: the least over the groups with a limit of
// the limit less their use, reclaimable page cache (inactive_file of
// memory.stat) counted as free. v2: memory.max ("max": no limit) and
// memory.current; v1: memory.limit_in_bytes and memory.usage_in_bytes.
// Nothing when no group has a limit (missing files mean no limit). Builds
// its paths in a fixed buffer: allocates nothing.
std::optional<std::size_t> cgroup_room(const std::vector<Group>& groups);

// MemAvailable of proc/meminfo under `root`, in bytes; nothing when absent.
std::optional<std::size_t> available_memory(const std::string& root);

// The soft address-space limit of this process (RLIMIT_AS, as `ulimit -v`
// and schedulers' virtual-memory limits set it); nothing when unlimited.
std::optional<std::size_t> address_space_limit();

// The address space this process has mapped (VmSize, proc/self/statm).
std::size_t mapped_bytes();

// What the allocator holds: `free`, bytes free inside it, which it hands out
// again before mapping more (glibc: the free chunks of its arenas), and
// `in_use`, the bytes of the blocks it has handed out (not the space threads'
// arenas and stacks only reserve).
struct Allocator {
  std::size_t free = 0;
  std::size_t in_use = 0;
};
Allocator allocator();

}  // namespace quorvane_parallel::limits
