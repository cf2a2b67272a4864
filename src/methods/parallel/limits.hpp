#pragma once
// Readers of the memory limits that bind this process, as the kernel shows
// them under /proc and /sys. Every reader takes the root of the file tree
// ("/" for the running system; a folder holding a made-up tree in tests).
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The soft address-space limit of this process (RLIMIT_AS, as `ulimit -v`
// and schedulers' virtual-memory limits set it); nothing when unlimited.
std::optional<std::size_t> address_space_limit();

// The address space this process has mapped (VmSize, proc/self/statm),
// opening the file for this one reading.
std::size_t mapped_bytes();

// What the allocator holds: `free`, bytes free inside it, which it hands out
// again before mapping more (glibc: the free chunks of its arenas), and
// `in_use`, the bytes of the blocks it has handed out (not the space threads'
// arenas and stacks only reserve). Takes the lock of every arena: not for
// every allocation's path.
struct Allocator {
  std::size_t free = 0;
  std::size_t in_use = 0;
};
Allocator allocator();

// A file opened once and read again from its start (pread) on each reading,
// as the kernel's files of limits and use allow.
class KeptFile {
 public:
  KeptFile() = default;
  // Opens `path`; is_open() tells whether that worked.
  explicit KeptFile(const char* path);
  ~KeptFile();
  KeptFile(KeptFile&& other) noexcept;
  KeptFile& operator=(KeptFile&& other) noexcept;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The start of the file as it reads now, in `buffer`; nothing when it
  // cannot be read. Allocates nothing.
  std::optional<std::string_view> read(std::span<char> buffer) const;

 private:
  int fd_ = -1;
};

// The limits of this process's memory and its use against them, read from
// files opened once and kept open, so that a reading opens nothing and
// allocates nothing.
//
// The groups' memory limits are read when the meter is made and again only
// by read_limits(). A group whose limit is none (v2 "max", the v1 kernel's
// "no limit" value: the largest count of pages, 9223372036854771712 with
// 4 KiB pages, or no limit file) is dropped then and never read again. What
// is used against the limits (the space mapped, each limited group's use and
// reclaimable cache, the memory available) is read afresh by each reading,
// and so is the address-space limit (a system call, not a file: a process
// may set its own at any time).
class Meter {
 public:
  explicit Meter(const std::string& root);

  // Reads the limit of every group still watched again, dropping the groups
  // that have none.
  void read_limits();

  // What the limits leave now, the least over them: the address-space limit
  // beside the space mapped, each watched group's limit beside its use, and
  // the memory the system reports available (or, where it reports none, the
  // machine's memory). `allocator_free` bytes free inside the allocator
  // count as free under each but the address-space limit, under which
  // blocks as large as those reservations count are mapped on their own
  // rather than taken from that free space.
  std::size_t room(std::size_t allocator_free);

  // What the groups' limits leave: the least over the watched groups of the
  // limit less their use, reclaimable page cache (inactive_file of
  // memory.stat; v1: total_inactive_file, the group's and its descendants')
  // counted as free. v2: memory.max and memory.current; v1:
  // memory.limit_in_bytes and memory.usage_in_bytes. Nothing when no group
  // has a limit.
  std::optional<std::size_t> cgroup_room() const;

  // MemAvailable of proc/meminfo, in bytes; nothing when absent.
  std::optional<std::size_t> available() const;

  // The groups whose limits are still read.
  std::size_t watched_groups() const { return groups_.size(); }

 private:
  struct Watched {
    KeptFile limit;
    KeptFile usage;
    KeptFile stat;
    bool v2 = true;
    std::size_t bytes = 0;  // the limit as last read
  };

  std::vector<Watched> groups_;
  KeptFile meminfo_;
  KeptFile statm_;  // opened once there is an address-space limit
  pid_t statm_pid_ = 0;  // the process whose statm it is (a forked child opens its own)
};

}  // namespace quorvane_parallel::limits
