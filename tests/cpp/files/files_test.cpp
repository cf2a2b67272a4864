#include "adapters/files/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace quorvane_files;
using quorvane_test::names_in;
using quorvane_test::TempFolder;


TEST(CreateFolders, CreatesParentsAndAcceptsExisting) {
  TempFolder tmp;
  const fs::path deep = tmp / "a/b/c";
  EXPECT_FALSE(create_folders(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(create_folders(deep));
}

TEST(CreateFolders, BelowARegularFileFails) {
  TempFolder tmp;
  std::ofstream(tmp / "file") << "x";
  auto ec = create_folders(tmp / "file/sub");
  ASSERT_TRUE(ec);
  EXPECT_FALSE(ec.message().empty());
}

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

TEST(WriteFileReplacing, MissingFolderFailsAndLeavesNothing) {
  TempFolder tmp;
  auto ec = write_file_replacing(tmp / "absent/file.json", "x");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(WriteFileReplacing, TargetThatIsAFolderFailsAndCleansUp) {
  TempFolder tmp;
  fs::create_directories(tmp / "taken.json/inner");
  EXPECT_TRUE(write_file_replacing(tmp / "taken.json", "x"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken.json"});
}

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
    if (!content.ok()) continue;
    EXPECT_NE(std::find(contents.begin(), contents.end(), *content), contents.end());
  }
  for (auto& t : threads) t.join();
  auto content = read_file(file);
  ASSERT_TRUE(content.ok());
  EXPECT_NE(std::find(contents.begin(), contents.end(), *content), contents.end());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shared.json"});
}

TEST(ReadFile, AbsentAndFolderFail) {
  TempFolder tmp;
  auto absent = read_file(tmp / "nothing");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
  auto folder = read_file(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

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
