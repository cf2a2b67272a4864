/*
 * Reads a channel-label file into a ChannelTable. read_table loads the text through tsv::read_text
 * and splits it into content lines. A tab-separated file is then parsed by its header columns in
 * read_tsv. Every other format takes one label per trimmed line, in Schaefer, Tian or plain-name
 * form. Every path ends in build, which hands the list to ChannelTable::create and prefixes any
 * error with the shown path; row errors also carry the row number.
 */
#include "adapters/dataset/channels.hpp"

#include <vector>

#include "adapters/dataset/tsv.hpp"
#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

namespace quorvane_dataset::channels {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_brain::ChannelInfo;
using quorvane_brain::ChannelTable;
using quorvane_brain::Hemisphere;

namespace {

// Keeps empty pieces and always returns at least one, so parts[0] in schaefer_channel always
// exists: "a__b" gives ["a", "", "b"], and "" gives [""].
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(sep, pos);
    out.push_back(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

// Returns true for empty text, so callers that need digits must check emptiness themselves, as
// schaefer_channel does for the network count.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<ChannelTable, std::string> build(const std::string& shown, std::vector<ChannelInfo> list) {
  auto table = ChannelTable::create(std::move(list));
  if (!table.ok()) return Err{fill("{}: {}", shown, table.error().display())};
  return std::move(table).value();
}

// The first content line is the header; only the `name` column is required, and columns are found
// by exact, first-match name. `row` counts the header as row 1, so the first data line is reported
// as row 2.
Result<ChannelTable, std::string> read_tsv(const std::string& shown, const std::vector<std::string_view>& lines) {
  if (lines.empty()) return Err{fill("{}: empty file", shown)};
  const std::vector<std::string> header = tsv::cells(lines[0]);
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i;
    }
    return std::nullopt;
  };
  const auto name_col = find("name");
  if (!name_col) return Err{fill("{}: no `name` column", shown)};
  const auto region_col = find("region");
  const auto hemi_col = find("hemisphere");
  std::vector<ChannelInfo> list;
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::size_t row = r + 1;
    const std::vector<std::string> fields = tsv::cells(lines[r]);
    // A missing column, a row shorter than the header, an empty cell or tsv::kMissing all yield
    // nullptr, so the field stays unset instead of stored as text.
    auto field = [&](std::optional<std::size_t> col) -> const std::string* {
      if (!col || *col >= fields.size()) return nullptr;
      const std::string& f = fields[*col];
      if (f.empty() || f == tsv::kMissing) return nullptr;
      return &f;
    };
    const std::string* name = field(name_col);
    if (name == nullptr) return Err{fill("{}: row {}: empty name", shown, row)};
    ChannelInfo info;
    info.name = *name;
    if (const std::string* region = field(region_col)) info = ChannelInfo::with_region(std::move(info), *region);
    if (const std::string* hemi = field(hemi_col)) {
      auto parsed = Hemisphere::parse(*hemi);
      // A hemisphere cell that Hemisphere::parse rejects fails the whole file rather than being
      // skipped.
      if (!parsed) return Err{fill("{}: row {}: hemisphere {:?} is not left or right", shown, row, *hemi)};
      info.hemisphere = *parsed;
    }
    // Every remaining header column becomes a tag keyed by its header text; index and color are
    // skipped along with the three columns read above.
    for (std::size_t c = 0; c < header.size(); ++c) {
      const std::string& key = header[c];
      if (key == "name" || key == "region" || key == "hemisphere" || key == "index" || key == "color") continue;
      if (const std::string* value = field(c)) info = ChannelInfo::with_tag(std::move(info), key, *value);
    }
    list.push_back(std::move(info));
  }
  return build(shown, std::move(list));
}

}  // namespace

