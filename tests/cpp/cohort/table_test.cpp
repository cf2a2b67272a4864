/*
 * Tests how recording artifacts become a cohort table. cohort::subject_of pulls one entity's value
 * out of a recording id. cohort::feature_table turns each recording's artifact into rows, one per
 * condition, with one column per feature, and reports the first recording that cannot join. The
 * helpers wrap tiny time-frequency maps and connectivity matrices as pipeline artifacts, so each
 * case controls only the channel labels.
 */
#include <gtest/gtest.h>

#include "application/cohort/table.hpp"

using namespace quorvane_cohort;
using quorvane_pipeline::Artifact;

namespace {

// Builds a time-frequency map with one row per label, three frequencies (0.01, 0.02, 0.05 Hz), one
// time point and every power equal to 1.0. The result of create is unwrapped directly, so the
// shape must agree with the labels.
quorvane_pipeline::ArtifactPtr map(std::vector<std::string> labels) {
  const std::size_t c = labels.size();
  quorvane_base::Array3 power({c, 3, 1}, 1.0);
  return Artifact::make(std::move(quorvane_spectral::TimeFrequencyMap::create(std::move(power), {0.01, 0.02, 0.05}, {0},
                                                                               std::move(labels)))
                            .value());
}

// Builds one window and one component of an n × n PLV matrix with every entry 0.25, labelled by
// the given channel names.
quorvane_pipeline::ArtifactPtr fc(std::vector<std::string> labels) {
  const std::size_t n = labels.size();
  quorvane_base::Array4 v({1, 1, n, n}, 0.25);
  return Artifact::make(std::move(quorvane_connectivity::FunctionalConnectivity::create(
                                      std::move(v), quorvane_connectivity::Measure::Plv, std::move(labels)))
                            .value());
}

// Two bands. Of the map's frequencies, 0.01 and 0.02 lie in slow4's 0–0.03 range and 0.05 lies in
// slow5's 0.03–0.1 range, so each band gives one row per recording.
const Features kSlow{Features::BandAmplitude{{{"slow4", 0.0, 0.03}, {"slow5", 0.03, 0.1}}, false}};

}  // namespace

TEST(CohortSubject, EntityValues) {
  struct Case {
    std::string id, entity;
    std::optional<std::string> want;
  };
  // The id splits into underscore-separated pairs at each pair's first hyphen, so "run-1-2" yields
  // "1-2". A later pair with the same entity wins ("02"). A part with no hyphen yields nothing.
  // Matching is exact, so "sub" does not find "subject". Empty entities and empty values are
  // allowed.
  const Case cases[] = {
      {"subject-01_task-rest", "subject", "01"}, {"subject-01_task-rest", "sub", std::nullopt},
      {"subject-01_run-1-2", "run", "1-2"},      {"subject-01_rest", "rest", std::nullopt},
      {"subject-01_subject-02", "subject", "02"}, {"-x_a-", "", "x"}, {"-x_a-", "a", ""},
  };
  // The id and entity are streamed so that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(cohort::subject_of(c.id, c.entity), c.want) << c.id << " " << c.entity;
}

// Two recordings times two bands give four rows. The recording varies slowest and the band order
// follows kSlow.
TEST(CohortTable, RowsInRecordingThenExtractionOrder) {
  const std::vector<Recording> recordings = {{"subject-01_task-rest", map({"a", "b"})}, {"subject-02_task-rest", map({"a", "b"})}};
  auto table = cohort::feature_table(recordings, kSlow, "subject");
  ASSERT_TRUE(table.ok()) << table.error().display();
  const auto obs = table->observations();
  ASSERT_EQ(obs.size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"subject-01_task-rest", "slow4"}, {"subject-01_task-rest", "slow5"},
      {"subject-02_task-rest", "slow4"}, {"subject-02_task-rest", "slow5"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(obs[i].recording, want[i].first);
    EXPECT_EQ(obs[i].condition, want[i].second);
  }
  // Row 2 is the first row of the second recording, so its subject comes from "subject-02".
  EXPECT_EQ(obs[2].subject, "02");
  // There is one column per channel label (a and b).
  EXPECT_EQ(table->values().dim(1), 2u);
  // No metadata is supplied, so the table has no metadata columns.
  EXPECT_TRUE(table->metadata_columns().empty());
}

