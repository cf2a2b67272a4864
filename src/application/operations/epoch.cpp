/*
 * Reads, writes and describes the epoch window parameter, which is either a window name or a table
 * of start and end offsets. It also turns the epoch record into checked EpochParams and runs the
 * `epoch` operation. Planning only validates the settings. A run copies the data input into the
 * matching EpochSource, merges close events when asked, and cuts the epochs.
 */
#include "application/operations/epoch.hpp"

#include <cmath>

#include "domain/base/format.hpp"
#include "domain/epochs/epochs.hpp"

namespace quorvane_operations {

using quorvane_base::Err;

namespace params {

Decoded<epoch::WindowParam> Value<epoch::WindowParam>::read(const Node& node) {
  // First as the window name, then as a fixed-window table; when neither
  // reads, one message for both (the attempts' own messages are not shown).
  if (Value<epoch::WindowName>::read(node).ok()) return epoch::WindowParam{};
  // The shape is built once, on first use, and shared by every later read. Both keys are required,
  // so a table without tmax_s fails.
  static const quorvane_pipeline::RecordShape kFixed{
      "Fixed", {{"tmin_s", true}, {"tmax_s", true}}, /*ignore_unknown=*/true};
  epoch::WindowParam::Fixed fixed;
  if (node.type == Node::Type::Table) {
    // The callback gets the field's position in kFixed, 0 for tmin_s and 1 for tmax_s, and stores
    // the number. A value that is not a number stops the read with read_f64's message.
    auto status = quorvane_pipeline::read_record(node, kFixed, [&](std::size_t index, const Node& value) {
      DecodeStatus result;
      auto number = quorvane_pipeline::read_f64(value);
      if (!number.ok()) return DecodeStatus{Err{number.error()}};
      (index == 0 ? fixed.tmin_s : fixed.tmax_s) = number.value();
      return result;
    });
    // A table that fails to read falls through to the same combined error as a string, number or
    // any other node.
    if (status.ok()) return epoch::WindowParam{fixed};
  }
  return Err{quorvane_pipeline::untagged_error(node, "WindowParam")};
}

Json Value<epoch::WindowParam>::write(const epoch::WindowParam& value) {
  if (!value.fixed) return Value<epoch::WindowName>::write(epoch::WindowName::Duration);
  Json out = Json::object();
  out["tmin_s"] = value.fixed->tmin_s;
  out["tmax_s"] = value.fixed->tmax_s;
  return out;
}

Json Value<epoch::WindowParam>::schema(SchemaContext& ctx) {
  // The name's definition is made first, so that it precedes WindowParam
  // under "$defs".
  Json name = Value<epoch::WindowName>::schema(ctx);
  return ctx.reference("WindowParam", [&](SchemaContext& inner) {
    Json fixed = Json::object();
    fixed["type"] = "object";
    Json properties = Json::object();
    properties["tmin_s"] = Value<double>::schema(inner);
    properties["tmax_s"] = Value<double>::schema(inner);
    fixed["properties"] = std::move(properties);
    fixed["required"] = Json::array({"tmin_s", "tmax_s"});
    Json out = Json::object();
    // The name comes first in anyOf, in the same order that read tries the two forms.
    out["anyOf"] = Json::array({nested_order(name), nested_order(fixed)});
    return out;
  });
}

}  // namespace params

namespace epoch {

quorvane_base::Result<quorvane_epochs::EpochParams, std::string> Params::epoch_params() const {
  // The test is negated so that NaN is refused as well, since NaN >= 0 is false; -0.5 and infinity
  // also fail. An absent gap passes.
  if (merge_gap_s && !(std::isfinite(*merge_gap_s) && *merge_gap_s >= 0.0))
    return Err{quorvane_base::fill("merge_gap_s must be finite and >= 0, got {}", *merge_gap_s)};
  quorvane_epochs::EpochParams out;
  out.lag_s = lag_s;
  // Only a fixed table sets a window; the duration name leaves the window as EpochParams
  // constructs it.
  if (window.fixed) out.window = quorvane_epochs::EpochParams::Window{window.fixed->tmin_s, window.fixed->tmax_s};
  out.conditions = conditions;
  out.min_cycles = min_cycles;
  // The remaining rules on lag, window, conditions and min_cycles are left to
  // EpochParams::validate, and its error becomes display text.
  auto valid = out.validate();
  if (!valid.ok()) return Err{valid.error().display()};
  return out;
}

}  // namespace epoch

namespace {

// The data port accepts four kinds, listed in the same order in which source_of tries them.
constexpr ArtifactKind kData[] = {ArtifactKind::Series, ArtifactKind::Decomposition, ArtifactKind::Instantaneous,
                                  ArtifactKind::TimeFrequency};
constexpr ArtifactKind kEvents[] = {ArtifactKind::Events};
constexpr ArtifactKind kEpochs[] = {ArtifactKind::Epochs};
constexpr Port kInputs[] = {{"data", kData}, {"events", kEvents}};
constexpr Port kOutputs[] = {{"epochs", kEpochs}};

// A deep copy of the data input in the matching source variant.
quorvane_base::Result<quorvane_epochs::EpochSource, std::string> source_of(const Artifact& data) {
  using quorvane_epochs::EpochSource;
  if (const auto* v = data.get_if<quorvane_signals::MultichannelSeries>()) return EpochSource(*v);
  if (const auto* v = data.get_if<quorvane_decomposition::Decomposition>()) return EpochSource(*v);
  if (const auto* v = data.get_if<quorvane_decomposition::InstantaneousModes>()) return EpochSource(*v);
  if (const auto* v = data.get_if<quorvane_spectral::TimeFrequencyMap>()) return EpochSource(*v);
  // Any other kind is named in the message through kind_name.
  return Err{quorvane_base::fill("input \"data\" cannot be epoched: it is {}", quorvane_pipeline::kind_name(data.kind()))};
}

}  // namespace

OperationDescriptor EpochOperation::descriptor() const { return {"epoch", kOperationVersion, kInputs, kOutputs}; }

std::string_view EpochOperation::summary() const {
  return "Cuts windows around events out of a full-run series, decomposition, instantaneous attributes or "
         "time\xe2\x80\x93"
         "frequency map, with an explicit haemodynamic lag (docs/epochs.md).";
}

quorvane_base::Status<std::string> EpochOperation::check(const epoch::Params& p) const {
  // The settings are built and then discarded, because planning only needs to know that they
  // validate.
  QV_TRY(auto settings, p.epoch_params());
  (void)settings;
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> EpochOperation::run(const Json& params,
                                                                    const ArtifactMap& inputs) const {
  QV_TRY(Params p, read(params));
  // The data input is looked up as a plain artifact rather than through input_of, because it may
  // hold any of four types; source_of then picks the variant.
  QV_TRY(const Artifact* data, find_input(inputs, "data"));
  QV_TRY(quorvane_epochs::EpochSource source, source_of(*data));
  QV_TRY(const auto* given, input_of<quorvane_epochs::Events>(inputs, "events", "events"));
  // Without merge_gap_s, the given events are copied unchanged.
  const quorvane_epochs::Events events = p.merge_gap_s ? given->merge_consecutive(*p.merge_gap_s) : *given;
  QV_TRY(quorvane_epochs::EpochParams settings, p.epoch_params());
  // The source and settings are moved into the cut, while the events are passed by reference.
  auto epochs = quorvane_epochs::Epochs::cut(std::move(source), events, std::move(settings));
  if (!epochs.ok()) return Err{epochs.error().display()};
  return single_output("epochs", std::move(epochs).value());
}

}  // namespace quorvane_operations
