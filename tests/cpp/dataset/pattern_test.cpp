/*
 * Exercises Pattern end to end: parse errors with exact messages, the order in which entities are
 * listed, lazy left-to-right capture, sequential fill, and find over a temporary folder tree. The
 * parse_ok helper turns each pattern string into a Pattern for the later tests. Capture and fill
 * work on strings alone. Find walks real folders made by TempTree, matches each path component,
 * keeps only paths whose repeated entities agree, and returns them sorted.
 */
#include "adapters/dataset/pattern.hpp"

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace {

using quorvane_dataset::DatasetError;
using quorvane_dataset::dataset::EntityPairs;
using quorvane_dataset::dataset::EntityValues;
using quorvane_dataset::dataset::Pattern;
using quorvane_test::TempTree;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void, and this helper returns the parsed Pattern.
Pattern parse_ok(const std::string& text) {
  auto p = Pattern::parse(text);
  EXPECT_TRUE(p.ok()) << text;
  return std::move(p).value();
}

TEST(PatternParse, RefusesMalformedPatternsWithExactMessages) {
  struct Case {
    std::string text;
    std::string display;
  };
  // The cases fix the order of the checks: empty or absolute paths first, then braces, then
  // placeholder names. In "ok/{1a}{" the bad name is reported before the trailing lone brace.
  // Names may not start with a digit or contain '-'.
  const Case cases[] = {
      {"", "invalid pattern \"\": must be a non-empty relative path"},
      {"/data/{subject}.h5", "invalid pattern \"/data/{subject}.h5\": must be a non-empty relative path"},
      {"sub-{subject", "invalid pattern \"sub-{subject\": unbalanced braces"},
      {"sub-{subject}}", "invalid pattern \"sub-{subject}}\": unbalanced braces"},
      {"a/{}/b", "invalid pattern \"a/{}/b\": invalid placeholder {}"},
      {"{1st}", "invalid pattern \"{1st}\": invalid placeholder {1st}"},
      {"{sub-ject}", "invalid pattern \"{sub-ject}\": invalid placeholder {sub-ject}"},
      {"ok/{1a}{", "invalid pattern \"ok/{1a}{\": invalid placeholder {1a}"},
      {"{b", "invalid pattern \"{b\": unbalanced braces"},
  };
  for (const Case& c : cases) {
    auto p = Pattern::parse(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().kind, DatasetError::Kind::Pattern);
    EXPECT_EQ(p.error().display(), c.display);
  }
}

TEST(PatternParse, StrayBraceBeforePlaceholderIsLiteral) {
  // A '}' with no open brace before it, or a '{' directly followed by another '{', is kept as
  // literal text. Only the brace that actually opens a placeholder counts.
  for (const char* text : {"a}{b}", "x{{b}"}) {
    Pattern p = parse_ok(text);
    EXPECT_EQ(p.entities(), std::vector<std::string>{"b"});
  }
  EXPECT_EQ(parse_ok("a}{b}").capture("a}q")->at("b"), "q");
  EXPECT_EQ(parse_ok("x{{b}").capture("x{q")->at("b"), "q");
}

TEST(PatternEntities, DistinctInOrderOfFirstAppearance) {
  EXPECT_EQ(parse_ok("{a}/{b}_{a}").entities(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_ok("plain/file.h5").entities().empty());
}

TEST(PatternCapture, LazyLeftToRight) {
  struct Case {
    std::string pattern, text;
    std::optional<EntityValues> want;
  };
  // Placeholders take the shortest run that still matches. In "x_y_z.h5", a takes "x" and b takes
  // the rest, "y_z". Each capture needs at least one character, so "sub-" yields nothing. Literals
  // are case-sensitive and '.' is not a wildcard. A repeated name keeps its last value here.
  const Case cases[] = {
      {"{a}_{b}.h5", "x_y_z.h5", EntityValues{{"a", "x"}, {"b", "y_z"}}},
      {"{a}{b}", "xyz", EntityValues{{"a", "x"}, {"b", "yz"}}},
      {"sub-{subject}", "sub-01", EntityValues{{"subject", "01"}}},
      {"sub-{subject}", "sub-", std::nullopt},
      {"sub-{subject}", "x-01", std::nullopt},
      {"sub-{subject}", "SUB-01", std::nullopt},
      {"a/{b}", "a/x", std::nullopt},
      {"{a}-{a}", "x-y", EntityValues{{"a", "y"}}},
      {"{a}.txt", "line\nbreak.txt", EntityValues{{"a", "line\nbreak"}}},
      {"a.b", "axb", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.pattern).capture(c.text), c.want) << c.pattern << " / " << c.text;
  }
}

TEST(PatternFill, ReplacesSequentiallyAndNamesMissingValue) {
  Pattern p = parse_ok("sub-{subject}/run-{run}.json");
  // Only the first entity without a value is named in the error. Keys the pattern never uses, such
  // as "extra", are ignored.
  auto missing = p.fill({{"subject", "01"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "invalid pattern \"sub-{subject}/run-{run}.json\": no value for {run}");
  auto ok = p.fill({{"subject", "01"}, {"run", "2"}, {"extra", "x"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "sub-01/run-2.json");
  // A value holding a later entity's placeholder is replaced in turn.
  auto chained = parse_ok("{a}_{b}").fill({{"a", "{b}"}, {"b", "z"}});
  // Filling {a} first gives "{b}_{b}", and filling {b} then turns both into "z", which gives
  // "z_z".
  EXPECT_EQ(chained.value(), "z_z");
}

// sub-01/sub-02_bold is dropped because the two subject captures disagree. sub-03 is a folder
// where a file is needed and sub-04 is a file where a folder is needed, so neither matches, and
// only two results remain.
TEST(PatternFind, MatchesTreeAndRequiresAgreeingCaptures) {
  TempTree t;
  t.write("data/sub-01/sub-01_bold.nii.gz");
  t.write("data/sub-01/sub-02_bold.nii.gz");
  t.write("data/sub-02/sub-02_bold.nii.gz");
  t.mkdir("data/sub-03/sub-03_bold.nii.gz");  // a folder where a file is wanted
  t.write("data/sub-04");                      // a file where a folder is wanted
  t.write("data/.hidden");
  Pattern p = parse_ok("sub-{subject}/sub-{subject}_bold.nii.gz");
  auto found = p.find(t.root() / "data");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].path, t.root() / "data/sub-01/sub-01_bold.nii.gz");
  EXPECT_EQ((*found)[0].entities, (EntityPairs{{"subject", "01"}}));
  EXPECT_EQ((*found)[1].path, t.root() / "data/sub-02/sub-02_bold.nii.gz");
}

// Sorting compares whole components. A plain byte sort of the full path would put "a-b/x" before
// "a/x", since '-' comes before '/'. Here "a" comes first. The symlinked folder c and the
// symlinked file d_file are both followed.
TEST(PatternFind, SortsComponentWiseAndFollowsLinks) {
  TempTree t;
  t.write("r/a-b/x");
  t.write("r/a/x");
  t.write("r/b/x");
  t.write("target/x");
  std::filesystem::create_directory_symlink(t.root() / "target", t.root() / "r/c");
  std::filesystem::create_symlink(t.root() / "target/x", t.root() / "r/d_file");
  auto found = parse_ok("{p}/x").find(t.root() / "r");
  ASSERT_TRUE(found.ok());
  std::vector<std::string> values;
  for (const auto& f : *found) values.push_back(f.entities[0].second);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "a-b", "b", "c"}));
  auto files = parse_ok("{p}_file").find(t.root() / "r");
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().entities[0].second, "d");
}

