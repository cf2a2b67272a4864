/*
 * Splits UTF-8 text into content lines, trimmed tab-separated cells and words. code_point_at
 * decodes one code point at a time, treating any malformed byte as a single non-space byte. trim,
 * words and ContentLines all build on it and on is_white_space, and trim steps backwards with
 * sequence_start. read_text loads a whole file and refuses bytes that are not UTF-8.
 */
#include "adapters/dataset/tsv.hpp"

#include <utility>

#include "adapters/files/files.hpp"

namespace quorvane_dataset::tsv {

using quorvane_base::Err;
using quorvane_base::Result;

namespace {

// The code points with Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point whose UTF-8 form starts at text[i], with its length; a byte
// that starts no well-formed sequence counts as a one-byte non-space.
std::size_t code_point_at(std::string_view text, std::size_t i, char32_t& c) {
  auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4, and a
  // continuation byte or 0xF8 and above gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    c = 0xFFFD;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte; for "é" (C3 A9), 0xC3 & 0x1F = 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  c = len == 1 ? b0 : b0 & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 0x2) {
      c = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (b & 0x3Fu);
  }
  return len;
}

// Start of the UTF-8 sequence that ends just before text[end].
std::size_t sequence_start(std::string_view text, std::size_t end) {
  // Needs end > 0; steps back over at most three continuation bytes, so for "a\xC2\xA0" with end 3
  // it returns 1.
  std::size_t i = end - 1;
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(text[i]) >> 6) == 0x2) {
    --i;
    ++back;
  }
  return i;
}

}  // namespace

Result<std::string, std::string> read_text(const std::filesystem::path& path, quorvane_files::Accept accept,
                                           std::size_t held_per_byte) {
  auto bytes = quorvane_files::read_file(path, accept, held_per_byte);
  if (!bytes.ok()) return Err{bytes.error().message()};
  std::string text = std::move(bytes).value();
  if (!quorvane_files::is_utf8(text)) return Err{std::string("stream did not contain valid UTF-8")};
  return text;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t len = code_point_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // When the sequence found does not end exactly at `end`, as with a stray continuation byte,
    // trimming stops rather than cut into it.
    std::size_t start = sequence_start(text, end);
    char32_t c = 0;
    std::size_t len = code_point_at(text, start, c);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string_view> ContentLines::next() {
  while (!done_) {
    const std::size_t nl = text_.find('\n', pos_);
    std::string_view line =
        text_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
    // The CR is dropped only before an LF; a CR that ends unterminated text stays in the line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) done_ = true;
    else pos_ = nl + 1;
    // The line is trimmed only to test for content and is returned untrimmed.
    if (!trim(line).empty()) return line;
  }
  return std::nullopt;
}

std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> out;
  ContentLines lines(text);
  while (auto line = lines.next()) out.push_back(*line);
  return out;
}

std::vector<std::string> cells(std::string_view line) {
  std::vector<std::string_view> views;
  cells(line, views);
  return {views.begin(), views.end()};
}

void cells(std::string_view line, std::vector<std::string_view>& out) {
  // There is always at least one cell: "a\t\tb" gives three cells with an empty middle one, and an
  // empty line gives one empty cell.
  out.clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t tab = line.find('\t', pos);
    out.push_back(trim(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos)));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = code_point_at(text, i, c);
    // A malformed byte decodes to U+FFFD, which is not white space, so it joins a word.
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace quorvane_dataset::tsv
