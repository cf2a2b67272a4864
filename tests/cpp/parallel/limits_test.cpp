#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "methods/parallel/limits.hpp"

namespace fs = std::filesystem;
using namespace quorvane_parallel::limits;

namespace {

// A made-up root holding the files the readers look at.
class Tree {
 public:
  explicit Tree(const std::string& name) : root_(fs::temp_directory_path() / ("quorvane-limits-" + name)) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Tree() { fs::remove_all(root_); }
  void write(const std::string& path, const std::string& text) const {
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // Files as (path, content) rows.
  void write(std::initializer_list<std::pair<const char*, std::string>> files) const {
    for (const auto& [path, text] : files) write(path, text);
  }
  std::string root() const { return root_.string(); }
  std::string dir(const std::string& path) const { return (root_ / path).string(); }

 private:
  fs::path root_;
};

constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr const char* kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

}  // namespace

// A batch system's limit on the job's group binds its task's child group,
// whose own limit is "max"; reclaimable page cache counts as free. Use is
// read afresh on each reading from the files kept open, the limits only when
// asked to, and a group without a limit is never read again.
TEST(Limits, CgroupV2LimitOnAnAncestor) {
  const Tree tree("v2");
  tree.write({
      {"proc/self/cgroup", "0::/job/task\n"},
      {"proc/self/mountinfo", std::string("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n") + kV2Mount},
      {"sys/fs/cgroup/job/memory.max", "1000000\n"},
      {"sys/fs/cgroup/job/memory.current", "400000\n"},
      {"sys/fs/cgroup/job/memory.stat", "anon 100\nfile 200000\ninactive_anon 5\ninactive_file 100000\n"},
      {"sys/fs/cgroup/job/task/memory.max", "max\n"},
      {"sys/fs/cgroup/job/task/memory.current", "300000\n"},
  });
  const auto groups = memory_groups(tree.root());
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].dir, tree.dir("sys/fs/cgroup/job/task"));
  EXPECT_EQ(groups[1].dir, tree.dir("sys/fs/cgroup/job"));
  EXPECT_EQ(groups[2].dir, tree.dir("sys/fs/cgroup"));
  EXPECT_TRUE(groups[0].v2);
  Meter meter(tree.root());
  EXPECT_EQ(meter.watched_groups(), 1u);  // the task's "max" and the root's missing file: no limit
  EXPECT_EQ(meter.cgroup_room(), std::optional<std::size_t>(1000000 - (400000 - 100000)));

  // Use above the limit leaves nothing.
  tree.write("sys/fs/cgroup/job/memory.current", "1200000\n");
  EXPECT_EQ(meter.cgroup_room(), std::optional<std::size_t>(0));
  tree.write("sys/fs/cgroup/job/memory.current", "400000\n");
  // A new limit counts once the limits are read again; a group found without
  // one stays unread.
  tree.write("sys/fs/cgroup/job/memory.max", "800000\n");
  tree.write("sys/fs/cgroup/job/task/memory.max", "100\n");
  EXPECT_EQ(meter.cgroup_room(), std::optional<std::size_t>(700000));
  meter.read_limits();
  EXPECT_EQ(meter.cgroup_room(), std::optional<std::size_t>(500000));
  EXPECT_EQ(meter.watched_groups(), 1u);
  // A limit lifted drops the group.
  tree.write("sys/fs/cgroup/job/memory.max", "max\n");
  meter.read_limits();
  EXPECT_EQ(meter.watched_groups(), 0u);
  EXPECT_EQ(meter.cgroup_room(), std::nullopt);
}

