#pragma once
// Files of the NIfTI tests as bytes: read, written and gzip-compressed.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane_test {

inline std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One gzip member (level 6); with a name, its header carries it as gzip(1)
// and nibabel write it.
inline std::string gzip(const std::string& bytes, const char* name = nullptr) {
  std::string out(compressBound(static_cast<uLong>(bytes.size())) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header head{};
  if (name != nullptr) {
    head.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    deflateSetHeader(&zs, &head);
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A single-file image written byte by byte: a header in either byte order
// with the given dimensions (every pixdim 1, no scaling, identity quaternion,
// data type int16 unless given) and `body` zero bytes of data after byte 352.
template <class T>
void put(std::string& bytes, std::size_t at, T value, bool big_endian) {
  auto raw = std::bit_cast<std::array<char, sizeof(T)>>(value);
  if (big_endian) std::reverse(raw.begin(), raw.end());
  std::memcpy(bytes.data() + at, raw.data(), sizeof(T));
}

inline std::string image_bytes(const std::vector<std::int16_t>& dims, bool big_endian, std::size_t body,
                               std::int16_t datatype = 4, std::int16_t bitpix = 16) {
  std::string b(352 + body, '\0');
  put<std::int32_t>(b, 0, 348, big_endian);
  put<std::int16_t>(b, 40, static_cast<std::int16_t>(dims.size()), big_endian);
  for (std::size_t d = 0; d < dims.size(); ++d) put<std::int16_t>(b, 42 + 2 * d, dims[d], big_endian);
  put<std::int16_t>(b, 70, datatype, big_endian);
  put<std::int16_t>(b, 72, bitpix, big_endian);
  for (std::size_t d = 0; d < 8; ++d) put<float>(b, 76 + 4 * d, 1.0f, big_endian);
  put<float>(b, 108, 352.0f, big_endian);  // vox_offset
  std::memcpy(b.data() + 344, "n+1", 4);
  return b;
}

}  // namespace quorvane_test
