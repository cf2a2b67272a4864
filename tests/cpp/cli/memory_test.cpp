// An allocation failure inside a command ends it like any other failure: an
// "error: ..." line naming what was being read when that is known, exit code
// 1, and no exception out of the entry. Allocations from a set size on fail
// while the command runs, as they would in a process short of memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "../files/temp_folder.hpp"
#include "application/cli/cli.hpp"

namespace {
std::atomic<std::size_t> refuse_from{SIZE_MAX};
}

void* operator new(std::size_t size) {
  if (size >= refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The non-throwing form (temporary buffers of stable sorts) shares the same
// heap, so that what it hands out is freed by the operator delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using quorvane_test::TempFolder;

constexpr std::size_t kRefused = 1 << 20;
// Larger than the allocations refused, far smaller than any memory.
const std::string kPadding(2 * kRefused, ' ');

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(CommandInLittleMemory, AllocationFailureIsAnErrorLine) {
  TempFolder tmp;
  write(tmp / "data/sub-01.h5", "");
  write(tmp / "data/participants.tsv", "participant_id\tage\n01\t30\n" + kPadding);
  write(tmp / "dataset.toml",
        "root = \"data\"\n[[input]]\nname = \"ts\"\npattern = \"sub-{subject}.h5\"\nformat = \"hdf5\"\n"
        "dataset = \"ts\"\nsampling_rate_hz = 10\n[participants]\ntables = [{ path = \"participants.tsv\" }]\n");
  write(tmp / "pipeline.toml", "[pipeline]\nname = \"p\"\ninputs = [\"ts\"]\n" + kPadding);
  write(tmp / "results/runs/p/r.json", "{}" + kPadding);
  const std::string dataset = (tmp / "dataset.toml").string();
  const std::string pipeline = (tmp / "pipeline.toml").string();
  const std::string words = "not enough memory for the requested computation";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"quorvane", "inspect", dataset}, "error: reading " + dataset + ": " + words + "\n"},
      {{"quorvane", "run", pipeline, "--dataset", dataset, "--out", (tmp / "out").string()},
       "error: reading " + pipeline + ": " + words + "\n"},
      // Reading the run records of an export: no step names a file.
      {{"quorvane", "export", (tmp / "results").string(), "--to", (tmp / "exported").string()},
       "error: " + words + "\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    refuse_from = kRefused;
    int code = -1;
    try {
      code = quorvane_cli::main(c.args);
    } catch (const std::bad_alloc&) {
      code = -2;
    }
    refuse_from = SIZE_MAX;
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << c.args[1];
    EXPECT_EQ(err, c.err) << c.args[1];
  }
}

}  // namespace
