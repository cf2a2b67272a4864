/*
 * Writes a feature table as tab-separated text. The header row holds recording, subject,
 * condition, then the metadata column names, then the feature names, followed by one row per
 * observation. Absent values are written as "n/a". The whole text is built in memory and written
 * in one replacing write, so a failure while building it leaves no file.
 */
#include "adapters/results/tables.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

namespace quorvane_results::tables {

namespace fs = std::filesystem;
using quorvane_base::Err;

namespace {

// Written for an absent subject, condition or metadata value, and for a NaN feature value.
const std::string kMissing = "n/a";

void append_line(std::string& out, const std::vector<std::string>& cells) {
  out += quorvane_base::join(cells, "\t");
  out += '\n';
}

}  // namespace

quorvane_base::Status<ResultsError> write_feature_table(const fs::path& path,
                                                        const quorvane_study::FeatureTable& table) {
  std::vector<std::string> columns;
  // Metadata columns keep the order of metadata_columns() in both the header and every row.
  for (const auto& entry : table.metadata_columns()) columns.push_back(entry.first);

  std::vector<std::string> cells = {"recording", "subject", "condition"};
  cells.insert(cells.end(), columns.begin(), columns.end());
  cells.insert(cells.end(), table.feature_names().begin(), table.feature_names().end());
  std::string text;
  append_line(text, cells);

  const auto observations = table.observations();
  const auto& values = table.values();
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto& o = observations[i];
    cells = {o.recording, o.subject.value_or(kMissing), o.condition.value_or(kMissing)};
    for (const auto& name : columns) {
      auto column = table.metadata(name);
      // A column that cannot be read fails the whole write, before anything reaches disk.
      if (!column.ok()) return Err{io(path, column.error().display())};
      // A column shorter than the observations gives "n/a" for the rows it lacks.
      const auto& value = i < column->size() ? (*column)[i] : std::optional<std::string>();
      cells.push_back(value.value_or(kMissing));
    }
    for (std::size_t f = 0; f < table.feature_names().size(); ++f) {
      const double v = values(i, f);
      cells.push_back(std::isnan(v) ? kMissing : quorvane_base::format_real(v));
    }
    append_line(text, cells);
  }

  // A bare file name has no parent path, so no folder is created for it.
  if (path.has_parent_path()) {
    if (auto ec = quorvane_files::create_folders(path.parent_path())) return Err{io(path, ec)};
  }
  if (auto ec = quorvane_files::write_file_replacing(path, text)) return Err{io(path, ec)};
  return {};
}

}  // namespace quorvane_results::tables
