// select and region_average: parameters, schemas, output kinds, and their
// runs over every channel-bearing kind; the channel subsets and group means
// underneath.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/operations/regions.hpp"
#include "application/operations/subset.hpp"
#include "application/pipeline/json_text.hpp"
#include "fixtures.hpp"

namespace {

using quorvane_operations::RegionAverageOperation;
using quorvane_operations::SelectOperation;
using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactKind;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::ArtifactPtr;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;
namespace fx = quorvane_test::ops;
namespace subset = quorvane_operations::regions::subset;
using quorvane_connectivity::FunctionalConnectivity;
using quorvane_connectivity::Measure;
using H = quorvane_brain::Hemisphere;

// Tests select and region_average, which both read a channel-bearing artifact on port "data" and a
// channel table on port "channels", and also the subset helpers they build on. The helpers below
// resolve the parameters first, assemble the input map, run the operation on the canonical
// parameters, then unwrap the single output port into the expected C++ type and throw on an error
// or a wrong kind. Select keeps matching channels in the data's own order. region_average replaces
// channels that share a region, hemisphere or tag value with their mean, and labels the groups in
// order of first appearance.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The schema dialect string that both published schemas end with.
const std::string kDialect = "https://json-schema.org/draft/2020-12/schema";

template <class Op>
std::string resolved(const char* params) {
  // A fresh operation each time, so one case cannot affect the next. The result is canonical JSON
  // or the error text, so a case table can compare both in one column.
  auto r = Op().resolve(Json::parse(params));
  return r.ok() ? to_compact_json(r.value()) : r.error();
}

// A null pointer leaves its port out of the map, which is how the refusal tests produce a missing
// input.
ArtifactMap inputs(ArtifactPtr data, ArtifactPtr channels) {
  ArtifactMap m;
  if (data) m.emplace("data", std::move(data));
  if (channels) m.emplace("channels", std::move(channels));
  return m;
}

template <class Op>
quorvane_base::Result<ArtifactMap, std::string> run(const char* params, ArtifactPtr data,
                                                    ArtifactPtr channels = Artifact::make(fx::channel_table())) {
  Op op;
  auto canonical = op.resolve(Json::parse(params));
  // A resolve error is passed back unchanged, so the error column holds the same text as in the
  // Resolve tests.
  if (!canonical.ok()) return quorvane_base::Err{canonical.error()};
  // Runs on the canonical parameters, so these tests check the output of resolve rather than the
  // raw JSON.
  return op.run(canonical.value(), inputs(std::move(data), std::move(channels)));
}

template <class T, class Op = SelectOperation>
T output(const char* params, ArtifactPtr data, ArtifactPtr channels = Artifact::make(fx::channel_table())) {
  auto r = run<Op>(params, std::move(data), std::move(channels));
  if (!r.ok()) throw std::runtime_error(r.error());
  // The port follows from the operation type: select writes "selected", and the only other
  // operation used here, region_average, writes "averaged".
  const char* port = std::is_same_v<Op, SelectOperation> ? "selected" : "averaged";
  // The type of r depends on Op, so the template keyword is needed to call the member template
  // get_if.
  const T* value = r.value().at(port)->template get_if<T>();
  // Throwing rather than asserting lets a failing case report its reason text and stop the test.
  if (value == nullptr) throw std::runtime_error("wrong output kind");
  return *value;
}

template <class T>
T averaged(const char* params, ArtifactPtr data, ArtifactPtr channels = Artifact::make(fx::channel_table())) {
  // The same unwrapping as output, but through region_average and its "averaged" port.
  return output<T, RegionAverageOperation>(params, std::move(data), std::move(channels));
}

// ---------------------------------------------------------------- parameters

TEST(Select, DescriptorSummaryAndOutputKind) {
  SelectOperation op;
  auto d = op.descriptor();
  EXPECT_EQ(d.name, "select");
  EXPECT_EQ(d.version, "0.2.0");
  const std::string kinds =
      "series, decomposition, instantaneous, time_frequency, epochs, functional_connectivity, loadings, channels";
  EXPECT_EQ(fx::ports(d.inputs), "data: " + kinds + "; channels: channels");
  EXPECT_EQ(fx::ports(d.outputs), "selected: " + kinds);
  EXPECT_EQ(op.summary(), "Keeps the channels whose name, region, hemisphere or tags match the rules (docs/regions.md).");
  // The output kind follows the kind bound to "data": Loadings in gives Loadings out, Channels in
  // gives Channels out. With nothing bound to "data", the answer falls back to Series.
  EXPECT_EQ(op.output_kind(d.outputs[0], {{"data", ArtifactKind::Loadings}, {"channels", ArtifactKind::Channels}}),
            ArtifactKind::Loadings);
  EXPECT_EQ(op.output_kind(d.outputs[0], {{"data", ArtifactKind::Channels}}), ArtifactKind::Channels);
  EXPECT_EQ(op.output_kind(d.outputs[0], {}), ArtifactKind::Series);
}

TEST(Select, Resolve) {
  struct Case {
    const char* params;
    const char* result;
  };
  // The canonical form drops null fields and empty tag tables, writes rule fields as region,
  // hemisphere, tags, and gives the tag keys here back sorted (z, a becomes a, z). An empty rule
  // list is refused, while an empty rule matches everything. Hemisphere names must be lower case,
  // exactly left or right.
  const Case cases[] = {
      {R"({"rules":[{}]})", R"({"rules":[{}]})"},
      {R"({"rules":[{"tags":{"z":"1*","a":"x"},"hemisphere":"left","name":null,"region":"P*"},{"tags":{}}]})",
       R"({"rules":[{"region":"P*","hemisphere":"left","tags":{"a":"x","z":"1*"}},{}]})"},
      {R"({"rules":[]})", "a selection needs at least one rule; an empty rule selects every channel"},
      {R"({})", "missing field `rules`"},
      {R"({"rules":[{}],"mode":1})", "unknown field `mode`, expected `rules`"},
      {R"({"rules":[{"side":"left"}]})",
       "unknown field `side`, expected one of `name`, `region`, `hemisphere`, `tags`"},
      {R"({"rules":[{"hemisphere":"Left"}]})", "unknown variant `Left`, expected `left` or `right`"},
      {R"({"rules":[{"hemisphere":"lh"}]})", "unknown variant `lh`, expected `left` or `right`"},
      {R"({"rules":[{"tags":{"yeo17":1}}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved<SelectOperation>(c.params), c.result) << c.params;
}

TEST(Select, SchemaAsPublished) {
  // The whole compact text is compared, so any change to field order, wording or $defs names fails
  // this test.
  EXPECT_EQ(to_compact_json(SelectOperation().params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{"rules":{"type":"array",)"
            R"("items":{"$ref":"#/$defs/RuleParams"},"description":"Channels matching any rule are kept. A rule has )"
            R"(any of `name`, `region`, `hemisphere` (`left`/`right`) and `tags` (a table); all of them must match. )"
            R"(Text matches exactly, or with `*` wildcards."}},"required":["rules"],"title":"SelectParams",)"
            R"("$schema":")" + kDialect +
                R"(","$defs":{"RuleParams":{"type":"object","additionalProperties":false,"properties":{)"
                R"("name":{"type":["string","null"],"description":"Channel name, exactly or with `*` wildcards."},)"
                R"("region":{"type":["string","null"],"description":"Region label, exactly or with `*` wildcards."},)"
                R"("hemisphere":{"anyOf":[{"$ref":"#/$defs/Side"},{"type":"null"}],"description":"`left` or )"
                R"(`right`."},"tags":{"type":"object","additionalProperties":{"type":"string"},"description":"Tag )"
                R"(values that must all match, for example `{ yeo17 = \"Default*\" }`."}}},)"
                R"("Side":{"type":"string","enum":["left","right"]}}})");
}