// The root group's limit is the kernel's "no limit" value (the largest count
// of 4 KiB pages): that group is dropped.
TEST(Limits, CgroupV1MemoryController) {
  if (sysconf(_SC_PAGE_SIZE) != 4096) GTEST_SKIP() << "the no-limit value below is that of 4 KiB pages";
  const Tree tree("v1");
  tree.write({
      {"proc/self/cgroup", "9:name=systemd:/\n4:memory:/slurm/job1\n1:cpu:/\n"},
      {"proc/self/mountinfo", kV1Mounts},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", "7000000000\n"},
      {"sys/fs/cgroup/memory/slurm/job1/memory.limit_in_bytes", "2000000\n"},
      {"sys/fs/cgroup/memory/slurm/job1/memory.usage_in_bytes", "500000\n"},
      // v1 keeps the hierarchy's figures under total_.
      {"sys/fs/cgroup/memory/slurm/job1/memory.stat", "cache 1\ninactive_file 50000\ntotal_inactive_file 200000\n"},
  });
  const auto groups = memory_groups(tree.root());
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].dir, tree.dir("sys/fs/cgroup/memory/slurm/job1"));
  EXPECT_FALSE(groups[0].v2);
  const Meter meter(tree.root());
  EXPECT_EQ(meter.watched_groups(), 1u);
  EXPECT_EQ(meter.cgroup_room(), std::optional<std::size_t>(2000000 - 300000));
}

// A hybrid host: the unified hierarchy without the memory controller beside
// the v1 memory controller, which holds the limit.
TEST(Limits, HybridHostReadsTheV1Limit) {
  const Tree tree("hybrid");
  tree.write("proc/self/cgroup", "4:memory:/session\n0::/session\n");
  tree.write("proc/self/mountinfo",
             std::string(kV1Mounts) + "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
  tree.write("sys/fs/cgroup/unified/session/cgroup.procs", "1\n");
  tree.write("sys/fs/cgroup/memory/session/memory.limit_in_bytes", "3000000\n");
  tree.write("sys/fs/cgroup/memory/session/memory.usage_in_bytes", "1000000\n");
  EXPECT_EQ(memory_groups(tree.root()).size(), 4u);
  EXPECT_EQ(Meter(tree.root()).cgroup_room(), std::optional<std::size_t>(2000000));
}

TEST(Limits, NoLimitOrNothingToRead) {
  const Tree tree("none");
  // Nothing readable: no groups, no limit, no MemAvailable.
  EXPECT_TRUE(memory_groups(tree.root()).empty());
  EXPECT_EQ(Meter(tree.root()).cgroup_room(), std::nullopt);
  EXPECT_EQ(Meter(tree.root()).available(), std::nullopt);
  // "max" everywhere, and a group whose files are missing: no limit.
  tree.write("proc/self/cgroup", "0::/a/b\n");
  tree.write("proc/self/mountinfo", kV2Mount);
  tree.write("sys/fs/cgroup/a/memory.max", "max\n");
  tree.write("sys/fs/cgroup/a/memory.current", "123\n");
  EXPECT_EQ(Meter(tree.root()).cgroup_room(), std::nullopt);
  // A limit without a readable use or statistics: the limit itself.
  tree.write("sys/fs/cgroup/a/b/memory.max", "4096\n");
  EXPECT_EQ(Meter(tree.root()).cgroup_room(), std::optional<std::size_t>(4096));
}

// In a container the mount shows the container's own group at its top.
TEST(Limits, MountOfASubgroup) {
  const Tree tree("container");
  tree.write("proc/self/cgroup", "0::/docker/abc/worker\n");
  tree.write("proc/self/mountinfo", "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
  tree.write("sys/fs/cgroup/memory.max", "8000\n");
  tree.write("sys/fs/cgroup/memory.current", "1000\n");
  const auto groups = memory_groups(tree.root());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].dir, tree.dir("sys/fs/cgroup/worker"));
  EXPECT_EQ(groups[1].dir, tree.dir("sys/fs/cgroup"));
  EXPECT_EQ(Meter(tree.root()).cgroup_room(), std::optional<std::size_t>(7000));
}

TEST(Limits, AvailableMemoryFromMeminfo) {
  const Tree tree("meminfo");
  tree.write("proc/meminfo", "MemTotal:       24682196 kB\nMemFree:        17000000 kB\nMemAvailable:   23486312 kB\n");
  const Meter meter(tree.root());
  EXPECT_EQ(meter.available(), std::optional<std::size_t>(std::size_t{23486312} * 1024));
  tree.write("proc/meminfo", "MemTotal:       24682196 kB\nMemFree:        17000000 kB\nMemAvailable:   1000 kB\n");
  EXPECT_EQ(meter.available(), std::optional<std::size_t>(std::size_t{1000} * 1024));
  EXPECT_GT(mapped_bytes(), 0u);
}
