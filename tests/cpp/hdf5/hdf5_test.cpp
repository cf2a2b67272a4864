/*
 * Checks read_series, which loads a 2D numeric HDF5 dataset into a labelled series. Files are the
 * fixture series.h5 and files built here with the HDF5 C API inside a TempFolder. ChannelsByTime
 * takes rows as channels and TimeByChannels takes columns, so one dataset can give 3 channels or
 * 50. The tests pin the exact text of each failure, values read in pieces in both byte orders,
 * shapes refused before reading, and values outside the file or behind a missing filter. Id closes
 * each handle when its scope ends, and the writing blocks end before read_series opens the file.
 */
#include "adapters/hdf5/hdf5.hpp"

#include <gtest/gtest.h>

#include "../dataset/reference.hpp"
#include "../files/temp_folder.hpp"
#include "adapters/hdf5/h5.hpp"
#include "domain/base/format.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quorvane_hdf5::Hdf5Error;
using quorvane_hdf5::Layout;
using quorvane_hdf5::read_series;

const fs::path kFile = quorvane_test::kFixtures / "series.h5";
using quorvane_test::reference;

TEST(Hdf5Read, BothLayoutsGiveTheSameChannels) {
  const auto& values = reference()["hdf5/values"];
  // The last two arguments are the sampling rate and optional labels; without labels the channels
  // are named ch followed by their index.
  auto cbt = read_series(kFile, "cbt", Layout::ChannelsByTime, 250.0, std::nullopt);
  ASSERT_TRUE(cbt.ok()) << cbt.error().display();
  EXPECT_EQ(cbt->labels(), (std::vector<std::string>{"ch0", "ch1", "ch2"}));
  EXPECT_EQ(cbt->sampling_rate(), 250.0);
  auto grp = read_series(kFile, "/grp/data", Layout::ChannelsByTime, 250.0, std::nullopt);
  // The same values stored big-endian must read back identical, since EXPECT_EQ compares the
  // doubles exactly.
  auto big = read_series(kFile, "big_endian", Layout::ChannelsByTime, 250.0, std::nullopt);
  auto tbc = read_series(kFile, "tbc", Layout::TimeByChannels, 1.0,
                         std::vector<std::string>{"a", "b", "c"});
  ASSERT_TRUE(grp.ok() && big.ok() && tbc.ok());
  EXPECT_EQ(tbc->labels(), (std::vector<std::string>{"a", "b", "c"}));
  // tbc is checked against its own reference key, so its values need not equal those of cbt.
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
  // Without labels, the 50 channels are named ch0 to ch49.
  EXPECT_EQ(swapped->n_channels(), 50u);
  EXPECT_EQ(swapped->labels().back(), "ch49");
}