TEST(RegionAverage, DescriptorSummaryAndOutputKind) {
  RegionAverageOperation op;
  auto d = op.descriptor();
  EXPECT_EQ(d.name, "region_average");
  EXPECT_EQ(d.version, "0.2.0");
  // Fewer kinds than select accepts: instantaneous, loadings and channel tables cannot be
  // averaged.
  const std::string kinds = "series, decomposition, time_frequency, epochs, functional_connectivity";
  EXPECT_EQ(fx::ports(d.inputs), "data: " + kinds + "; channels: channels");
  EXPECT_EQ(fx::ports(d.outputs), "averaged: " + kinds);
  EXPECT_EQ(op.summary(),
            "Averages channels by region, hemisphere or tag (functional connectivity in Fisher z) (docs/regions.md).");
  EXPECT_EQ(op.output_kind(d.outputs[0], {{"data", ArtifactKind::Epochs}}), ArtifactKind::Epochs);
  EXPECT_EQ(op.output_kind(d.outputs[0], {{"data", ArtifactKind::FunctionalConnectivity}}),
            ArtifactKind::FunctionalConnectivity);
  // With only the channel table bound, the output kind falls back to Series.
  EXPECT_EQ(op.output_kind(d.outputs[0], {{"channels", ArtifactKind::Channels}}), ArtifactKind::Series);
}

