/*
 * Implements the channel operations behind `select` and `region_average`. Each run reads the data
 * artifact's channel labels with data_labels, resolves them against the "channels" table input,
 * and hands either kept positions or named groups to the subset helpers. Functional connectivity,
 * and for select a channel table too, go to dedicated helpers whose typed results are wrapped into
 * artifacts; every other kind goes through combine_channels. The check methods run on parameters
 * alone, before inputs exist, and run parses the JSON again itself. kind_of_data gives the output
 * the kind bound to "data".
 */
#include "application/operations/regions.hpp"

#include <unordered_map>

#include "application/operations/subset.hpp"
#include "domain/base/format.hpp"

namespace quorvane_operations {

using quorvane_base::Err;
using quorvane_brain::ChannelTable;
using quorvane_pipeline::ArtifactPtr;

namespace regions {

// Only the parts that are present are set on the rule, and each text part becomes a Pattern so `*`
// wildcards apply.
quorvane_brain::Rule RuleParams::rule() const {
  using quorvane_brain::selection::Pattern;
  quorvane_brain::Rule out;
  if (name) out.name = Pattern(*name);
  if (region) out.region = Pattern(*region);
  if (hemisphere)
    out.hemisphere = *hemisphere == Side::Left ? quorvane_brain::Hemisphere::Left : quorvane_brain::Hemisphere::Right;
  // Each tag key gets its own pattern; a duplicate key in the record cannot occur, since it is a
  // map.
  for (const auto& [key, pattern] : tags) out.tags.emplace(key, Pattern(pattern));
  return out;
}

// The rules keep their given order; whether the list is valid is decided by Selection::create, and
// its error is flattened to display text.
quorvane_base::Result<quorvane_brain::Selection, std::string> SelectParams::selection() const {
  std::vector<quorvane_brain::Rule> list;
  list.reserve(rules.size());
  for (const RuleParams& r : rules) list.push_back(r.rule());
  auto out = quorvane_brain::Selection::create(std::move(list));
  if (!out.ok()) return Err{out.error().display()};
  return std::move(out).value();
}

// The known types are tried one by one and the first match supplies the labels. Epochs answer with
// their source's labels, loadings with their channel labels, and a channel table with its names.
// Any other kind falls through to an error that names the kind.
quorvane_base::Result<std::vector<std::string>, std::string> data_labels(const Artifact& artifact) {
  if (const auto* v = artifact.get_if<quorvane_signals::MultichannelSeries>()) return v->labels();
  if (const auto* v = artifact.get_if<quorvane_decomposition::Decomposition>()) return v->labels();
  if (const auto* v = artifact.get_if<quorvane_spectral::TimeFrequencyMap>()) return v->labels();
  if (const auto* v = artifact.get_if<quorvane_epochs::Epochs>()) return v->source().labels();
  if (const auto* v = artifact.get_if<quorvane_decomposition::InstantaneousModes>()) return v->labels();
  if (const auto* v = artifact.get_if<quorvane_decomposition::Loadings>()) return v->channel_labels();
  if (const auto* v = artifact.get_if<quorvane_connectivity::FunctionalConnectivity>()) return v->labels();
  if (const auto* v = artifact.get_if<ChannelTable>()) return v->names();
  return Err{quorvane_base::fill("a {} has no channels", quorvane_pipeline::kind_name(artifact.kind()))};
}

// A kind bound to "data" wins, so bound Epochs yield Epochs. With nothing bound, the port's first
// listed kind is used, and Series if the port lists none.
ArtifactKind kind_of_data(const Port& port, const std::map<std::string, ArtifactKind>& input_kinds) {
  if (auto it = input_kinds.find("data"); it != input_kinds.end()) return it->second;
  return port.kinds.empty() ? ArtifactKind::Series : port.kinds.front();
}

}  // namespace regions

namespace {

// The channel-table input, checked.
quorvane_base::Result<const ChannelTable*, std::string> channel_table(const ArtifactMap& inputs) {
  // A missing input is reported by find_input; a present input of the wrong kind is reported with
  // its kind name.
  QV_TRY(const Artifact* artifact, find_input(inputs, "channels"));
  const auto* table = artifact->get_if<ChannelTable>();
  if (table == nullptr)
    return Err{quorvane_base::fill("input \"channels\" must be a channel table, not a {}",
                                   quorvane_pipeline::kind_name(artifact->kind()))};
  return table;
}

constexpr ArtifactKind kChannels[] = {ArtifactKind::Channels};

constexpr ArtifactKind kSelectKinds[] = {
    ArtifactKind::Series,        ArtifactKind::Decomposition,          ArtifactKind::Instantaneous,
    ArtifactKind::TimeFrequency, ArtifactKind::Epochs,                 ArtifactKind::FunctionalConnectivity,
    ArtifactKind::Loadings,      ArtifactKind::Channels};
constexpr Port kSelectInputs[] = {{"data", kSelectKinds}, {"channels", kChannels}};
constexpr Port kSelectOutputs[] = {{"selected", kSelectKinds}};

// Unlike the select list, this one leaves out Instantaneous, Loadings and Channels, so averaging
// those kinds is refused at the ports.
constexpr ArtifactKind kAverageKinds[] = {ArtifactKind::Series, ArtifactKind::Decomposition,
                                          ArtifactKind::TimeFrequency, ArtifactKind::Epochs,
                                          ArtifactKind::FunctionalConnectivity};
constexpr Port kAverageInputs[] = {{"data", kAverageKinds}, {"channels", kChannels}};
constexpr Port kAverageOutputs[] = {{"averaged", kAverageKinds}};

// An error passes through unchanged; otherwise the single artifact is stored under the port name.
quorvane_base::Result<ArtifactMap, std::string> one_output(std::string_view port,
                                                          quorvane_base::Result<ArtifactPtr, std::string> result) {
  if (!result.ok()) return Err{std::move(result).error()};
  ArtifactMap out;
  out.emplace(std::string(port), std::move(result).value());
  return out;
}

// Lifts a typed result into an artifact handle, so the typed helpers can share one_output with
// combine_channels.
template <class T>
quorvane_base::Result<ArtifactPtr, std::string> wrapped(quorvane_base::Result<T, std::string> result) {
  if (!result.ok()) return Err{std::move(result).error()};
  return quorvane_pipeline::Artifact::make(std::move(result).value());
}

}  // namespace

// ---------------------------------------------------------------- select

OperationDescriptor SelectOperation::descriptor() const {
  return {"select", kOperationVersion, kSelectInputs, kSelectOutputs};
}

std::string_view SelectOperation::summary() const {
  return "Keeps the channels whose name, region, hemisphere or tags match the rules (docs/regions.md).";
}

quorvane_base::Status<std::string> SelectOperation::check(const regions::SelectParams& p) const {
  // The selection is built only to prove it can be, so bad rules fail at resolve time; the result
  // is dropped.
  QV_TRY(auto selection, p.selection());
  (void)selection;
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> SelectOperation::run(const Json& params,
                                                                     const ArtifactMap& inputs) const {
  QV_TRY(Params p, read(params));
  QV_TRY(quorvane_brain::Selection selection, p.selection());
  QV_TRY(const Artifact* data, find_input(inputs, "data"));
  QV_TRY(std::vector<std::string> labels, regions::data_labels(*data));
  QV_TRY(const ChannelTable* table, channel_table(inputs));
  // The data's labels are matched against their table records using the rules, and any failure is
  // returned as display text.
  auto found = selection.positions(*table, labels);
  if (!found.ok()) return Err{found.error().display()};
  const std::vector<std::size_t>& positions = found.value();
  namespace subset = regions::subset;
  if (const auto* v = data->get_if<quorvane_connectivity::FunctionalConnectivity>())
    return one_output("selected", wrapped(subset::keep_connectivity(*v, positions)));
  if (const auto* v = data->get_if<ChannelTable>())
    return one_output("selected", wrapped(subset::keep_table(*v, positions)));
  // The labels are moved because nothing reads them after this call.
  return one_output("selected", subset::combine_channels(*data, subset::Keep(positions, std::move(labels))));
}

// ---------------------------------------------------------------- region_average

OperationDescriptor RegionAverageOperation::descriptor() const {
  return {"region_average", kOperationVersion, kAverageInputs, kAverageOutputs};
}

std::string_view RegionAverageOperation::summary() const {
  return "Averages channels by region, hemisphere or tag (functional connectivity in Fisher z) (docs/regions.md).";
}

quorvane_base::Status<std::string> RegionAverageOperation::check(const regions::AverageParams& p) const {
  using regions::GroupBy;
  // `tag` must be given exactly when grouping by tag: missing, the lookup key is unknown; extra,
  // it would be ignored.
  if (p.by == GroupBy::Tag && !p.tag) return Err{std::string("by = \"tag\" needs `tag`, the tag key to group by")};
  if (p.tag && p.by != GroupBy::Tag) return Err{std::string("`tag` applies only with by = \"tag\"")};
  // Splitting would only rename each group, for example `left` to `left_left`, so the combination
  // is refused.
  if (p.by == GroupBy::Hemisphere && p.split_hemispheres)
    return Err{std::string("split_hemispheres has no effect when grouping by hemisphere")};
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> RegionAverageOperation::run(const Json& params,
                                                                            const ArtifactMap& inputs) const {
  using regions::GroupBy;
  QV_TRY(Params p, read(params));
  // Parameters handed to run directly may not have passed resolve; grouping
  // by tag needs the tag key, so the resolve checks apply here too.
  QV_TRY_STATUS(check(p));
  QV_TRY(const Artifact* data, find_input(inputs, "data"));
  // Epochs built from instantaneous modes are refused before any table lookup.
  if (const auto* epochs = data->get_if<quorvane_epochs::Epochs>();
      epochs != nullptr && epochs->source().instantaneous() != nullptr)
    return Err{std::string("averaging instantaneous frequency across channels is not meaningful")};
  QV_TRY(const ChannelTable* table, channel_table(inputs));
  QV_TRY(std::vector<std::string> labels, regions::data_labels(*data));
  // A record is looked up for each label; a label the table cannot resolve fails the whole step.
  auto records = table->lookup(labels);
  if (!records.ok()) return Err{records.error().display()};

  // Groups in order of first appearance, found by their exact name.
  std::vector<regions::subset::Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  // `position` indexes the lookup result and becomes the member index handed to the averaging
  // helpers.
  for (std::size_t position = 0; position < records.value().size(); ++position) {
    const quorvane_brain::ChannelInfo& record = records.value()[position];
    std::string name;
    switch (p.by) {
      case GroupBy::Region:
        // A channel that lacks the chosen description is skipped and joins no group.
        if (!record.region) continue;
        name = *record.region;
        break;
      case GroupBy::Hemisphere:
        if (!record.hemisphere) continue;
        name = std::string(record.hemisphere->text());
        break;
      case GroupBy::Tag: {
        auto value = record.tag(*p.tag);
        if (!value) continue;
        name = std::string(*value);
        break;
      }
    }
    // Region `PFCm` on the left becomes `PFCm_left`; a channel with no hemisphere keeps plain
    // `PFCm`, a group separate from both split ones.
    if (p.split_hemispheres && record.hemisphere) name += "_" + std::string(record.hemisphere->text());
    // Only a new name receives the next group index. For regions A, B, A this gives A with members
    // {0, 2}, then B with {1}.
    auto [it, added] = index.try_emplace(name, groups.size());
    if (added) {
      groups.push_back({std::move(name), {position}});
    } else {
      groups[it->second].members.push_back(position);
    }
  }
  // If every channel was skipped, there is nothing to average.
  if (groups.empty()) return Err{std::string("no channel has the grouping description")};

  namespace subset = regions::subset;
  if (const auto* v = data->get_if<quorvane_connectivity::FunctionalConnectivity>())
    return one_output("averaged", wrapped(subset::average_connectivity(*v, groups)));
  return one_output("averaged", subset::combine_channels(*data, subset::Average(std::move(groups))));
}

}  // namespace quorvane_operations
