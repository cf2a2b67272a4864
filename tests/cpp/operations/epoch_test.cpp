// The epoch operation: canonical parameters, schema, and cutting every kind
// of data around events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/operations/epoch.hpp"
#include "application/pipeline/json_text.hpp"
#include "fixtures.hpp"

namespace {

using quorvane_operations::EpochOperation;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;
namespace fx = quorvane_test::ops;

// Resolves the parameter text with a fresh operation and returns either the canonical parameters
// as compact JSON or the error message. That way each case below compares a single string,
// whichever way resolve went.
std::string resolved(const char* params) {
  auto r = EpochOperation().resolve(Json::parse(params));
  return r.ok() ? to_compact_json(r.value()) : r.error();
}

// Pins the published identity: the name, the version, which artifact kinds each input port
// accepts, and the single output port. Ports are rendered by fx::ports as "name: kind, kind; name:
// kind".
TEST(Epoch, DescriptorAndSummary) {
  EpochOperation op;
  auto d = op.descriptor();
  EXPECT_EQ(d.name, "epoch");
  EXPECT_EQ(d.version, "0.2.0");
  EXPECT_EQ(fx::ports(d.inputs), "data: series, decomposition, instantaneous, time_frequency; events: events");
  EXPECT_EQ(fx::ports(d.outputs), "epochs: epochs");
  EXPECT_EQ(op.summary(),
            "Cuts windows around events out of a full-run series, decomposition, instantaneous attributes or "
            "time\u2013frequency map, with an explicit haemodynamic lag (docs/epochs.md).");
}

// Each case gives parameter text and either the canonical text or the exact message. Canonical
// output lists the five keys in one fixed order, turns integers into floats (0 becomes 0.0) and
// fills the defaults: window "duration", conditions null, min_cycles 1.0, merge_gap_s null. An
// unknown key inside the fixed window (note) is dropped, while an unknown top-level key (lag) is
// refused. An empty condition label is kept. When merge_gap_s and min_cycles are both bad, the
// merge_gap_s message is the one returned.
TEST(Epoch, ResolveGivesCanonicalParametersOrTheMessage) {
  struct Case {
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {R"({"lag_s":0})",
       R"({"lag_s":0.0,"window":"duration","conditions":null,"min_cycles":1.0,"merge_gap_s":null})"},
      {R"({"merge_gap_s":null,"lag_s":5,"conditions":null})",
       R"({"lag_s":5.0,"window":"duration","conditions":null,"min_cycles":1.0,"merge_gap_s":null})"},
      {R"({"lag_s":-1.5,"window":{"tmin_s":-0.2,"tmax_s":0.5,"note":1},"conditions":[],"min_cycles":2,)"
       R"("merge_gap_s":0})",
       R"({"lag_s":-1.5,"window":{"tmin_s":-0.2,"tmax_s":0.5},"conditions":[],"min_cycles":2.0,"merge_gap_s":0.0})"},
      {R"({"lag_s":0,"window":{"tmax_s":1,"tmin_s":0},"conditions":["A",""]})",
       R"({"lag_s":0.0,"window":{"tmin_s":0.0,"tmax_s":1.0},"conditions":["A",""],"min_cycles":1.0,)"
       R"("merge_gap_s":null})"},
      {R"({})", "missing field `lag_s`"},
      {R"({"lag_s":0,"lag":1})",
       "unknown field `lag`, expected one of `lag_s`, `window`, `conditions`, `min_cycles`, `merge_gap_s`"},
      {R"({"lag_s":0,"window":"Duration"})", "data did not match any variant of untagged enum WindowParam"},
      {R"({"lag_s":0,"window":{}})", "data did not match any variant of untagged enum WindowParam"},
      {R"({"lag_s":0,"window":{"tmin_s":0}})", "data did not match any variant of untagged enum WindowParam"},
      {R"({"lag_s":0,"window":{"tmin_s":"0","tmax_s":1}})",
       "data did not match any variant of untagged enum WindowParam"},
      {R"({"lag_s":0,"window":null})", "data did not match any variant of untagged enum WindowParam"},
      {R"({"lag_s":0,"min_cycles":null})", "invalid type: null, expected f64"},
      {R"({"lag_s":null})", "invalid type: null, expected f64"},
      {R"({"lag_s":0,"conditions":"A"})", "invalid type: string \"A\", expected a sequence"},
      {R"({"lag_s":0,"window":{"tmin_s":0.5,"tmax_s":0.5}})", "fixed window needs tmax_s > tmin_s, got [0.5, 0.5)"},
      {R"({"lag_s":0,"merge_gap_s":-0.1})", "merge_gap_s must be finite and >= 0, got -0.1"},
      {R"({"lag_s":0,"merge_gap_s":-1,"min_cycles":0})", "merge_gap_s must be finite and >= 0, got -1"},
      {R"({"lag_s":0,"min_cycles":0})", "min_cycles must be finite and > 0, got 0"},
  };
  // The parameter text is streamed on failure so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(resolved(c.params), c.result) << c.params;

  // Non-finite settings (JSON cannot carry them; a TOML step can).
  const double inf = std::numeric_limits<double>::infinity();
  // Params is built directly to reach values that JSON parsing never produces, and epoch_params()
  // is the check that reports them.
  quorvane_operations::epoch::Params p;
  p.lag_s = inf;
  EXPECT_EQ(p.epoch_params().error(), "lag_s must be finite, got inf");
  p.lag_s = 0.0;
  // lag_s is reset so that its own message does not hide the window's.
  p.window.fixed = {-inf, 1.0};
  EXPECT_EQ(p.epoch_params().error(), "tmin_s must be finite, got -inf");
  p.window.fixed = {0.0, std::nan("")};
  EXPECT_EQ(p.epoch_params().error(), "tmax_s must be finite, got NaN");
  // tmax_s is still NaN here, yet the merge_gap_s message comes back, so merge_gap_s is checked
  // before the fixed window's bounds.
  p.merge_gap_s = inf;
  EXPECT_EQ(p.epoch_params().error(), "merge_gap_s must be finite and >= 0, got inf");
}

// Compares the whole parameter schema as compact text, so any change to key order, descriptions,
// defaults or the 2020-12 dialect fails here. WindowParam is an anyOf of the name "duration" and
// an object with both bounds required.
TEST(Epoch, SchemaAsPublished) {
  const std::string dialect = "https://json-schema.org/draft/2020-12/schema";
  EXPECT_EQ(
      to_compact_json(EpochOperation().params_schema()),
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("lag_s":{"type":"number","format":"double","description":"Required: shift added to event times )"
      R"((haemodynamic delay in fMRI; 0 for EEG)."},)"
      R"("window":{"$ref":"#/$defs/WindowParam","description":"`\"duration\"` uses each event's own length )"
      R"((blocks); `{ tmin_s = -0.2, tmax_s = 0.5 }` uses a fixed window around each onset (trials).",)"
      R"("default":"duration"},)"
      R"("conditions":{"type":["array","null"],"items":{"type":"string"},"description":"Keep only these event )"
      R"(labels; all by default.","default":null},)"
      R"("min_cycles":{"type":"number","format":"double","description":"A mode or frequency is resolvable in an )"
      "epoch when frequency \u00d7 epoch length \u2265 this, and, for maps with a cone of influence, the whole "
      R"(epoch is outside it (provisional default; docs/epochs.md).","default":1.0},)"
      R"("merge_gap_s":{"type":["number","null"],"format":"double","description":"Merge consecutive same-label )"
      R"(events (trials) into blocks when gaps are at most this long.","default":null}},)"
      R"("required":["lag_s"],"title":"Params","$schema":")" +
          dialect +
          R"(","$defs":{"WindowName":{"type":"string","enum":["duration"]},)"
          R"("WindowParam":{"anyOf":[{"$ref":"#/$defs/WindowName"},{"type":"object","properties":{)"
          R"("tmin_s":{"type":"number","format":"double"},"tmax_s":{"type":"number","format":"double"}},)"
          R"("required":["tmin_s","tmax_s"]}]}}})");
}