TEST(RegionAverage, Resolve) {
  struct Case {
    const char* params;
    const char* result;
  };
  // split_hemispheres defaults to false and is always written out, and a null tag is dropped. When
  // both tag and split_hemispheres conflict with by = hemisphere, the tag message is the one
  // returned.
  const Case cases[] = {
      {R"({"by":"region"})", R"({"by":"region","split_hemispheres":false})"},
      {R"({"split_hemispheres":true,"tag":null,"by":"region"})", R"({"by":"region","split_hemispheres":true})"},
      {R"({"by":"tag","tag":"yeo17"})", R"({"by":"tag","tag":"yeo17","split_hemispheres":false})"},
      {R"({"by":"tag"})", "by = \"tag\" needs `tag`, the tag key to group by"},
      {R"({"by":"region","tag":"yeo17"})", "`tag` applies only with by = \"tag\""},
      {R"({"by":"hemisphere","split_hemispheres":true})", "split_hemispheres has no effect when grouping by hemisphere"},
      {R"({"by":"hemisphere","tag":"x","split_hemispheres":true})", "`tag` applies only with by = \"tag\""},
      {R"({})", "missing field `by`"},
      {R"({"by":"Region"})", "unknown variant `Region`, expected one of `region`, `hemisphere`, `tag`"},
      {R"({"by":"region","split_hemispheres":null})", "invalid type: null, expected a boolean"},
      {R"({"by":"region","hemi":true})",
       "unknown field `hemi`, expected one of `by`, `tag`, `split_hemispheres`"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved<RegionAverageOperation>(c.params), c.result) << c.params;
}

TEST(RegionAverage, SchemaAsPublished) {
  EXPECT_EQ(to_compact_json(RegionAverageOperation().params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{)"
            R"("by":{"$ref":"#/$defs/GroupBy","description":"Group channels by `region`, `hemisphere` or `tag`."},)"
            R"("tag":{"type":["string","null"],"description":"Tag key to group by when `by = \"tag\"`, for example )"
            R"(`yeo17`."},"split_hemispheres":{"type":"boolean","description":"Keep left and right apart: )"
            R"(`PFCm_left`, `PFCm_right`.","default":false}},"required":["by"],"title":"AverageParams",)"
            R"("$schema":")" + kDialect +
                R"(","$defs":{"GroupBy":{"type":"string","enum":["region","hemisphere","tag"]}}})");
}

// ---------------------------------------------------------------- select runs

// Rows of a matrix-like value as vectors, for comparisons.
std::vector<double> row(const quorvane_base::Matrix& m, std::size_t r) {
  std::vector<double> out;
  // Columns are counted by dim(1), the sample axis of a channel-by-sample matrix.
  for (std::size_t s = 0; s < m.dim(1); ++s) out.push_back(m(r, s));
  return out;
}

TEST(Select, KeepsMatchingChannelsInDataOrder) {
  // Data channels in an order other than the table's.
  auto source = fx::series(4, 20, 5.0, {"ch3", "ch2", "ch1", "ch0"});
  auto data = Artifact::make(source);
  struct Case {
    const char* params;
    std::vector<std::string> labels;
  };
  // Rules combine as a union and the fields inside one rule as an intersection. A channel matched
  // by several rules appears once. name "*" keeps all four channels, but region "*" drops ch3, so
  // a channel without a region fails any region rule, even a bare wildcard.
  const Case cases[] = {
      {R"({"rules":[{}]})", {"ch3", "ch2", "ch1", "ch0"}},
      {R"({"rules":[{"name":"*"}]})", {"ch3", "ch2", "ch1", "ch0"}},
      {R"({"rules":[{"region":"*"}]})", {"ch2", "ch1", "ch0"}},
      {R"({"rules":[{"name":"ch0"},{"region":"PFC*"},{"name":"ch*"}]})", {"ch3", "ch2", "ch1", "ch0"}},
      {R"({"rules":[{"name":"ch0"},{"name":"ch2"}]})", {"ch2", "ch0"}},
      {R"({"rules":[{"hemisphere":"left","tags":{"yeo17":"Default*"}}]})", {"ch0"}},
      {R"({"rules":[{"tags":{"yeo17":"Default*"}}]})", {"ch2", "ch0"}},
      {R"({"rules":[{"hemisphere":"right"}]})", {"ch2", "ch1"}},
      {R"({"rules":[{"region":"P*m","hemisphere":"right"}]})", {"ch2"}},
  };
  for (const Case& c : cases) {
    auto out = output<quorvane_signals::MultichannelSeries>(c.params, data);
    EXPECT_EQ(out.labels(), c.labels) << c.params;
    EXPECT_EQ(out.sampling_rate(), 5.0);
    for (std::size_t k = 0; k < c.labels.size(); ++k) {
      // The source rows hold ch3, ch2, ch1, ch0, so label chN sits at row 3 - N; ch1, for
      // instance, is read from row 2. This reads the digit at position 2, so it only works for the
      // single-digit names here.
      std::size_t from = 3 - static_cast<std::size_t>(c.labels[k][2] - '0');
      EXPECT_EQ(row(out.data(), k), row(source.data(), from)) << c.params;
    }
  }
}

