// The feature-table file, written and read back as bytes.
#include "adapters/results/tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "../files/temp_folder.hpp"

namespace fs = std::filesystem;
using quorvane_study::FeatureTable;
using quorvane_study::Observation;
using quorvane_test::TempFolder;

namespace {

// Builds a table of n observations by f features and throws a Fault if create refuses the values,
// so a bad fixture stops the test at once.
FeatureTable table(std::vector<Observation> observations, std::vector<std::string> features,
                   std::vector<double> values) {
  const std::size_t n = observations.size(), f = features.size();
  auto made = FeatureTable::create(std::move(observations), std::move(features), quorvane_base::Matrix({n, f}, values));
  if (!made.ok()) throw quorvane_base::Fault(made.error().display());
  return std::move(made).value();
}

// Returns the written file's bytes, or "error: " followed by the message, so each test compares
// one string either way.
std::string written(const fs::path& path, const FeatureTable& t) {
  auto status = quorvane_results::tables::write_feature_table(path, t);
  if (!status.ok()) return "error: " + status.error().display();
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(FeatureTableFile, CellsAndMissingValues) {
  TempFolder tmp;
  // NaN and a missing condition both print as "n/a". The metadata column "age" comes after
  // recording, subject and condition and before the features. The missing folders "new/folder" are
  // created.
  auto t = table({{"sub-01_ses-1", "01", std::nullopt}}, {"a", "b"}, {0.5, kNaN});
  t = FeatureTable::with_column(std::move(t), "age", {"31"}).value();
  EXPECT_EQ(written(tmp / "new/folder/t.tsv", t),
            "recording\tsubject\tcondition\tage\ta\tb\nsub-01_ses-1\t01\tn/a\t31\t0.5\tn/a\n");
}

TEST(FeatureTableFile, NumbersInShortestPositionalForm) {
  TempFolder tmp;
  const double inf = std::numeric_limits<double>::infinity();
  auto t = table({{"r", std::nullopt, "rest"}}, {"a", "b", "c", "d", "e", "f", "g"},
                 {1.0, 0.1, 2.5e-8, 1e16, -0.0, inf, -12.0});
  // Numbers never use exponents: 2.5e-8 prints as 0.000000025 and 1e16 with all of its digits.
  // Integral values drop ".0", negative zero keeps its sign and infinity prints as "inf".
  EXPECT_EQ(written(tmp / "t.tsv", t),
            "recording\tsubject\tcondition\ta\tb\tc\td\te\tf\tg\n"
            "r\tn/a\trest\t1\t0.1\t0.000000025\t10000000000000000\t-0\tinf\t-12\n");
}

TEST(FeatureTableFile, EmptyTablesAndMetadataOrder) {
  TempFolder tmp;
  // With no rows, only the header line is written, and it still ends with a newline.
  EXPECT_EQ(written(tmp / "empty.tsv", table({}, {"x"}, {})), "recording\tsubject\tcondition\tx\n");
  auto t = table({{"r1", "01", std::nullopt}, {"r2", "02", std::nullopt}}, {}, {});
  // r2 has no zeta value, so it prints as "n/a", unlike r1's empty text.
  t = FeatureTable::with_column(std::move(t), "zeta", {"", std::nullopt}).value();
  t = FeatureTable::with_column(std::move(t), "alpha", {"x", "y"}).value();
  // Metadata columns in byte order of their names; an empty text stays empty.
  EXPECT_EQ(written(tmp / "t.tsv", t),
            "recording\tsubject\tcondition\talpha\tzeta\nr1\t01\tn/a\tx\t\nr2\t02\tn/a\ty\tn/a\n");
  // Writing again replaces the file.
  EXPECT_EQ(written(tmp / "t.tsv", table({}, {}, {})), "recording\tsubject\tcondition\n");
}

TEST(FeatureTableFile, AFolderThatCannotBeCreatedNamesTheFile) {
  TempFolder tmp;
  std::ofstream(tmp / "file") << "x";
  // Creating "sub" under a regular file fails, and the Io error names the table file, not the
  // folder that could not be made.
  const fs::path path = tmp / "file/sub/t.tsv";
  auto status = quorvane_results::tables::write_feature_table(path, table({}, {}, {}));
  ASSERT_FALSE(status.ok());
  const auto* io = status.error().get_if<quorvane_results::ResultsError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, path.string());
}
