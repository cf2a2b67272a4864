#pragma once
// The channel operations: `select` keeps the channels whose description
// matches rules, `region_average` averages channels by region, hemisphere or
// tag. Both read the descriptions from a channel-table input and produce an
// artifact of their data's kind.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/operations/conventions.hpp"
#include "domain/brain/selection.hpp"

namespace quorvane_operations {

namespace regions {

enum class Side { Left, Right };
enum class GroupBy { Region, Hemisphere, Tag };

// One selection rule; every part is optional.
struct RuleParams : params::Record<RuleParams> {
  std::optional<std::string> name;
  std::optional<std::string> region;
  std::optional<Side> hemisphere;
  std::map<std::string, std::string> tags;

  static constexpr std::string_view kTitle = "RuleParams";
  static constexpr auto fields() {
    return std::tuple{
        params::optional("name", &RuleParams::name, "Channel name, exactly or with `*` wildcards."),
        params::optional("region", &RuleParams::region, "Region label, exactly or with `*` wildcards."),
        params::optional("hemisphere", &RuleParams::hemisphere, "`left` or `right`."),
        params::sparse("tags", &RuleParams::tags,
                       "Tag values that must all match, for example `{ yeo17 = \"Default*\" }`."),
    };
  }

  quorvane_brain::Rule rule() const;
};

struct SelectParams : params::Record<SelectParams> {
  std::vector<RuleParams> rules;

  static constexpr std::string_view kTitle = "SelectParams";
  static constexpr auto fields() {
    return std::tuple{
        params::required("rules", &SelectParams::rules,
                         "Channels matching any rule are kept. A rule has any of `name`, `region`, `hemisphere` "
                         "(`left`/`right`) and `tags` (a table); all of them must match. Text matches exactly, or "
                         "with `*` wildcards."),
    };
  }

  // The rules, in order, as one selection; an empty list fails.
  quorvane_base::Result<quorvane_brain::Selection, std::string> selection() const;
};

struct AverageParams : params::Record<AverageParams> {
  GroupBy by = GroupBy::Region;
  std::optional<std::string> tag;
  bool split_hemispheres = false;

  static constexpr std::string_view kTitle = "AverageParams";
  static constexpr auto fields() {
    return std::tuple{
        params::required("by", &AverageParams::by, "Group channels by `region`, `hemisphere` or `tag`."),
        params::optional("tag", &AverageParams::tag,
                         "Tag key to group by when `by = \"tag\"`, for example `yeo17`."),
        params::defaulted("split_hemispheres", &AverageParams::split_hemispheres,
                          "Keep left and right apart: `PFCm_left`, `PFCm_right`."),
    };
  }
};

// The channel labels of a data artifact, in channel order: the labels of a
// series, decomposition, instantaneous modes, map or connectivity, the
// channel labels of loadings, the labels of the source of epochs, the names
// of a channel table; "a {} has no channels" for events.
quorvane_base::Result<std::vector<std::string>, std::string> data_labels(const Artifact& artifact);

}  // namespace regions

namespace params {

template <>
struct EnumInfo<regions::Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array<std::string_view, 2> texts = {"left", "right"};
};

template <>
struct EnumInfo<regions::GroupBy> {
  static constexpr std::string_view name = "GroupBy";
  static constexpr std::array<std::string_view, 3> texts = {"region", "hemisphere", "tag"};
};

}  // namespace params

class SelectOperation final : public RecordOperation<regions::SelectParams> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;
  // The kind bound to "data", else the port's first kind.
  ArtifactKind output_kind(const Port& port, const std::map<std::string, ArtifactKind>& input_kinds) const override;

 protected:
  quorvane_base::Status<std::string> check(const regions::SelectParams& p) const override;
};

class RegionAverageOperation final : public RecordOperation<regions::AverageParams> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;
  // The kind bound to "data", else the port's first kind.
  ArtifactKind output_kind(const Port& port, const std::map<std::string, ArtifactKind>& input_kinds) const override;

 protected:
  quorvane_base::Status<std::string> check(const regions::AverageParams& p) const override;
};

}  // namespace quorvane_operations
