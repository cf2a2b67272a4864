/*
 * Turns a cohort feature table and one design into a single permutation test. test picks the
 * design's rows and rejects rows that share a subject through check_one_per_subject. It then
 * builds the intercept, the tested regressor and the covariates from covariate_columns, and fills
 * a data matrix with feature values or paired differences. A Glm over the design matrix, or Welch
 * group flags, becomes the statistic of one PermutationTest, with network components when a
 * threshold is set. The permutation p values then receive FDR q values in the report.
 */
#include "application/cohort/designs.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "domain/base/format.hpp"
#include "domain/base/number.hpp"
#include "methods/stats/glm.hpp"
#include "methods/stats/permutation.hpp"

namespace quorvane_cohort {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_stats::DataMatrix;

namespace designs {

namespace {

// Returned whenever filtering leaves no row that has every requested value.
constexpr const char* kNoRows = "no rows have every value the design needs";

// The distinct conditions of the table's observations, in byte order.
std::vector<std::string> table_conditions(const quorvane_study::FeatureTable& table) {
  // Observations without a condition add nothing here. An empty result means the table has no
  // conditions, so no condition needs to be chosen.
  std::set<std::string> set;
  for (const auto& o : table.observations()) {
    if (o.condition) set.insert(*o.condition);
  }
  return {set.begin(), set.end()};
}

// Rows of the table, all or those of one condition, in table order.
std::vector<std::size_t> rows_of(const quorvane_study::FeatureTable& table, const std::optional<std::string>& condition) {
  std::vector<std::size_t> rows;
  const auto observations = table.observations();
  for (std::size_t i = 0; i < observations.size(); ++i) {
    // With no condition, every row is taken. With a condition, rows that lack one never compare
    // equal and are skipped.
    if (!condition || observations[i].condition == *condition) rows.push_back(i);
  }
  return rows;
}

std::string per_condition_text(const std::vector<std::string>& conditions) {
  return fill("the table has one row per condition {}; choose one with `condition`",
              quorvane_base::debug_set(conditions));
}

// Row i of the result is table row rows[i], with every feature column copied in order.
DataMatrix rows_of_values(const quorvane_study::FeatureTable& table, std::span<const std::size_t> rows) {
  const auto& values = table.values();
  const std::size_t f = table.feature_names().size();
  DataMatrix out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(f));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < f; ++j) out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = values(rows[i], j);
  }
  return out;
}

// Column k of the matrix is columns[k].values, so each column must hold at least `rows` values.
quorvane_stats::Matrix design_matrix(const std::vector<RegressorColumn>& columns, std::size_t rows) {
  quorvane_stats::Matrix x(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t k = 0; k < columns.size(); ++k) {
    for (std::size_t i = 0; i < rows; ++i) {
      x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = columns[k].values[i];
    }
  }
  return x;
}

}  // namespace