TEST(Select, EveryKindKeepsItsOwnParts) {
  const char* params = R"({"rules":[{"name":"ch2"},{"name":"ch0"}]})";
  // The rules name ch2 first, yet the result is ch0, ch2: data order wins. Output channel 1 is
  // source channel 2, which shows that modes are indexed (mode, channel, sample).
  auto d = output<quorvane_decomposition::Decomposition>(params, Artifact::make(fx::decomposition(2, 3, 10, 4.0)));
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"ch0", "ch2"}));
  EXPECT_EQ(d.modes()(1, 1, 4), fx::value(1, 2, 4));
  // Centre frequencies, per mode, and the aligned flag pass through untouched.
  EXPECT_EQ(d.centre_frequencies_hz(), (std::vector<double>{0.5, 1.5}));
  EXPECT_TRUE(d.aligned_across_channels());

  auto i = output<quorvane_decomposition::InstantaneousModes>(params, Artifact::make(fx::instantaneous(2, 3, 10, 4.0)));
  EXPECT_EQ(i.labels(), (std::vector<std::string>{"ch0", "ch2"}));
  EXPECT_EQ(i.frequency_hz()(1, 1, 3), 0.01 * fx::value(1, 2, 3));

  auto m = output<quorvane_spectral::TimeFrequencyMap>(params, Artifact::make(fx::per_sample_map(3, 2, 10, 4.0)));
  // The first axis of power is the channel axis: output channel 1 (ch2) reads source row 2 at the
  // same frequency and sample.
  EXPECT_EQ(m.power()(1, 1, 5), fx::per_sample_map(3, 2, 10, 4.0).power()(2, 1, 5));
  EXPECT_EQ(m.sampling_rate(), 4.0);
  ASSERT_TRUE(m.reliable());
  EXPECT_EQ((*m.reliable())(0, 0), 0);
  // A frame-based map has no sampling rate and no reliability mask, and selection must not invent
  // either.
  auto frames = output<quorvane_spectral::TimeFrequencyMap>(params, Artifact::make(fx::frame_map(3, 2, 4)));
  EXPECT_FALSE(frames.sampling_rate());
  EXPECT_FALSE(frames.reliable());

  auto loadings = quorvane_decomposition::Loadings::create(quorvane_base::Matrix({2, 3}, {1, 2, 3, 4, 5, 6}),
                                                           {"L0", "L1"}, fx::labels(3))
                      .value();
  auto l = output<quorvane_decomposition::Loadings>(params, Artifact::make(loadings));
  // Loadings keep channels as columns: from rows {1,2,3} and {4,5,6}, keeping ch0 and ch2 leaves
  // columns 0 and 2, giving {1,3} and {4,6}.
  EXPECT_EQ(l.values(), quorvane_base::Matrix({2, 2}, {1, 3, 4, 6}));
  EXPECT_EQ(l.latent_labels(), (std::vector<std::string>{"L0", "L1"}));

  // A channel table can itself be the data; the rows of the kept channels are returned unchanged.
  auto t = output<quorvane_brain::ChannelTable>(params, Artifact::make(fx::channel_table()));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], fx::channel_table()[0]);
  EXPECT_EQ(t[1], fx::channel_table()[2]);
}

FunctionalConnectivity connectivity(Measure measure, std::vector<double> upper, std::size_t n) {
  // One symmetric matrix per window (2 windows × 1 component), the upper
  // triangle given row by row; the diagonal 1 (NaN for Fisher z).
  quorvane_base::Array4 values({2, 1, n, n});
  for (std::size_t w = 0; w < 2; ++w) {
    // k walks the upper triangle row by row; for n = 4 the six values fill (0,1), (0,2), (0,3),
    // (1,2), (1,3), (2,3).
    std::size_t k = 0;
    for (std::size_t a = 0; a < n; ++a) {
      values(w, 0, a, a) = measure == Measure::PearsonFisherZ ? kNaN : 1.0;
      for (std::size_t b = a + 1; b < n; ++b, ++k) {
        // Window 1 holds half of window 0, so tests can tell the windows apart.
        const double v = w == 0 ? upper[k] : upper[k] / 2.0;
        values(w, 0, a, b) = v;
        values(w, 0, b, a) = v;
      }
    }
  }
  auto fc = FunctionalConnectivity::create(std::move(values), measure, fx::labels(n)).value();
  fc = FunctionalConnectivity::with_centre_frequencies(std::move(fc), {7.5}).value();
  // Two windows, A and B, and the mask {1, 0} that the tests later read back as resolvable.
  return FunctionalConnectivity::with_windows(std::move(fc), {{"A", 1.0}, {"B", 2.0}},
                                              quorvane_base::BoolMatrix({2, 1}, {1, 0}))
      .value();
}

TEST(Select, ConnectivityKeepsRowsAndColumns) {
  auto fc = connectivity(Measure::Plv, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 4);
  auto table = quorvane_brain::ChannelTable::create(
                   {fx::channel("ch0", "A", H::Left), fx::channel("ch1", "B", H::Left),
                    fx::channel("ch2", "A", H::Right), fx::channel("ch3", "B", H::Right)})
                   .value();
  // Region B in this table is ch1 and ch3.
  auto out = output<FunctionalConnectivity>(R"({"rules":[{"region":"B"}]})", Artifact::make(fc), Artifact::make(table));
  EXPECT_EQ(out.labels(), (std::vector<std::string>{"ch1", "ch3"}));
  ASSERT_EQ(out.values().shape(), (std::array<std::size_t, 4>{2, 1, 2, 2}));
  // Rows and columns are both reduced: the kept pair (0,1) is the source pair (1,3).
  EXPECT_EQ(out.values()(0, 0, 0, 1), fc.values()(0, 0, 1, 3));
  EXPECT_EQ(out.values()(1, 0, 1, 0), fc.values()(1, 0, 3, 1));
  EXPECT_EQ(out.values()(1, 0, 1, 1), 1.0);
  EXPECT_EQ(out.measure(), Measure::Plv);
  // Window, resolvable and centre-frequency metadata do not depend on channels and must come
  // through equal.
  EXPECT_EQ(out.windows(), fc.windows());
  EXPECT_EQ(out.resolvable(), fc.resolvable());
  EXPECT_EQ(out.centre_frequencies_hz(), fc.centre_frequencies_hz());
}

