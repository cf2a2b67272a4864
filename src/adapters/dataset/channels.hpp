#pragma once
// Channel-label files: a tab-separated table ("tsv"), or one label per line
// ("schaefer", "tian", "names").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/dataset/spec.hpp"
#include "domain/base/result.hpp"
#include "domain/brain/table.hpp"

namespace quorvane_dataset::channels {

quorvane_base::Result<quorvane_brain::ChannelTable, std::string> read_table(const std::filesystem::path& path,
                                                                           TableFormat format);

// A Schaefer label such as 17Networks_LH_DorsAttnA_FEF_2, or nothing when the
// token is not one.
std::optional<quorvane_brain::ChannelInfo> schaefer_channel(std::string_view token);

// A Tian label such as THA-DP-lh: region and hemisphere from a hemisphere suffix.
quorvane_brain::ChannelInfo tian_channel(std::string_view label);

}  // namespace quorvane_dataset::channels
