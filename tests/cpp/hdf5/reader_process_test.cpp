// The parent's side of the reader process, driven by stand-in readers
// (shell scripts) that die, stall or answer outside the protocol: each ends
// the read with an error naming the file (or, for a reader that ends
// without its answer, its exit status), quickly, and leaves no process. And
// the file the reader reads is the one the parent opened, whatever its name
// leads to by the time the reader starts.
#include "adapters/hdf5/reader_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../files/temp_folder.hpp"
#include "adapters/hdf5/h5.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane_hdf5::AdmitShape;
using quorvane_hdf5::Hdf5Error;
using quorvane_hdf5::read_apart;
using quorvane_hdf5::ReaderLimits;

// A stand-in reader running `body` as a shell script.
fs::path script(const quorvane_test::TempFolder& tmp, const std::string& name, const std::string& body) {
  const fs::path file = tmp / name;
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// Replies come after the parent has sent its request: a stand-in that
// answers and ends at once could be gone before the request is written,
// which the parent takes for a reader that died. Those that answer stay.
//
// printf text of one frame: its 4-byte length, then `payload` (octal
// escapes allowed, each counting one byte).
std::string frame(std::size_t length, const std::string& payload) {
  std::string out = "printf '";
  for (int i = 0; i < 4; ++i) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>((length >> (8 * i)) & 0xff));
    out += octal;
  }
  return out + payload + "' >&3; ";
}

// Eight zero bytes: a number 0 in a frame.
const std::string kZero8 = "\\000\\000\\000\\000\\000\\000\\000\\000";

// A Shape frame of 2 x 3 unfiltered, not in the file as they are, in a file
// allocated up to byte 0.
const std::string kShape2x3 = frame(34,
                                    "S\\002\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000\\000\\000\\000\\000\\000"
                                    "\\377\\377\\377\\377\\377\\377\\377\\377" + kZero8);

const AdmitShape kAdmitAll = [](std::uint64_t, std::uint64_t, bool) { return std::optional<Hdf5Error>(); };

ReaderLimits short_limits() {
  ReaderLimits limits;
  limits.metadata_seconds = 0.5;
  limits.read_seconds = 0.5;
  limits.read_seconds_per_mib = 0.0;
  return limits;
}

// A file of `bytes` bytes at `file` (the parent opens the file before it
// starts the reader).
void write_bytes(const fs::path& file, const std::string& bytes = "x") { std::ofstream(file, std::ios::binary) << bytes; }