// Builds the input map for run and leaves out a port whose pointer is null, so the refusal tests
// can drop data or events.
ArtifactMap inputs(quorvane_pipeline::ArtifactPtr data, quorvane_pipeline::ArtifactPtr events) {
  ArtifactMap m;
  if (data) m.emplace("data", std::move(data));
  if (events) m.emplace("events", std::move(events));
  return m;
}

// Unwraps the epochs output and throws with the operation's message on failure, so a failed run
// shows why. It returns a copy of the held Epochs, not a reference into the map.
quorvane_epochs::Epochs epochs_of(const quorvane_base::Result<ArtifactMap, std::string>& r) {
  if (!r.ok()) throw std::runtime_error(r.error());
  return *r.value().at("epochs")->get_if<quorvane_epochs::Epochs>();
}

// Resolves the given parameters (lag 0 by default), runs on the inputs and returns "ok" or the
// run's error text. The parameters passed here are expected to resolve.
std::string run_error(const ArtifactMap& in, const char* params = R"({"lag_s":0})") {
  auto r = EpochOperation().run(EpochOperation().resolve(Json::parse(params)).value(), in);
  return r.ok() ? "ok" : r.error();
}

// Series at 10 Hz over 10 s (100 samples); events A at 1 s (2 s long), B at
// 3 s (0 s long), A at 4 s (0.5 s), A at 9.5 s (1 s, runs past the end).
TEST(Epoch, SeriesWithLagDurationsConditionsAndDrops) {
  // Three channels of 100 samples at 10 Hz, so sample s sits at s/10 s and the recording ends at
  // 10.000 s.
  auto series = Artifact::make(fx::series(3, 100, 10.0));
  auto events = Artifact::make(fx::events({{"A", 1.0, 2.0}, {"B", 3.0, 0.0}, {"A", 4.0, 0.5}, {"A", 9.5, 1.0}}));
  EpochOperation op;
  auto params = op.resolve(Json::parse(R"({"lag_s":0.25})")).value();
  const auto ran = op.run(params, inputs(series, events));
  const auto e = epochs_of(ran);
  // t0 = onset + 0.25; ends rounded up, end exclusive.
  ASSERT_EQ(e.size(), 2u);
  // First A: t0 = 1.0 + 0.25 = 1.25 s, which is sample 12.5, giving start 13. Its end, 1.25 + 2.0
  // = 3.25 s, is 32.5 and rounds up to 33, so the window holds samples 13 to 32. The window keeps
  // the event's own onset 1.0, not the shifted one.
  EXPECT_EQ(e.windows()[0], (quorvane_epochs::EpochWindow{"A", 1.0, 13, 33}));
  // Second A: 4.25 s gives 42.5, so start 43, and 4.75 s gives 47.5, so end 48, which is five
  // samples.
  EXPECT_EQ(e.windows()[1], (quorvane_epochs::EpochWindow{"A", 4.0, 43, 48}));
  ASSERT_EQ(e.dropped().size(), 2u);
  // B's zero length puts start and end both at 32.5, rounded to 33. The window is empty, below the
  // two-sample minimum.
  EXPECT_EQ(e.dropped()[0], (quorvane_epochs::DroppedEvent{"B", 3.0, "window holds 0 sample(s); at least 2 are needed"}));
  // The last A ends at 9.5 + 0.25 + 1.0 = 10.75 s, past the 10.000 s recording, so it is dropped
  // with that end time instead of being cut short.
  EXPECT_EQ(e.dropped()[1],
            (quorvane_epochs::DroppedEvent{"A", 9.5, "window ends at 10.750 s, after the recording (10.000 s)"}));
  // The output owns a copy of the whole input.
  EXPECT_EQ(e.source().series()->data(), series->get_if<quorvane_signals::MultichannelSeries>()->data());
  // Checked on the map's own artifact, because e is already a copy made by epochs_of and its
  // buffer address would prove nothing about the output.
  const auto* held = ran.value().at("epochs")->get_if<quorvane_epochs::Epochs>();
  EXPECT_NE(held->source().series()->data().data(),
            series->get_if<quorvane_signals::MultichannelSeries>()->data().data());
  // The resolved parameters travel with the output.
  EXPECT_EQ(e.params().lag_s, 0.25);

  // Fixed windows, conditions, negative lag.
  params = op.resolve(Json::parse(R"({"lag_s":-0.5,"window":{"tmin_s":-0.2,"tmax_s":0.3},"conditions":["A"]})"))
               .value();
  const auto f = epochs_of(op.run(params, inputs(series, events)));
  ASSERT_EQ(f.size(), 3u);
  // With lag -0.5 each t0 is onset - 0.5, and the window spans t0 - 0.2 to t0 + 0.3. Onset 1.0
  // gives 0.3 to 0.8 s, samples 3 to 8. Onset 9.5 gives 8.8 to 9.3 s, which now fits inside the
  // recording.
  EXPECT_EQ(f.windows()[0], (quorvane_epochs::EpochWindow{"A", 1.0, 3, 8}));
  EXPECT_EQ(f.windows()[1], (quorvane_epochs::EpochWindow{"A", 4.0, 33, 38}));
  EXPECT_EQ(f.windows()[2], (quorvane_epochs::EpochWindow{"A", 9.5, 88, 93}));
  EXPECT_TRUE(f.dropped().empty());  // B is filtered out without a trace
  EXPECT_EQ(f.params().conditions, std::vector<std::string>{"A"});

  // A window starting before the first sample.
  params = op.resolve(Json::parse(R"({"lag_s":-2})")).value();
  const auto g = epochs_of(op.run(params, inputs(series, events)));
  // lag -2 moves the first A to -1.0 s, so its start is before sample 0 and it is dropped with
  // that start time.
  EXPECT_EQ(g.dropped()[0], (quorvane_epochs::DroppedEvent{"A", 1.0, "window starts at -1.000 s, before the recording"}));

  // conditions [] keeps nothing and drops nothing; no events at all is fine.
  params = op.resolve(Json::parse(R"({"lag_s":0,"conditions":[]})")).value();
  const auto none = epochs_of(op.run(params, inputs(series, events)));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.dropped().empty());
  // An empty event list yields no windows and no drops rather than an error.
  const auto empty = epochs_of(op.run(op.resolve(Json::parse(R"({"lag_s":0})")).value(),
                                       inputs(series, Artifact::make(fx::events({})))));
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.dropped().empty());
}

