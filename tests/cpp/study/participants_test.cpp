/*
 * Tests Participants and the text of StudyError. create takes the declared columns and a row of
 * values per subject. It refuses values under undeclared columns and refuses repeated columns.
 * join merges two tables by subject and refuses a column present in both. text returns a subject's
 * value, or nothing when the subject or the value is missing, and an error only for an unknown
 * column.
 */
#include "domain/study/participants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane_study;

namespace {

using Cols = std::vector<std::string>;

// Unwraps create's result directly, so use this helper only for inputs the test expects to be
// valid.
Participants make(Cols columns, Participants::Rows rows) {
  return Participants::create(std::move(columns), std::move(rows)).value();
}

}  // namespace

// not_number escapes the quote inside the offending value as \". other passes its text through
// unchanged, braces included.
TEST(StudyErrorTest, Messages) {
  const struct {
    StudyError error;
    const char* text;
  } cases[] = {
      {StudyError::column_clash("group"),
       "column \"group\" appears in more than one participants table; give one a prefix"},
      {StudyError::duplicate_feature("a"), "feature \"a\" appears more than once"},
      {StudyError::no_column("sex"), "no column \"sex\""},
      {StudyError::not_number("age", "s1", "n\"a"), "\"age\" of subject \"s1\" is \"n\\\"a\", not a number"},
      {StudyError::other("as it is {:?}"), "as it is {:?}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ParticipantsTest, CreateChecks) {
  const struct {
    const char* what;
    Cols columns;
    Participants::Rows rows;
    StudyError error;
  } cases[] = {
      {"undeclared column", {"group", "age"}, {{"s1", {{"sex", "f"}}}}, StudyError::no_column("sex")},
      // Subjects, then columns, in ascending order: s1's "b" comes before s2's "a".
      {"first undeclared", {"z"}, {{"s2", {{"a", "1"}}}, {"s1", {{"c", "1"}, {"b", "1"}}}}, StudyError::no_column("b")},
      {"no columns at all", {}, {{"s1", {{"x", "1"}}}}, StudyError::no_column("x")},
      {"repeated column", {"group", "group"}, {}, StudyError::column_clash("group")},
      // Undeclared values are reported before repeated columns.
      {"both", {"a", "a"}, {{"s1", {{"b", "1"}}}}, StudyError::no_column("b")},
  };
  for (const auto& c : cases) {
    auto p = Participants::create(c.columns, c.rows);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error(), c.error) << c.what;
  }
  // Empty tables are valid, and so is a subject with no values.
  EXPECT_TRUE(Participants::create({}, {}).ok());
  EXPECT_TRUE(Participants::create({"group"}, {{"s1", {}}}).ok());
}

// The joined columns keep left then right order, and the subjects are the union s1, s2, s3. A
// subject missing from one side reads as no value, not an error. The clash check applies even when
// both tables have no rows.
TEST(ParticipantsTest, JoinMergesBySubject) {
  auto left = make({"group"}, {{"s1", {{"group", "a"}}}, {"s2", {{"group", "b"}}}});
  auto right = make({"age"}, {{"s2", {{"age", "30"}}}, {"s3", {{"age", "40"}}}});
  auto joined = Participants::join(left, right);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(std::vector<std::string>(joined->columns().begin(), joined->columns().end()), (Cols{"group", "age"}));
  EXPECT_EQ(joined->subjects(), (Cols{"s1", "s2", "s3"}));
  EXPECT_EQ(joined->text("s2", "group").value(), "b");
  EXPECT_EQ(joined->text("s2", "age").value(), "30");
  EXPECT_EQ(joined->text("s1", "age").value(), std::nullopt);
  EXPECT_EQ(joined->text("s3", "age").value(), "40");

  auto clash = Participants::join(make({"group"}, {}), make({"age", "group"}, {}));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), StudyError::column_clash("group"));
}

// An unknown subject under a known column gives no value. An unknown column is an error even for
// an unknown subject.
TEST(ParticipantsTest, Text) {
  auto p = make({"group", "age"}, {{"s1", {{"group", "a"}}}});
  EXPECT_EQ(p.text("s1", "group").value(), "a");
  EXPECT_EQ(p.text("s1", "age").value(), std::nullopt);
  EXPECT_EQ(p.text("s9", "group").value(), std::nullopt);
  auto unknown = p.text("s9", "sex");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "no column \"sex\"");
}
