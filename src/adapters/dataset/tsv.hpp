#pragma once
// Reading of the study's text tables (events, channel labels, participants,
// labels files): whole-file UTF-8 reads, lines ending at LF (a CR before the
// LF belongs to the ending), blank lines skipped, tab-separated cells trimmed
// of Unicode white space, "n/a" for a missing value.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/files/files.hpp"
#include "domain/base/result.hpp"

namespace quorvane_dataset::tsv {

// The cell text that marks a missing value.
inline constexpr std::string_view kMissing = "n/a";

// The whole file as UTF-8 text, or the reason it cannot be read (the system's
// text, "not a regular file", "too large to hold in memory", or a note that
// the bytes are not UTF-8). `held_per_byte` is what the calling reader holds
// at its peak per byte of the file (quorvane_files::read_file); the readers'
// figures are below. Only the dataset specification itself, which the user
// names, may be a stream.
quorvane_base::Result<std::string, std::string> read_text(
    const std::filesystem::path& path, quorvane_files::Accept accept = quorvane_files::Accept::RegularFiles,
    std::size_t held_per_byte = 1);

// Bytes held at the peak per byte of the file, measured with
// bench/reader_peak.cpp on dense files (short rows, short cells, where the
// records outweigh the text most) and rounded up:
// - events (12 measured): the text and one Event record per row (48 bytes,
//   a row taking as little as 6 bytes), then the records and the stable
//   sort's half-size buffer once the text is released;
// - channel tables (44): the text, the line list, one ChannelInfo per row and
//   the table built from them;
// - participants (101 with fifty one-character columns): the text, the line
//   list, and per cell a map entry holding the column name and the value;
// - labels files (14): the text, the line list and one name per line.
inline constexpr std::size_t kEventsHeldPerByte = 16;
inline constexpr std::size_t kChannelsHeldPerByte = 64;
inline constexpr std::size_t kParticipantsHeldPerByte = 128;
inline constexpr std::size_t kLabelsHeldPerByte = 16;

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// The lines that hold more than white space, in order, each without its line
// ending (and not yet trimmed), handed out one at a time so that a reader
// need not hold a list of them.
class ContentLines {
 public:
  explicit ContentLines(std::string_view text) : text_(text) {}
  // The next such line, or nothing after the last.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// The lines of ContentLines as a list.
std::vector<std::string_view> content_lines(std::string_view text);

// The cells of a line: split at every tab, each trimmed.
std::vector<std::string> cells(std::string_view line);

// The same into `out` (cleared first), as views into `line`, so that a
// reader going through many rows reuses one list.
void cells(std::string_view line, std::vector<std::string_view>& out);

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

}  // namespace quorvane_dataset::tsv
