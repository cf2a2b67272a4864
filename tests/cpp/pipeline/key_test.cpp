/*
 * Tests content keys. ArtifactKey digests of series, events and channel tables are compared with
 * keys stored in a JSON fixture, and raw-byte digests with fixed SHA-256 hex strings. The helpers
 * rebuild domain objects from the fixture's JSON; the series is built in both row-major and
 * column-major storage, so both layouts must hash alike. Further cases show which changes move a
 * key, that kind names read back, and that an Artifact reports the kind of the value it holds.
 */
#include "application/pipeline/key.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "application/pipeline/artifact.hpp"
#include "application/pipeline/executor.hpp"

namespace qp = quorvane_pipeline;
using quorvane_base::Matrix;

namespace {

// Reads the whole fixture file from the directory given by QUORVANE_TEST_DATA and parses it as one
// JSON document.
qp::Json fixture() {
  std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/pipeline/content_keys.json");
  std::stringstream text;
  text << in.rdbuf();
  return qp::Json::parse(text.str());
}

// Flattens f["data"], a list of per-channel rows, into one buffer in the order the chosen Matrix
// constructor expects: sample by sample for column_major, channel by channel otherwise. For
// example, 2 channels of 3 samples give either c0s0,c1s0,c0s1,... or c0s0,c0s1,c0s2,..., and both
// describe the same 2 x 3 matrix. rows[0] requires at least one channel.
quorvane_signals::MultichannelSeries series(const qp::Json& f, bool column_major) {
  const auto& rows = f["data"];
  const std::size_t nc = rows.size(), ns = rows[0].size();
  std::vector<double> values;
  if (column_major) {
    for (std::size_t s = 0; s < ns; ++s)
      for (std::size_t c = 0; c < nc; ++c) values.push_back(rows[c][s].get<double>());
  } else {
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t s = 0; s < ns; ++s) values.push_back(rows[c][s].get<double>());
  }
  Matrix m = column_major ? Matrix::column_major({nc, ns}, std::move(values)) : Matrix({nc, ns}, std::move(values));
  return quorvane_signals::MultichannelSeries::create(std::move(m), f["labels"].get<std::vector<std::string>>(),
                                                      f["sampling_rate"].get<double>())
      .value();
}

// Each event is a three-element array, read by position as a name and then two doubles.
quorvane_epochs::Events events(const qp::Json& list) {
  std::vector<quorvane_epochs::Event> v;
  for (const auto& e : list) v.push_back({e[0].get<std::string>(), e[1].get<double>(), e[2].get<double>()});
  return quorvane_epochs::Events::create(std::move(v)).value();
}

// Optional fields are set only when their key is present, so an absent region, hemisphere or tags
// entry stays unset.
quorvane_brain::ChannelTable channels(const qp::Json& list) {
  std::vector<quorvane_brain::ChannelInfo> v;
  for (const auto& c : list) {
    quorvane_brain::ChannelInfo info;
    info.name = c["name"].get<std::string>();
    if (c.contains("region")) info.region = c["region"].get<std::string>();
    if (c.contains("hemisphere")) info.hemisphere = quorvane_brain::Hemisphere::parse(c["hemisphere"].get<std::string>());
    if (c.contains("tags"))
      for (const auto& [k, val] : c["tags"].items()) info.tags.emplace(k, val.get<std::string>());
    v.push_back(std::move(info));
  }
  return quorvane_brain::ChannelTable::create(std::move(v)).value();
}

}  // namespace

TEST(ContentKeys, MatchDigestsComputedIndependently) {
  const qp::Json f = fixture();
  EXPECT_EQ(qp::ArtifactKey::of_series(series(f["series"], false)).text(), f["series"]["key"]);
  // The same values in column-major storage must give the same key, so the key follows the content
  // and not the memory layout.
  EXPECT_EQ(qp::ArtifactKey::of_series(series(f["series"], true)).text(), f["series"]["key"]);
  EXPECT_EQ(qp::ArtifactKey::of_events(events(f["events"]["events"])).text(), f["events"]["key"]);
  // Empty event lists and empty channel tables still have fixed, expected keys.
  EXPECT_EQ(qp::ArtifactKey::of_events(events(qp::Json::array())).text(), f["empty_events"]["key"]);
  EXPECT_EQ(qp::ArtifactKey::of_channels(channels(f["channels"]["channels"])).text(), f["channels"]["key"]);
  EXPECT_EQ(qp::ArtifactKey::of_channels(channels(qp::Json::array())).text(), f["empty_channels"]["key"]);
}