TEST(Hdf5ReaderProcess, EveryWayAReaderFailsIsOneErrorNamingTheFile) {
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "run.h5";
  write_bytes(file);
  const std::string failed = "cannot read dataset \"bold\": the HDF5 library failed on " + file.string();
  const std::string no_answer = "cannot read dataset \"bold\": the HDF5 reader ended without answering (exit status ";
  const std::string malformed = failed + " (malformed reply)";
  const std::string unfinished = "cannot read dataset \"bold\": the HDF5 library did not finish reading " +
                                 file.string() + " within 0.5 s";
  const struct {
    std::string name;
    std::string body;
    std::string display;
  } cases[] = {
      {"segfault", "kill -SEGV $$", failed + " (signal 11)"},
      {"abort", "kill -ABRT $$", failed + " (signal 6)"},
      {"exit", "exit 7", no_answer + "7)"},
      {"silent exit", "exit 0", no_answer + "0)"},
      {"stalls while opening", "exec sleep 30", unfinished},
      {"stalls while reading", kShape2x3 + "exec sleep 30", unfinished},
      {"dies while reading", kShape2x3 + "sleep 0.1; kill -BUS $$", failed + " (signal 7)"},
      {"unknown tag", frame(1, "Z") + "exec sleep 30", malformed},
      {"empty frame", frame(0, "") + "exec sleep 30", malformed},
      {"frame longer than allowed", frame(1u << 20, "F") + "exec sleep 30", malformed},
      {"Done before the shape", frame(1, "D") + "exec sleep 30", malformed},
      {"shape frame too short", frame(5, "S\\002\\000\\000\\000") + "exec sleep 30", malformed},
      {"filtered flag out of range", frame(34, "S\\002\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000\\000"
                                               "\\000\\000\\000\\002\\377\\377\\377\\377\\377\\377\\377\\377" + kZero8) +
                                         "exec sleep 30", malformed},
      {"shape without its end of allocation", frame(26, "S\\002\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000"
                                                        "\\000\\000\\000\\000\\000\\377\\377\\377\\377\\377\\377\\377\\377") +
                                                  "exec sleep 30", malformed},
      {"shape without its offset", frame(18, "S\\002\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000\\000"
                                             "\\000\\000\\000\\000") + "exec sleep 30", malformed},
      {"failure of an unknown kind", frame(3, "F\\004x") + "exec sleep 30", malformed},
      {"shape failure claiming two dimensions",
       frame(22, "F\\002\\002\\000\\000\\000\\001\\000\\000\\000\\000\\000\\000\\000\\001\\000\\000\\000\\000\\000\\000"
                 "\\000") + "exec sleep 30", malformed},
      {"shape failure with dimensions missing", frame(10, "F\\002\\003\\000\\000\\000\\001\\000\\000\\000") +
           "exec sleep 30", malformed},
      {"text that is not UTF-8", frame(4, "F\\001\\377\\376") + "exec sleep 30", malformed},
      {"truncated frame", frame(40, "F\\001abc") + "exit 0", no_answer + "0)"},
      {"an open failure after the shape", kShape2x3 + frame(3, "F\\000x") + "exec sleep 30", malformed},
      {"a read failure", frame(14, "F\\001no luck here") + "exec sleep 30",
       "cannot read dataset \"bold\": no luck here"},
      {"a shape failure", frame(14, "F\\002\\001\\000\\000\\000\\144\\000\\000\\000\\000\\000\\000\\000") + "exec sleep 30",
       "dataset \"bold\" must be 2D (channels and time), got shape [100]"},
      {"an open failure", frame(6, "F\\000gone") + "exec sleep 30", "cannot open " + file.string() + ": gone"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = read_apart(script(tmp, "reader", c.body), file, "bold", kAdmitAll, short_limits());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    // Stalled readers are killed at their limit, not waited for.
    EXPECT_LT(seconds, 5.0) << c.name;
  }
}

TEST(Hdf5ReaderProcess, ARefusedShapeEndsTheReaderAtOnce) {
  quorvane_test::TempFolder tmp;
  write_bytes(tmp / "run.h5");
  std::uint64_t seen_rows = 0;
  std::uint64_t seen_cols = 0;
  bool seen_shared = false;
  const AdmitShape refuse = [&](std::uint64_t rows, std::uint64_t cols, bool shared) -> std::optional<Hdf5Error> {
    seen_rows = rows;
    seen_cols = cols;
    seen_shared = shared;
    return Hdf5Error::read("bold", "too large");
  };
  const auto started = std::chrono::steady_clock::now();
  auto r = read_apart(script(tmp, "reader", kShape2x3 + "exec sleep 30"), tmp / "run.h5", "bold", refuse,
                      ReaderLimits{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "cannot read dataset \"bold\": too large");
  EXPECT_EQ(seen_rows, 2u);
  EXPECT_EQ(seen_cols, 3u);
  EXPECT_TRUE(seen_shared);  // values not in the file as they are pass through shared memory
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
}

// Values the reader reports as the file's own bytes at an offset are read
// from the file; an offset whose values the file does not hold leaves the
// read to the reader (here one that never reads: the read runs out of time).
TEST(Hdf5ReaderProcess, ValuesLyingInTheFileAreReadFromIt) {
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "run.h5";
  const double values[6] = {1.5, -2.0, 3.25, 4.0, 1e300, -0.0};
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(16, 'x');
    out.write(reinterpret_cast<const char*>(values), sizeof values);
  }
  std::string seven_zeros;
  for (int i = 0; i < 7; ++i) seven_zeros += "\\000";
  const std::string shape_at = "S\\002\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000\\000\\000\\000\\000\\000";
  bool shared = true;
  const AdmitShape admit = [&](std::uint64_t, std::uint64_t, bool in_shared_memory) {
    shared = in_shared_memory;
    return std::optional<Hdf5Error>();
  };
  auto r = read_apart(script(tmp, "reader", frame(34, shape_at + "\\020" + seven_zeros + kZero8) + "exec sleep 30"),
                      file, "bold", admit, short_limits());
  EXPECT_FALSE(shared);
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::vector<double> got(6);
  ASSERT_FALSE(r->copy(0, got));
  EXPECT_EQ(std::memcmp(got.data(), values, sizeof values), 0);
  std::vector<double> last(2);
  ASSERT_FALSE(r->copy(4, last));
  EXPECT_EQ(last[0], 1e300);

  auto beyond = read_apart(script(tmp, "reader", frame(34, shape_at + "\\021" + seven_zeros + kZero8) +
                                                     "exec sleep 30"),
                           file, "bold", admit, short_limits());
  EXPECT_TRUE(shared);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().display(), "cannot read dataset \"bold\": the HDF5 library did not finish reading " +
                                          file.string() + " within 0.5 s");
}

