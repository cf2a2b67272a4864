/*
 * Tests how cohort designs turn a feature table into a statistical test: centring numeric
 * covariates and coding categorical ones, the one-row-per-subject rule, the order in which design
 * errors are reported, and full runs of the groups, paired and correlation designs. Small helpers
 * build FeatureTable values from rows, per-row feature vectors and named metadata columns. The
 * groups run is checked against stored OLS references in references.json, the paired run against a
 * hand-computed one-sample t, and the correlation run against named NBS components.
 */
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/cohort/designs.hpp"
#include "domain/base/format.hpp"

using namespace quorvane_cohort;
using quorvane_study::FeatureTable;
using quorvane_study::Observation;

namespace {

using Column = FeatureTable::Column;

// One observation's identity; an empty subject or condition is stored as absent.
struct Row {
  std::string recording;
  std::optional<std::string> subject;
  std::optional<std::string> condition;
};

// A table of `rows` with one feature per entry of values[i] and the given
// metadata columns.
FeatureTable table(const std::vector<Row>& rows, const std::vector<std::vector<double>>& values,
                   const std::vector<std::pair<std::string, Column>>& metadata) {
  std::vector<Observation> obs;
  for (const Row& r : rows) obs.push_back(Observation{r.recording, r.subject, r.condition});
  // The feature count is taken from the first row, so every row of values must be that long.
  const std::size_t f = values.empty() ? 0 : values[0].size();
  std::vector<std::string> names;
  for (std::size_t j = 0; j < f; ++j) names.push_back("f" + std::to_string(j));
  quorvane_base::Matrix m({rows.size(), f});
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < f; ++j) m(i, j) = values[i][j];
  // Features are named f0, f1 and so on, in column order.
  auto t = FeatureTable::create(std::move(obs), std::move(names), std::move(m));
  // Each metadata column is added with with_column; every .value() assumes the step succeeded.
  for (const auto& [name, column] : metadata) t = FeatureTable::with_column(std::move(t).value(), name, column);
  return std::move(t).value();
}

// Every row gets its own subject, so the one-row-per-subject check passes unless a test edits a
// row.
std::vector<Row> plain_rows(std::size_t n, std::optional<std::string> condition = std::nullopt) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({"r" + std::to_string(i), "s" + std::to_string(i), condition});
  return rows;
}

// Sine values from different arguments give features that are not exact multiples of each other.
std::vector<std::vector<double>> ramp(std::size_t n, std::size_t f) {
  std::vector<std::vector<double>> v(n, std::vector<double>(f));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < f; ++j) v[i][j] = std::sin(static_cast<double>(3 * i + 7 * j + 1));
  return v;
}

// 50 permutations; the groups run below expects n_rearrangements to be exactly this 50.
Settings quick() {
  Settings s;
  s.n_permutations = 50;
  return s;
}

}  // namespace