TEST(Hdf5Read, IntegerDatasetsReadAsTheirValues) {
  auto u8 = read_series(kFile, "u8", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_TRUE(u8.ok());
  // Integers become their exact double value: 255 from u8, and -1099511627776, which is -2^40,
  // from i64.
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
  // The two nan cases read one dataset in both layouts; transposing swaps channel and sample, so
  // the same value is reported as channel 1, sample 2 or as channel 2, sample 1.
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
  // cbt has 3 channels, so a list of two labels is refused.
  EXPECT_EQ(four.error().display(), "expected 3 channel labels, got 2");
  // The library reads names as C strings: "cbt\0x" would open "cbt".
  auto nul = read_series(kFile, std::string("cbt\0x", 5), Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), Hdf5Error::Kind::Read);
  // The message shows the NUL as the two characters \0 rather than cutting the name there.
  EXPECT_EQ(nul.error().display(), "cannot read dataset \"cbt\\0x\": a dataset name cannot hold a NUL character");
  auto missing_set = read_series(kFile, "nothing", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_EQ(missing_set.error().kind(), Hdf5Error::Kind::Read);
  // rfind with position 0 tests that the message starts with this prefix; the rest comes from the
  // HDF5 library and is not pinned.
  EXPECT_EQ(missing_set.error().display().rfind("cannot read dataset \"nothing\": ", 0), 0u)
      << missing_set.error().display();
  const fs::path absent = kFile.parent_path() / "absent.h5";
  auto missing_file = read_series(absent, "cbt", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_EQ(missing_file.error().kind(), Hdf5Error::Kind::Open);
  // An Open failure ends with the system's text for the error.
  EXPECT_EQ(missing_file.error().display(), "cannot open " + absent.string() + ": No such file or directory");
  const fs::path not_hdf5 = kFile.parent_path() / "reference.json";
  auto wrong = read_series(not_hdf5, "cbt", Layout::ChannelsByTime, 1.0, std::nullopt);
  // A file that exists but is not HDF5 is also an Open failure.
  ASSERT_EQ(wrong.error().kind(), Hdf5Error::Kind::Open);
}

// Values that span several of the pieces read_series takes over at a time
// (about 1 MiB), read from the file by the caller (little-endian doubles)
// and through the reader's shared memory (big-endian), in both layouts: every
// value comes back, and the first non-finite value is named in channel order,
// which for the transposed layout is not the order of the file.
TEST(Hdf5Read, ValuesAcrossManyPiecesInBothLayoutsAndBothPaths) {
  using quorvane_hdf5::Id;
  // 5 x 70000 doubles are 2,800,000 bytes, about 2.7 MiB, so each read crosses several pieces.
  constexpr hsize_t kRows = 5;
  constexpr hsize_t kCols = 70000;
  // Each value encodes its row and column, so a value in the wrong place cannot match: row 3,
  // column 69999 holds 3069999.25, and the .25 is exact in binary.
  const auto value = [](hsize_t r, hsize_t c) { return static_cast<double>(r) * 1e6 + static_cast<double>(c) + 0.25; };
  std::vector<double> clean(kRows * kCols);
  for (hsize_t r = 0; r < kRows; ++r)
    for (hsize_t c = 0; c < kCols; ++c) clean[r * kCols + c] = value(r, c);
  std::vector<double> damaged = clean;
  // The infinity is the last sample of row 3 and the NaN lies in row 4, later in the file. By rows
  // the infinity comes first; by columns the NaN's column 10 comes before column 69999, so the NaN
  // is named first.
  damaged[3 * kCols + 69999] = std::numeric_limits<double>::infinity();
  damaged[4 * kCols + 10] = -std::numeric_limits<double>::quiet_NaN();
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "pieces.h5";
  {
    Id f(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    const hsize_t dims[2] = {kRows, kCols};
    Id space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    // H5Dwrite converts the native doubles to each stored type, so le and be hold the same values
    // in opposite byte orders.
    for (const auto& [name, type, values] : {std::tuple{"le", H5T_IEEE_F64LE, &clean},
                                             std::tuple{"be", H5T_IEEE_F64BE, &clean},
                                             std::tuple{"le_bad", H5T_IEEE_F64LE, &damaged},
                                             std::tuple{"be_bad", H5T_IEEE_F64BE, &damaged}}) {
      Id set(H5Dcreate2(f.get(), name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
      ASSERT_GE(H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values->data()), 0);
    }
  }
  for (const std::string name : {"le", "be"}) {
    auto by_time = read_series(file, name, Layout::ChannelsByTime, 1.0, std::nullopt);
    ASSERT_TRUE(by_time.ok()) << by_time.error().display();
    EXPECT_EQ(by_time->data(), quorvane_base::Matrix({kRows, kCols}, clean)) << name;
    auto by_channels = read_series(file, name, Layout::TimeByChannels, 1.0, std::nullopt);
    ASSERT_TRUE(by_channels.ok()) << by_channels.error().display();
    ASSERT_EQ(by_channels->n_channels(), kCols);
    EXPECT_EQ(by_channels->labels().back(), "ch69999");
    bool same = true;
    // In the transposed read, channel c, sample t is the file's row t, column c; the flag turns
    // 350000 comparisons into one reported result.
    for (hsize_t c = 0; c < kCols; ++c)
      for (hsize_t t = 0; t < kRows; ++t) same = same && by_channels->data()(c, t) == value(t, c);
    EXPECT_TRUE(same) << name;

    auto first = read_series(file, name + "_bad", Layout::ChannelsByTime, 1.0, std::nullopt);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().display(), "non-finite value at channel 3, sample 69999") << name;
    auto transposed = read_series(file, name + "_bad", Layout::TimeByChannels, 1.0, std::nullopt);
    ASSERT_FALSE(transposed.ok());
    EXPECT_EQ(transposed.error().display(), "non-finite value at channel 10, sample 4") << name;
    // The labels are checked before the values, as the series checks them.
    auto labels = read_series(file, name + "_bad", Layout::ChannelsByTime, 1.0, std::vector<std::string>{"a"});
    ASSERT_FALSE(labels.ok());
    EXPECT_EQ(labels.error().display(), "expected 5 channel labels, got 1") << name;
  }
}

// A file holding one chunked float64 dataset "ts" of the given shape with
// nothing written: a few kilobytes on disk whatever the shape says.
void write_declared_only(const fs::path& file, std::array<hsize_t, 2> shape) {
  using quorvane_hdf5::Id;
  Id f(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  Id space(H5Screate_simple(2, shape.data(), nullptr), H5Sclose);
  Id props(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  // With 1 x 1 chunks and nothing written, no chunk is stored, so the file stays small for any
  // declared shape.
  const hsize_t chunk[2] = {1, 1};
  ASSERT_GE(H5Pset_chunk(props.get(), 2, chunk), 0);
  Id set(H5Dcreate2(f.get(), "ts", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, props.get(), H5P_DEFAULT), H5Dclose);
  ASSERT_TRUE(set.valid());
}

TEST(Hdf5Read, ShapesThatCannotBeHeldAreRefusedBeforeReading) {
  quorvane_test::TempFolder tmp;
  // 1000000 x 1000000 doubles are 8e12 bytes; 2^33 x 2^33 is 2^66 elements, more than 64 bits can
  // count.
  const struct {
    std::array<hsize_t, 2> shape;
    std::string message;
  } cases[] = {
      {{1000000, 1000000}, "cannot read dataset \"ts\": shape [1000000, 1000000] does not fit in memory"},
      // the element count itself overflows
      {{hsize_t{1} << 33, hsize_t{1} << 33},
       "cannot read dataset \"ts\": shape [8589934592, 8589934592] does not fit in memory"},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp / "declared.h5";
    // Each case overwrites declared.h5, since write_declared_only creates it with H5F_ACC_TRUNC.
    write_declared_only(file, c.shape);
    for (Layout layout : {Layout::ChannelsByTime, Layout::TimeByChannels}) {
      // Both layouts give the same message, as the size does not depend on which axis holds the
      // channels.
      auto r = read_series(file, "ts", layout, 1.0, std::nullopt);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::Read);
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

// A shape with no channel or fewer than 2 samples is the series' refusal,
// made before a name is built for any of a billion channels.
TEST(Hdf5Read, DeclaredEmptyShapesAreRefusedAsTheSeries) {
  quorvane_test::TempFolder tmp;
  // Which axis holds the channels follows the layout: {1000000000, 0} is 10^9 empty channels by
  // rows but no channel by columns. The {0, 0} case shows that the missing channel is reported
  // before the missing samples.
  const struct {
    std::array<hsize_t, 2> shape;
    Layout layout;
    std::string message;
  } cases[] = {
      {{1000000000, 0}, Layout::ChannelsByTime, "series needs at least 2 samples, got 0"},
      {{1000000000, 0}, Layout::TimeByChannels, "series needs at least one channel"},
      {{0, 1000000000}, Layout::ChannelsByTime, "series needs at least one channel"},
      {{0, 1000000000}, Layout::TimeByChannels, "series needs at least 2 samples, got 0"},
      {{0, 0}, Layout::TimeByChannels, "series needs at least one channel"},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp / "empty.h5";
    {
      using quorvane_hdf5::Id;
      Id f(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
      Id space(H5Screate_simple(2, c.shape.data(), nullptr), H5Sclose);
      Id set(H5Dcreate2(f.get(), "ts", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
      ASSERT_TRUE(set.valid());
    }
    auto r = read_series(file, "ts", c.layout, 1.0, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::Signal);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

// Files whose dataset takes its values from somewhere else. Each writer
// makes "recording.h5" in `folder` (beside a regular "source.h5" holding the
// 2 x 3 dataset "/x") and returns the name to read.
using quorvane_hdf5::Id;
// Rows {1, 2, 3} and {4, 5, 6}: a dataset that reads as these has element (1, 2) equal to 6.
const double kSource[2][3] = {{1, 2, 3}, {4, 5, 6}};

// H5F_ACC_TRUNC replaces any file of the same name.
Id create_file(const fs::path& file) { return Id(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose); }

Id space_2x3() {
  const hsize_t dims[2] = {2, 3};
  return Id(H5Screate_simple(2, dims, nullptr), H5Sclose);
}

// The creation property list dcpl decides where the values are stored: chunked with a filter,
// virtual, or in an external raw file.
Id create_2x3(hid_t loc, const char* name, hid_t dcpl) {
  Id space = space_2x3();
  return Id(H5Dcreate2(loc, name, H5T_NATIVE_DOUBLE, space.get(), H5P_DEFAULT, dcpl, H5P_DEFAULT), H5Dclose);
}

// An ASSERT failing here returns only from write_x; the calling test goes on.
void write_x(hid_t loc, const char* name, hid_t dcpl = H5P_DEFAULT) {
  Id set = create_2x3(loc, name, dcpl);
  ASSERT_TRUE(set.valid());
  ASSERT_GE(H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, kSource), 0);
}

// A link class of this program's own: the reader must not follow it even
// while it is registered, so its traversal records that it ran.
constexpr H5L_type_t kOwnLinkClass = static_cast<H5L_type_t>(H5L_TYPE_UD_MIN + 1);
bool own_link_followed = false;
// Returning -1 makes the traversal fail if it ever runs, and the flag tells the test that it did.
hid_t follow_own_link(const char*, hid_t, const void*, size_t, hid_t, hid_t) {
  own_link_followed = true;
  return -1;
}
// Only the traversal callback is set; the create, move, copy, delete and query callbacks are null.
const H5L_class_t kOwnLink = {H5L_LINK_CLASS_T_VERS, kOwnLinkClass, "own link", nullptr, nullptr, nullptr,
                              follow_own_link, nullptr, nullptr};

// A filter of this program's own that stores values unchanged, registered
// under the number and name a compressor would use.
size_t pass_through(unsigned, size_t, const unsigned[], size_t nbytes, size_t*, void**) { return nbytes; }
// The filter is registered as number 32001 named "blosc"; pass_through returns nbytes, so chunk
// bytes are kept as they are.
const H5Z_class2_t kBloscLike = {H5Z_CLASS_T_VERS, 32001, 1, 1, "blosc", nullptr, nullptr, pass_through};

struct Hostile {
  std::string name;
  std::string (*write)(hid_t file, const fs::path& folder);
  std::string message;  // empty: the dataset reads as the source's values
};

std::string external_link_bold(hid_t f, const fs::path&) {
  H5Lcreate_external("source.h5", "/x", f, "bold", H5P_DEFAULT, H5P_DEFAULT);
  return "bold";
}

// Each writer builds one route to the values; the expected messages name the dataset name that was
// asked for, not the target the links lead to.
const Hostile kHostile[] = {
    {"external link", external_link_bold,
     "cannot read dataset \"bold\": its values are stored outside {} (external link)"},
    {"soft links into an external link",
     [](hid_t f, const fs::path& folder) {
       external_link_bold(f, folder);
       H5Lcreate_soft("/bold", f, "second", H5P_DEFAULT, H5P_DEFAULT);
       // first leads to second, which leads to /bold, the external link; the message still names
       // first.
       H5Lcreate_soft("second", f, "first", H5P_DEFAULT, H5P_DEFAULT);
       return std::string("first");
     },
     "cannot read dataset \"first\": its values are stored outside {} (external link)"},
    {"external group on the path",
     [](hid_t f, const fs::path&) {
       // Here the external link is a group in the middle of the path, not the dataset itself.
       H5Lcreate_external("source.h5", "/", f, "outside", H5P_DEFAULT, H5P_DEFAULT);
       return std::string("/outside/x");
     },
     "cannot read dataset \"/outside/x\": its values are stored outside {} (external link)"},
    {"user-defined link",
     [](hid_t f, const fs::path&) {
       // The message reports kOwnLinkClass as class 65.
       H5Lcreate_ud(f, "bold", kOwnLinkClass, "x", 2, H5P_DEFAULT, H5P_DEFAULT);
       return std::string("bold");
     },
     "cannot read dataset \"bold\": it is reached through a user-defined link (class 65), which this reader does "
     "not follow"},
    {"virtual dataset",
     [](hid_t f, const fs::path&) {
       Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
       Id space = space_2x3();
       // The whole of /x in source.h5 is mapped onto the whole of bold.
       H5Pset_virtual(dcpl.get(), space.get(), "source.h5", "/x", space.get());
       create_2x3(f, "bold", dcpl.get());
       return std::string("bold");
     },
     "cannot read dataset \"bold\": its values are stored outside {} (virtual dataset)"},
    {"external raw storage",
     [](hid_t f, const fs::path& folder) {
       // The raw bytes of kSource go to values.raw, which the dataset names as its storage from
       // offset 0.
       std::ofstream(folder / "values.raw", std::ios::binary)
           .write(reinterpret_cast<const char*>(kSource), sizeof kSource);
       Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
       H5Pset_external(dcpl.get(), "values.raw", 0, sizeof kSource);
       create_2x3(f, "bold", dcpl.get());
       return std::string("bold");
     },
     "cannot read dataset \"bold\": its values are stored outside {} (external raw storage)"},
    {"filter no longer available",
     [](hid_t f, const fs::path&) {
       H5Zregister(&kBloscLike);
       Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
       const hsize_t chunk[2] = {2, 3};
       H5Pset_chunk(dcpl.get(), 2, chunk);
       // One 2 x 3 chunk holds the whole dataset; the mandatory filter is unregistered before the
       // read.
       H5Pset_filter(dcpl.get(), 32001, H5Z_FLAG_MANDATORY, 0, nullptr);
       write_x(f, "bold", dcpl.get());
       return std::string("bold");
     },
     "cannot read dataset \"bold\": its values need filter 32001 (\"blosc\"), which is not available"},
    {"soft links and '.' inside the file",
     [](hid_t f, const fs::path&) {
       Id group(H5Gcreate2(f, "grp", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
       write_x(group.get(), "data");
       H5Lcreate_soft("data", group.get(), "alias", H5P_DEFAULT, H5P_DEFAULT);
       H5Lcreate_soft("/grp/./alias", f, "top", H5P_DEFAULT, H5P_DEFAULT);
       H5Lcreate_soft("grp", f, "g", H5P_DEFAULT, H5P_DEFAULT);
       // The name mixes a soft link to a group, a doubled slash and a trailing slash, and
       // grp/alias leads to grp/data; this case must read. top is created but not read.
       return std::string("g//alias/");
     },
     ""},
};

// A filter recorded as optional that is gone by the time the file is read
// refuses the chunks stored with it, and only those: chunks the writer
// stored without it, or none at all, read.
TEST(Hdf5Read, AnOptionalFilterRefusesOnlyChunksStoredWithIt) {
  quorvane_test::TempFolder tmp;
  const fs::path file = tmp / "recording.h5";
  {
    // The filter must be registered while the datasets are created and written; it is unregistered
    // at the end of the block, before reading.
    ASSERT_GE(H5Zregister(&kBloscLike), 0);
    Id f = create_file(file);
    Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    const hsize_t chunk[2] = {1, 3};
    // 1 x 3 chunks store each row separately, and both rows pass through the filter when written.
    H5Pset_chunk(dcpl.get(), 2, chunk);
    H5Pset_filter(dcpl.get(), 32001, H5Z_FLAG_OPTIONAL, 0, nullptr);
    const double fill = 2.5;
    H5Pset_fill_value(dcpl.get(), H5T_NATIVE_DOUBLE, &fill);
    write_x(f.get(), "written", dcpl.get());
    // never_written stores no chunk, so its values come from the fill value 2.5 and the missing
    // filter is never needed.
    ASSERT_TRUE(create_2x3(f.get(), "never_written", dcpl.get()).valid());
    ASSERT_GE(H5Zunregister(32001), 0);
  }
  auto written = read_series(file, "written", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), Hdf5Error::Kind::Read);
  EXPECT_EQ(written.error().display(),
            "cannot read dataset \"written\": its values need filter 32001 (\"blosc\"), which is not available");
  auto never = read_series(file, "never_written", Layout::ChannelsByTime, 1.0, std::nullopt);
  ASSERT_TRUE(never.ok()) << never.error().display();
  // All six elements are the fill value.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(never->data().data()[i], 2.5);
}

TEST(Hdf5Read, ValuesOutsideTheFileAreRefused) {
  // Registering the class lets HDF5 follow such links; the test checks that the reader still does
  // not.
  ASSERT_GE(H5Lregister(&kOwnLink), 0);
  for (const Hostile& c : kHostile) {
    // A fresh folder per case keeps files of earlier cases out.
    quorvane_test::TempFolder tmp;
    {
      Id source = create_file(tmp / "source.h5");
      write_x(source.get(), "x");
    }
    std::string name;
    {
      Id file = create_file(tmp / "recording.h5");
      name = c.write(file.get(), tmp.path());
    }
    // Every filter the file names is gone by the time it is read.
    if (H5Zfilter_avail(32001) > 0) {
      ASSERT_GE(H5Zunregister(32001), 0);
    }
    // Reset per case, so the check sees only this read's traversal.
    own_link_followed = false;
    auto r = read_series(tmp / "recording.h5", name, Layout::ChannelsByTime, 1.0, std::nullopt);
    EXPECT_FALSE(own_link_followed) << c.name;
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->data()(1, 2), 6.0) << c.name;
      continue;
    }
    // A read that succeeds where a refusal is expected is recorded without calling error() on it,
    // and the loop moves on.
    if (r.ok()) {
      ADD_FAILURE() << c.name << ": read";
      continue;
    }
    EXPECT_EQ(r.error().kind(), Hdf5Error::Kind::Read) << c.name;
    // {} stands for the file that was read.
    const bool names_the_file = c.message.find("{}") != std::string::npos;
    EXPECT_EQ(r.error().display(),
              names_the_file ? quorvane_base::fill(c.message, (tmp / "recording.h5").string()) : c.message)
        << c.name;
  }
  // Unregistering the class leaves later tests in the process without it.
  H5Lunregister(kOwnLinkClass);
}

}  // namespace
