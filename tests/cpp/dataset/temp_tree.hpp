/*
 * Gives each test its own directory under the system temp directory, named from the running suite
 * and test name plus a random number. The directory is created in the constructor and removed with
 * all its contents in the destructor. write and mkdir take paths relative to that root, create any
 * missing parent directories, and return the full path, so a test can pass the result straight to
 * a reader. Copying is deleted, so only one object removes a given directory.
 */
#pragma once
// A scratch folder per test, removed afterwards, with helpers to write files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace quorvane_test {

class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, and the fixed tag is used instead.
    std::string tag = info ? std::string(info->test_suite_name()) + "_" + info->name() : "tree";
    for (char& c : tag) {
      // A '/' left in the tag would turn the single directory name into nested directories.
      if (c == '/') c = '_';
    }
    root_ = std::filesystem::temp_directory_path() / ("quorvane_" + tag + "_" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    // The error_code overload reports failure through ec instead of throwing, so a failed cleanup
    // never throws from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path write(const std::string& relative, const std::string& content = "") const {
    std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    // Binary mode writes the content byte for byte, so "\r\n" and raw non-UTF-8 bytes reach the
    // file unchanged.
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }
  std::filesystem::path mkdir(const std::string& relative) const {
    std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quorvane_test