// The reader's address space is limited while it checks, and grows by twice
// the values' bytes for the read. The stand-in reports its own limit (as
// `ulimit -v` gives it, in KiB) as its refusal, once while it checks and once
// after it was told to read 1024 x 1024 values. It waits before it looks, as
// the real reader waits for the request that follows the limit.
TEST(Hdf5ReaderProcess, TheReaderRunsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a reader built with AddressSanitizer runs without the limit";
#endif
  quorvane_test::TempFolder tmp;
  const std::string report = "printf '\\016\\000\\000\\000F\\001%012d' \"$(ulimit -v)\" >&3; exec sleep 30";
  const std::string shape_1024 = frame(34,
                                       "S\\000\\004\\000\\000\\000\\000\\000\\000\\000\\004\\000\\000\\000\\000"
                                       "\\000\\000\\000\\377\\377\\377\\377\\377\\377\\377\\377" + kZero8);
  write_bytes(tmp / "run.h5");
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
  const ReaderLimits limits;
  const auto kib = [&](std::size_t bytes) {
    const std::size_t bounded = own.rlim_max == RLIM_INFINITY ? bytes : std::min<std::size_t>(bytes, own.rlim_max);
    char text[32];
    std::snprintf(text, sizeof text, "%012zu", bounded / 1024);
    return "cannot read dataset \"bold\": " + std::string(text);
  };
  auto checking = read_apart(script(tmp, "reader", "sleep 0.3; " + report), tmp / "run.h5", "bold", kAdmitAll, short_limits());
  ASSERT_FALSE(checking.ok());
  EXPECT_EQ(checking.error().display(), kib(limits.metadata_address_space));
  auto reading = read_apart(script(tmp, "reader", shape_1024 + "sleep 0.3; " + report), tmp / "run.h5", "bold",
                            kAdmitAll, short_limits());
  ASSERT_FALSE(reading.ok());
  EXPECT_EQ(reading.error().display(), kib(limits.metadata_address_space + 2 * 1024 * 1024 * sizeof(double)));
}