TEST(Select, EpochsOfEverySourceKeepTheirWindows) {
  auto events = fx::events({{"A", 1.0, 2.0}, {"B", 9.0, 5.0}});
  quorvane_epochs::EpochParams settings;
  // One pass per epoch source kind: series, decomposition, instantaneous modes and per-sample map.
  for (int kind = 0; kind < 4; ++kind) {
    auto source = kind == 0   ? quorvane_epochs::EpochSource(fx::series(3, 40, 4.0))
                  : kind == 1 ? quorvane_epochs::EpochSource(fx::decomposition(2, 3, 40, 4.0))
                  : kind == 2 ? quorvane_epochs::EpochSource(fx::instantaneous(2, 3, 40, 4.0))
                              : quorvane_epochs::EpochSource(fx::per_sample_map(3, 2, 40, 4.0));
    auto epochs = quorvane_epochs::Epochs::cut(source, events, settings).value();
    auto out = output<quorvane_epochs::Epochs>(R"({"rules":[{"name":"ch1"}]})", Artifact::make(epochs));
    EXPECT_EQ(out.source().kind(), source.kind());
    EXPECT_EQ(out.source().labels(), std::vector<std::string>{"ch1"});
    EXPECT_TRUE(std::ranges::equal(out.windows(), epochs.windows()));
    // Cutting leaves one event in dropped, and selection must carry the dropped list over
    // unchanged, like the windows.
    ASSERT_EQ(out.dropped().size(), 1u);
    EXPECT_EQ(out.dropped()[0], epochs.dropped()[0]);
  }
}

TEST(Select, Refusals) {
  auto series = Artifact::make(fx::series(2, 10, 1.0));
  auto table = Artifact::make(fx::channel_table());
  const char* any = R"({"rules":[{}]})";
  // Calling run directly, without resolve, shows that run refuses an empty rule list by itself.
  EXPECT_EQ(SelectOperation().run(Json::parse(R"({"rules":[]})"), inputs(series, table)).error(),
            "a selection needs at least one rule; an empty rule selects every channel");
  EXPECT_EQ(run<SelectOperation>(any, nullptr).error(), "input \"data\" missing");
  // Events carry no channel axis, so they are refused before any rule is tried.
  EXPECT_EQ(run<SelectOperation>(any, Artifact::make(fx::events({}))).error(), "a events has no channels");
  EXPECT_EQ(run<SelectOperation>(any, series, nullptr).error(), "input \"channels\" missing");
  EXPECT_EQ(run<SelectOperation>(any, series, series).error(), "input \"channels\" must be a channel table, not a series");
  // A label that the table lacks fails even when no rule would match it.
  EXPECT_EQ(run<SelectOperation>(R"({"rules":[{"name":"ch0"}]})", Artifact::make(fx::series(2, 10, 1.0, {"ch0", "x"})))
                .error(),
            "channel \"x\" is not in the channel table");
  // Rules that match nothing are refused rather than giving an empty output. Name matching is
  // case-sensitive, so CH0 finds nothing.
  EXPECT_EQ(run<SelectOperation>(R"({"rules":[{"region":"V2"}]})", series).error(), "the selection matches no channel");
  EXPECT_EQ(run<SelectOperation>(R"({"rules":[{"name":"CH0"}]})", series).error(), "the selection matches no channel");
}

// ---------------------------------------------------------------- region_average runs

// The mean of rows of a series, as the group mean defines it.
std::vector<double> mean_rows(const quorvane_base::Matrix& m, std::vector<std::size_t> rows) {
  // Sums each listed row, then divides by the number of rows.
  std::vector<double> out(m.dim(1), 0.0);
  for (std::size_t r : rows)
    for (std::size_t s = 0; s < out.size(); ++s) out[s] += m(r, s);
  for (double& v : out) v /= static_cast<double>(rows.size());
  return out;
}