// Example: "17Networks_LH_DorsAttnA_FEF_2" splits into [17Networks, LH, DorsAttnA, FEF, 2]. It
// gives network count "17", a hemisphere parsed from "LH" and tag yeo17 = DorsAttnA. The trailing
// "2" is dropped because it is all digits, leaving region "FEF".
std::optional<ChannelInfo> schaefer_channel(std::string_view token) {
  const std::vector<std::string_view> parts = split(token, '_');
  std::string_view first = parts[0];
  std::string_view networks;
  // The size check above 8 demands a prefix before the suffix, so a bare "Networks" leaves
  // `networks` empty and is rejected.
  if (first.size() > 8 && (first.ends_with("Networks") || first.ends_with("networks"))) {
    networks = first.substr(0, first.size() - 8);
  }
  if (networks.empty() || !all_digits(networks)) return std::nullopt;
  // At least the prefix, the hemisphere and the network name must be present; with exactly three
  // parts no region is set.
  if (parts.size() < 3) return std::nullopt;
  auto hemisphere = Hemisphere::parse(parts[1]);
  if (!hemisphere) return std::nullopt;
  std::vector<std::string> rest(parts.begin() + 3, parts.end());
  // Only one trailing numeric piece is dropped, and the rest are joined with "_": "a_b_4" gives
  // region "a_b".
  if (!rest.empty() && all_digits(rest.back())) rest.pop_back();
  ChannelInfo info;
  info.name = std::string(token);
  info.hemisphere = *hemisphere;
  info = ChannelInfo::with_tag(std::move(info), "yeo" + std::string(networks), parts[2]);
  if (!rest.empty()) info = ChannelInfo::with_region(std::move(info), quorvane_base::join(rest, "_"));
  return info;
}

// Splits at the last dash only if the suffix parses as a hemisphere: "THA-DP-lh" gives region
// "THA-DP". With no dash, or a suffix that does not parse, the whole label becomes the region and
// the hemisphere stays unset.
ChannelInfo tian_channel(std::string_view label) {
  ChannelInfo info;
  info.name = std::string(label);
  const std::size_t dash = label.rfind('-');
  if (dash != std::string_view::npos) {
    if (auto hemisphere = Hemisphere::parse(label.substr(dash + 1))) {
      info.hemisphere = *hemisphere;
      return ChannelInfo::with_region(std::move(info), std::string(label.substr(0, dash)));
    }
  }
  return ChannelInfo::with_region(std::move(info), std::string(label));
}

Result<ChannelTable, std::string> read_table(const std::filesystem::path& path, TableFormat format) {
  const std::string shown = quorvane_files::path_text(path);
  auto text = tsv::read_text(path, quorvane_files::Accept::RegularFiles, tsv::kChannelsHeldPerByte);
  if (!text.ok()) return Err{fill("{}: {}", shown, text.error())};
  const auto lines = tsv::content_lines(text.value());
  // TSV bypasses the per-line loop and its empty-list check, so a header-only TSV reaches build
  // with no channels.
  if (format == TableFormat::Tsv) return read_tsv(shown, lines);
  std::vector<ChannelInfo> list;
  for (std::string_view raw : lines) {
    const std::string_view line = tsv::trim(raw);
    switch (format) {
      case TableFormat::Schaefer:
        // Takes the first whitespace-separated word that parses as a Schaefer label; a line with
        // none adds nothing, without an error.
        for (std::string_view token : tsv::words(line)) {
          if (auto info = schaefer_channel(token)) {
            list.push_back(std::move(*info));
            break;
          }
        }
        break;
      case TableFormat::Tian: list.push_back(tian_channel(line)); break;
      // Any format other than Tsv, Schaefer or Tian, including Names, takes the whole trimmed line
      // as the name.
      default: {
        ChannelInfo info;
        info.name = std::string(line);
        list.push_back(std::move(info));
        break;
      }
    }
  }
  // Fails only when every line was skipped or there were no content lines.
  if (list.empty()) return Err{fill("{}: no channel labels found", shown)};
  return build(shown, std::move(list));
}

}  // namespace quorvane_dataset::channels
