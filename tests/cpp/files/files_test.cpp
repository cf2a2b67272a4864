/*
 * Checks the file helpers: folder creation, whole-file replacement, and reading files or streams
 * with type and size limits. It also checks link-following path checks, repair of invalid UTF-8 in
 * text and paths, and lexical path cleanup that keeps "..". Each test works inside its own
 * TempFolder and inspects it with names_in to show that no stray names remain. Tests that read
 * FIFOs and pipes run helper threads: writers feed the stream while read_file consumes it, and
 * FifoRelease frees a reader that would otherwise wait forever for a writer.
 */
#include "adapters/files/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace quorvane_files;
using quorvane_test::names_in;
using quorvane_test::TempFolder;

namespace {

// Keeps a test from hanging on a read that waits for a FIFO's writer: after
// `delay`, opens and closes the write end whenever a reader waits, so that
// the blocked open returns and the read meets the end of the data.
class FifoRelease {
 public:
  // The worker waits `delay`, returning at once if stopped. Then, every 20 ms, it tries a
  // non-blocking write open, which fails while no reader has the FIFO open. Once a reader waits,
  // the open succeeds and the close lets the reader's open return and its read meet end of data.
  explicit FifoRelease(fs::path fifo, std::chrono::milliseconds delay = std::chrono::milliseconds(2000))
      : thread_([this, fifo = std::move(fifo), delay] {
          std::unique_lock lock(mutex_);
          // A predicate wait returns true when stop_ was set, so destruction during the delay ends
          // the thread without ever touching the FIFO.
          if (stop_cv_.wait_for(lock, delay, [this] { return stop_; })) return;
          while (!stop_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; })) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails while no reader waits
            if (fd >= 0) ::close(fd);
          }
        }) {}
  // stop_ is set under the mutex before notifying, so the worker cannot miss it between testing
  // the predicate and sleeping. join ensures the thread no longer uses the path or members once
  // the object is gone.
  ~FifoRelease() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  // Declared last because members initialise in order: the mutex, condition variable and flag must
  // exist before the thread starts using them.
  std::thread thread_;
};

}  // namespace


// create_folders returns an error code that is empty on success. It creates every missing parent
// and treats an already existing folder as success.
TEST(CreateFolders, CreatesParentsAndAcceptsExisting) {
  TempFolder tmp;
  const fs::path deep = tmp / "a/b/c";
  EXPECT_FALSE(create_folders(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(create_folders(deep));
}

// A path below a regular file cannot be created, and the error carries a readable message.
TEST(CreateFolders, BelowARegularFileFails) {
  TempFolder tmp;
  std::ofstream(tmp / "file") << "x";
  auto ec = create_folders(tmp / "file/sub");
  ASSERT_TRUE(ec);
  EXPECT_FALSE(ec.message().empty());
}

// Replacing a longer file with a shorter text leaves exactly the new text with no tail of the old
// one, and only the target name remains in the folder.
TEST(WriteFileReplacing, WritesAndReplacesWholeWithoutLeftovers) {
  TempFolder tmp;
  const fs::path file = tmp / "record.json";
  ASSERT_FALSE(write_file_replacing(file, "a much longer first content"));
  ASSERT_FALSE(write_file_replacing(file, "short"));
  auto content = read_file(file);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "short");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"record.json"});
}

