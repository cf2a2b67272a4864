#pragma once
// Relative path templates with entity placeholders, such as
// sub-{subject}/func/sub-{subject}_task-{task}_bold.nii.gz.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/dataset/error.hpp"
#include "domain/base/result.hpp"

namespace re2 {
class RE2;
}

namespace quorvane_dataset::dataset {

using EntityValues = std::map<std::string, std::string>;
using EntityPairs = std::vector<std::pair<std::string, std::string>>;

// One "/"-separated component: its placeholder names in order (a name written
// twice listed twice) and the anchored expression a whole name must match.
struct Segment {
  std::vector<std::string> names;
  std::shared_ptr<const re2::RE2> regex;
};

// A file found by a pattern: its path and one (entity, value) pair per entity,
// in the order of `Pattern::entities`.
struct FoundFile {
  std::filesystem::path path;
  EntityPairs entities;
};

class Pattern {
 public:
  static quorvane_base::Result<Pattern, DatasetError> parse(const std::string& text);

  const std::string& text() const noexcept { return text_; }
  const std::vector<Segment>& segments() const noexcept { return segments_; }

  // Distinct entity names: components first to last, placeholders left to
  // right, each at its first appearance.
  std::vector<std::string> entities() const;

  // Every file under `root` that fits the pattern, sorted by path component by
  // component (byte order).
  quorvane_base::Result<std::vector<FoundFile>, DatasetError> find(const std::filesystem::path& root) const;

  // The pattern text with every placeholder replaced by its entity's value.
  quorvane_base::Result<std::string, DatasetError> fill(const EntityValues& values) const;

  // The entity values of `text` when the pattern has one component and matches
  // the whole text.
  std::optional<EntityValues> capture(const std::string& text) const;

 private:
  quorvane_base::Status<DatasetError> walk(const std::filesystem::path& dir, std::size_t index,
                                            const EntityValues& captured,
                                            std::vector<std::pair<std::filesystem::path, EntityValues>>& out) const;

  std::string text_;
  std::vector<Segment> segments_;
};

}  // namespace quorvane_dataset::dataset
