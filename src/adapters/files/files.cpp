#include "adapters/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "methods/parallel/parallel.hpp"

namespace quorvane_files {

namespace fs = std::filesystem;

namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

// A small number per thread, handed out on the thread's first temporary file.
unsigned long thread_number() {
  static std::atomic<unsigned long> next{0};
  thread_local const unsigned long number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the failure of close itself.
  std::error_code close_now() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? std::error_code{} : last_os_error();
  }
};

}  // namespace

std::error_code write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Length of the well-formed UTF-8 sequence (shortest form, no surrogates, at
// most U+10FFFF) that starts at text[i], or 0 when none does.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::error_code create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    // A folder created by another thread or process in the meantime is fine.
    std::error_code again;
    if (fs::is_directory(folder, again)) return {};
  }
  return ec;
}

fs::path temporary_name(const fs::path& file) {
  static std::atomic<unsigned long> calls{0};
  std::string name(1, '.');
  name += file.filename().native();
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(thread_number());
  name += '-';
  name += std::to_string(calls.fetch_add(1, std::memory_order_relaxed));
  name += ".tmp";
  return file.parent_path() / name;
}

std::error_code write_file_replacing(const fs::path& file, std::string_view content) {
  const fs::path temp = temporary_name(file);
  Descriptor d;
  d.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (d.fd < 0) return last_os_error();
  std::error_code ec = write_all(d.fd, content);
  if (!ec) ec = d.close_now();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  return move_into_place(temp, file);
}

std::error_code move_into_place(const fs::path& temp, const fs::path& file) {
  if (::rename(temp.c_str(), file.c_str()) == 0) return {};
  const std::error_code ec = last_os_error();
  ::unlink(temp.c_str());
  return ec;
}

namespace {

// The reasons of this component's own: 1 not a regular file, 2 too large.
class FileErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvane_files"; }
  std::string message(int code) const override {
    return code == 2 ? "too large to hold in memory" : "not a regular file";
  }
};

const FileErrors& file_errors() {
  static const FileErrors category;
  return category;
}

// The reason a file of mode `mode` is refused as an input, or nothing.
std::error_code refusal(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  return not_a_regular_file();
}

}  // namespace

std::error_code not_a_regular_file() { return {1, file_errors()}; }

std::error_code check_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  return refusal(st.st_mode);
}

quorvane_base::Result<int, std::error_code> open_regular_file(const fs::path& path) {
  Descriptor d;
  // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is
  // given; it is cleared again once the file is known to be regular.
  d.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (d.fd < 0) return quorvane_base::Err{last_os_error()};
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return quorvane_base::Err{last_os_error()};
  if (std::error_code ec = refusal(st.st_mode)) return quorvane_base::Err{ec};
  if (::fcntl(d.fd, F_SETFL, ::fcntl(d.fd, F_GETFL) & ~O_NONBLOCK) != 0) return quorvane_base::Err{last_os_error()};
  return std::exchange(d.fd, -1);
}

std::error_code too_large_to_hold() { return {2, file_errors()}; }

SizeCheck held_in_memory(std::size_t held_per_byte) {
  return [held_per_byte](std::uint64_t bytes) -> std::error_code {
    if (!quorvane_parallel::bytes_in_memory(std::array{bytes}, held_per_byte)) return too_large_to_hold();
    return {};
  };
}

quorvane_base::Result<std::string, std::error_code> read_file(const fs::path& file, Accept accept,
                                                              std::size_t held_per_byte) {
  return read_file(file, accept, held_in_memory(held_per_byte));
}

quorvane_base::Result<std::string, std::error_code> read_file(const fs::path& file, Accept accept,
                                                              const SizeCheck& admit) {
  Descriptor d;
  if (accept == Accept::RegularFiles) {
    auto opened = open_regular_file(file);
    if (!opened.ok()) return quorvane_base::Err{opened.error()};
    d.fd = *opened;
  } else {
    d.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (d.fd < 0) return quorvane_base::Err{last_os_error()};
  }
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return quorvane_base::Err{last_os_error()};
  if (S_ISDIR(st.st_mode)) return quorvane_base::Err{std::make_error_code(std::errc::is_a_directory)};
  // The size is judged before a byte is read or a byte of memory taken for
  // it; content beyond what the size said (a stream, a file still growing,
  // a file of the kernel that reports no size) is judged as it comes.
  std::uint64_t judged = 0;
  if (S_ISREG(st.st_mode)) {
    judged = static_cast<std::uint64_t>(st.st_size);
    if (std::error_code ec = admit(judged)) return quorvane_base::Err{ec};
  }
  std::string out;
  if (judged > 0) out.reserve(static_cast<std::size_t>(judged));
  std::uint64_t next_check = judged > 0 ? 2 * judged : std::uint64_t{1} << 20;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(d.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return quorvane_base::Err{last_os_error()};
    }
    if (n == 0) break;
    const std::uint64_t size = out.size() + static_cast<std::uint64_t>(n);
    if (size > next_check) {
      if (std::error_code ec = admit(size)) return quorvane_base::Err{ec};
      next_check = 2 * size;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool path_exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are skipped eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

fs::path plain_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return path;
  std::string out;
  out.reserve(text.size());
  if (text.front() == '/') out += '/';
  // Whether the last component seen was empty or ".": a folder's name, whose
  // final slash stays.
  bool folder = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") {
      folder = true;
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
    folder = false;
  }
  if (out.empty()) return fs::path(".");
  if (folder && out.back() != '/') out += '/';
  return fs::path(std::move(out));
}

}  // namespace quorvane_files