// When the parent folder is missing, the error is no_such_file_or_directory and nothing at all is
// created.
TEST(WriteFileReplacing, MissingFolderFailsAndLeavesNothing) {
  TempFolder tmp;
  auto ec = write_file_replacing(tmp / "absent/file.json", "x");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

// A folder standing in the target's place makes the write fail. The folder is kept, and nothing
// else is left beside it.
TEST(WriteFileReplacing, TargetThatIsAFolderFailsAndCleansUp) {
  TempFolder tmp;
  fs::create_directories(tmp / "taken.json/inner");
  EXPECT_TRUE(write_file_replacing(tmp / "taken.json", "x"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken.json"});
}

// Four threads draw 50 names each for the same target. All 200 must differ, stay in the target's
// folder, start with a dot, and end in .tmp, never .json.
TEST(TemporaryName, HiddenSameFolderNeverJsonAndUnique) {
  const fs::path file = fs::path("/some/folder/rec.json");
  std::set<std::string> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        fs::path temp = temporary_name(file);
        std::lock_guard lock(m);
        seen.insert(temp.string());
        EXPECT_EQ(temp.parent_path(), file.parent_path());
        EXPECT_EQ(temp.filename().string().front(), '.');
        EXPECT_NE(temp.extension(), ".json");
        EXPECT_EQ(temp.extension(), ".tmp");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 200u);
}

// Eight writers each replace the same file ten times with their own text: one letter repeated
// 100000 + t times. Any mix of two writes therefore matches none of the texts.
TEST(WriteFileReplacing, ConcurrentWritersLeaveOneCompleteFile) {
  TempFolder tmp;
  const fs::path file = tmp / "shared.json";
  std::vector<std::string> contents;
  for (int t = 0; t < 8; ++t) contents.push_back(std::string(100000 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_FALSE(write_file_replacing(file, contents[static_cast<std::size_t>(t)]));
    });
  }
  // A reader running meanwhile only ever meets complete contents.
  for (int i = 0; i < 200; ++i) {
    auto content = read_file(file);
    // Failed reads are skipped; every successful read must equal one writer's whole text.
    if (!content.ok()) continue;
    EXPECT_NE(std::find(contents.begin(), contents.end(), *content), contents.end());
  }
  for (auto& t : threads) t.join();
  auto content = read_file(file);
  ASSERT_TRUE(content.ok());
  EXPECT_NE(std::find(contents.begin(), contents.end(), *content), contents.end());
  // After all writers finish, one complete text remains and no other name is left in the folder.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shared.json"});
}

// Missing paths and folders are reported with the standard errc values.
TEST(ReadFile, AbsentAndFolderFail) {
  TempFolder tmp;
  auto absent = read_file(tmp / "nothing");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
  auto folder = read_file(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

// A FIFO must be refused as not a regular file in under a second. FifoRelease only steps in after
// 2 s, to free the test if read_file blocks on opening.
TEST(ReadFile, FifoIsRefusedWithoutWaitingForAWriter) {
  TempFolder tmp;
  const fs::path fifo = tmp / "events.tsv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoRelease release(fifo);
  const auto start = std::chrono::steady_clock::now();
  auto read = read_file(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), not_a_regular_file());
  EXPECT_EQ(read.error().message(), "not a regular file");
}

// With Accept::Streams, a FIFO is read until its writer closes, while folders are still refused.
TEST(ReadFile, StreamsAreReadToTheirEnd) {
  TempFolder tmp;
  const fs::path fifo = tmp / "pipeline.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << "[pipeline]\n";
  });
  // The writer's open blocks until this read opens the FIFO, and its close ends the data, so the
  // read returns exactly the one line written.
  auto read = read_file(fifo, Accept::Streams);
  writer.join();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "[pipeline]\n");
  EXPECT_EQ(read_file(tmp.path(), Accept::Streams).error(), std::errc::is_a_directory);
}

// Links are followed, so a link to a file passes and a link to a FIFO fails like the FIFO itself.
// A device is not a regular file either, and folders and missing paths get their standard errc.
TEST(CheckRegularFile, FollowsLinksAndNamesTheReason) {
  TempFolder tmp;
  std::ofstream(tmp / "file") << "x";
  fs::create_symlink(tmp / "file", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "fifo", tmp / "fifo_link");
  EXPECT_FALSE(check_regular_file(tmp / "file"));
  EXPECT_FALSE(check_regular_file(tmp / "link"));
  EXPECT_EQ(check_regular_file(tmp / "fifo"), not_a_regular_file());
  EXPECT_EQ(check_regular_file(tmp / "fifo_link"), not_a_regular_file());
  EXPECT_EQ(check_regular_file("/dev/null"), not_a_regular_file());
  EXPECT_EQ(check_regular_file(tmp.path()), std::errc::is_a_directory);
  EXPECT_EQ(check_regular_file(tmp / "absent"), std::errc::no_such_file_or_directory);
}