TEST(ContentKeys, FromBytesIsSha256InLowerCaseHex) {
  // Expected digests of the empty input and of "abc", written as lowercase hex.
  EXPECT_EQ(qp::ArtifactKey::from_bytes("").text(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(qp::ArtifactKey::from_bytes("abc").text(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ContentKeys, SensitiveToWhatTheyCover) {
  // Builds a 2 x 2 series in which only the labels, the rate and the first sample vary between
  // calls.
  auto make = [](std::vector<std::string> labels, double rate, double first) {
    return quorvane_signals::MultichannelSeries::create(Matrix({2, 2}, {first, 1.0, 2.0, 3.0}), std::move(labels), rate)
        .value();
  };
  auto base = qp::ArtifactKey::of_series(make({"ab", "c"}, 10.0, 0.0));
  // "ab","c" and "a","bc" join to the same characters, so the key must mark where each label ends.
  EXPECT_NE(base, qp::ArtifactKey::of_series(make({"a", "bc"}, 10.0, 0.0)));
  EXPECT_NE(base, qp::ArtifactKey::of_series(make({"ab", "c"}, 20.0, 0.0)));
  // -0.0 compares equal to 0.0 as a double, yet the key separates them, so it does not go by
  // double equality.
  EXPECT_NE(base, qp::ArtifactKey::of_series(make({"ab", "c"}, 10.0, -0.0)));
  EXPECT_EQ(base, qp::ArtifactKey::of_series(make({"ab", "c"}, 10.0, 0.0)));

  auto ev = [](std::vector<quorvane_epochs::Event> v) {
    return qp::ArtifactKey::of_events(quorvane_epochs::Events::create(std::move(v)).value());
  };
  // When the second values differ, giving the events in another order leaves the key unchanged;
  // when those values tie, as on the next line, the given order does change it.
  EXPECT_EQ(ev({{"a", 1.0, 0.0}, {"b", 2.0, 0.0}}), ev({{"b", 2.0, 0.0}, {"a", 1.0, 0.0}}));
  EXPECT_NE(ev({{"a", 1.0, 0.0}, {"b", 1.0, 0.0}}), ev({{"b", 1.0, 0.0}, {"a", 1.0, 0.0}}));

  quorvane_brain::ChannelInfo left{"x", std::nullopt, quorvane_brain::Hemisphere::Left, {}};
  quorvane_brain::ChannelInfo none{"x", std::nullopt, std::nullopt, {}};
  auto table = [](std::vector<quorvane_brain::ChannelInfo> v) {
    return qp::ArtifactKey::of_channels(quorvane_brain::ChannelTable::create(std::move(v)).value());
  };
  // A set hemisphere and an unset one must give different keys.
  EXPECT_NE(table({left}), table({none}));
  // Every key's text is 64 lowercase hex characters.
  for (const auto& k : {base, table({left})}) {
    EXPECT_EQ(k.text().size(), 64u);
    EXPECT_EQ(k.text().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ArtifactKinds, TextNamesReadBack) {
  // Every kind's name reads back to that kind. The lookup is exact, so capitalised, hyphenated or
  // run-together spellings are refused.
  for (qp::ArtifactKind k : qp::kAllKinds) EXPECT_EQ(qp::kind_from_name(qp::kind_name(k)), k);
  EXPECT_FALSE(qp::kind_from_name("Series"));
  EXPECT_FALSE(qp::kind_from_name("time-frequency"));
  EXPECT_FALSE(qp::kind_from_name("timefrequency"));
  // kind_variant_name gives a second spelling, here the enumerator's own name.
  EXPECT_EQ(qp::kind_variant_name(qp::ArtifactKind::FunctionalConnectivity), "FunctionalConnectivity");
}

TEST(Artifact, KindFollowsTheHeldValue) {
  // make takes the domain value and derives the kind from its type; get_if yields a pointer only
  // for the type actually held.
  auto ev = qp::Artifact::make(quorvane_epochs::Events::create({}).value());
  EXPECT_EQ(ev->kind(), qp::ArtifactKind::Events);
  auto ch = qp::Artifact::make(quorvane_brain::ChannelTable::create({}).value());
  EXPECT_EQ(ch->kind(), qp::ArtifactKind::Channels);
  ASSERT_TRUE(ch->get_if<quorvane_brain::ChannelTable>());
  EXPECT_FALSE(ch->get_if<quorvane_epochs::Events>());
}