TEST(Covariates, NumericCategoricalAndDropped) {
  // " 12 " is read as 12 after trimming, "3.5e1" as 35 and "-.5" as -0.5. The absent value drops
  // row 2.
  const auto t = table(plain_rows(4), ramp(4, 1),
                       {{"num", {" 12 ", "3.5e1", std::nullopt, "-.5"}},
                        {"mixed", {"12", "12a", "1", "2"}},
                        {"cat", {"a", "B", "b", "b"}},
                        {"one", {"x", "x", "x", "x"}},
                        {"nan", {"nan", "NaN", "1", "2"}},
                        {"space", {"1\u00a0", "\u30002", "3", "4"}}});
  const std::vector<std::size_t> all = {0, 1, 2, 3};
  auto c = designs::covariate_columns(t, std::vector<std::string>{"num"}, all);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->rows, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(c->dropped, 1u);
  // The mean is (12 + 35 - 0.5) / 3 = 15.5, so the centred values are -3.5, 19.5 and -16.
  const double mean = (12 + 35 - 0.5) / 3.0;
  EXPECT_EQ(c->columns[0], (RegressorColumn{"num", {12 - mean, 35 - mean, -0.5 - mean}}));

  // One non-numeric entry ("12a") makes "mixed" categorical. Levels sort by bytes ("1", "12",
  // "12a", "2") and the first is left out. For "cat", "B" sorts first and is left out, and "one"
  // has a single level, so it adds no column.
  c = designs::covariate_columns(t, std::vector<std::string>{"mixed", "cat", "one"}, all);
  ASSERT_TRUE(c.ok());
  std::vector<std::string> names;
  for (const auto& col : c->columns) names.push_back(col.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mixed=12", "mixed=12a", "mixed=2", "cat=a", "cat=b"}));
  // cat=a is the indicator 1, 0, 0, 0, centred on its mean 0.25.
  EXPECT_EQ(c->columns[3].values, (std::vector<double>{0.75, -0.25, -0.25, -0.25}));

  // "nan" and "NaN" parse as numbers, not as missing, so no row is dropped. The NaN mean then
  // makes every centred value NaN, including the one from "2". Non-breaking and ideographic spaces
  // are trimmed, so 1, 2, 3, 4 centre to -1.5 ... 1.5.
  c = designs::covariate_columns(t, std::vector<std::string>{"nan", "space"}, all);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(std::isnan(c->columns[0].values[0]) && std::isnan(c->columns[0].values[3]));
  EXPECT_EQ(c->columns[1].values, (std::vector<double>{-1.5, -0.5, 0.5, 1.5}));

  // Without covariates the given rows are kept in their given order.
  c = designs::covariate_columns(t, {}, std::vector<std::size_t>{2, 0});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->rows, (std::vector<std::size_t>{2, 0}));
  EXPECT_TRUE(c->columns.empty());
  EXPECT_EQ(designs::covariate_columns(t, {}, {}).error(), "no rows have every value the design needs");
  // An unknown column is reported before the empty row list is.
  EXPECT_EQ(designs::covariate_columns(t, std::vector<std::string>{"num", "age"}, {}).error(), "no column \"age\"");
  // Row 2 is the only row asked for, and its "num" is absent.
  EXPECT_EQ(designs::covariate_columns(t, std::vector<std::string>{"num"}, std::vector<std::size_t>{2}).error(),
            "no rows have every value the design needs");
}

TEST(Covariates, OneRowPerSubject) {
  std::vector<Observation> obs = {{"a", "s1", {}}, {"b", "s2", {}}, {"c", std::nullopt, {}}, {"d", std::nullopt, {}},
                                  {"e", "s1", {}}};
  // Rows without a subject never clash; "s1" clashes only once row 4 is included.
  EXPECT_TRUE(designs::check_one_per_subject(obs, std::vector<std::size_t>{0, 1, 2, 3}).ok());
  EXPECT_EQ(designs::check_one_per_subject(obs, std::vector<std::size_t>{0, 1, 2, 3, 4}).error(),
            "subject \"s1\" appears more than once; rows must be exchangeable, so keep one row per subject (average "
            "runs, or filter first)");
}