// A root that does not exist gives an empty success. A root that is a file gives an Io error
// carrying the system's message.
TEST(PatternFind, MissingRootIsEmptyAndFileRootIsIoError) {
  TempTree t;
  auto none = parse_ok("{a}").find(t.root() / "absent");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto file = t.write("plain");
  auto err = parse_ok("{a}").find(file);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, DatasetError::Kind::Io);
  EXPECT_EQ(err.error().display(), "cannot list " + file.string() + ": Not a directory");
}

// ".", "..", empty components and a trailing slash simply fail to match rather than raising an
// error.
TEST(PatternFind, DotComponentsAndEmptyComponentsFindNothing) {
  TempTree t;
  t.write("r/a/x");
  for (const char* text : {"./{p}", "{p}/../a/x", "a//x", "a/x/"}) {
    auto found = parse_ok(text).find(t.root() / "r");
    ASSERT_TRUE(found.ok()) << text;
    EXPECT_TRUE(found->empty()) << text;
  }
}

TEST(PatternFind, EmptyRootIsTheCurrentFolder) {
  TempTree t;
  t.write("sub-07/x.h5");
  const auto before = std::filesystem::current_path();
  // The working folder is restored before any ASSERT can return early, so a failure here cannot
  // leave later tests in the temporary folder. The found path is relative to that folder.
  std::filesystem::current_path(t.root());
  auto found = parse_ok("sub-{s}/x.h5").find("");
  std::filesystem::current_path(before);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().path, std::filesystem::path("sub-07/x.h5"));
}

}  // namespace
