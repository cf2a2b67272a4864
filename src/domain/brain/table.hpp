#pragma once
// What each channel of a recording is: one record per channel and an ordered
// table of them with unique names.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/brain/error.hpp"

namespace quorvane_brain {

// Left or right hemisphere, written "left" and "right".
class Hemisphere {
 public:
  enum Value { Left, Right };

  constexpr Hemisphere(Value v) noexcept : v_(v) {}  // NOLINT(implicit)

  // "l", "lh", "left", "r", "rh", "right", ASCII letters in any case; no trimming.
  static std::optional<Hemisphere> parse(std::string_view text);

  constexpr Value value() const noexcept { return v_; }
  std::string_view text() const noexcept { return v_ == Left ? "left" : "right"; }

  friend constexpr bool operator==(Hemisphere a, Hemisphere b) noexcept { return a.v_ == b.v_; }

 private:
  Value v_;
};

// Free key-value descriptions of a channel, in byte order of the keys.
using Tags = std::map<std::string, std::string, std::less<>>;

// One channel's description; a plain record filled directly.
struct ChannelInfo {
  std::string name;
  std::optional<std::string> region;
  std::optional<Hemisphere> hemisphere;
  Tags tags;

  // The record with its region set (an earlier region replaced).
  static ChannelInfo with_region(ChannelInfo info, std::string region);
  // The record with tag `key` set to `value` (an earlier value replaced).
  static ChannelInfo with_tag(ChannelInfo info, std::string_view key, std::string_view value);

  // The value of a tag, or nothing.
  std::optional<std::string_view> tag(std::string_view key) const;

  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// An ordered list of channel records whose names are pairwise distinct.
class ChannelTable {
 public:
  // The table in the given order, or ChannelError::Duplicate for the first repeated name.
  static quorvane_base::Result<ChannelTable, ChannelError> create(std::vector<ChannelInfo> channels);
  // All records of the tables, table after table; repeated names fail as in create.
  static quorvane_base::Result<ChannelTable, ChannelError> concat(std::vector<ChannelTable> tables);
  static quorvane_base::Result<ChannelTable, ChannelError> concat(ChannelTable first, ChannelTable second);

  // The names in table order.
  std::vector<std::string> names() const;
  // The records of the asked names in the asked order (a name may repeat);
  // the first name not in the table fails with ChannelError::Unknown.
  quorvane_base::Result<std::vector<ChannelInfo>, ChannelError> lookup(std::span<const std::string> names) const;
  // The position of the first record with this name, or nothing.
  std::optional<std::size_t> position(std::string_view name) const;

  std::span<const ChannelInfo> channels() const noexcept { return channels_; }
  std::size_t size() const noexcept { return channels_.size(); }
  bool empty() const noexcept { return channels_.empty(); }
  const ChannelInfo& operator[](std::size_t i) const { return channels_[i]; }
  auto begin() const noexcept { return channels_.begin(); }
  auto end() const noexcept { return channels_.end(); }

  friend bool operator==(const ChannelTable&, const ChannelTable&) = default;

 private:
  explicit ChannelTable(std::vector<ChannelInfo> channels) : channels_(std::move(channels)) {}

  std::vector<ChannelInfo> channels_;
};

}  // namespace quorvane_brain