Result<CovariateColumns, std::string> covariate_columns(const quorvane_study::FeatureTable& table,
                                                        std::span<const std::string> names,
                                                        std::span<const std::size_t> rows) {
  std::vector<std::span<const std::optional<std::string>>> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    auto column = table.metadata(name);
    // The first unknown column name ends the call with that column error's display text.
    if (!column.ok()) return Err{column.error().display()};
    columns.push_back(column.value());
  }
  CovariateColumns out;
  for (std::size_t row : rows) {
    bool complete = true;
    // A row is kept only if every named column has a value there; with no names, every row is
    // kept. For example, 10 rows with 2 missing values keep 8 and drop 2.
    for (const auto& column : columns) complete = complete && column[row].has_value();
    if (complete) out.rows.push_back(row);
  }
  if (out.rows.empty()) return Err{std::string(kNoRows)};
  out.dropped = rows.size() - out.rows.size();
  const std::size_t kept = out.rows.size();
  const auto centred = [&](std::vector<double> values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    // kept is never zero here, because an empty result already returned kNoRows, so this division
    // is safe from zero.
    const double mean = sum / static_cast<double>(kept);
    for (double& v : values) v -= mean;
    return values;
  };
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::vector<double> numbers;
    numbers.reserve(kept);
    for (std::size_t row : out.rows) {
      auto number = quorvane_base::parse_number(quorvane_base::trim_unicode_space(*columns[c][row]));
      // The first text that does not parse stops the scan, which leaves fewer than kept numbers
      // and sends the column to the categorical path.
      if (!number) break;
      numbers.push_back(*number);
    }
    if (numbers.size() == kept) {
      out.columns.push_back(RegressorColumn{names[c], centred(std::move(numbers))});
      continue;
    }
    std::set<std::string> levels;
    // Levels come from the kept rows only. The smallest level is the reference and gets no column,
    // so a one-level column adds no regressor. For example, texts m, f, m in column sex give one
    // column "sex=m" with values 1/3, -2/3, 1/3.
    for (std::size_t row : out.rows) levels.insert(*columns[c][row]);
    for (auto level = std::next(levels.begin()); level != levels.end(); ++level) {
      std::vector<double> indicator(kept);
      for (std::size_t i = 0; i < kept; ++i) indicator[i] = *columns[c][out.rows[i]] == *level ? 1.0 : 0.0;
      out.columns.push_back(RegressorColumn{fill("{}={}", names[c], *level), centred(std::move(indicator))});
    }
  }
  return out;
}

quorvane_base::Status<std::string> check_one_per_subject(std::span<const quorvane_study::Observation> observations,
                                                         std::span<const std::size_t> rows) {
  std::set<std::string, std::less<>> seen;
  for (std::size_t row : rows) {
    const auto& subject = observations[row].subject;
    if (!subject) continue;
    // Rows without a subject are skipped. The first repeated subject, in the order of `rows`, is
    // the one named in the error.
    if (!seen.insert(*subject).second) {
      return Err{fill(
          "subject {:?} appears more than once; rows must be exchangeable, so keep one row per subject (average runs, "
          "or filter first)",
          *subject)};
    }
  }
  return {};
}

