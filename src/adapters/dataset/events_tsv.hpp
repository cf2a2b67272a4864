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

}  // namespace quorvane_dataset::events_tsv
