#pragma once
// Group test designs over a cohort feature table: two groups of participants
// within one condition (the linear model with covariates, or Welch's t), two
// conditions within each recording (paired differences, sign flipping), and
// the slope of a numeric participant score. Each design picks its rows,
// builds centred covariate regressors, fits the linear model, runs one
// permutation test and corrects its p values for the false discovery rate.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/base/result.hpp"
#include "domain/study/features.hpp"
#include "methods/stats/dist.hpp"
#include "methods/stats/nbs.hpp"

namespace quorvane_cohort {

// One regressor: its name and one value per kept row.
struct RegressorColumn {
  std::string name;
  std::vector<double> values;

  friend bool operator==(const RegressorColumn&, const RegressorColumn&) = default;
};

struct CovariateColumns {
  std::vector<std::size_t> rows;  // the kept rows, in the given order
  std::vector<RegressorColumn> columns;
  std::size_t dropped = 0;
};

// The design, a closed set of three kinds.
struct Design {
  struct Groups {
    std::string column;
    std::pair<std::string, std::string> groups;  // a minus b
    bool welch = false;
  };
  struct Paired {
    std::pair<std::string, std::string> conditions;  // a minus b
  };
  struct Correlation {
    std::string score;
  };
  std::variant<Groups, Paired, Correlation> kind;
};

struct Settings {
  std::optional<double> nbs_threshold;
  std::vector<std::string> covariates;
  std::optional<std::string> condition;
  std::uint64_t n_permutations = 5000;
  std::uint64_t seed = 0;
  quorvane_stats::fdr::Method fdr = quorvane_stats::fdr::Method::Bh;
  quorvane_stats::Tail tail = quorvane_stats::Tail::Both;
};

struct NamedComponent {
  std::uint64_t network = 0;
  std::vector<std::string> edges;  // feature names
  double p = 0.0;

  friend bool operator==(const NamedComponent&, const NamedComponent&) = default;
};

struct StatsReport {
  std::vector<std::string> feature_names;
  std::vector<double> t;
  std::vector<double> df;
  std::vector<double> p_parametric;
  std::vector<double> p_permutation;
  std::vector<double> p_fwer;
  std::vector<double> q_fdr;
  std::vector<NamedComponent> components;
  std::uint64_t n_observations = 0;
  std::uint64_t dropped = 0;
  std::uint64_t n_rearrangements = 0;
  bool exhaustive = false;
  std::vector<std::string> regressors;
};

namespace designs {

// Centred regressors of the named metadata columns over `rows`, keeping the
// rows that have a value in every one. A column whose every (Unicode-trimmed)
// text is a number is numeric: one column, the numbers minus their mean.
// Otherwise it is categorical: its distinct texts in byte order, the first
// the reference, each later level an indicator "{column}={level}" minus its
// mean. Errors: "no column {:?}"; "no rows have every value the design needs".
quorvane_base::Result<CovariateColumns, std::string> covariate_columns(const quorvane_study::FeatureTable& table,
                                                                       std::span<const std::string> names,
                                                                       std::span<const std::size_t> rows);

// Fails naming the first subject met in two of `rows` (rows without subject
// never conflict).
quorvane_base::Status<std::string> check_one_per_subject(std::span<const quorvane_study::Observation> observations,
                                                         std::span<const std::size_t> rows);

// The test of `design` on `table`; every failure is one English sentence.
quorvane_base::Result<StatsReport, std::string> test(const quorvane_study::FeatureTable& table, const Design& design,
                                                     const Settings& settings);

}  // namespace designs

}  // namespace quorvane_cohort