TEST(RegionAverage, GroupsByRegionHemisphereAndTag) {
  auto source = fx::series(4, 12, 2.0);
  auto data = Artifact::make(source);
  const auto& x = source.data();
  struct Case {
    const char* params;
    std::vector<std::string> labels;
    std::vector<std::vector<std::size_t>> members;
  };
  // In the fixture table, ch0 and ch2 share region PFCm and ch1 is V1. Hemisphere puts ch0 on the
  // left and ch1, ch2 on the right. ch3 belongs to no group, so only rows 0 to 2 appear. Group
  // labels follow first appearance, and split groups get a _left or _right suffix.
  const Case cases[] = {
      {R"({"by":"region"})", {"PFCm", "V1"}, {{0, 2}, {1}}},
      {R"({"by":"region","split_hemispheres":true})", {"PFCm_left", "V1_right", "PFCm_right"}, {{0}, {1}, {2}}},
      {R"({"by":"hemisphere"})", {"left", "right"}, {{0}, {1, 2}}},
      {R"({"by":"tag","tag":"yeo17"})", {"DefaultA", "VisCent", "DefaultB"}, {{0}, {1}, {2}}},
  };
  for (const Case& c : cases) {
    auto out = averaged<quorvane_signals::MultichannelSeries>(c.params, data);
    EXPECT_EQ(out.labels(), c.labels) << c.params;
    EXPECT_EQ(out.sampling_rate(), 2.0);
    for (std::size_t g = 0; g < c.members.size(); ++g) EXPECT_EQ(row(out.data(), g), mean_rows(x, c.members[g]));
  }
  // Tags shared across hemispheres, with a channel without a side.
  auto table = quorvane_brain::ChannelTable::create({fx::channel("a", "R", H::Left, {{"net", "N"}}),
                                                    fx::channel("b", "R", H::Right, {{"net", "N"}}),
                                                    fx::channel("c", "r", std::nullopt, {{"net", "N"}}),
                                                    fx::channel("d", "R", H::Left, {{"net", "M"}})})
                   .value();
  auto abcd = Artifact::make(fx::series(4, 6, 1.0, {"a", "b", "c", "d"}));
  // a and b share tag N on opposite sides, so they split into N_left and N_right. c has no side,
  // so it stays as plain N. d is M on the left. The groups keep first-appearance order.
  auto split = averaged<quorvane_signals::MultichannelSeries>(R"({"by":"tag","tag":"net","split_hemispheres":true})",
                                                              abcd, Artifact::make(table));
  EXPECT_EQ(split.labels(), (std::vector<std::string>{"N_left", "N_right", "N", "M_left"}));
  // Case is kept: R and r are two groups, in order of first appearance.
  auto regions = averaged<quorvane_signals::MultichannelSeries>(R"({"by":"region"})", abcd, Artifact::make(table));
  EXPECT_EQ(regions.labels(), (std::vector<std::string>{"R", "r"}));
  // Group R holds a, b and d, that is rows 0, 1 and 3, while c forms r alone.
  EXPECT_EQ(row(regions.data(), 0), mean_rows(fx::series(4, 6, 1.0).data(), {0, 1, 3}));
}

TEST(RegionAverage, DecompositionsMapsAndEpochs) {
  const char* params = R"({"by":"region"})";
  // Per-channel centre frequencies: mean per group, mode centres their median.
  quorvane_base::Matrix per_channel({2, 4}, {1.0, 2.0, 3.0, 9.0, kNaN, 4.0, kNaN, 5.0});
  auto pc = quorvane_decomposition::Decomposition::per_channel(fx::array3(2, 4, 8), per_channel, fx::labels(4), 2.0)
                .value();
  auto d = averaged<quorvane_decomposition::Decomposition>(params, Artifact::make(pc));
  EXPECT_EQ(d.labels(), (std::vector<std::string>{"PFCm", "V1"}));
  // Per-channel centres make the result unaligned, even after averaging.
  EXPECT_FALSE(d.aligned_across_channels());
  ASSERT_TRUE(d.channel_centre_frequencies_hz());
  EXPECT_EQ((*d.channel_centre_frequencies_hz())(0, 0), 2.0);
  EXPECT_EQ((*d.channel_centre_frequencies_hz())(0, 1), 2.0);
  EXPECT_TRUE(std::isnan((*d.channel_centre_frequencies_hz())(1, 0)));  // a member lacks mode 1
  EXPECT_EQ((*d.channel_centre_frequencies_hz())(1, 1), 4.0);
  EXPECT_EQ(d.centre_frequencies_hz()[0], 2.0);
  EXPECT_EQ(d.centre_frequencies_hz()[1], 4.0);
  // PFCm is the mean of source channels 0 and 2 at the same mode and sample.
  EXPECT_EQ(d.modes()(1, 0, 3), (fx::value(1, 0, 3) + fx::value(1, 2, 3)) / 2.0);
  // Without per-channel centres: centres and flag carried over.
  auto plain = averaged<quorvane_decomposition::Decomposition>(params, Artifact::make(fx::decomposition(2, 4, 8, 2.0)));
  EXPECT_EQ(plain.centre_frequencies_hz(), (std::vector<double>{0.5, 1.5}));
  EXPECT_TRUE(plain.aligned_across_channels());

  auto map = fx::per_sample_map(4, 3, 8, 2.0);
  auto m = averaged<quorvane_spectral::TimeFrequencyMap>(params, Artifact::make(map));
  // Group 0 averages channels 0 and 2. Group 1 has the single channel 1, so its value is copied.
  EXPECT_EQ(m.power()(0, 2, 5), (map.power()(0, 2, 5) + map.power()(2, 2, 5)) / 2.0);
  EXPECT_EQ(m.power()(1, 1, 1), map.power()(1, 1, 1));
  EXPECT_EQ(m.sampling_rate(), 2.0);
  EXPECT_EQ(m.reliable(), map.reliable());
  EXPECT_EQ(m.times_s(), map.times_s());

  auto events = fx::events({{"A", 0.5, 2.0}, {"A", 3.9, 2.0}});
  auto epochs = quorvane_epochs::Epochs::cut(quorvane_epochs::EpochSource(fx::series(4, 8, 2.0)), events, {}).value();
  auto e = averaged<quorvane_epochs::Epochs>(R"({"by":"hemisphere"})", Artifact::make(epochs));
  EXPECT_EQ(e.source().labels(), (std::vector<std::string>{"left", "right"}));
  EXPECT_TRUE(std::ranges::equal(e.windows(), epochs.windows()));
  EXPECT_TRUE(std::ranges::equal(e.dropped(), epochs.dropped()));
  // Group right is ch1 and ch2. Windows and the dropped list are unchanged.
  EXPECT_EQ(row(e.source().series()->data(), 1), mean_rows(fx::series(4, 8, 2.0).data(), {1, 2}));

  auto inst = quorvane_epochs::Epochs::cut(quorvane_epochs::EpochSource(fx::instantaneous(1, 4, 8, 2.0)), events, {})
                  .value();
  // Epochs cut from instantaneous modes are refused rather than averaged, even though the same
  // source kind can be selected.
  EXPECT_EQ(run<RegionAverageOperation>(params, Artifact::make(inst)).error(),
            "averaging instantaneous frequency across channels is not meaningful");
}

