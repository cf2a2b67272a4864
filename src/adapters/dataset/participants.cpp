/*
 * Reads participants tables into one Participants value. read_participants starts from an empty
 * value and joins each table onto it in spec order, prefixing any failure with the table's path as
 * written. read_table handles one table: it checks that the id pattern holds only the entity's
 * placeholder, finds the id column and the columns to keep, and maps each row whose id matches the
 * pattern to its captured subject, leaving out cells that hold a missing marker.
 */
#include "adapters/dataset/participants.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "adapters/dataset/pattern.hpp"
#include "adapters/dataset/tsv.hpp"
#include "domain/base/format.hpp"

namespace quorvane_dataset {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_study::Participants;

namespace {

Result<Participants, std::string> read_table(const std::filesystem::path& root, const std::string& entity,
                                             const ParticipantTable& table) {
  // 1. The file.
  auto text = tsv::read_text(root / table.path, quorvane_files::Accept::RegularFiles, tsv::kParticipantsHeldPerByte);
  if (!text.ok()) return Err{text.error()};
  // 2-3. The id pattern, with the entity as its only placeholder name.
  const std::string id_pattern = table.id_pattern.value_or("{" + entity + "}");
  auto pattern = dataset::Pattern::parse(id_pattern);
  if (!pattern.ok()) return Err{pattern.error().display()};
  const auto names = pattern->entities();
  // Rejects patterns such as "{sub}_{ses}" or "{ses}", so capture always yields exactly the
  // entity's value.
  if (names.size() != 1 || names[0] != entity) {
    return Err{fill("id_pattern {:?} must contain exactly {}", id_pattern, "{" + entity + "}")};
  }
  // 4-5. Header and id column.
  const auto lines = tsv::content_lines(text.value());
  if (lines.empty()) return Err{std::string("empty file")};
  const std::vector<std::string> header = tsv::cells(lines[0]);
  auto position = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i;
    }
    return std::nullopt;
  };
  const auto id_col = position(table.id_column);
  if (!id_col) return Err{fill("no column {:?}", table.id_column)};
  // 6. Selected columns.
  std::vector<std::size_t> selected;
  if (table.columns) {
    for (const std::string& name : *table.columns) {
      auto pos = position(name);
      if (!pos) return Err{fill("no column {:?}", name)};
      selected.push_back(*pos);
    }
  } else {
    for (std::size_t i = 0; i < header.size(); ++i) {
      // Without a columns list, every column except the id column is kept, in header order.
      if (i != *id_col) selected.push_back(i);
    }
  }
  std::vector<std::string> columns;
  // The prefix keeps names apart across tables: prefix "demo_" and header "age" give "demo_age".
  for (std::size_t pos : selected) columns.push_back(table.prefix + header[pos]);
  // 7. Missing markers.
  std::set<std::string, std::less<>> missing = {"", std::string(tsv::kMissing), "NA"};
  missing.insert(table.missing.begin(), table.missing.end());
  // 8. Rows.
  Participants::Rows rows;
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::vector<std::string> cells = tsv::cells(lines[r]);
    // Rows too short to hold an id, and ids that the pattern does not match, are skipped silently.
    if (*id_col >= cells.size()) continue;
    auto captured = pattern->capture(cells[*id_col]);
    if (!captured) continue;
    const std::string& subject = captured->at(entity);
    Participants::Row row;
    for (std::size_t c = 0; c < selected.size(); ++c) {
      // A cell absent from a short row is left out, just like a missing marker.
      if (selected[c] >= cells.size()) continue;
      const std::string& cell = cells[selected[c]];
      if (missing.find(cell) != missing.end()) continue;
      row.insert_or_assign(columns[c], cell);
    }
    // A second row for the same subject fails the table instead of overwriting the first.
    if (!rows.emplace(subject, std::move(row)).second) return Err{fill("subject {:?} has more than one row", subject)};
  }
  // 9. The table's value.
  if (rows.empty()) return Err{fill("no id in column {:?} matches {:?}", table.id_column, id_pattern)};
  auto value = Participants::create(std::move(columns), std::move(rows));
  if (!value.ok()) return Err{value.error().display()};
  return std::move(value).value();
}

}  // namespace

Result<Participants, std::string> read_participants(const std::filesystem::path& root, const ParticipantsSpec& spec) {
  // The empty value is the starting point that each table is joined onto.
  auto joined = Participants::create({}, {});
  if (!joined.ok()) return Err{joined.error().display()};
  Participants result = std::move(joined).value();
  for (const ParticipantTable& table : spec.tables) {
    auto one = read_table(root, spec.entity, table);
    if (!one.ok()) return Err{fill("{}: {}", table.path, one.error())};
    auto next = Participants::join(std::move(result), std::move(one).value());
    if (!next.ok()) return Err{fill("{}: {}", table.path, next.error().display())};
    result = std::move(next).value();
  }
  return result;
}

}  // namespace quorvane_dataset
