#include "adapters/hdf5/stored_metadata.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../files/temp_folder.hpp"
#include "adapters/hdf5/h5.hpp"
#include "domain/base/format.hpp"

namespace {

using quorvane_hdf5::ChunkIndexCheck;
using quorvane_hdf5::Id;
using By = ChunkIndexCheck::By;

// How a chunked dataset is written: by the earliest file format (layout
// messages of version 3, a version-1 B-tree), by that of 1.8 (object headers
// of version 2, the same B-tree) or by that of 1.10 (the newer index types),
// with its extent, chunks, maximum extent, filters and the chunks written.
struct Form {
  std::string name;
  H5F_libver_t format;
  std::array<hsize_t, 2> dims;
  std::array<hsize_t, 2> chunk;
  std::array<hsize_t, 2> max_dims;
  bool gzip = false;
  bool early = false;  // every chunk allocated when the dataset is made
  hsize_t user_block = 0;
  // the rows written ([first, end)), all columns; none: every value
  std::array<hsize_t, 2> rows{0, 0};
  // the index's way of checking them
  By by = By::Keys;
};

constexpr hsize_t kUnlimited = H5S_UNLIMITED;

std::vector<Form> forms() {
  return {
      {"earliest", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {6, 400}},
      {"earliest, gzip", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {6, 400}, true},
      {"earliest, 16000 chunks over three levels", H5F_LIBVER_EARLIEST, {40, 400}, {1, 1}, {40, 400}},
      {"earliest, extendible", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {kUnlimited, kUnlimited}},
      {"earliest, one chunk of eight written", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {6, 400}, false, false, 0,
       {0, 1}},
      {"earliest, behind a user block", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {6, 400}, false, false, 512},
      {"1.8, object header of version 2", H5F_LIBVER_V18, {6, 400}, {3, 100}, {6, 400}, true},
      {"1.10, fixed array", H5F_LIBVER_V110, {6, 400}, {3, 100}, {6, 400}, true, false, 0, {0, 0}, By::Grid},
      {"1.10, extensible array", H5F_LIBVER_V110, {6, 400}, {3, 100}, {6, kUnlimited}, true, false, 0, {0, 0},
       By::Grid},
      {"1.10, version-2 B-tree", H5F_LIBVER_V110, {6, 400}, {3, 100}, {kUnlimited, kUnlimited}, true, false, 0,
       {0, 0}, By::Grid},
      {"1.10, single chunk", H5F_LIBVER_V110, {6, 400}, {6, 400}, {6, 400}, true, false, 0, {0, 0}, By::Grid},
      {"1.10, implicit index", H5F_LIBVER_V110, {6, 400}, {3, 100}, {6, 400}, false, true, 0, {0, 0}, By::Grid},
      {"1.10, one chunk of 2^20 written", H5F_LIBVER_V110, {1, hsize_t{1} << 20}, {1, 1}, {1, kUnlimited}, false,
       false, 0, {0, 1}, By::Unchecked},
  };
}

// A new file at `path` in the given format, behind a user block of
// `user_block` bytes.
Id create_file(const std::filesystem::path& path, H5F_libver_t format, hsize_t user_block) {
  Id creation(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
  if (user_block > 0) H5Pset_userblock(creation.get(), user_block);
  Id access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_libver_bounds(access.get(), format, format == H5F_LIBVER_EARLIEST ? H5F_LIBVER_V18 : format);
  return Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, creation.get(), access.get()), H5Fclose);
}