TEST(RegionAverage, NaNAndOverflowInGroupMeans) {
  // A NaN member makes the group's value NaN; a sum that overflows is refused
  // by the series constructor as a non-finite value.
  quorvane_base::Array3 modes = fx::array3(1, 4, 4);
  // The NaN sits at channel 2, sample 1, so group PFCm (channels 0 and 2) is NaN at sample 1 but
  // finite at sample 2.
  modes(0, 2, 1) = kNaN;
  auto d = quorvane_decomposition::Decomposition::create(std::move(modes), {1.0}, fx::labels(4), true, 1.0).value();
  auto out = averaged<quorvane_decomposition::Decomposition>(R"({"by":"region"})", Artifact::make(d));
  EXPECT_TRUE(std::isnan(out.modes()(0, 0, 1)));
  EXPECT_FALSE(std::isnan(out.modes()(0, 0, 2)));
  quorvane_base::Matrix big({4, 2}, std::numeric_limits<double>::max());
  auto series = quorvane_signals::MultichannelSeries::create(std::move(big), fx::labels(4), 1.0).value();
  // ch0 and ch2 are summed: max + max is already infinity before the division by 2, and infinity /
  // 2 stays infinite, so channel 0, sample 0 is refused.
  EXPECT_EQ(run<RegionAverageOperation>(R"({"by":"region"})", Artifact::make(series)).error(),
            "non-finite value at channel 0, sample 0");
}

TEST(RegionAverage, ConnectivityBlockMeans) {
  // Groups {0, 1} and {2}: the worked example.
  const double r01 = 0.3, r02 = -0.5, r12 = 0.8;
  auto table = quorvane_brain::ChannelTable::create(
                   {fx::channel("ch0", "A", std::nullopt), fx::channel("ch1", "A", std::nullopt),
                    fx::channel("ch2", "B", std::nullopt)})
                   .value();
  auto pearson = connectivity(Measure::Pearson, {r01, r02, r12}, 3);
  // Pearson input is turned into Fisher z before averaging, so the output measure changes.
  auto z = averaged<FunctionalConnectivity>(R"({"by":"region"})", Artifact::make(pearson), Artifact::make(table));
  EXPECT_EQ(z.measure(), Measure::PearsonFisherZ);
  EXPECT_EQ(z.labels(), (std::vector<std::string>{"A", "B"}));
  // The A-B block averages the z of every cross pair, here (0,2) and (1,2).
  EXPECT_NEAR(z.values()(0, 0, 0, 1), (std::atanh(r02) + std::atanh(r12)) / 2.0, 1e-15);
  EXPECT_NEAR(z.values()(0, 0, 1, 0), (std::atanh(r02) + std::atanh(r12)) / 2.0, 1e-15);
  // A diagonal block averages only pairs of different members, here (0,1). Group B has a single
  // member and no such pair, so its diagonal block is NaN.
  EXPECT_NEAR(z.values()(0, 0, 0, 0), std::atanh(r01), 1e-15);
  EXPECT_TRUE(std::isnan(z.values()(0, 0, 1, 1)));
  // Window 1 holds halved correlations, and they are transformed before averaging.
  EXPECT_NEAR(z.values()(1, 0, 0, 1), (std::atanh(r02 / 2) + std::atanh(r12 / 2)) / 2.0, 1e-15);
  EXPECT_EQ(z.windows(), pearson.windows());
  EXPECT_EQ(z.resolvable(), pearson.resolvable());
  EXPECT_EQ(z.centre_frequencies_hz(), pearson.centre_frequencies_hz());

  auto plv = averaged<FunctionalConnectivity>(R"({"by":"region"})",
                                              Artifact::make(connectivity(Measure::Plv, {r01, 0.5, r12}, 3)),
                                              Artifact::make(table));
  EXPECT_EQ(plv.measure(), Measure::Plv);
  // PLV is averaged as it is, without any transform: (0.5 + 0.8) / 2 = 0.65.
  EXPECT_DOUBLE_EQ(plv.values()(0, 0, 0, 1), (0.5 + r12) / 2.0);
  // Fisher z values are averaged as they are; the NaN diagonal drops out,
  // and so does a NaN entry.
  auto fz = connectivity(Measure::PearsonFisherZ, {r01, kNaN, r12}, 3);
  auto zz = averaged<FunctionalConnectivity>(R"({"by":"region"})", Artifact::make(fz), Artifact::make(table));
  EXPECT_EQ(zz.measure(), Measure::PearsonFisherZ);
  // The A-B block has {NaN, r12}. With the NaN left out, one value remains, so the result is
  // exactly r12.
  EXPECT_EQ(zz.values()(0, 0, 0, 1), r12);
  EXPECT_EQ(zz.values()(0, 0, 0, 0), r01);
  // r = 1 under Pearson contributes an infinity.
  auto one = averaged<FunctionalConnectivity>(R"({"by":"region"})",
                                              Artifact::make(connectivity(Measure::Pearson, {1.0, r02, r12}, 3)),
                                              Artifact::make(table));
  // atanh(1) is infinity, and with (0,1) as the only pair in block A, block A is infinite.
  EXPECT_EQ(one.values()(0, 0, 0, 0), std::numeric_limits<double>::infinity());
}