// A dangling link counts as absent, just like the missing target it names.
TEST(PathExists, FollowsLinks) {
  TempFolder tmp;
  std::ofstream(tmp / "target") << "x";
  fs::create_symlink(tmp / "target", tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_TRUE(path_exists(tmp / "target"));
  EXPECT_TRUE(path_exists(tmp / "link"));
  EXPECT_FALSE(path_exists(tmp / "dangling"));
  EXPECT_FALSE(path_exists(tmp / "gone"));
}

// Valid text comes back byte for byte. Each byte of an invalid sequence becomes the same
// three-byte marker: one for the short case, two for the overlong form, three for the surrogate.
// path_text applies the same repair to a path's bytes.
TEST(LossyUtf8, ReplacesInvalidSequences) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                        // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
  EXPECT_EQ(path_text(fs::path("/x/\xFFy")), "/x/\xEF\xBF\xBDy");
}

TEST(IsUtf8, AgreesWithTheReplacingForm) {
  // Invalid bytes at every offset around the eight-byte ASCII steps.
  std::vector<std::string> texts = {"", "plain ascii text of some length", "caf\xC3\xA9", "\xF0\x9F\x98\x80",
                                    "\xC0\xAF", "\xED\xA0\x80", "\xC3", "abcdefgh\xE2\x82"};
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '\xFF';
    texts.push_back(text);
    text[at] = '\xC3';
    texts.push_back(text);
  }
  // is_utf8(text) must equal lossy_utf8(text) == text for every sample, so the two functions can
  // never disagree on what is valid.
  for (const std::string& text : texts) EXPECT_EQ(is_utf8(text), lossy_utf8(text) == text) << text;
}

// The third argument is the memory held per byte of the file. read_file compares size × figure
// with its limit before reading, and a product that overflows is refused. Example: 10 bytes ×
// (SIZE_MAX / 4) is about 2.5 × SIZE_MAX, so it is refused.
TEST(ReadFile, RefusesWhatCannotBeHeldBeforeReading) {
  TempFolder tmp;
  // A sparse file of 100 GB takes no room on disk; reading it would take
  // 100 GB of memory.
  const fs::path huge = tmp / "huge";
  { std::ofstream(huge) << ""; }
  // 100ll << 30 is 100 GiB; truncate extends the empty file to that size without writing data.
  ASSERT_EQ(::truncate(huge.c_str(), 100ll << 30), 0);
  std::ofstream(tmp / "small") << "0123456789";
  const struct {
    fs::path file;
    std::size_t held_per_byte;
    bool refused;
  } cases[] = {
      {huge, 1024, true},
      {tmp / "small", 1, false},
      {tmp / "small", 16, false},
      {tmp / "small", SIZE_MAX, true},  // the size times the figure overflows
      {tmp / "small", SIZE_MAX / 4, true},
  };
  for (const auto& c : cases) {
    auto read = read_file(c.file, Accept::RegularFiles, c.held_per_byte);
    if (c.refused) {
      ASSERT_FALSE(read.ok()) << c.file << " " << c.held_per_byte;
      EXPECT_EQ(read.error(), too_large_to_hold());
      EXPECT_EQ(read.error().message(), "too large to hold in memory");
    } else {
      ASSERT_TRUE(read.ok()) << c.file << " " << c.held_per_byte;
      EXPECT_EQ(read.value(), "0123456789");
    }
  }
}

// A SizeCheck callback can judge sizes instead of the figure. A regular file is judged once, with
// its full size of 3000.
TEST(ReadFile, JudgesTheSizeOnceAndAStreamAsItGrows) {
  TempFolder tmp;
  std::ofstream(tmp / "file") << std::string(3000, 'x');
  std::vector<std::uint64_t> judged;
  const SizeCheck record = [&](std::uint64_t bytes) {
    judged.push_back(bytes);
    return std::error_code{};
  };
  ASSERT_TRUE(read_file(tmp / "file", Accept::RegularFiles, record).ok());
  EXPECT_EQ(judged, std::vector<std::uint64_t>{3000});

  // A pipe has no size: what comes through it is judged as it grows, and a
  // refusal stops the read (the writer then meets a closed pipe).
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    const std::string block(1 << 16, 'y');
    for (int i = 0; i < 64; ++i) {
      // 64 blocks of 64 KiB offer 4 MiB, twice the 2 MiB limit, so the check must refuse partway.
      if (write_all(fd, block)) break;  // the reader has gone
    }
    ::close(fd);
  });
  judged.clear();
  const SizeCheck up_to_two_mib = [&](std::uint64_t bytes) {
    judged.push_back(bytes);
    // 2u << 20 is 2 MiB; the check refuses the first total above it.
    return bytes > (2u << 20) ? too_large_to_hold() : std::error_code{};
  };
  // /dev/fd gives read_file a path to the pipe's read end, read as a stream.
  auto read = read_file("/dev/fd/" + std::to_string(fds[0]), Accept::Streams, up_to_two_mib);
  ::close(fds[0]);
  // The read end is closed before join so that a writer blocked on a full pipe gets an error and
  // exits.
  writer.join();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), too_large_to_hold());
  ASSERT_FALSE(judged.empty());
  EXPECT_GT(judged.back(), 2u << 20);
}

