/*
 * Checks the channel table layer. It covers ChannelError messages, case-insensitive Hemisphere
 * parsing, and ChannelInfo builders that replace an earlier region or same-key tag. It also covers
 * ChannelTable creation that rejects repeated names, concat, which keeps table order and rejects
 * names found in more than one table, and lookup, which returns full infos in the asked order and
 * names the first missing name.
 */
#include "domain/brain/table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane_brain;

namespace {

// The info has a name and nothing else: no region, no hemisphere and no tags.
ChannelInfo named(const std::string& name) { return ChannelInfo{name, std::nullopt, std::nullopt, {}}; }

// Keeps the order of the given names, repeats included, so the duplicate checks can be fed
// directly.
std::vector<ChannelInfo> named_list(std::initializer_list<const char*> names) {
  std::vector<ChannelInfo> out;
  for (const char* n : names) out.push_back(named(n));
  return out;
}

}  // namespace

// Names are quoted, and a quote inside a name is escaped with a backslash. The text of other is
// printed verbatim, so "{}" is not a format placeholder.
TEST(ChannelErrorTest, Messages) {
  const struct {
    ChannelError error;
    const char* text;
  } cases[] = {
      {ChannelError::duplicate("a"), "channel \"a\" appears more than once"},
      {ChannelError::unknown("x\"y"), "channel \"x\\\"y\" is not in the channel table"},
      {ChannelError::other("free text {}"), "free text {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Accepted words are l/lh/left and r/rh/right in any letter case. Nothing is trimmed, misspellings
// fail, and a non-ASCII letter such as É is not case-folded to a plain letter.
TEST(HemisphereTest, Parse) {
  const struct {
    const char* text;
    std::optional<Hemisphere> expected;
  } cases[] = {
      {"L", Hemisphere::Left},     {"Lh", Hemisphere::Left},   {"LEFT", Hemisphere::Left},
      {"r", Hemisphere::Right},    {"RH", Hemisphere::Right},  {"Right", Hemisphere::Right},
      {"left ", std::nullopt},     {"lft", std::nullopt},      {"", std::nullopt},
      {" l", std::nullopt},        {"LÉFT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Hemisphere::parse(c.text), c.expected) << c.text;
  // text() always gives the full lower-case word, whatever spelling was parsed.
  EXPECT_EQ(Hemisphere(Hemisphere::Left).text(), "left");
  EXPECT_EQ(Hemisphere(Hemisphere::Right).text(), "right");
}

// A second with_region replaces the first, and a second tag with the same key replaces the earlier
// value. Tag keys are case-sensitive.
TEST(ChannelInfoTest, BuildersReplace) {
  ChannelInfo info = ChannelInfo::with_region(named("c"), "Vis");
  info = ChannelInfo::with_region(std::move(info), "SomMot");
  info = ChannelInfo::with_tag(std::move(info), "network", "Vis");
  info = ChannelInfo::with_tag(std::move(info), "network", "VisCent");
  info = ChannelInfo::with_tag(std::move(info), "atlas", "schaefer");
  EXPECT_EQ(info.region, "SomMot");
  EXPECT_EQ(info.tag("network"), "VisCent");
  EXPECT_EQ(info.tag("Network"), std::nullopt);
  ASSERT_EQ(info.tags.size(), 2u);
  // "atlas" comes first although it was added last, so the tags are ordered by key, not by
  // insertion.
  EXPECT_EQ(info.tags.begin()->first, "atlas");
}

// The repeated name is reported once. An empty list is a valid table of size zero.
TEST(ChannelTableTest, DuplicateNames) {
  auto table = ChannelTable::create(named_list({"a", "b", "a"}));
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error(), ChannelError::duplicate("a"));
  EXPECT_EQ(table.error().display(), "channel \"a\" appears more than once");

  auto empty = ChannelTable::create({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

// Both the two-table form and the vector form of concat are exercised. Order is table by table,
// then within each table.
TEST(ChannelTableTest, ConcatKeepsOrderAndRejectsRepeats) {
  auto ab = ChannelTable::create(named_list({"a", "b"})).value();
  auto b = ChannelTable::create(named_list({"b"})).value();
  auto c = ChannelTable::create(named_list({"c"})).value();

  auto clash = ChannelTable::concat(ab, b);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), ChannelError::duplicate("b"));

  auto joined = ChannelTable::concat(std::vector<ChannelTable>{c, ab});
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->names(), (std::vector<std::string>{"c", "a", "b"}));
}

// Lookup returns one info per asked name in asked order, repeats included, and each is the stored
// info, so region "ra" comes back.
TEST(ChannelTableTest, LookupInAskedOrder) {
  auto table = ChannelTable::create({ChannelInfo::with_region(named("a"), "ra"), named("b"), named("c")}).value();
  std::vector<std::string> asked = {"b", "a", "b"};
  auto found = table.lookup(asked);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].name, "b");
  EXPECT_EQ((*found)[1].name, "a");
  EXPECT_EQ((*found)[1].region, "ra");
  EXPECT_EQ((*found)[2].name, "b");

  std::vector<std::string> missing = {"a", "B", "z"};
  auto fail = table.lookup(missing);
  ASSERT_FALSE(fail.ok());
  // "B" is reported rather than "z": matching is case-sensitive, and the first missing name in
  // asked order is the one named.
  EXPECT_EQ(fail.error().display(), "channel \"B\" is not in the channel table");
}
