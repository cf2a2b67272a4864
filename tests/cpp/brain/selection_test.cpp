/*
 * Checks channel selection through the tests below. Pattern is a wildcard where '*' matches any
 * run of characters, the empty run included, and every other character must match exactly and
 * case-sensitively. A Rule matches a channel only if each part that is set (name, region,
 * hemisphere, tags) matches, and a part left unset matches anything. Selection::create refuses an
 * empty rule list. positions maps a signal's labels through a ChannelTable and returns the indices
 * of the labels whose channels any rule selects.
 */
#include "domain/brain/selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane_brain;
using selection::Pattern;

namespace {

// Builds an info that has only a name: both optional fields are empty and there are no tags, so
// any rule on region, hemisphere or a tag fails on it.
ChannelInfo named(const std::string& name) { return ChannelInfo{name, std::nullopt, std::nullopt, {}}; }

}  // namespace

// Literal parts must fit around the stars without overlapping. For example, with "a*a" on "a" the
// one 'a' cannot serve as both prefix and suffix, and with "ab*ab" on "aba" the suffix "ab" would
// need the 'b' the prefix already used.
TEST(PatternTest, Wildcards) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"abc", "abcd", false},
      {"net_*_vis_*", "net_lh_vis_1", true},
      {"net_*_vis_*", "net_lh_som_1", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"ab*ab", "ab", false},
      {"ab*ab", "aba", false},
      {"ab*ab", "abab", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"*b*", "abc", true},
      {"*b*", "ac", false},
      {"a**c", "ac", true},
      {"a*bb*bb*c", "abbbbc", true},
      {"a*bb*bb*c", "abbbc", false},
      // An inner part may not reach into the tail.
      {"a*b*bc", "abc", false},
      {"Vis*", "VisCent", true},
  };
  // The streamed pattern and text name the failing row, because all cases share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// Each set part narrows the rule, and a channel without the field a part asks about never matches
// that part.
TEST(RuleTest, Parts) {
  ChannelInfo vis = ChannelInfo::with_tag(named("lh_vis_1"), "network", "VisCent");
  vis.hemisphere = Hemisphere::Left;
  vis.region = "Visual";
  const ChannelInfo bare = named("lh_vis_2");

  Rule tag_rule;
  tag_rule.tags.emplace("network", Pattern("Vis*"));
  EXPECT_TRUE(tag_rule.matches(vis));
  EXPECT_FALSE(tag_rule.matches(bare));

  Rule left;
  left.hemisphere = Hemisphere::Left;
  EXPECT_TRUE(left.matches(vis));
  EXPECT_FALSE(left.matches(bare));
  Rule right;
  right.hemisphere = Hemisphere::Right;
  EXPECT_FALSE(right.matches(vis));

  Rule region;
  region.region = Pattern("Vis*");
  EXPECT_TRUE(region.matches(vis));
  EXPECT_FALSE(region.matches(bare));

  Rule all_parts;
  all_parts.name = Pattern("lh_*");
  all_parts.region = Pattern("*al");
  all_parts.hemisphere = Hemisphere::Left;
  all_parts.tags.emplace("network", Pattern("*Cent"));
  EXPECT_TRUE(all_parts.matches(vis));
  // A tag the channel lacks fails even against "*", which matches the empty text, so a missing tag
  // is not treated as an empty value.
  all_parts.tags.emplace("atlas", Pattern("*"));
  EXPECT_FALSE(all_parts.matches(vis));

  // A default Rule sets no part and so matches even a channel that has only a name.
  EXPECT_TRUE(Rule{}.matches(bare));
}

// An empty rule list is an error of kind Other. A list holding one empty Rule is accepted and
// selects everything.
TEST(SelectionTest, EmptyListFails) {
  auto sel = Selection::create({});
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error().kind(), ChannelError::Kind::Other);
  EXPECT_EQ(sel.error().display(), "a selection needs at least one rule; an empty rule selects every channel");

  auto every = Selection::create({Rule{}});
  ASSERT_TRUE(every.ok());
  EXPECT_TRUE(every->matches(named("anything")));
}

// A channel is selected if any one of the rules matches it, here "a*" or the exact name "c".
TEST(SelectionTest, Positions) {
  auto table = ChannelTable::create({named("a1"), named("b1"), named("a2"), named("c")}).value();
  Rule a;
  a.name = Pattern("a*");
  Rule c;
  c.name = Pattern("c");
  auto sel = Selection::create({a, c}).value();

  // Positions are in the signal's label order, not the table's.
  std::vector<std::string> labels = {"c", "b1", "a2", "a1"};
  // Labels {"c","b1","a2","a1"} give c at 0 (rule c), skip b1, then a2 at 2 and a1 at 3 (rule a*),
  // so the result is {0,2,3}.
  auto pos = sel.positions(table, labels);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, (std::vector<std::size_t>{0, 2, 3}));

  // Every label is looked up before anything is matched.
  std::vector<std::string> unknown = {"a1", "zz", "yy"};
  auto fail = sel.positions(table, unknown);
  ASSERT_FALSE(fail.ok());
  // Only the first unknown label in label order is reported, so "zz" is named and "yy" is not.
  EXPECT_EQ(fail.error(), ChannelError::unknown("zz"));

  // A selection that matches nothing is an error, not an empty vector.
  std::vector<std::string> none = {"b1"};
  auto empty = sel.positions(table, none);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "the selection matches no channel");
}