TEST(Hdf5ReaderProcess, AMissingReaderProgramIsAReadError) {
  quorvane_test::TempFolder tmp;
  write_bytes(tmp / "run.h5");
  auto r = read_apart(tmp / "no-such-reader", tmp / "run.h5", "bold", kAdmitAll, ReaderLimits{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::Read);
  EXPECT_EQ(r.error().display(), "cannot read dataset \"bold\": cannot start the HDF5 reader " +
                                     (tmp / "no-such-reader").string() + ": No such file or directory");
}

// A reader that died is seen at once, though a process it started keeps its
// end of the socket open (as a copy of the caller forked while the reader
// started would): the parent watches the reader's process beside the socket.
TEST(Hdf5ReaderProcess, ADeadReaderIsSeenAtOnceWhileItsSocketLivesOn) {
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "run.h5";
  write_bytes(file);
  const std::string failed = "cannot read dataset \"bold\": the HDF5 library failed on " + file.string();
  const std::string holder = "sleep 30 & echo $! > " + (tmp / "holder").string() + "; ";
  const struct {
    std::string name;
    std::string body;
    std::string display;
  } cases[] = {
      {"while checking", holder + "kill -SEGV $$", failed + " (signal 11)"},
      {"while reading", kShape2x3 + holder + "sleep 0.1; kill -BUS $$", failed + " (signal 7)"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The default limits: ten seconds before a silent reader is given up.
    auto r = read_apart(script(tmp, "reader", c.body), file, "bold", kAdmitAll, ReaderLimits{});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ifstream pid_file(tmp / "holder");
    pid_t holder_pid = 0;
    ASSERT_TRUE(pid_file >> holder_pid) << c.name;
    ::kill(holder_pid, SIGKILL);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    EXPECT_LT(seconds, 5.0) << c.name;
  }
}

// After the values are read the file must be as it was opened: same size,
// same modification time, and at least as long as the reader's end of
// allocation. A reader's refusal of a file that changed meanwhile gives the
// change as the reason.
TEST(Hdf5ReaderProcess, AFileThatChangesWhileReadFailsTheRead) {
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "run.h5";
  const std::string changed = "cannot read dataset \"bold\": the file " + file.string() + " changed while it was read";
  const std::string done = frame(1, "D");
  const std::string grow = "printf more >> " + file.string() + "; ";
  // A Shape frame of 2 x 3 values in shared memory, the file allocated up
  // to byte 4096.
  const std::string shape_to_4096 = frame(34,
                                          "S\\002\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000\\000\\000\\000"
                                          "\\000\\000\\377\\377\\377\\377\\377\\377\\377\\377"
                                          "\\000\\020\\000\\000\\000\\000\\000\\000");
  const struct {
    std::string name;
    std::string body;
    std::string display;  // empty: the read succeeds
  } cases[] = {
      {"unchanged", kShape2x3 + done + "exec sleep 30", ""},
      {"grown while the library read", kShape2x3 + grow + done + "exec sleep 30", changed},
      {"touched while the library read", kShape2x3 + "touch -d 2001-01-01 " + file.string() + "; " + done +
                                             "exec sleep 30", changed},
      {"shorter than its end of allocation", shape_to_4096 + done + "exec sleep 30", changed},
      {"refused after it changed", grow + frame(9, "F\\001no luck") + "exec sleep 30", changed},
      {"refused unchanged", frame(9, "F\\001no luck") + "exec sleep 30", "cannot read dataset \"bold\": no luck"},
      {"crashed after it changed", grow + "kill -SEGV $$", changed},
  };
  for (const auto& c : cases) {
    write_bytes(file, std::string(64, 'x'));
    // An old modification time, which any write replaces.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    auto r = read_apart(script(tmp, "reader", c.body), file, "bold", kAdmitAll, short_limits());
    if (c.display.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
  }
}

// Values the parent takes from the file itself come from the descriptor it
// opened: a file cut short under it is a file that changed, and so is one
// written over, however the copy went.
TEST(Hdf5ReaderProcess, ValuesTakenFromTheFileFailWhenItChanges) {
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "run.h5";
  const std::string changed = "the file " + file.string() + " changed while it was read";
  // 2 x 3 values in the file at byte 16, allocated to byte 64.
  const std::string in_file = frame(34,
                                    "S\\002\\000\\000\\000\\000\\000\\000\\000\\003\\000\\000\\000\\000\\000\\000\\000"
                                    "\\000\\020\\000\\000\\000\\000\\000\\000\\000\\100\\000\\000\\000\\000\\000\\000"
                                    "\\000") + "exec sleep 30";
  const auto fresh = [&] {
    write_bytes(file, std::string(64, 'x'));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  };
  std::vector<double> got(6);

  fresh();
  auto cut = read_apart(script(tmp, "reader", in_file), file, "bold", kAdmitAll, short_limits());
  ASSERT_TRUE(cut.ok()) << cut.error().display();
  fs::resize_file(file, 20);
  EXPECT_EQ(cut->copy(0, got), std::optional<std::string>(changed));

  fresh();
  auto written = read_apart(script(tmp, "reader", in_file), file, "bold", kAdmitAll, short_limits());
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(written->copy(0, got), std::nullopt);
  EXPECT_EQ(written->changed(), std::nullopt);
  std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << "y";
  EXPECT_EQ(written->changed(), std::optional<std::string>(changed));

  // A file renamed away and replaced after the open still gives its own bytes.
  fresh();
  auto replaced = read_apart(script(tmp, "reader", in_file), file, "bold", kAdmitAll, short_limits());
  ASSERT_TRUE(replaced.ok()) << replaced.error().display();
  fs::rename(file, tmp / "old.h5");
  write_bytes(file, std::string(64, 'z'));
  ASSERT_EQ(replaced->copy(0, got), std::nullopt);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), 48), std::string(48, 'x'));
  EXPECT_EQ(replaced->changed(), std::nullopt);
}