// Merging looks at consecutive events across the whole list before conditions filters labels. So a
// B in between still separates two A events, even when the gap would allow merging.
TEST(Epoch, MergeGapsJoinSameLabelRunsBeforeTheLabelFilter) {
  auto series = Artifact::make(fx::series(1, 100, 10.0));
  EpochOperation op;
  // A at 0, B at 1, A at 2 (0.5 s each): B keeps the two A apart.
  auto abA = Artifact::make(fx::events({{"A", 0.0, 0.5}, {"B", 1.0, 0.5}, {"A", 2.0, 0.5}}));
  auto params = op.resolve(Json::parse(R"({"lag_s":0,"merge_gap_s":5,"conditions":["A"]})")).value();
  const auto e = epochs_of(op.run(params, inputs(series, abA)));
  ASSERT_EQ(e.size(), 2u);
  // Each A lasts 0.5 s at 10 Hz, five samples: 0 to 5 and 20 to 25. They stay unmerged despite
  // merge_gap_s 5.
  EXPECT_EQ(e.windows()[0], (quorvane_epochs::EpochWindow{"A", 0.0, 0, 5}));
  EXPECT_EQ(e.windows()[1], (quorvane_epochs::EpochWindow{"A", 2.0, 20, 25}));
  // Trials 1 s long every 1.5 s merge into one block with gap 0.5, not with 0.4.
  auto trials = Artifact::make(fx::events({{"T", 1.0, 1.0}, {"T", 2.5, 1.0}, {"T", 4.0, 1.0}}));
  params = op.resolve(Json::parse(R"({"lag_s":0,"merge_gap_s":0.5})")).value();
  const auto block = epochs_of(op.run(params, inputs(series, trials)));
  ASSERT_EQ(block.size(), 1u);
  // The merged block runs from the first onset, 1.0 s, to the last end, 4.0 + 1.0 = 5.0 s, which
  // is samples 10 to 50. It keeps the first onset and the label.
  EXPECT_EQ(block.windows()[0], (quorvane_epochs::EpochWindow{"T", 1.0, 10, 50}));
  params = op.resolve(Json::parse(R"({"lag_s":0,"merge_gap_s":0.4})")).value();
  // Gaps of exactly 0.5 s exceed 0.4, so all three trials stay apart. The run with 0.5 above shows
  // that a gap equal to merge_gap_s merges.
  EXPECT_EQ(epochs_of(op.run(params, inputs(series, trials))).size(), 3u);
  // Gap 0 merges touching events only.
  auto touching = Artifact::make(fx::events({{"T", 1.0, 1.0}, {"T", 2.0, 1.0}, {"T", 3.5, 1.0}}));
  params = op.resolve(Json::parse(R"({"lag_s":0,"merge_gap_s":0})")).value();
  const auto zero = epochs_of(op.run(params, inputs(series, touching)));
  // The first two touch (end 2.0 equals onset 2.0) and merge into samples 10 to 30. The third
  // starts 0.5 s after the second ends and stays alone.
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero.windows()[0], (quorvane_epochs::EpochWindow{"T", 1.0, 10, 30}));
}

