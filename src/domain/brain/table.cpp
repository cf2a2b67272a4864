/*
 * Implements hemisphere parsing, the copy-and-modify builders of a channel record, and the channel
 * table whose factory rejects repeated names. Every table is built by create, and concat also
 * calls create after moving all records into one vector, so the unique-name rule is checked once
 * over the merged list. position and lookup then search the names linearly from the front.
 */
#include "domain/brain/table.hpp"

#include <unordered_set>

namespace quorvane_brain {

using quorvane_base::Err;
using quorvane_base::Result;

std::optional<Hemisphere> Hemisphere::parse(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII A–Z are folded. Other bytes, including surrounding spaces, stay as they are, so "
    // left" fails to parse.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l" || lower == "lh" || lower == "left") return Hemisphere::Left;
  if (lower == "r" || lower == "rh" || lower == "right") return Hemisphere::Right;
  return std::nullopt;
}

ChannelInfo ChannelInfo::with_region(ChannelInfo info, std::string region) {
  info.region = std::move(region);
  return info;
}

ChannelInfo ChannelInfo::with_tag(ChannelInfo info, std::string_view key, std::string_view value) {
  // The map's transparent comparator finds a string_view key without building a std::string; a new
  // key string is only made when the key is absent.
  auto it = info.tags.find(key);
  if (it != info.tags.end()) {
    it->second = std::string(value);
  } else {
    info.tags.emplace(std::string(key), std::string(value));
  }
  return info;
}

std::optional<std::string_view> ChannelInfo::tag(std::string_view key) const {
  auto it = tags.find(key);
  if (it == tags.end()) return std::nullopt;
  return std::string_view(it->second);
}

Result<ChannelTable, ChannelError> ChannelTable::create(std::vector<ChannelInfo> channels) {
  // The set holds views into the records' names and is used only within the loop. For example,
  // names a, b, a fail at the third record and report "a".
  std::unordered_set<std::string_view> seen;
  seen.reserve(channels.size());
  for (const ChannelInfo& info : channels) {
    if (!seen.insert(info.name).second) return Err{ChannelError::duplicate(info.name)};
  }
  return ChannelTable(std::move(channels));
}

Result<ChannelTable, ChannelError> ChannelTable::concat(std::vector<ChannelTable> tables) {
  std::size_t total = 0;
  // Summing the sizes first lets `all` be reserved once. The records are then moved out of the
  // by-value tables.
  for (const ChannelTable& t : tables) total = quorvane_base::checked_add(total, t.size());
  std::vector<ChannelInfo> all;
  all.reserve(total);
  for (ChannelTable& t : tables) {
    for (ChannelInfo& info : t.channels_) all.push_back(std::move(info));
  }
  // Uniqueness is rechecked across all tables, so two tables that are each valid alone still fail
  // if they share a name.
  return create(std::move(all));
}

Result<ChannelTable, ChannelError> ChannelTable::concat(ChannelTable first, ChannelTable second) {
  std::vector<ChannelTable> tables;
  tables.reserve(2);
  tables.push_back(std::move(first));
  tables.push_back(std::move(second));
  return concat(std::move(tables));
}

std::vector<std::string> ChannelTable::names() const {
  std::vector<std::string> out;
  out.reserve(channels_.size());
  for (const ChannelInfo& info : channels_) out.push_back(info.name);
  return out;
}

// This is a linear scan; because create forbids repeats, the first match is the only one.
std::optional<std::size_t> ChannelTable::position(std::string_view name) const {
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].name == name) return i;
  }
  return std::nullopt;
}

Result<std::vector<ChannelInfo>, ChannelError> ChannelTable::lookup(std::span<const std::string> names) const {
  std::vector<ChannelInfo> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    // Each name costs one linear scan, so m names in n channels take up to m × n comparisons. The
    // first unknown name stops the loop and discards the partial result.
    auto pos = position(name);
    if (!pos) return Err{ChannelError::unknown(name)};
    // Records are copied, so the result does not depend on the table afterwards.
    out.push_back(channels_[*pos]);
  }
  return out;
}

}  // namespace quorvane_brain