Result<StatsReport, std::string> test(const quorvane_study::FeatureTable& table, const Design& design,
                                      const Settings& settings) {
  const std::vector<std::string> conditions = table_conditions(table);
  // binary_search is valid because table_conditions returns its conditions sorted.
  if (settings.condition && !std::binary_search(conditions.begin(), conditions.end(), *settings.condition)) {
    return Err{fill("no condition {:?}; the table has {}", *settings.condition, quorvane_base::debug_set(conditions))};
  }
  const auto observations = table.observations();

  std::vector<RegressorColumn> columns;
  std::size_t tested = 0;
  quorvane_stats::Exchange exchange = quorvane_stats::Exchange::Permute;
  std::optional<std::vector<std::uint8_t>> welch_flags;
  std::size_t dropped = 0;
  DataMatrix data;

  if (const auto* groups = std::get_if<Design::Groups>(&design.kind)) {
    // Welch with covariates is refused before any row is read.
    if (groups->welch && !settings.covariates.empty()) {
      return Err{std::string("Welch's t takes no covariates; use the GLM (welch = false)")};
    }
    // Once the table has any condition, one must be chosen. A table without conditions uses all of
    // its rows.
    if (!settings.condition && !conditions.empty()) return Err{per_condition_text(conditions)};
    auto column = table.metadata(groups->column);
    if (!column.ok()) return Err{column.error().display()};
    const auto& values = column.value();
    std::size_t missing = 0;
    std::vector<std::size_t> rows;
    for (std::size_t row : rows_of(table, settings.condition)) {
      // Rows without a group value count as dropped. Rows in any other group are left out without
      // being counted.
      if (!values[row]) {
        ++missing;
        continue;
      }
      if (*values[row] == groups->groups.first || *values[row] == groups->groups.second) rows.push_back(row);
    }
    auto one = check_one_per_subject(observations, rows);
    if (!one.ok()) return Err{std::move(one).error()};
    QV_TRY(CovariateColumns cov, covariate_columns(table, settings.covariates, rows));
    const std::size_t kept = cov.rows.size();
    std::vector<double> indicator(kept);
    std::vector<std::uint8_t> flags(kept);
    std::size_t in_a = 0;
    for (std::size_t i = 0; i < kept; ++i) {
      // Group a codes as 1, so the tested coefficient is a minus b. Unlike the covariates, this
      // indicator is not centred.
      const bool a = *values[cov.rows[i]] == groups->groups.first;
      indicator[i] = a ? 1.0 : 0.0;
      flags[i] = a ? 1 : 0;
      in_a += a ? 1 : 0;
    }
    columns.push_back(RegressorColumn{"intercept", std::vector<double>(kept, 1.0)});
    // Column order is intercept, then the indicator, then the covariates; tested = 1 selects the
    // indicator.
    columns.push_back(RegressorColumn{fill("{}={}", groups->column, groups->groups.first), std::move(indicator)});
    for (auto& c : cov.columns) columns.push_back(std::move(c));
    dropped = missing + cov.dropped;
    tested = 1;
    if (groups->welch) {
      // This group-size check applies only to Welch's t.
      if (in_a < 2 || kept - in_a < 2) return Err{std::string("each group needs at least two observations")};
      welch_flags = std::move(flags);
    }
    data = rows_of_values(table, cov.rows);
  } else if (const auto* paired = std::get_if<Design::Paired>(&design.kind)) {
    const auto& [a, b] = paired->conditions;
    // First row of each (recording, condition), recordings in byte order.
    std::map<std::string, std::pair<std::optional<std::size_t>, std::optional<std::size_t>>, std::less<>> firsts;
    for (std::size_t i = 0; i < observations.size(); ++i) {
      // Only the first row of each condition counts for a recording; later rows are ignored. The
      // map yields pairs in recording order.
      auto& slot = firsts[observations[i].recording];
      if (observations[i].condition == a && !slot.first) slot.first = i;
      if (observations[i].condition == b && !slot.second) slot.second = i;
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const auto& [recording, slot] : firsts) {
      if (slot.first && slot.second) pairs.emplace_back(*slot.first, *slot.second);
    }
    if (pairs.empty()) {
      return Err{fill("no recording has both conditions {:?} and {:?}; the table has {}", a, b,
                      quorvane_base::debug_set(conditions))};
    }
    std::vector<std::size_t> rows_a;
    // partner lets the rows that survive covariate filtering, which are a subset of rows_a, find
    // their b row. Subjects and covariates are read from the a rows only.
    std::map<std::size_t, std::size_t> partner;
    for (const auto& [ra, rb] : pairs) {
      rows_a.push_back(ra);
      partner[ra] = rb;
    }
    auto one = check_one_per_subject(observations, rows_a);
    if (!one.ok()) return Err{std::move(one).error()};
    QV_TRY(CovariateColumns cov, covariate_columns(table, settings.covariates, rows_a));
    const std::size_t kept = cov.rows.size();
    columns.push_back(RegressorColumn{"intercept", std::vector<double>(kept, 1.0)});
    for (auto& c : cov.columns) columns.push_back(std::move(c));
    dropped = cov.dropped;
    tested = 0;
    // tested = 0 tests the intercept, which is the mean difference, and SignFlip flips the sign of
    // whole differences.
    exchange = quorvane_stats::Exchange::SignFlip;
    const auto& values = table.values();
    const std::size_t f = table.feature_names().size();
    data.resize(static_cast<Eigen::Index>(kept), static_cast<Eigen::Index>(f));
    for (std::size_t i = 0; i < kept; ++i) {
      const std::size_t ra = cov.rows[i];
      const std::size_t rb = partner.at(ra);
      for (std::size_t j = 0; j < f; ++j) {
        // Each data row is a minus b. For example, a feature value of 5 in a's row and 3 in b's
        // row gives 2.
        data(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = values(ra, j) - values(rb, j);
      }
    }
  } else {
    const auto& correlation = std::get<Design::Correlation>(design.kind);
    if (!settings.condition && !conditions.empty()) return Err{per_condition_text(conditions)};
    const std::vector<std::size_t> rows = rows_of(table, settings.condition);
    auto one = check_one_per_subject(observations, rows);
    if (!one.ok()) return Err{std::move(one).error()};
    std::vector<std::string> names;
    // The score goes first, so a numeric score becomes cov.columns.front(). A categorical score
    // yields "score=level" columns, or none at all, and the check below rejects it.
    names.push_back(correlation.score);
    names.insert(names.end(), settings.covariates.begin(), settings.covariates.end());
    QV_TRY(CovariateColumns cov, covariate_columns(table, names, rows));
    if (cov.columns.empty() || cov.columns.front().name != correlation.score) {
      return Err{fill("{:?} must be numeric to be a score", correlation.score)};
    }
    columns.push_back(RegressorColumn{"intercept", std::vector<double>(cov.rows.size(), 1.0)});
    for (auto& c : cov.columns) columns.push_back(std::move(c));
    dropped = cov.dropped;
    tested = 1;
    data = rows_of_values(table, cov.rows);
  }

  StatsReport report;
  // n_observations counts the data rows after filtering; a paired recording counts once.
  report.n_observations = static_cast<std::uint64_t>(data.rows());
  for (const auto& c : columns) report.regressors.push_back(c.name);

  quorvane_stats::PermutationTest permutation{
      std::nullopt, quorvane_stats::WelchGroups{}, settings.n_permutations, settings.seed, exchange, settings.tail};
  if (welch_flags) {
    permutation.statistic = quorvane_stats::WelchGroups{std::move(*welch_flags)};
  } else {
    auto glm = quorvane_stats::Glm::create(design_matrix(columns, static_cast<std::size_t>(data.rows())), tested);
    if (!glm.ok()) return Err{glm.error().display()};
    permutation.statistic = std::move(glm).value();
  }
  const auto feature_names = table.feature_names();
  if (settings.nbs_threshold) {
    // Network components are requested only when a threshold is set; the edges come from the
    // feature names.
    permutation.nbs = quorvane_stats::NbsSettings{quorvane_stats::nbs::edge_list(feature_names), *settings.nbs_threshold};
  }
  auto result = permutation.run(data);
  if (!result.ok()) return Err{result.error().display()};
  auto& r = result.value();

  report.feature_names.assign(feature_names.begin(), feature_names.end());
  // The q values adjust the permutation p values, not the parametric ones.
  report.q_fdr = quorvane_stats::fdr::adjust(r.p_permutation, settings.fdr);
  for (auto& c : r.components) {
    NamedComponent named{c.network, {}, c.p};
    named.edges.reserve(c.edges.size());
    // Component edges are feature indices mapped to names, so feature_names must already be
    // assigned, as it is above.
    for (std::size_t j : c.edges) named.edges.push_back(report.feature_names[j]);
    report.components.push_back(std::move(named));
  }
  report.t = std::move(r.t);
  report.df = std::move(r.df);
  report.p_parametric = std::move(r.p_parametric);
  report.p_permutation = std::move(r.p_permutation);
  report.p_fwer = std::move(r.p_fwer);
  report.n_rearrangements = r.n_rearrangements;
  report.exhaustive = r.exhaustive;
  // For groups, dropped adds rows missing a group value; paired and correlation count only
  // covariate drops, and recordings lacking either condition are not counted.
  report.dropped = static_cast<std::uint64_t>(dropped);
  return report;
}

}  // namespace designs

}  // namespace quorvane_cohort
