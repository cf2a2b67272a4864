#pragma once
// File helpers shared by the artifact store, the results folder and the
// input readers: folder creation, whole-file reads, the regular-file check of
// inputs, and writes that replace a file in one step.
//
// Replacing writes go to a temporary file in the same folder and are renamed
// into place, so a reader (in this process or another) sees either the old
// file or the new one, never a half-written file, and a process stopped in
// the middle leaves at most a stray temporary file behind.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Opens `path` (symbolic links followed) for reading, close-on-exec, and
// returns the descriptor when it is a regular file; otherwise the reason, as
// check_regular_file gives it. A FIFO is refused without waiting for a
// writer; the mode is looked at on the open descriptor, so the file read is
// the file checked. For readers that hand one open file to another process
// or library.
quorvane_base::Result<int, std::error_code> open_regular_file(const std::filesystem::path& path);

// The reason given for a file that its reader cannot hold in memory
// together with what it builds from it: "too large to hold in memory".
std::error_code too_large_to_hold();

// Decides from a file's size in bytes whether it may be read: nothing to go
// on, or the reason for refusing it.
using SizeCheck = std::function<std::error_code(std::uint64_t bytes)>;

// The whole content of `file`. With Accept::RegularFiles anything else is
// refused without blocking, with the reason check_regular_file gives; a
// folder is refused either way (is_a_directory).
//
// `held_per_byte` is what the reader holds at its peak per byte of the file:
// the content itself and what it builds from it (cells, records, a parsed
// document). A regular file whose size times it does not fit_in_memory is
// refused before anything is read, with too_large_to_hold(); a stream, whose
// size is unknown in advance, is checked in the same way as it grows.
quorvane_base::Result<std::string, std::error_code> read_file(const std::filesystem::path& file,
                                                              Accept accept = Accept::RegularFiles,
                                                              std::size_t held_per_byte = 1);

// The same with the size judged by `admit`: called with the size of a regular
// file (found on the open descriptor, so the file judged is the file read)
// before anything is read, and with the bytes read so far as a stream grows
// or a file turns out longer than its size said.
quorvane_base::Result<std::string, std::error_code> read_file(const std::filesystem::path& file, Accept accept,
                                                              const SizeCheck& admit);

// The SizeCheck of a reader holding `held_per_byte` bytes per byte of its file.
SizeCheck held_in_memory(std::size_t held_per_byte);

// Bytes held at the peak per byte of a JSON document read whole (a sidecar, a
// run record, a metadata document of the store): the text, the reader's tree
// (one node of some 200 bytes per value, where a value may take as little as
// two bytes of text) and the value built from that tree. Measured with
// bench/reader_peak.cpp on dense documents (150 for an array of zeros) and
// rounded up.
inline constexpr std::size_t kJsonHeldPerByte = 256;

// The same for a TOML specification (a dataset's or a pipeline's): the text,
// the TOML library's tree and the reader's tree built from it (133 measured
// for an array of empty strings).
inline constexpr std::size_t kTomlHeldPerByte = 256;

// True when a metadata query of `path`, following symbolic links, succeeds.
bool path_exists(const std::filesystem::path& path) noexcept;

// The display form of a path: its bytes as UTF-8, every invalid sequence
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `path` written without "." components and without repeated slashes, for
// the paths joined from a folder and a relative name (a dataset's folder,
// its root "." and a found file give pair/sub-24/rest.h5, not
// pair/./sub-24/rest.h5). Purely lexical: nothing is looked up and links are
// never resolved, so the result names the same file as `path` for every
// state of the file system (a leading "//" is "/" here, as on Linux). ".."
// stays as written, since "a/.." need not be the folder that holds a (a may
// be a link). A path whose last component was "." or empty keeps its final
// slash ("a/." gives "a/", which like "a/." must be a folder); a path of
// nothing but "." components gives ".", and the empty path stays empty.
std::filesystem::path plain_path(const std::filesystem::path& path);

// Whether `text` is well-formed UTF-8 (no copy is made).
bool is_utf8(std::string_view text) noexcept;

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace quorvane_files