TEST(RegionAverage, Refusals) {
  auto series = Artifact::make(fx::series(4, 10, 1.0));
  const char* params = R"({"by":"region"})";
  EXPECT_EQ(run<RegionAverageOperation>(params, nullptr).error(), "input \"data\" missing");
  EXPECT_EQ(run<RegionAverageOperation>(params, series, nullptr).error(), "input \"channels\" missing");
  EXPECT_EQ(run<RegionAverageOperation>(params, series, series).error(),
            "input \"channels\" must be a channel table, not a series");
  EXPECT_EQ(run<RegionAverageOperation>(params, Artifact::make(fx::events({}))).error(), "a events has no channels");
  // ch3 has no region, but a label missing from the table still fails.
  EXPECT_EQ(run<RegionAverageOperation>(params, Artifact::make(fx::series(2, 10, 1.0, {"ch3", "ch9"}))).error(),
            "channel \"ch9\" is not in the channel table");
  // ch3 alone has no region, and yeo7 is absent from every channel, so no group can be formed.
  EXPECT_EQ(run<RegionAverageOperation>(params, Artifact::make(fx::series(1, 10, 1.0, {"ch3"}))).error(),
            "no channel has the grouping description");
  EXPECT_EQ(run<RegionAverageOperation>(R"({"by":"tag","tag":"yeo7"})", series).error(),
            "no channel has the grouping description");
  // Parameters that did not come from resolve are checked again, never
  // trusted (grouping by tag without a tag key has nothing to look up).
  auto table = Artifact::make(fx::channel_table());
  // run checks raw parameters with the same rules and messages as resolve.
  EXPECT_EQ(RegionAverageOperation().run(Json::parse(R"({"by":"tag"})"), inputs(series, table)).error(),
            "by = \"tag\" needs `tag`, the tag key to group by");
  EXPECT_EQ(RegionAverageOperation().run(Json::parse(R"({"by":"region","tag":"yeo17"})"), inputs(series, table))
                .error(),
            "`tag` applies only with by = \"tag\"");
}

// ---------------------------------------------------------------- subsets

TEST(Subset, KeepAndAverageOnSeries) {
  auto source = fx::series(3, 5, 8.0, {"a", "b", "c"});
  // Keep lists source indices in output order, together with the source labels, so {2, 0} gives c,
  // a.
  auto kept = subset::series(source, subset::Keep({2, 0}, source.labels())).value();
  EXPECT_EQ(kept.labels(), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(row(kept.data(), 0), row(source.data(), 2));
  EXPECT_EQ(row(kept.data(), 1), row(source.data(), 0));
  EXPECT_EQ(kept.sampling_rate(), 8.0);
  // Average takes named groups of row indices; a one-member group copies its row.
  auto mean = subset::series(source, subset::Average({{"g", {0, 1}}, {"h", {2}}})).value();
  EXPECT_EQ(mean.labels(), (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(row(mean.data(), 0), mean_rows(source.data(), {0, 1}));
  EXPECT_EQ(row(mean.data(), 1), row(source.data(), 2));
  // A column-major source gives the same result.
  std::vector<double> column_major;
  // The same values stored column by column: the subset must read by index, not by storage layout.
  for (std::size_t s = 0; s < 5; ++s)
    for (std::size_t c = 0; c < 3; ++c) column_major.push_back(source.data()(c, s));
  auto cm = quorvane_signals::MultichannelSeries::create(
                quorvane_base::Matrix::column_major({3, 5}, std::move(column_major)), {"a", "b", "c"}, 8.0)
                .value();
  EXPECT_EQ(subset::series(cm, subset::Keep({2, 0}, cm.labels())).value().data(), kept.data());
}

TEST(Subset, KindsWithoutAChannelAxisToCombine) {
  subset::Keep keep({0}, {"ch0"});
  for (auto artifact : {Artifact::make(fx::events({})), Artifact::make(fx::channel_table()),
                        Artifact::make(connectivity(Measure::Plv, {0.1}, 2))}) {
    // Each of these kinds is refused, with its kind name at the start of the message.
    auto r = subset::combine_channels(*artifact, keep);
    EXPECT_EQ(r.error(), std::string(quorvane_pipeline::kind_name(artifact->kind())) +
                             " has no channel axis to combine this way");
  }
}

}  // namespace
