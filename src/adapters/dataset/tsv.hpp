#pragma once
// Reading of the study's text tables (events, channel labels, participants,
// labels files): whole-file UTF-8 reads, lines ending at LF (a CR before the
// LF belongs to the ending), blank lines skipped, tab-separated cells trimmed
// of Unicode white space, "n/a" for a missing value.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/files/files.hpp"
#include "domain/base/result.hpp"

namespace quorvane_dataset::tsv {

// The cell text that marks a missing value.
inline constexpr std::string_view kMissing = "n/a";

// The whole file as UTF-8 text, or the reason it cannot be read (the system's
// text, "not a regular file", or a note that the bytes are not UTF-8). Only
// the dataset specification itself, which the user names, may be a stream.
quorvane_base::Result<std::string, std::string> read_text(
    const std::filesystem::path& path, quorvane_files::Accept accept = quorvane_files::Accept::RegularFiles);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// The lines that hold more than white space, in order, each without its line
// ending (and not yet trimmed).
std::vector<std::string_view> content_lines(std::string_view text);

// The cells of a line: split at every tab, each trimmed.
std::vector<std::string> cells(std::string_view line);

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

}  // namespace quorvane_dataset::tsv