// For each per-sample kind, one 2 s event at 1.0 s with lag 0 cuts samples 10 to 30. The output's
// source holds values equal to the input's.
TEST(Epoch, EveryPerSampleKindIsCutAndCopied) {
  auto events = Artifact::make(fx::events({{"A", 1.0, 2.0}}));
  EpochOperation op;
  // min_cycles 2 is carried into the output's parameters. Whether any mode or frequency is
  // resolvable is not checked here.
  auto params = op.resolve(Json::parse(R"({"lag_s":0,"min_cycles":2})")).value();
  auto decomposition = fx::decomposition(2, 3, 100, 10.0);
  const auto d = epochs_of(op.run(params, inputs(Artifact::make(decomposition), events)));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d.source().decomposition()->modes(), decomposition.modes());
  EXPECT_EQ(d.windows()[0].start, 10u);
  EXPECT_EQ(d.windows()[0].end, 30u);
  EXPECT_EQ(d.params().min_cycles, 2.0);
  auto instantaneous = fx::instantaneous(2, 3, 100, 10.0);
  const auto i = epochs_of(op.run(params, inputs(Artifact::make(instantaneous), events)));
  EXPECT_EQ(i.source().instantaneous()->frequency_hz(), instantaneous.frequency_hz());
  EXPECT_EQ(i.size(), 1u);
  // A map with one time column per sample and a sampling rate, which the operation accepts, unlike
  // the frame map refused below.
  auto map = fx::per_sample_map(3, 4, 100, 10.0);
  const auto m = epochs_of(op.run(params, inputs(Artifact::make(map), events)));
  EXPECT_EQ(m.source().time_frequency()->power(), map.power());
  EXPECT_EQ(m.windows()[0].end, 30u);
}

