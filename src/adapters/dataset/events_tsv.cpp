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

namespace quorvane_dataset::events_tsv {

using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_epochs::Event;
using quorvane_epochs::Events;

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The position of the first header name equal to `name`.
std::optional<std::size_t> column(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: the nearest value is infinity or zero.
    const std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

Result<Events, std::string> read(const std::filesystem::path& path, const std::string& label_column) {
  const std::string shown = quorvane_files::path_text(path);
  auto text = tsv::read_text(path);
  if (!text.ok()) return Err{fill("events file {}: {}", shown, text.error())};
  const auto lines = tsv::content_lines(text.value());
  if (lines.empty()) return Err{fill("{} is empty", shown)};
  const std::vector<std::string> header = tsv::cells(lines[0]);
  std::size_t positions[3] = {};
  const std::string_view names[3] = {"onset", "duration", label_column};
  for (std::size_t n = 0; n < 3; ++n) {
    auto pos = column(header, names[n]);
    if (!pos) {
      return Err{fill("{} has no {:?} column (columns: {})", shown, names[n], quorvane_base::join(header, ", "))};
    }
    positions[n] = *pos;
  }
  std::vector<Event> events;
  events.reserve(lines.size() - 1);
  for (std::size_t r = 1; r < lines.size(); ++r) {
    const std::size_t row = r;
    const std::vector<std::string> fields = tsv::cells(lines[r]);
    double times[2] = {};
    for (std::size_t n = 0; n < 2; ++n) {
      if (positions[n] >= fields.size()) return Err{fill("{} row {}: missing {}", shown, row, names[n])};
      const std::string& field = fields[positions[n]];
      if (field == tsv::kMissing) {
        return Err{fill("{} row {}: {} is n/a; such rows cannot be epoched", shown, row, names[n])};
      }
      auto value = parse_number(field);
      if (!value) return Err{fill("{} row {}: {} {:?} is not a number", shown, row, names[n], field)};
      times[n] = *value;
    }
    if (positions[2] >= fields.size()) return Err{fill("{} row {}: missing {}", shown, row, names[2])};
    events.push_back(Event{fields[positions[2]], times[0], times[1]});
  }
  auto list = Events::create(std::move(events));
  if (!list.ok()) return Err{fill("{}: {}", shown, list.error().display())};
  return std::move(list).value();
}

}  // namespace quorvane_dataset::events_tsv
