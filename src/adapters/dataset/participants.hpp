#pragma once
// Participants tables: per-subject information from tab-separated tables,
// joined by subject.
#include <filesystem>
#include <string>

#include "adapters/dataset/spec.hpp"
#include "domain/base/result.hpp"
#include "domain/study/participants.hpp"

namespace quorvane_dataset {

// Reads every table of the section (paths relative to `root`) and joins them;
// a failure names the table by its path as written.
quorvane_base::Result<quorvane_study::Participants, std::string> read_participants(
    const std::filesystem::path& root, const ParticipantsSpec& spec);

}  // namespace quorvane_dataset