TEST(Designs, ErrorsInTheirOrder) {
  const Design groups{Design::Groups{"group", {"patient", "control"}, false}};
  const Design welch{Design::Groups{"group", {"patient", "control"}, true}};
  const Design same{Design::Groups{"group", {"patient", "patient"}, false}};
  const Design same_welch{Design::Groups{"group", {"patient", "patient"}, true}};
  const Design paired{Design::Paired{{"task", "rest"}}};
  const Design correlation{Design::Correlation{"score"}};
  const Design label_score{Design::Correlation{"group"}};
  const Design nogroup{Design::Groups{"nope", {"patient", "control"}, false}};
  const Design welch_nogroup{Design::Groups{"nope", {"patient", "control"}, true}};

  // Every row is "rest", so a design that runs without a chosen condition still has to be told to
  // pick one.
  const auto conditioned = table(plain_rows(4, "rest"), ramp(4, 2), {{"group", {"patient", "control", "patient", "control"}}});
  std::vector<Row> mixed_rows = plain_rows(4, "rest");
  mixed_rows[1].condition = "task";
  const auto two_conditions = table(mixed_rows, ramp(4, 2), {{"group", {"patient", "control", "patient", "control"}}});
  auto repeated_rows = plain_rows(6);
  // Row 4 reuses subject s0 from row 0.
  repeated_rows[4].subject = "s0";
  const auto repeated = table(repeated_rows, ramp(6, 2),
                              {{"group", {"patient", "control", "patient", "control", "patient", "control"}},
                               {"score", {"1", "2", "3", "x", "5", "6"}}});
  // The "x" at row 3 makes "score" non-numeric in both tables that have it.
  const auto plain = table(plain_rows(6), ramp(6, 2),
                           {{"group", {"patient", "control", "patient", "control", "patient", "patient"}},
                            {"score", {"1", "2", "3", "x", "5", "6"}}});

  Settings rest = quick();
  rest.condition = "rest";
  Settings other = quick();
  other.condition = "sleep";
  Settings with_cov = quick();
  with_cov.covariates = {"age"};
  Settings zero = quick();
  zero.n_permutations = 0;

  // The pointers refer to the tables and designs above, which outlive the loop.
  struct Case {
    const char* what;
    const FeatureTable* table;
    const Design* design;
    Settings settings;
    std::string text;
  };
  const std::string subject_text =
      "subject \"s0\" appears more than once; rows must be exchangeable, so keep one row per subject (average runs, "
      "or filter first)";
  // Read together, the cases fix the order of checks. An unknown condition comes first, and Welch
  // with covariates is rejected even when the group column is missing. Needing a condition comes
  // before a missing column, then missing covariates, then a repeated subject. A non-numeric
  // score, collinearity and the permutation count come last.
  const Case cases[] = {
      {"unknown condition", &two_conditions, &paired, other, "no condition \"sleep\"; the table has {\"rest\", \"task\"}"},
      {"condition on a table without", &plain, &groups, rest, "no condition \"rest\"; the table has {}"},
      {"missing group column", &plain, &nogroup, quick(), "no column \"nope\""},
      {"welch with covariates before the column", &plain, &welch_nogroup, with_cov,
       "Welch's t takes no covariates; use the GLM (welch = false)"},
      {"welch with covariates first", &plain, &welch, with_cov, "Welch's t takes no covariates; use the GLM (welch = false)"},
      {"one row per condition", &two_conditions, &groups, quick(),
       "the table has one row per condition {\"rest\", \"task\"}; choose one with `condition`"},
      {"one row per condition (score)", &conditioned, &correlation, quick(),
       "the table has one row per condition {\"rest\"}; choose one with `condition`"},
      {"missing group column", &conditioned, &nogroup, rest, "no column \"nope\""},
      {"missing covariate", &plain, &groups, with_cov, "no column \"age\""},
      {"subject twice", &repeated, &groups, quick(), subject_text},
      {"subject twice (score)", &repeated, &correlation, quick(), subject_text},
      {"no pairs", &two_conditions, &paired, quick(),
       "no recording has both conditions \"task\" and \"rest\"; the table has {\"rest\", \"task\"}"},
      {"score not numeric", &plain, &correlation, quick(), "\"score\" must be numeric to be a score"},
      {"label as score", &plain, &label_score, quick(), "\"group\" must be numeric to be a score"},
      {"a equals b", &plain, &same, quick(), "invalid parameter `design`: regressors are collinear"},
      {"a equals b (welch)", &plain, &same_welch, quick(), "each group needs at least two observations"},
      {"zero permutations", &plain, &groups, zero, "invalid parameter `n_permutations`: must be at least 1"},
  };
  for (const Case& c : cases) {
    auto r = designs::test(*c.table, *c.design, c.settings);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
}

TEST(Designs, GroupsWithCovariatesMatchStatsmodels) {
  // The OLS reference: intercept, group (tested), centred age, centred sex=M.
  std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/stats/references.json");
  // The "ols" entry holds per-row data and design rows, plus the expected t and p for each
  // feature.
  const auto ref = nlohmann::json::parse(in)["ols"];
  const std::size_t n = ref["data"].size();
  std::vector<Row> rows = plain_rows(n);
  std::vector<std::vector<double>> values;
  Column group, age, sex;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back(ref["data"][i].get<std::vector<double>>());
    const auto x = ref["design"][i].get<std::vector<double>>();
    // Column 1 of a design row is the group indicator and column 3 the centred sex code.
    group.push_back(x[1] == 1.0 ? "patient" : "control");
    sex.push_back(x[3] > 0 ? "M" : "F");
  }
  // Ages back from the centred column: any shift gives the same centred values.
  for (std::size_t i = 0; i < n; ++i) age.push_back(quorvane_base::format_real(ref["design"][i][2].get<double>() + 40.0));
  // One more row in a third group and one without a group value.
  rows.push_back({"extra", "sx", std::nullopt});
  // The two extra rows carry ±100 in every feature, so either one entering the fit would move t
  // away from the reference. The expected dropped count for the pair is 1.
  rows.push_back({"nogroup", "sy", std::nullopt});
  values.push_back(std::vector<double>(values[0].size(), 100.0));
  values.push_back(std::vector<double>(values[0].size(), -100.0));
  group.push_back("other");
  group.push_back(std::nullopt);
  age.push_back("30");
  age.push_back("30");
  sex.push_back("F");
  sex.push_back("M");
  const auto t = table(rows, values, {{"group", group}, {"age", age}, {"sex", sex}});
  Settings settings = quick();
  settings.covariates = {"age", "sex"};
  auto report = designs::test(t, Design{Design::Groups{"group", {"patient", "control"}, false}}, settings);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->regressors, (std::vector<std::string>{"intercept", "group=patient", "age", "sex=M"}));
  EXPECT_EQ(report->n_observations, n);
  EXPECT_EQ(report->dropped, 1u);
  EXPECT_EQ(report->n_rearrangements, 50u);
  for (std::size_t j = 0; j < report->t.size(); ++j) {
    const double want_t = ref["t"][j].get<double>();
    const double want_p = ref["p"][j].get<double>();
    // Tolerances are relative to the reference, 1e-10 of its size.
    EXPECT_NEAR(report->t[j], want_t, 1e-10 * std::abs(want_t)) << j;
    EXPECT_NEAR(report->p_parametric[j], want_p, 1e-10 * want_p) << j;
    // Four regressors leave n - 4 residual degrees of freedom.
    EXPECT_EQ(report->df[j], static_cast<double>(n - 4));
  }
  // No NBS threshold is set, so no components are expected.
  EXPECT_TRUE(report->components.empty());
}

