/*
 * Matches channel records against selection rules and maps a signal's labels to the positions of
 * the selected channels. Pattern::matches anchors the text before the first star and after the
 * last, then finds the inner parts from left to right. Rule::matches requires every part the rule
 * gives, and Selection::matches requires any one rule. positions resolves every label in the table
 * before testing any of them.
 */
#include "domain/brain/selection.hpp"

namespace quorvane_brain {

using quorvane_base::Err;
using quorvane_base::Result;

namespace selection {

bool Pattern::matches(std::string_view text) const {
  const std::string_view pattern = text_;
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return text == pattern;

  const std::size_t last_star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(last_star + 1);
  // Head and tail may not share bytes: "a" against "a*a" is shorter than 2 and fails, although it
  // starts and ends with "a".
  if (text.size() < head.size() + tail.size()) return false;
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;

  // The inner parts must occur in order, without overlap, in the stretch
  // between the head and the tail; each takes its leftmost occurrence.
  const std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::size_t from = 0;
  std::size_t part_start = first_star + 1;
  // Runs once per inner part between consecutive stars; "a**b" yields an empty part, which find
  // matches at once.
  while (part_start <= last_star) {
    std::size_t part_end = pattern.find('*', part_start);
    const std::string_view part = pattern.substr(part_start, part_end - part_start);
    // The leftmost occurrence is enough, since it leaves the most room for the parts that follow.
    const std::size_t at = middle.find(part, from);
    if (at == std::string_view::npos) return false;
    from = at + part.size();
    part_start = part_end + 1;
  }
  return true;
}

}  // namespace selection

bool Rule::matches(const ChannelInfo& info) const {
  if (name && !name->matches(info.name)) return false;
  // A rule with a region fails a record that has none.
  if (region && (!info.region || !region->matches(*info.region))) return false;
  if (hemisphere && (!info.hemisphere || !(*info.hemisphere == *hemisphere))) return false;
  for (const auto& [key, pattern] : tags) {
    auto value = info.tag(key);
    if (!value || !pattern.matches(*value)) return false;
  }
  return true;
}

Result<Selection, ChannelError> Selection::create(std::vector<Rule> rules) {
  if (rules.empty()) {
    return Err{ChannelError::other("a selection needs at least one rule; an empty rule selects every channel")};
  }
  return Selection(std::move(rules));
}

bool Selection::matches(const ChannelInfo& info) const {
  for (const Rule& rule : rules_) {
    if (rule.matches(info)) return true;
  }
  return false;
}

Result<std::vector<std::size_t>, ChannelError> Selection::positions(const ChannelTable& table,
                                                                    std::span<const std::string> labels) const {
  std::vector<std::size_t> records;
  records.reserve(labels.size());
  for (const std::string& label : labels) {
    auto pos = table.position(label);
    if (!pos) return Err{ChannelError::unknown(label)};
    records.push_back(*pos);
  }
  std::vector<std::size_t> out;
  // i is the label's position in the signal, not the table record, so the output follows channel
  // order and is ascending.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (matches(table[records[i]])) out.push_back(i);
  }
  if (out.empty()) return Err{ChannelError::other("the selection matches no channel")};
  return out;
}

}  // namespace quorvane_brain
