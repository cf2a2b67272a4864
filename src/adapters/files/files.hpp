#pragma once
// File helpers shared by the artifact store, the results folder and the
// input readers: folder creation, whole-file reads, the regular-file check of
// inputs, and writes that replace a file in one step.
//
// Replacing writes go to a temporary file in the same folder and are renamed
// into place, so a reader (in this process or another) sees either the old
// file or the new one, never a half-written file, and a process stopped in
// the middle leaves at most a stray temporary file behind.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "domain/base/result.hpp"

namespace quorvane_files {

// Creates `folder` with every missing parent (permissions 0777 before the
// process's file-creation mask). A folder that already exists is accepted.
std::error_code create_folders(const std::filesystem::path& folder);

// Writes `content` as the whole content of `file`, creating or replacing it.
// The parent folder must exist. The bytes go to a temporary name in the same
// folder first (see temporary_name) and are renamed over `file`.
std::error_code write_file_replacing(const std::filesystem::path& file, std::string_view content);

// The temporary name used for a replacing write of `file`: a hidden name in
// the same folder, unique per process, thread and call, ending in ".tmp" so
// that no listing by extension (".json") ever counts it.
std::filesystem::path temporary_name(const std::filesystem::path& file);

// Renames the complete file `temp` (a temporary_name of `file`, written by
// someone else) over `file`; on failure `temp` is removed.
std::error_code move_into_place(const std::filesystem::path& temp, const std::filesystem::path& file);

// Writes all of `content` to the open descriptor `fd`, retrying after
// interruptions and short writes; the first other failure is returned.
std::error_code write_all(int fd, std::string_view content);

// Which kinds of file a read accepts. Every input that a specification names
// or that discovery finds must be a regular file: a FIFO would block the read
// until some writer appears, and a device may never end it. A file that the
// user names on the command line may also be a pipe or a terminal (`<(...)`,
// /dev/stdin), read until its end.
enum class Accept { RegularFiles, Streams };

// The reason given for a path that names neither a regular file nor a folder
// (a FIFO, a socket, a device): "not a regular file".
std::error_code not_a_regular_file();

// Nothing when `path` (symbolic links followed) is a regular file; otherwise
// the reason: the system's error for a path that cannot be looked up,
// is_a_directory for a folder, not_a_regular_file() for anything else. For
// readers that open files by name through another library.
std::error_code check_regular_file(const std::filesystem::path& path);

// The whole content of `file`. With Accept::RegularFiles anything else is
// refused without blocking, with the reason check_regular_file gives; a
// folder is refused either way (is_a_directory).
quorvane_base::Result<std::string, std::error_code> read_file(const std::filesystem::path& file,
                                                              Accept accept = Accept::RegularFiles);

// True when a metadata query of `path`, following symbolic links, succeeds.
bool path_exists(const std::filesystem::path& path) noexcept;

// The display form of a path: its bytes as UTF-8, every invalid sequence
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace quorvane_files
