#pragma once
// Picking channels by description: a selection is a list of rules, a channel
// is selected when any rule matches it, and a rule matches when every part it
// gives matches. Texts are compared with `*` wildcard patterns.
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
#include "domain/brain/table.hpp"

namespace quorvane_brain {

namespace selection {

// A text in which each `*` stands for any run of characters (the empty run
// included); there is no other special character. Comparison is byte-wise.
class Pattern {
 public:
  explicit Pattern(std::string text) : text_(std::move(text)) {}

  bool matches(std::string_view text) const;
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const Pattern&, const Pattern&) = default;

 private:
  std::string text_;
};

}  // namespace selection

// One selection rule; a plain record. A rule with no part matches every channel.
struct Rule {
  std::optional<selection::Pattern> name;
  std::optional<selection::Pattern> region;
  std::optional<Hemisphere> hemisphere;
  std::map<std::string, selection::Pattern, std::less<>> tags;

  // Whether the record satisfies every part the rule gives.
  bool matches(const ChannelInfo& info) const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// A non-empty list of rules.
class Selection {
 public:
  // Fails with ChannelError::Other for an empty list.
  static quorvane_base::Result<Selection, ChannelError> create(std::vector<Rule> rules);

  // True when any rule matches the record (the first match ends the search).
  bool matches(const ChannelInfo& info) const;

  // For a signal's channel labels (in channel order), the ascending 0-based
  // positions of the channels the selection matches. Every label is looked up
  // in the table first; an unknown label fails with ChannelError::Unknown, and
  // no match at all fails with ChannelError::Other.
  quorvane_base::Result<std::vector<std::size_t>, ChannelError> positions(const ChannelTable& table,
                                                                          std::span<const std::string> labels) const;

  std::span<const Rule> rules() const noexcept { return rules_; }

 private:
  explicit Selection(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  std::vector<Rule> rules_;
};

}  // namespace quorvane_brain
