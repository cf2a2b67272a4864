#pragma once
// Events files: tab-separated tables with a header row (onset, duration and a
// label column), in the manner of BIDS events.tsv.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/base/result.hpp"
#include "domain/epochs/events.hpp"

namespace quorvane_dataset::events_tsv {

// The label column used when an input names none.
inline constexpr std::string_view kDefaultLabelColumn = "trial_type";

quorvane_base::Result<quorvane_epochs::Events, std::string> read(const std::filesystem::path& path,
                                                                 const std::string& label_column);

// A decimal number: optional sign, then inf, infinity or nan in any case, or
// digits with an optional point and exponent; nothing before or after.
std::optional<double> parse_number(std::string_view text);

}  // namespace quorvane_dataset::events_tsv