// A 2 x 3 float64 dataset "bold" holding `first`, first + 1, ...
void write_hdf5(const fs::path& file, double first) {
  using quorvane_hdf5::Id;
  Id f(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  const hsize_t dims[2] = {2, 3};
  Id space(H5Screate_simple(2, dims, nullptr), H5Sclose);
  Id set(H5Dcreate2(f.get(), "bold", H5T_IEEE_F64BE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
  const double values[6] = {first, first + 1, first + 2, first + 3, first + 4, first + 5};
  ASSERT_GE(H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
}

// The real reader, started after the file's name came to lead elsewhere (a
// stand-in changes it, then becomes the reader): it reads the file the
// parent opened, or refuses; it never reads another file, and never waits on
// a FIFO put in the file's place.
TEST(Hdf5ReaderProcess, TheReaderReadsTheFileTheParentOpened) {
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "run.h5";
  const fs::path other = tmp / "other.h5";
  const std::string changed = "cannot read dataset \"bold\": the file " + file.string() + " changed while it was read";
  const std::string reader = quorvane_hdf5::reader_program().string();
  const struct {
    std::string name;
    std::string change;
    std::string display;  // empty: the read gives the values of the file opened
  } cases[] = {
      {"replaced by another file", "mv " + other.string() + " " + file.string(), changed},
      {"removed", "rm " + file.string(), changed},
      {"replaced by a FIFO", "rm " + file.string() + "; mkfifo " + file.string(), changed},
      {"renamed", "mv " + file.string() + " " + (tmp / "moved.h5").string(), ""},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    fs::remove(tmp / "moved.h5");
    write_hdf5(file, 1.0);
    write_hdf5(other, 100.0);
    const auto started = std::chrono::steady_clock::now();
    auto r = read_apart(script(tmp, "reader", c.change + "; exec " + reader), file, "bold", kAdmitAll,
                        ReaderLimits{});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0) << c.name;
    if (!c.display.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), c.display) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    std::vector<double> got(6);
    ASSERT_EQ(r->copy(0, got), std::nullopt) << c.name;
    EXPECT_EQ(got, (std::vector<double>{1, 2, 3, 4, 5, 6})) << c.name;
  }
}

}  // namespace
