/*
 * Tests FeatureTable, which pairs observations with a matrix of feature values. create checks that
 * the matrix has one row per observation and one column per feature, and that no feature name
 * repeats. with_column adds or replaces a named metadata column with one value per observation.
 * with_participants fills columns from a Participants table through each observation's subject.
 * Errors are compared by their full display text.
 */
#include "domain/study/features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quorvane_study;
using quorvane_base::Matrix;

namespace {

// The second observation has no values in its two optional fields, so it has no subject to match
// against any participant.
std::vector<Observation> three_observations() {
  return {{"r1", "s1", "rest"}, {"r2", std::nullopt, std::nullopt}, {"r3", "s2", "task"}};
}

}  // namespace

TEST(FeatureTableTest, CreateChecks) {
  const struct {
    Matrix::Shape shape;
    std::vector<std::string> names;
    const char* message;
  } cases[] = {
      {{3, 3}, {"a", "b"}, "values are (3, 3) but there are 3 observations and 2 features"},
      {{2, 2}, {"a", "b"}, "values are (2, 2) but there are 3 observations and 2 features"},
      {{3, 2}, {"a", "a"}, "feature \"a\" appears more than once"},
      // The shape is checked before the names.
      {{3, 1}, {"a", "a"}, "values are (3, 1) but there are 3 observations and 2 features"},
  };
  for (const auto& c : cases) {
    auto t = FeatureTable::create(three_observations(), c.names, Matrix(c.shape));
    ASSERT_FALSE(t.ok()) << c.message;
    EXPECT_EQ(t.error().display(), c.message);
  }
  // With three names, shape {3, 3} fits, so the repeated name is the only failure. The error must
  // equal StudyError::duplicate_feature, not just display the same text.
  auto dup = FeatureTable::create(three_observations(), {"a", "b", "a"}, Matrix({3, 3}));
  EXPECT_EQ(dup.error(), StudyError::duplicate_feature("a"));

  // Values are laid out row by row. (2, 1) is the sixth value, 6, and (1, 1) is the fourth, NaN,
  // which create accepts.
  auto ok = FeatureTable::create(three_observations(), {"a", "b"}, Matrix({3, 2}, {1, 2, 3, NAN, 5, 6}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->values()(2, 1), 6.0);
  EXPECT_TRUE(std::isnan(ok->values()(1, 1)));
  EXPECT_TRUE(ok->metadata_columns().empty());
  EXPECT_TRUE(FeatureTable::create({}, {}, Matrix({0, 0})).ok());
}

TEST(FeatureTableTest, Columns) {
  auto table = FeatureTable::create(three_observations(), {"f"}, Matrix({3, 1})).value();
  auto short_column = FeatureTable::with_column(table, "site", {"x", "y"});
  ASSERT_FALSE(short_column.ok());
  EXPECT_EQ(short_column.error().display(), "column \"site\" has 2 values for 3 observations");

  // Missing values are allowed in a column. Adding "site" a second time replaces the first column
  // instead of failing.
  table = FeatureTable::with_column(std::move(table), "site", {"x", std::nullopt, "z"}).value();
  table = FeatureTable::with_column(std::move(table), "site", {"x", "y", "z"}).value();
  auto site = table.metadata("site");
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(std::vector<std::optional<std::string>>(site->begin(), site->end()),
            (FeatureTable::Column{"x", "y", "z"}));

  auto missing = table.metadata("group");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "no column \"group\"");
}

// The observations' subjects are s1, none and s2, and only s1 and s3 have participant rows. So
// "group" is filled only for the first observation. "site" is declared but has no values, so it
// becomes all missing, overwriting "old". Column names come back in ascending order.
TEST(FeatureTableTest, WithParticipants) {
  auto participants =
      Participants::create({"group", "site"}, {{"s1", {{"group", "patient"}}}, {"s3", {{"group", "control"}}}})
          .value();
  auto table = FeatureTable::create(three_observations(), {"f"}, Matrix({3, 1})).value();
  table = FeatureTable::with_column(std::move(table), "site", {"old", "old", "old"}).value();
  table = FeatureTable::with_column(std::move(table), "extra", {"e", "e", "e"}).value();
  table = FeatureTable::with_participants(std::move(table), participants).value();

  const FeatureTable::Column group = {"patient", std::nullopt, std::nullopt};
  const FeatureTable::Column site = {std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(table.metadata_columns().at("group"), group);
  // A participants column replaces a metadata column of the same name.
  EXPECT_EQ(table.metadata_columns().at("site"), site);
  EXPECT_EQ(table.metadata_columns().at("extra"), (FeatureTable::Column{"e", "e", "e"}));
  std::vector<std::string> names;
  for (const auto& entry : table.metadata_columns()) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"extra", "group", "site"}));
}
