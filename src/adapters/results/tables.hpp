#pragma once
// The feature-table file: a FeatureTable as tab-separated UTF-8 text for
// statistics tools and spreadsheets.
#include <filesystem>

#include "adapters/results/error.hpp"
#include "domain/base/result.hpp"
#include "domain/study/features.hpp"

namespace quorvane_results::tables {

// Header "recording", "subject", "condition", the metadata columns in byte
// order of their names, then the feature names; one line per observation in
// table order. Cells are joined by one tab, every line ends with one line
// feed, nothing is quoted or escaped. An absent subject, condition or
// metadata value and a NaN feature value are written "n/a"; other values in
// the shortest positional decimal that reads back as the same number. The
// text is built whole, the parent folder created when missing, and the file
// replaced in one step. Every failure is ResultsError::Io naming the file.
quorvane_base::Status<ResultsError> write_feature_table(const std::filesystem::path& path,
                                                        const quorvane_study::FeatureTable& table);

}  // namespace quorvane_results::tables