// The second task row of r1 (value 100) and the rest-only r4 must not enter. Differences are task
// minus rest, taken from the first row of each.
TEST(Designs, PairedUsesTheFirstRowOfEachRecordingAndCondition) {
  // Recordings r0..r3 with task and rest; r1 has a second task row (ignored);
  // r4 has only rest (ignored); an age covariate is missing for r3 (dropped).
  std::vector<Row> rows = {{"r0", "s0", "task"}, {"r0", "s0", "rest"}, {"r1", "s1", "task"}, {"r1", "s1", "task"},
                           {"r1", "s1", "rest"}, {"r2", "s2", "rest"}, {"r2", "s2", "task"}, {"r3", "s3", "task"},
                           {"r3", "s3", "rest"}, {"r4", "s4", "rest"}};
  std::vector<std::vector<double>> values = {{5}, {1}, {4}, {100}, {1}, {2}, {9}, {3}, {1}, {7}};
  Column age = {"1", "1", "2", "2", "2", "3", "3", std::nullopt, std::nullopt, "4"};
  const auto t = table(rows, values, {{"age", age}});
  Settings settings = quick();
  auto report = designs::test(t, Design{Design::Paired{{"task", "rest"}}}, settings);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->n_observations, 4u);
  EXPECT_TRUE(report->exhaustive);
  // With only four pairs the rearrangements are expected to be enumerated exhaustively, 15 of
  // them.
  EXPECT_EQ(report->n_rearrangements, 15u);
  EXPECT_EQ(report->regressors, (std::vector<std::string>{"intercept"}));
  // Differences 4, 3, 7, 2: one-sample t.
  const double mean = 4.0, sd = std::sqrt((0 + 1 + 9 + 4) / 3.0);
  // Deviations from 4 are 0, -1, 3 and -2, so sd = sqrt(14 / 3), and the standard error divides by
  // sqrt(4) = 2.
  EXPECT_NEAR(report->t[0], mean / (sd / 2.0), 1e-12);
  settings.covariates = {"age"};
  report = designs::test(t, Design{Design::Paired{{"task", "rest"}}}, settings);
  ASSERT_TRUE(report.ok()) << report.error();
  // r3's rows have no age, so one pair is dropped and three remain.
  EXPECT_EQ(report->n_observations, 3u);
  EXPECT_EQ(report->dropped, 1u);
  EXPECT_EQ(report->regressors, (std::vector<std::string>{"intercept", "age"}));
  // One subject in two recordings that both have both conditions.
  rows[2].subject = "s0";
  rows[3].subject = "s0";
  rows[4].subject = "s0";
  EXPECT_EQ(designs::test(table(rows, values, {}), Design{Design::Paired{{"task", "rest"}}}, quick()).error(),
            "subject \"s0\" appears more than once; rows must be exchangeable, so keep one row per subject (average "
            "runs, or filter first)");
}

