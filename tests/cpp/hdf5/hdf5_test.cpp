#include "adapters/hdf5/hdf5.hpp"

#include <gtest/gtest.h>

#include "../dataset/reference.hpp"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using quorvane_hdf5::Hdf5Error;
using quorvane_hdf5::Layout;
using quorvane_hdf5::read_series;

const fs::path kFile = quorvane_test::kFixtures / "series.h5";
using quorvane_test::reference;

TEST(Hdf5Read, BothLayoutsGiveTheSameChannels) {
  const auto& values = reference()["hdf5/values"];
  auto cbt = read_series(kFile, "cbt", Layout::ChannelsByTime, 250.0, std::nullopt);
  ASSERT_TRUE(cbt.ok()) << cbt.error().display();
  EXPECT_EQ(cbt->labels(), (std::vector<std::string>{"ch0", "ch1", "ch2"}));
  EXPECT_EQ(cbt->sampling_rate(), 250.0);
  auto grp = read_series(kFile, "/grp/data", Layout::ChannelsByTime, 250.0, std::nullopt);
  auto big = read_series(kFile, "big_endian", Layout::ChannelsByTime, 250.0, std::nullopt);
  auto tbc = read_series(kFile, "tbc", Layout::TimeByChannels, 1.0,
                         std::vector<std::string>{"a", "b", "c"});
  ASSERT_TRUE(grp.ok() && big.ok() && tbc.ok());
  EXPECT_EQ(tbc->labels(), (std::vector<std::string>{"a", "b", "c"}));
  const auto& f32 = reference()["hdf5/tbc_float32"];
  ASSERT_EQ(cbt->n_channels(), 3u);
  ASSERT_EQ(cbt->n_samples(), 50u);
  ASSERT_EQ(tbc->n_channels(), 3u);
  ASSERT_EQ(tbc->n_samples(), 50u);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t t = 0; t < 50; ++t) {
      EXPECT_EQ(cbt->data()(c, t), values[c][t].get<double>());
      EXPECT_EQ(grp->data()(c, t), values[c][t].get<double>());
      EXPECT_EQ(big->data()(c, t), values[c][t].get<double>());
      EXPECT_EQ(tbc->data()(c, t), f32[c][t].get<double>());
    }
  }
  // The same stored matrix read the other way round: 50 channels of 3 samples.
  auto swapped = read_series(kFile, "cbt", Layout::TimeByChannels, 1.0, std::nullopt);
  ASSERT_TRUE(swapped.ok());
  EXPECT_EQ(swapped->n_channels(), 50u);
  EXPECT_EQ(swapped->labels().back(), "ch49");
}

TEST(Hdf5Read, IntegerDatasetsReadAsTheirValues) {
  auto u8 = read_series(kFile, "u8", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_TRUE(u8.ok());
  EXPECT_EQ(u8->data()(0, 2), 255.0);
  EXPECT_EQ(u8->data()(1, 0), 7.0);
  auto i64 = read_series(kFile, "i64", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_TRUE(i64.ok());
  EXPECT_EQ(i64->data()(0, 0), -1099511627776.0);
  EXPECT_EQ(i64->data()(1, 1), -1.0);
}

TEST(Hdf5Read, FailuresGiveExactMessages) {
  struct Case {
    std::string dataset;
    Layout layout;
    std::optional<std::vector<std::string>> labels;
    Hdf5Error::Kind kind;
    std::string display;  // empty: only the start is checked
  };
  const Case cases[] = {
      {"vector", Layout::ChannelsByTime, std::nullopt, Hdf5Error::Kind::Shape,
       "dataset \"vector\" must be 2D (channels and time), got shape [100]"},
      {"cube", Layout::ChannelsByTime, std::nullopt, Hdf5Error::Kind::Shape,
       "dataset \"cube\" must be 2D (channels and time), got shape [4, 100, 3]"},
      {"text", Layout::ChannelsByTime, std::nullopt, Hdf5Error::Kind::NotNumeric,
       "dataset \"text\" is not numeric (string)"},
      {"u8", Layout::ChannelsByTime, std::vector<std::string>{"a", "b", "c"}, Hdf5Error::Kind::Signal,
       "expected 2 channel labels, got 3"},
      {"column", Layout::ChannelsByTime, std::nullopt, Hdf5Error::Kind::Signal,
       "series needs at least 2 samples, got 1"},
      {"nan", Layout::ChannelsByTime, std::nullopt, Hdf5Error::Kind::Signal, "non-finite value at channel 1, sample 2"},
      {"nan", Layout::TimeByChannels, std::nullopt, Hdf5Error::Kind::Signal, "non-finite value at channel 2, sample 1"},
  };
  for (const Case& c : cases) {
    auto r = read_series(kFile, c.dataset, c.layout, 1.0, c.labels);
    ASSERT_FALSE(r.ok()) << c.dataset;
    EXPECT_EQ(r.error().kind(), c.kind) << c.dataset;
    EXPECT_EQ(r.error().display(), c.display);
  }
  auto four = read_series(kFile, "cbt", Layout::ChannelsByTime, 1.0, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(four.error().display(), "expected 3 channel labels, got 2");
  // The library reads names as C strings: "cbt\0x" would open "cbt".
  auto nul = read_series(kFile, std::string("cbt\0x", 5), Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), Hdf5Error::Kind::Read);
  EXPECT_EQ(nul.error().display(), "cannot read dataset \"cbt\\0x\": a dataset name cannot hold a NUL character");
  auto missing_set = read_series(kFile, "nothing", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_EQ(missing_set.error().kind(), Hdf5Error::Kind::Read);
  EXPECT_EQ(missing_set.error().display().rfind("cannot read dataset \"nothing\": ", 0), 0u)
      << missing_set.error().display();
  const fs::path absent = kFile.parent_path() / "absent.h5";
  auto missing_file = read_series(absent, "cbt", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_EQ(missing_file.error().kind(), Hdf5Error::Kind::Open);
  EXPECT_EQ(missing_file.error().display(), "cannot open " + absent.string() + ": No such file or directory");
  const fs::path not_hdf5 = kFile.parent_path() / "reference.json";
  auto wrong = read_series(not_hdf5, "cbt", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_EQ(wrong.error().kind(), Hdf5Error::Kind::Open);
}

}  // namespace