// Each refusal runs with lag 0 and checks the exact text for: a missing port; data of a kind that
// cannot be epoched (events, an earlier epochs output, a channel table); events that are not
// events; and a time–frequency map made of frames.
TEST(Epoch, RunRefusals) {
  auto series = Artifact::make(fx::series(1, 100, 10.0));
  auto events = Artifact::make(fx::events({{"A", 1.0, 2.0}}));
  EXPECT_EQ(run_error(inputs(nullptr, events)), "input \"data\" missing");
  EXPECT_EQ(run_error(inputs(series, nullptr)), "input \"events\" missing");
  EXPECT_EQ(run_error(inputs(events, events)), "input \"data\" cannot be epoched: it is events");
  // An epochs artifact is produced first so it can be fed back in as data.
  auto epochs = EpochOperation().run(EpochOperation().resolve(Json::parse(R"({"lag_s":0})")).value(),
                                     inputs(series, events));
  EXPECT_EQ(run_error(inputs(epochs.value().at("epochs"), events)), "input \"data\" cannot be epoched: it is epochs");
  EXPECT_EQ(run_error(inputs(Artifact::make(fx::channel_table()), events)),
            "input \"data\" cannot be epoched: it is channels");
  EXPECT_EQ(run_error(inputs(series, series)), "input \"events\" must be events");
  EXPECT_EQ(run_error(inputs(Artifact::make(fx::frame_map(1, 3, 5)), events)),
            "a time-frequency map can only be epoched when it has one time column per sample (CWT, Hilbert "
            "spectrum), not frames (STFT)");
  // Canonical parameters that a caller broke are refused with the same texts.
  auto r = EpochOperation().run(Json::parse(R"({"lag_s":0,"merge_gap_s":-1})"), inputs(series, events));
  // run was given unresolved JSON that resolve would refuse, and it still reports the resolve
  // message, so run checks its parameters itself.
  EXPECT_EQ(r.error(), "merge_gap_s must be finite and >= 0, got -1");
}

}  // namespace