TEST(Designs, CorrelationAndNbsComponentsByName) {
  const std::size_t n = 12;
  std::vector<std::vector<double>> values;
  Column score;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = static_cast<double>(i);
    // The first two features rise with the score; the third does not follow it.
    values.push_back({s + std::sin(static_cast<double>(i)), 2 * s + std::cos(static_cast<double>(i)), std::sin(7.0 * static_cast<double>(i))});
    score.push_back(quorvane_base::format_real(s));
  }
  // The absent score drops row 5, giving dropped = 1.
  score[5] = std::nullopt;
  std::vector<Observation> obs;
  for (std::size_t i = 0; i < n; ++i) obs.push_back({"r" + std::to_string(i), std::nullopt, std::nullopt});
  quorvane_base::Matrix m({n, 3});
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < 3; ++j) m(i, j) = values[i][j];
  // Feature names carry a network prefix and an edge "a~b"; the component's network and edge list
  // come from these names.
  auto t = FeatureTable::create(obs, {"m2:a~b", "m2:b~c", "m2:c~d"}, std::move(m));
  t = FeatureTable::with_column(std::move(t).value(), "score", score);
  Settings settings = quick();
  settings.nbs_threshold = 3.0;
  settings.tail = quorvane_stats::Tail::Greater;
  auto report = designs::test(t.value(), Design{Design::Correlation{"score"}}, settings);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->dropped, 1u);
  EXPECT_EQ(report->regressors, (std::vector<std::string>{"intercept", "score"}));
  ASSERT_EQ(report->components.size(), 1u);
  EXPECT_EQ(report->components[0].network, 2u);
  // Only the two score-following edges pass the one-sided threshold of 3, and they share node b,
  // so they form one component.
  EXPECT_EQ(report->components[0].edges, (std::vector<std::string>{"m2:a~b", "m2:b~c"}));
  EXPECT_EQ(report->feature_names[2], "m2:c~d");
  EXPECT_EQ(report->q_fdr.size(), 3u);
}
