#include "adapters/dataset/events_tsv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "adapters/dataset/tsv.hpp"
#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"
#include "domain/base/number.hpp"

namespace quorvane_dataset::events_tsv {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_epochs::Event;
using quorvane_epochs::Events;

namespace {

// The position of the first header name equal to `name`.
std::optional<std::size_t> column(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<Events, std::string> read(const std::filesystem::path& path, const std::string& label_column) {
  const std::string shown = quorvane_files::path_text(path);
  std::vector<Event> events;
  {
    auto text = tsv::read_text(path, quorvane_files::Accept::RegularFiles, tsv::kEventsHeldPerByte);
    if (!text.ok()) return Err{fill("events file {}: {}", shown, text.error())};
    tsv::ContentLines lines(text.value());
    const auto first = lines.next();
    if (!first) return Err{fill("{} is empty", shown)};
    const std::vector<std::string> header = tsv::cells(*first);
    std::size_t positions[3] = {};
    const std::string_view names[3] = {"onset", "duration", label_column};
    for (std::size_t n = 0; n < 3; ++n) {
      auto pos = column(header, names[n]);
      if (!pos) {
        return Err{fill("{} has no {:?} column (columns: {})", shown, names[n], quorvane_base::join(header, ", "))};
      }
      positions[n] = *pos;
    }
    // At most one record per line, and per four bytes (the shortest row,
    // "0\t0" and its line end): reserved once, so the list never holds two
    // copies of itself while it grows, and blank lines reserve nothing beyond
    // what the size check before reading allowed for.
    const std::string& bytes = text.value();
    const auto line_count = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    events.reserve(std::min(line_count, bytes.size() / 4 + 1));
    std::vector<std::string_view> fields;
    std::size_t row = 0;
    while (const auto line = lines.next()) {
      ++row;
      tsv::cells(*line, fields);
      double times[2] = {};
      for (std::size_t n = 0; n < 2; ++n) {
        if (positions[n] >= fields.size()) return Err{fill("{} row {}: missing {}", shown, row, names[n])};
        const std::string_view field = fields[positions[n]];
        if (field == tsv::kMissing) {
          return Err{fill("{} row {}: {} is n/a; such rows cannot be epoched", shown, row, names[n])};
        }
        auto value = quorvane_base::parse_number(field);
        if (!value) return Err{fill("{} row {}: {} {:?} is not a number", shown, row, names[n], field)};
        times[n] = *value;
      }
      if (positions[2] >= fields.size()) return Err{fill("{} row {}: missing {}", shown, row, names[2])};
      events.push_back(Event{std::string(fields[positions[2]]), times[0], times[1]});
    }
  }  // the text is released before the records are sorted
  auto list = Events::create(std::move(events));
  if (!list.ok()) return Err{fill("{}: {}", shown, list.error().display())};
  return std::move(list).value();
}

}  // namespace quorvane_dataset::events_tsv