// Writes the form's dataset "d": values 0, 1, 2, ... in the rows written
// (every column, or the first alone when there are 64 or more).
void write(const std::filesystem::path& path, const Form& form) {
  Id file = create_file(path, form.format, form.user_block);
  ASSERT_TRUE(file.valid());
  Id space(H5Screate_simple(2, form.dims.data(), form.max_dims.data()), H5Sclose);
  Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(dcpl.get(), 2, form.chunk.data());
  if (form.gzip) H5Pset_deflate(dcpl.get(), 4);
  if (form.early) H5Pset_alloc_time(dcpl.get(), H5D_ALLOC_TIME_EARLY);
  Id dset(H5Dcreate2(file.get(), "d", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
  ASSERT_TRUE(dset.valid());
  const bool all = form.rows[1] == 0;
  const std::array<hsize_t, 2> start{all ? 0 : form.rows[0], 0};
  const std::array<hsize_t, 2> count{all ? form.dims[0] : form.rows[1] - form.rows[0],
                                     all || form.dims[1] < 64 ? form.dims[1] : 1};
  std::vector<double> values(count[0] * count[1]);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  Id memory(H5Screate_simple(2, count.data(), nullptr), H5Sclose);
  H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
  ASSERT_GE(H5Dwrite(dset.get(), H5T_NATIVE_DOUBLE, memory.get(), space.get(), H5P_DEFAULT, values.data()), 0);
}

// check_chunk_places on an open dataset, with its creation list and value
// size as the reader gives them.
ChunkIndexCheck check_places(hid_t file, hid_t dset, const std::array<hsize_t, 2>& dims,
                             const std::array<hsize_t, 2>& chunk, hsize_t stored) {
  Id dcpl(H5Dget_create_plist(dset), H5Pclose);
  Id type(H5Dget_type(dset), H5Tclose);
  return quorvane_hdf5::check_chunk_places(file, dset, dcpl.get(), H5Tget_size(type.get()), dims, chunk, stored);
}

// Dataset "d" of the file at `path`, open for reading, and the number of
// chunks the library counts in its index (0 when it cannot).
struct OpenDataset {
  Id file;
  Id dset;
  hsize_t stored = 0;
};

OpenDataset open_dataset(const std::filesystem::path& path) {
  Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  const hid_t dset = H5Dopen2(file.get(), "d", H5P_DEFAULT);
  OpenDataset d{std::move(file), Id(dset, H5Dclose)};
  Id space(H5Dget_space(d.dset.get()), H5Sclose);
  if (H5Dget_num_chunks(d.dset.get(), space.get(), &d.stored) < 0) d.stored = 0;
  return d;
}

TEST(StoredMetadata, EveryChunkedFormAsWrittenHoldsTogether) {
  quorvane_test::TempFolder folder;
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const auto path = folder / "chunked.h5";
    write(path, form);
    const OpenDataset d = open_dataset(path);
    ASSERT_GT(d.stored, 0u);
    EXPECT_EQ(quorvane_hdf5::header_contradicts_itself(d.file.get(), d.dset.get()), std::nullopt);
    const auto check = check_places(d.file.get(), d.dset.get(), form.dims, form.chunk, d.stored);
    EXPECT_EQ(check.by, form.by);
    EXPECT_EQ(check.contradiction, std::nullopt);
    EXPECT_EQ(H5Eget_num(H5E_DEFAULT), 0);
  }
}


// The file's bytes, for patching.
std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

template <class... T>
std::string packed(T... fields) {
  std::string out;
  (out.append(reinterpret_cast<const char*>(&fields), sizeof fields), ...);  // little-endian machine
  return out;
}

TEST(StoredMetadata, DamagedKeysAndHeadersAreFound) {
  quorvane_test::TempFolder folder;
  const Form form{"earliest", H5F_LIBVER_EARLIEST, {6, 400}, {3, 100}, {6, 400}};
  // The B-tree entry of chunk (0, 100): its size, filter mask, offsets and address.
  const std::string key = packed(std::uint32_t{2400}, std::uint32_t{0}, std::uint64_t{0}, std::uint64_t{100},
                                 std::uint64_t{0});
  struct Patch {
    std::string name;
    std::size_t at;  // from the entry's key, or from the object header (`header`)
    std::string bytes;
    bool header;
    std::string found;
  };
  const std::vector<Patch> patches = {
      {"a key off the grid", 16, packed(std::uint64_t{150}), false,
       "its chunk index records a chunk at [0, 150], off its grid of chunks of [3, 100]"},
      {"a key outside the shape", 16, packed(std::uint64_t{1} << 40), false,
       "its chunk index records a chunk at [0, 1099511627776], outside its shape [6, 400]"},
      {"a chunk over the next one", 32, "\x08", false,
       "its chunk index puts the chunks at [0, 100] and [0, 200] over one another in the file"},
      {"a chunk of too few bytes", 0, packed(std::uint32_t{2399}), false,
       "its chunk index records the chunk at [0, 100] as 2399 bytes where its chunks hold 2400"},
      {"a header recording one message more", 2, "", true, "its object header holds {} messages where it records {}"},
  };
  for (const Patch& patch : patches) {
    SCOPED_TRACE(patch.name);
    const auto path = folder / "damaged.h5";
    write(path, form);
    std::string raw = bytes_of(path);
    std::uint64_t header_at = 0;
    {
      Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
      Id dset(H5Dopen2(file.get(), "d", H5P_DEFAULT), H5Dclose);
      H5O_info_t info;
      ASSERT_GE(H5Oget_info2(dset.get(), &info, H5O_INFO_BASIC), 0);
      header_at = info.addr;
    }
    std::string found = patch.found;
    if (patch.header) {
      std::uint16_t messages = 0;
      std::memcpy(&messages, &raw[header_at + patch.at], 2);
      const auto more = static_cast<std::uint16_t>(messages + 1);
      std::memcpy(&raw[header_at + patch.at], &more, 2);
      found = quorvane_base::fill(patch.found, messages, more);
    } else {
      const std::size_t at = raw.find(key);
      ASSERT_NE(at, std::string::npos);
      ASSERT_EQ(raw.find(key, at + 1), std::string::npos);
      if (patch.bytes.size() == 1) {
        raw[at + patch.at] = static_cast<char>(raw[at + patch.at] + patch.bytes[0]);  // the address's low byte
      } else {
        raw.replace(at + patch.at, patch.bytes.size(), patch.bytes);
      }
    }
    put_bytes(path, raw);
    Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    Id dset(H5Dopen2(file.get(), "d", H5P_DEFAULT), H5Dclose);
    ASSERT_TRUE(dset.valid());
    if (patch.header) {
      EXPECT_EQ(quorvane_hdf5::header_contradicts_itself(file.get(), dset.get()), found);
      continue;
    }
    Id space(H5Dget_space(dset.get()), H5Sclose);
    hsize_t stored = 0;
    ASSERT_GE(H5Dget_num_chunks(dset.get(), space.get(), &stored), 0);
    const auto check = check_places(file.get(), dset.get(), form.dims, form.chunk, stored);
    EXPECT_EQ(check.by, By::Keys);
    EXPECT_EQ(check.contradiction, found);
  }
}

// A (6, 100) int32 dataset through the scale-offset filter (the number of
// bits found by the filter), chunks (3, 50): every chunk's values span 200
// of them, packed in 8 bits: a header of 21 bytes, 150 bytes of values and
// the byte more that the filter writes. Optionally a Fletcher-32 checksum
// after it.
struct ScaleOffsetForm {
  std::string name;
  H5F_libver_t format;
  std::array<hsize_t, 2> max_dims;
  bool fletcher32 = false;
  hsize_t user_block = 0;
  By by = By::Keys;
};

void write_scale_offset(const std::filesystem::path& path, const ScaleOffsetForm& form) {
  Id file = create_file(path, form.format, form.user_block);
  ASSERT_TRUE(file.valid());
  const std::array<hsize_t, 2> dims{6, 100};
  const std::array<hsize_t, 2> chunk{3, 50};
  Id space(H5Screate_simple(2, dims.data(), form.max_dims.data()), H5Sclose);
  Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(dcpl.get(), 2, chunk.data());
  H5Pset_scaleoffset(dcpl.get(), H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT);
  if (form.fletcher32) H5Pset_fletcher32(dcpl.get());
  Id dset(H5Dcreate2(file.get(), "d", H5T_STD_I32LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
  ASSERT_TRUE(dset.valid());
  std::vector<std::int32_t> values(dims[0] * dims[1]);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i % 250);
  ASSERT_GE(H5Dwrite(dset.get(), H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
}

TEST(StoredMetadata, ScaleOffsetChunksThatCannotHoldTheirValuesAreFound) {
  quorvane_test::TempFolder folder;
  const std::vector<ScaleOffsetForm> forms = {
      {"earliest", H5F_LIBVER_EARLIEST, {6, 100}},
      {"earliest, Fletcher-32 after it", H5F_LIBVER_EARLIEST, {6, 100}, true},
      {"1.10, fixed array", H5F_LIBVER_V110, {6, 100}, false, 0, By::Grid},
      {"1.10, version-2 B-tree behind a user block", H5F_LIBVER_V110, {kUnlimited, kUnlimited}, false, 512, By::Grid},
  };
  // The stream of chunk (3, 50) as the filter wrote it, changed; the
  // checksum, where there is one, left as it was (it is the library's to
  // check).
  struct Change {
    std::string name;
    std::size_t bits;  // the number of bits the header records
    std::size_t cut;   // bytes cut from the stream's end
    bool unfiltered = false;  // the values stored as they are, the filter skipped
    std::optional<std::string> found;
  };
  const std::string chunk = "its scale-offset chunk at [3, 50] ";
  const std::vector<Change> changes = {
      {"as written", 8, 0, false, std::nullopt},
      {"its spare byte cut", 8, 1, false, std::nullopt},
      {"no bits: every value the minimum", 0, 0, false, std::nullopt},
      {"no bits and no packed bytes", 0, 151, false, std::nullopt},
      {"stored without the filter", 8, 0, true, std::nullopt},
      {"bit count 0xff", 255, 0, false, chunk + "packs its values in 255 bits where they have 32"},
      {"bit count one more than the value's", 33, 0, false, chunk + "packs its values in 33 bits where they have 32"},
      {"the value's bits over packed ones", 32, 0, false,
       chunk + "holds 172 bytes where its header and 150 values of 32 bits need 621"},
      {"a byte short", 8, 2, false, chunk + "holds 170 bytes where its header and 150 values of 8 bits need 171"},
      {"no packed bytes", 8, 151, false, chunk + "holds 21 bytes where its header and 150 values of 8 bits need 171"},
      {"the header cut", 8, 152, false, chunk + "holds 20 bytes, fewer than the 21 of its header"},
  };
  const std::array<hsize_t, 2> dims{6, 100};
  const std::array<hsize_t, 2> chunk_dims{3, 50};
  const std::array<hsize_t, 2> place{3, 50};
  for (const ScaleOffsetForm& form : forms) {
    for (const Change& change : changes) {
      SCOPED_TRACE(form.name + ", " + change.name);
      const auto path = folder / "scale-offset.h5";
      write_scale_offset(path, form);
      {
        Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
        Id dset(H5Dopen2(file.get(), "d", H5P_DEFAULT), H5Dclose);
        ASSERT_TRUE(dset.valid());
        hsize_t size = 0;
        ASSERT_GE(H5Dget_chunk_storage_size(dset.get(), place.data(), &size), 0);
        const std::size_t checksum = form.fletcher32 ? 4 : 0;
        ASSERT_EQ(size, 172 + checksum);
        std::string raw(size, '\0');
        std::uint32_t mask = 0;
        ASSERT_GE(H5Dread_chunk(dset.get(), H5P_DEFAULT, place.data(), &mask, raw.data()), 0);
        ASSERT_EQ(mask, 0u);
        ASSERT_EQ(raw.substr(0, 5), std::string("\x08\x00\x00\x00\x08", 5));
        std::string stream = raw.substr(0, 172);
        if (change.unfiltered) {
          // The chunk's values as they are: its first, 100, read as a
          // number of bits would be beyond 32.
          std::vector<std::int32_t> values(150);
          for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<std::int32_t>(((3 + i / 50) * 100 + 50 + i % 50) % 250);
          }
          stream.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(std::int32_t));
          mask = 1;
        } else {
          const auto bits = static_cast<std::uint32_t>(change.bits);
          stream.replace(0, 4, reinterpret_cast<const char*>(&bits), 4);  // little-endian machine
          stream.resize(stream.size() - change.cut);
        }
        const std::string stored = stream + raw.substr(172);
        ASSERT_GE(H5Dwrite_chunk(dset.get(), H5P_DEFAULT, mask, place.data(), stored.size(), stored.data()), 0);
      }
      const OpenDataset d = open_dataset(path);
      ASSERT_EQ(d.stored, 4u);
      const auto check = check_places(d.file.get(), d.dset.get(), dims, chunk_dims, d.stored);
      EXPECT_EQ(check.by, form.by);
      EXPECT_EQ(check.contradiction, change.found);
      EXPECT_EQ(H5Eget_num(H5E_DEFAULT), 0);
    }
  }
}

}  // namespace