// plain_path removes "." components and repeated slashes, keeps ".." and a trailing slash where
// written, and turns a path reduced to nothing into "." unless it was empty. Applying it twice
// gives the same result.
TEST(PlainPath, DropsDotComponentsAndRepeatedSlashesOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"pair/./sub-24/rest.h5", "pair/sub-24/rest.h5"},
      {"./sub-24/rest.h5", "sub-24/rest.h5"},
      {"/abs/./x", "/abs/x"},
      {"a//b///c", "a/b/c"},
      {"//abs", "/abs"},
      {"././a/./b", "a/b"},
      {"a/.", "a/"},
      {"a/./", "a/"},
      {"a/", "a/"},
      {"a//", "a/"},
      {".", "."},
      {"./", "."},
      {"./.", "."},
      {"/", "/"},
      {"/.", "/"},
      {"//./", "/"},
      {"", ""},
      {"rest.h5", "rest.h5"},
      {".hidden/..a/a./...", ".hidden/..a/a./..."},
      // ".." stays where it was written.
      {"a/../b", "a/../b"},
      {"./../x", "../x"},
      {"a/./../b", "a/../b"},
      {"..", ".."},
      {"../.", "../"},
      {"/..//x/.", "/../x/"},
  };
  for (const auto& c : cases) {
    const fs::path out = plain_path(c.in);
    EXPECT_EQ(out.native(), c.out) << c.in;
    EXPECT_EQ(plain_path(out).native(), c.out) << c.in;
    // Without "..", the standard library's lexical normal form agrees.
    if (std::string_view(c.in).find("..") == std::string_view::npos) {
      // Where no ".." appears, lexically_normal gives the same text.
      EXPECT_EQ(fs::path(c.in).lexically_normal().native(), c.out) << c.in;
    }
  }
}

// The plain form opens what the path as written opens, whatever links lie on
// the way: "link/.." is the folder above the link's target, which removing
// "link/.." would miss.
TEST(PlainPath, OpensWhatThePathAsWrittenOpens) {
  // link points to deep/inner, so link/.. is deep and link/./../f reads deep/f. Because plain_path
  // keeps "..", both the cleaned and the written form read the same file or fail with the same
  // error.
  TempFolder tmp;
  fs::create_directories(tmp / "deep/inner");
  std::ofstream(tmp / "deep/f") << "deep";
  std::ofstream(tmp / "f") << "top";
  fs::create_directory_symlink(tmp / "deep/inner", tmp / "link");
  for (const char* name : {"link/./../f", ".//link//.././f", "deep/./f", "deep//f", "deep/f/.", "deep/f/", "link/.",
                           ".", "absent/./f", "f"}) {
    const fs::path written = tmp / name;
    const auto as_written = read_file(written);
    const auto plain = read_file(plain_path(written));
    ASSERT_EQ(plain.ok(), as_written.ok()) << name;
    if (as_written.ok()) {
      EXPECT_EQ(*plain, *as_written) << name;
    } else {
      EXPECT_EQ(plain.error(), as_written.error()) << name;
    }
  }
  // Through the link, the path reads "deep", not the top-level "top".
  EXPECT_EQ(*read_file(plain_path(tmp / "link/./../f")), "deep");
  // A trailing "." after a regular file still fails as not a directory after cleanup, because the
  // kept trailing slash demands a folder.
  EXPECT_EQ(read_file(plain_path(tmp / "deep/f/.")).error(), std::errc::not_a_directory);
}