// Edge features are channel pairs, n(n−1)/2 of them: 3 channels give 3 and 4 give 6. Names must
// also match, which is why the second case fails with equal counts. The third case shows that a
// quote in an id is backslash-escaped in the message, and that the second recording's error ends
// the run before r3 is read. A features spec with no bands yields zero rows from every recording,
// and that reports the same "no recordings" as an empty list.
TEST(CohortTable, Failures) {
  const Features edges{Features::Edges{}};
  const Features no_bands{Features::BandAmplitude{}};
  struct Case {
    std::vector<Recording> recordings;
    const Features* features;
    std::string text;
  };
  const Case cases[] = {
      {{{"r1", fc({"a", "b", "c"})}, {"r2", fc({"a", "b", "c", "d"})}}, &edges,
       "recording \"r2\" has features 6, but earlier recordings had 3"},
      {{{"r1", fc({"a", "b", "c"})}, {"r2", fc({"a", "b", "x"})}}, &edges,
       "recording \"r2\" has features 3, but earlier recordings had 3"},
      {{{"r1", fc({"a", "b"})}, {"r\"2", map({"a"})}, {"r3", fc({"a", "b"})}}, &edges,
       "recording \"r\\\"2\": edges need functional connectivity, not time_frequency"},
      {{}, &edges, "no recordings"},
      {{{"r1", map({"a"})}, {"r2", map({"a"})}}, &no_bands, "no recordings"},
      {{{"r1", map({"a", "a"})}}, &kSlow, "feature \"a\" appears more than once"},
  };
  for (const Case& c : cases) {
    // Every case reads the subject from the "subject" entity.
    auto table = cohort::feature_table(c.recordings, *c.features, "subject");
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().display(), c.text);
  }
}

TEST(CohortTable, RecordingsWithoutRowsDoNotFixTheNames) {
  // The first recording has no rows (no bands); the names come from the next.
  Features some{Features::BandAmplitude{{{"slow4", 0.0, 0.03}}, false}};
  // A single-channel connectivity artifact under band features fails on its kind, before any names
  // are fixed.
  const std::vector<Recording> recordings = {{"r1", fc({"x"})}};
  EXPECT_EQ(cohort::feature_table(recordings, some, "subject").error().display(),
            "recording \"r1\": band amplitude needs a spectrum or time-frequency map, not functional_connectivity");
  Features edges{Features::Edges{}};
  // Shape {0, 1, 2, 2} holds zero windows of a 2 × 2 matrix, so it has no rows.
  auto lone = quorvane_connectivity::FunctionalConnectivity::create(quorvane_base::Array4({0, 1, 2, 2}),
                                                                     quorvane_connectivity::Measure::Plv, {"a", "b"});
  ASSERT_TRUE(lone.ok());
  // Zero window entries match the zero window count, and no resolvable flags are given.
  auto empty = quorvane_connectivity::FunctionalConnectivity::with_windows(std::move(lone).value(), {}, std::nullopt);
  ASSERT_TRUE(empty.ok());
  const std::vector<Recording> mixed = {{"r0", Artifact::make(std::move(empty).value())}, {"r1", fc({"p", "q", "r"})}};
  auto table = cohort::feature_table(mixed, edges, "subject");
  ASSERT_TRUE(table.ok()) << table.error().display();
  // r0's two channels would give one edge name. The table passes with r1's three edges, so the
  // row-less recording did not fix the names.
  EXPECT_EQ(table->feature_names().size(), 3u);
}
