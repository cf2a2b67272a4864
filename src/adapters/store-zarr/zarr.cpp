/*
 * Implements a Zarr version 3 hierarchy over a folder, holding float64 arrays on a regular chunk
 * grid with only the bytes codec. Metadata documents are compact JSON stored under metadata_key;
 * write_group and create_array write them, and open_group and open_array read them back, refusing
 * anything outside that subset. Array data moves chunk by chunk: for_each_chunk visits grid
 * positions in C order and for_each_run copies the in-range rows between the flat array and an
 * 8-byte-per-element chunk buffer, swapping bytes only when the stored order differs from the
 * host's. Every public entry checks the node path first, and read_array_data expects metadata as
 * open_array returned it.
 */
#include "adapters/store-zarr/zarr.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "adapters/files/files.hpp"
#include "application/pipeline/decode.hpp"
#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_store_zarr::zarr {

namespace fs = std::filesystem;
using quorvane_base::Err;
using quorvane_base::fill;

namespace {

std::string node_text(std::string_view node_path) { return std::string(node_path); }

// Reads and parses a node's metadata document; nothing when it is absent.
ZResult<std::optional<Json>> read_metadata(const DirectoryStore& store, std::string_view node_path) {
  // The path is checked before a key is built from it, so no component of the key is empty, "." or
  // "..".
  QV_TRY_STATUS(check_node_path(node_path));
  const std::string key = metadata_key(node_path);
  // The admit check judges the file's size before any byte is read, and a refusal comes back as an
  // error naming the file.
  QV_TRY(auto text, store.get(key, quorvane_files::held_in_memory(quorvane_files::kJsonHeldPerByte)));
  // An absent document is an empty optional rather than an error, so open_group and open_array can
  // each report "not found" in their own words.
  if (!text) return std::optional<Json>{};
  auto doc = parse_json(*text);
  if (!doc.ok()) {
    return Err{ZarrError{fill("{}: {}", quorvane_files::path_text(store.root() / key), doc.error())}};
  }
  return std::optional<Json>{std::move(doc).value()};
}

ZStatus check_node(const Json& doc, std::string_view node_path, std::string_view node_type) {
  const auto format = doc.is_object() ? doc.find("zarr_format") : doc.end();
  // The format must be the unsigned JSON number 3 exactly: a missing member, a string "3" or a
  // float all fail here.
  if (!doc.is_object() || format == doc.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != 3) {
    return Err{ZarrError{fill("node {:?} is not a Zarr version 3 node", node_text(node_path))}};
  }
  // The document is known to be an object at this point, so find is valid.
  const auto type = doc.find("node_type");
  if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != node_type) {
    // The article follows the node type: "is not an array" but "is not a group".
    return Err{ZarrError{fill("node {:?} is not a{} {}", node_text(node_path),
                              node_type == "array" ? std::string("n") : std::string(), std::string(node_type))}};
  }
  return {};
}

bool host_is_little() { return std::endian::native == std::endian::little; }

// Writes the IEEE bit pattern one byte at a time, so the result does not depend on host order.
// Example: 1.0 has bits 0x3FF0000000000000, giving out[7]=0x3F, out[6]=0xF0 when little and
// out[0]=0x3F, out[1]=0xF0 when big.
void encode_double(double value, bool little, unsigned char* out) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    int shift = little ? 8 * i : 8 * (7 - i);
    out[i] = static_cast<unsigned char>((bits >> shift) & 0xFF);
  }
}

// Exact inverse of encode_double for the same `little` flag.
double decode_double(const unsigned char* in, bool little) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    int shift = little ? 8 * i : 8 * (7 - i);
    bits |= static_cast<std::uint64_t>(in[i]) << shift;
  }
  return std::bit_cast<double>(bits);
}

// Walks the in-range part of one chunk as runs along the last axis: calls
// run(array offset, chunk offset, length) for each, all in elements.
template <class F>
void for_each_run(const std::vector<std::uint64_t>& shape, const std::vector<std::uint64_t>& chunk,
                  const std::vector<std::uint64_t>& origin, F&& run) {
  // A zero-dimensional array is one element forming one run of length 1. Precondition: origin[d]
  // is at most shape[d], otherwise shape[d] - origin[d] wraps around.
  const std::size_t n = shape.size();
  if (n == 0) {
    run(0, 0, 1);
    return;
  }
  std::vector<std::uint64_t> extent(n), array_stride(n), chunk_stride(n);
  std::uint64_t as = 1, cs = 1;
  // Strides are built from the last axis outward, and the extent clips the chunk at the array's
  // edge. Example: shape {5,3}, chunk {2,3}, origin {4,0} give extent {1,3}, array strides {3,1}
  // and chunk strides {3,1}, so there is a single run with a=12, c=0, len=3.
  for (std::size_t d = n; d-- > 0;) {
    extent[d] = std::min(chunk[d], shape[d] - origin[d]);
    array_stride[d] = as;
    chunk_stride[d] = cs;
    as *= shape[d];
    cs *= chunk[d];
  }
  for (std::size_t d = 0; d < n; ++d) {
    // A chunk with no in-range element yields no runs at all.
    if (extent[d] == 0) return;
  }
  std::vector<std::uint64_t> idx(n, 0);  // index inside the chunk (last axis unused)
  for (;;) {
    std::uint64_t a = 0, c = 0;
    for (std::size_t d = 0; d + 1 < n; ++d) {
      a += (origin[d] + idx[d]) * array_stride[d];
      c += idx[d] * chunk_stride[d];
    }
    // The last axis is covered by the run's length, so only its starting offset is added here.
    a += origin[n - 1];
    run(a, c, extent[n - 1]);
    // An odometer over the axes before the last: the innermost of them advances fastest, giving
    // runs in C order, and overflowing the first axis ends the walk.
    std::size_t d = n - 1;
    for (;;) {
      if (d == 0) return;
      --d;
      if (++idx[d] < extent[d]) break;
      idx[d] = 0;
    }
  }
}

// Calls f(position) for every chunk of the grid, in C order of positions.
template <class F>
ZStatus for_each_chunk(const ArrayMetadata& meta, F&& f) {
  const std::size_t n = meta.shape.size();
  std::vector<std::uint64_t> grid(n);
  // An axis of length 0 means no chunk exists, so nothing is written and a read leaves the array
  // empty.
  for (std::size_t d = 0; d < n; ++d) {
    if (meta.shape[d] == 0) return {};
    // Chunk count per axis, rounded up. Example: length 5 with chunk 2 gives 3 chunks, the last
    // one half outside the array. Chunk lengths are never 0 here, because create_array and
    // open_array refuse them.
    grid[d] = (meta.shape[d] + meta.chunk_shape[d] - 1) / meta.chunk_shape[d];
  }
  std::vector<std::uint64_t> pos(n, 0);
  for (;;) {
    // The first failing call stops the walk and its error is returned. With zero axes, f runs once
    // with an empty position.
    QV_TRY_STATUS(f(pos));
    std::size_t d = n;
    for (;;) {
      if (d == 0) return {};
      --d;
      if (++pos[d] < grid[d]) break;
      pos[d] = 0;
    }
  }
}

std::size_t element_count(const std::vector<std::uint64_t>& shape) {
  std::size_t count = 1;
  // Element count as a product through checked_mul; an empty shape gives 1.
  for (std::uint64_t s : shape) count = quorvane_base::checked_mul(count, static_cast<std::size_t>(s));
  return count;
}

// JSON has no literal for NaN or the infinities, so these are written as the strings Zarr version
// 3 uses for them.
Json fill_value_json(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

std::optional<double> fill_value_from_json(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  // Also accepts "0x" followed by exactly 16 hex digits, read as the raw bit pattern of the
  // double. Example: "0x3FF0000000000000" reads as 1.0. Any other string is refused.
  if (s.size() == 18 && s[0] == '0' && s[1] == 'x') {
    std::uint64_t bits = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      char c = s[i];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
      bits = (bits << 4) | digit;
    }
    return std::bit_cast<double>(bits);
  }
  return std::nullopt;
}

// The member `name` of `object`, or null when `object` is no object or lacks it.
const Json& member_of(const Json& object, const char* name) {
  // A static null, so the returned reference stays valid after the call.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

std::optional<std::vector<std::uint64_t>> unsigned_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& e : v) {
    // Negative, fractional or non-number entries refuse the whole list. An empty JSON array gives
    // an empty list, which is the shape of a zero-dimensional array.
    if (!e.is_number_unsigned()) return std::nullopt;
    out.push_back(e.get<std::uint64_t>());
  }
  return out;
}

}  // namespace

quorvane_base::Result<Json, std::string> parse_json(std::string_view text) {
  // Parsing uses the pipeline's JSON text reader, and its node is then converted to Json, so its
  // error messages pass through unchanged.
  QV_TRY(auto node, quorvane_pipeline::parse_json_text(text));
  return quorvane_pipeline::node_to_json(node);
}

// Metadata documents are written in the compact JSON form.
static std::string dump_json(const Json& document) { return quorvane_pipeline::to_compact_json(document); }

ZResult<std::shared_ptr<const DirectoryStore>> DirectoryStore::open(fs::path root) {
  std::error_code ec;
  // When the folder query reports no error but the path is not a directory, the message is "not a
  // folder".
  if (!fs::is_directory(root, ec)) {
    std::string message = ec ? ec.message() : std::string("not a folder");
    return Err{ZarrError{fill("{}: {}", quorvane_files::path_text(root), message)}};
  }
  // The handle points to a const store, so holders share it and none can change its root.
  return std::make_shared<const DirectoryStore>(std::move(root));
}

ZResult<std::optional<std::string>> DirectoryStore::get(std::string_view key,
                                                        const quorvane_files::SizeCheck& admit) const {
  const fs::path file = root_ / fs::path(std::string(key));
  auto content = quorvane_files::read_file(file, quorvane_files::Accept::RegularFiles, admit);
  if (content.ok()) return std::optional<std::string>{std::move(content).value()};
  const std::error_code& ec = content.error();
  // A missing file, or a path component that is not a folder, reads as absent. Every other
  // failure, including a refusal by `admit`, is an error naming the file.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return std::optional<std::string>{};
  }
  return Err{ZarrError{fill("{}: {}", quorvane_files::path_text(file), ec.message())}};
}

ZStatus DirectoryStore::set(std::string_view key, std::string_view bytes) const {
  const fs::path file = root_ / fs::path(std::string(key));
  // Parent folders are created first, because chunk keys nest several levels below a node's
  // folder.
  if (auto ec = quorvane_files::create_folders(file.parent_path())) {
    return Err{ZarrError{fill("{}: {}", quorvane_files::path_text(file.parent_path()), ec.message())}};
  }
  if (auto ec = quorvane_files::write_file_replacing(file, bytes)) {
    return Err{ZarrError{fill("{}: {}", quorvane_files::path_text(file), ec.message())}};
  }
  return {};
}

bool DirectoryStore::exists(std::string_view key) const noexcept {
  return quorvane_files::path_exists(root_ / fs::path(std::string(key)));
}

std::string metadata_key(std::string_view node_path) {
  // Strips the leading "/": "/" gives "zarr.json" and "/a/b" gives "a/b/zarr.json". An empty path
  // also gives "zarr.json", but callers check the path first and refuse it.
  std::string_view rest = node_path.substr(node_path.empty() ? 0 : 1);
  if (rest.empty()) return "zarr.json";
  return std::string(rest) + "/zarr.json";
}

ZStatus check_node_path(std::string_view node_path) {
  const auto bad = [&] { return Err{ZarrError{fill("invalid node path {:?}", node_text(node_path))}}; };
  if (node_path.empty() || node_path[0] != '/') return bad();
  if (node_path.size() == 1) return {};
  std::size_t start = 1;
  // The bound includes size(), so a trailing "/" is seen as an empty last name and refused.
  // Example: "/a/" gives "a" and then "", while "/a//b" fails on its middle name.
  while (start <= node_path.size()) {
    std::size_t end = node_path.find('/', start);
    if (end == std::string_view::npos) end = node_path.size();
    std::string_view name = node_path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return bad();
    start = end + 1;
  }
  return {};
}

ZStatus write_group(const DirectoryStore& store, std::string_view node_path, const Json& attributes) {
  QV_TRY_STATUS(check_node_path(node_path));
  Json doc = Json::object();
  doc["zarr_format"] = 3;
  doc["node_type"] = "group";
  // The attributes are stored as given; open_group later refuses them if they are not an object.
  doc["attributes"] = attributes;
  return store.set(metadata_key(node_path), dump_json(doc));
}

ZResult<Group> open_group(const DirectoryStore& store, std::string_view node_path) {
  QV_TRY(auto doc, read_metadata(store, node_path));
  if (!doc) return Err{ZarrError{fill("group {:?} not found", node_text(node_path))}};
  QV_TRY_STATUS(check_node(*doc, node_path, "group"));
  Group group;
  auto attrs = doc->find("attributes");
  group.attributes = attrs == doc->end() ? Json::object() : *attrs;
  if (!group.attributes.is_object()) {
    return Err{ZarrError{fill("group {:?}: attributes are not an object", node_text(node_path))}};
  }
  return group;
}

ZStatus create_array(const DirectoryStore& store, std::string_view node_path, const ArrayMetadata& meta) {
  QV_TRY_STATUS(check_node_path(node_path));
  // The chunk shape must have one length per axis and no zero length, since for_each_chunk divides
  // by each length.
  if (meta.chunk_shape.size() != meta.shape.size() ||
      std::find(meta.chunk_shape.begin(), meta.chunk_shape.end(), 0u) != meta.chunk_shape.end()) {
    return Err{ZarrError{fill("array {:?}: chunk shape does not fit the shape", node_text(node_path))}};
  }
  if (meta.dimension_names && meta.dimension_names->size() != meta.shape.size()) {
    return Err{ZarrError{fill("array {:?}: {} dimension names for {} axes", node_text(node_path),
                              meta.dimension_names->size(), meta.shape.size())}};
  }
  Json doc = Json::object();
  doc["zarr_format"] = 3;
  doc["node_type"] = "array";
  doc["shape"] = meta.shape;
  doc["data_type"] = "float64";
  doc["chunk_grid"] = {{"name", "regular"}, {"configuration", {{"chunk_shape", meta.chunk_shape}}}};
  // The separator is written as a one-character string, which is the only form open_array accepts
  // back.
  doc["chunk_key_encoding"] = {{"name", meta.default_encoding ? "default" : "v2"},
                               {"configuration", {{"separator", std::string(1, meta.separator)}}}};
  doc["fill_value"] = fill_value_json(meta.fill_value);
  doc["codecs"] = Json::array(
      {{{"name", "bytes"}, {"configuration", {{"endian", meta.endian == Endian::Little ? "little" : "big"}}}}});
  doc["attributes"] = meta.attributes;
  if (meta.dimension_names) {
    Json names = Json::array();
    // Unnamed axes are stored as JSON null, matching what open_array reads back as an empty
    // optional.
    for (const auto& name : *meta.dimension_names) names.push_back(name ? Json(*name) : Json(nullptr));
    doc["dimension_names"] = std::move(names);
  }
  return store.set(metadata_key(node_path), dump_json(doc));
}

std::string chunk_key(const ArrayMetadata& meta, std::span<const std::uint64_t> position) {
  std::string key;
  // Default encoding: "c" followed by the separator and each index, so {0,2} with '/' gives
  // "c/0/2" and no axes gives "c". The v2 encoding joins the indices alone, giving "0.2", or "0"
  // when there are no axes.
  if (meta.default_encoding) {
    key = "c";
    for (std::uint64_t p : position) {
      key += meta.separator;
      key += std::to_string(p);
    }
    return key;
  }
  if (position.empty()) return "0";
  for (std::size_t i = 0; i < position.size(); ++i) {
    if (i > 0) key += meta.separator;
    key += std::to_string(position[i]);
  }
  return key;
}

ZStatus write_array_data(const DirectoryStore& store, std::string_view node_path, const ArrayMetadata& meta,
                         std::span<const double> data) {
  QV_TRY_STATUS(check_node_path(node_path));
  // `data` must hold exactly the element count of the metadata's shape, because every run below
  // indexes into it unchecked.
  if (data.size() != element_count(meta.shape)) {
    return Err{ZarrError{fill("array {:?}: {} values for {} elements", node_text(node_path), data.size(),
                              element_count(meta.shape))}};
  }
  const std::size_t chunk_elements = element_count(meta.chunk_shape);
  const std::size_t chunk_bytes = quorvane_base::checked_mul(chunk_elements, 8);
  const bool little = meta.endian == Endian::Little;
  // When the stored byte order is the host's, runs are copied whole instead of element by element.
  const bool plain_copy = little == host_is_little();
  const std::string prefix = std::string(node_path.substr(1)) + "/";
  std::string buffer;
  std::vector<std::uint64_t> origin(meta.shape.size());
  return for_each_chunk(meta, [&](const std::vector<std::uint64_t>& pos) -> ZStatus {
    // The buffer is rebuilt for each chunk, so an edge chunk's padding never keeps values from the
    // chunk written before it.
    buffer.assign(chunk_bytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(buffer.data());
    // assign already zeroed the bytes, which is the encoding of +0.0, so the fill is written out
    // only for other values. signbit catches -0.0, whose sign bit is set, and NaN compares unequal
    // to 0.0 so it is written too.
    if (meta.fill_value != 0.0 || std::signbit(meta.fill_value)) {
      for (std::size_t i = 0; i < chunk_elements; ++i) encode_double(meta.fill_value, little, out + 8 * i);
    }
    // The chunk's first element in array coordinates: its grid position times the chunk lengths.
    for (std::size_t d = 0; d < pos.size(); ++d) origin[d] = pos[d] * meta.chunk_shape[d];
    for_each_run(meta.shape, meta.chunk_shape, origin, [&](std::uint64_t a, std::uint64_t c, std::uint64_t len) {
      if (plain_copy) {
        std::memcpy(out + 8 * c, data.data() + a, 8 * len);
      } else {
        for (std::uint64_t k = 0; k < len; ++k) encode_double(data[a + k], little, out + 8 * (c + k));
      }
    });
    // Every chunk is stored, including those holding nothing but the fill value.
    return store.set(prefix + chunk_key(meta, pos), buffer);
  });
}

ZResult<ArrayMetadata> open_array(const DirectoryStore& store, std::string_view node_path) {
  QV_TRY(auto found, read_metadata(store, node_path));
  if (!found) return Err{ZarrError{fill("array {:?} not found", node_text(node_path))}};
  const Json& doc = *found;
  QV_TRY_STATUS(check_node(doc, node_path, "array"));
  const std::string node = node_text(node_path);
  const auto invalid = [&](std::string_view what) {
    return Err{ZarrError{fill("array {:?}: invalid {}", node, std::string(what))}};
  };
  const auto member = [&](const char* name) -> const Json& { return member_of(doc, name); };
  // Each member is checked in turn and the first one found invalid is named in the error.
  ArrayMetadata meta;
  auto shape = unsigned_list(member("shape"));
  if (!shape) return invalid("shape");
  meta.shape = std::move(*shape);

  const Json& data_type = member("data_type");
  if (!data_type.is_string() || data_type.get_ref<const std::string&>() != "float64") {
    return Err{ZarrError{fill("array {:?} has data type {}, expected \"float64\"", node,
                              quorvane_pipeline::to_compact_json(data_type))}};
  }

  const Json& grid = member("chunk_grid");
  // A missing or non-string name does not compare equal to "regular" and is refused.
  if (member_of(grid, "name") != "regular") return invalid("chunk grid");
  auto chunks = unsigned_list(member_of(member_of(grid, "configuration"), "chunk_shape"));
  if (!chunks || chunks->size() != meta.shape.size() || std::find(chunks->begin(), chunks->end(), 0u) != chunks->end()) {
    return invalid("chunk shape");
  }
  meta.chunk_shape = std::move(*chunks);

  const Json& encoding = member("chunk_key_encoding");
  if (!member_of(encoding, "name").is_string()) return invalid("chunk key encoding");
  const std::string& encoding_name = member_of(encoding, "name").get_ref<const std::string&>();
  if (encoding_name != "default" && encoding_name != "v2") return invalid("chunk key encoding");
  meta.default_encoding = encoding_name == "default";
  // When the configuration gives no separator, the default encoding uses '/' and v2 uses '.'.
  meta.separator = meta.default_encoding ? '/' : '.';
  const Json& sep = member_of(member_of(encoding, "configuration"), "separator");
  if (!sep.is_null()) {
    // Only "/" and "." are accepted, so taking the first character captures the whole separator.
    if (sep != "/" && sep != ".") return invalid("chunk key separator");
    meta.separator = sep.get_ref<const std::string&>()[0];
  }

  auto fill_value = fill_value_from_json(member("fill_value"));
  if (!fill_value) return invalid("fill value");
  meta.fill_value = *fill_value;

  const Json& codecs = member("codecs");
  // Exactly one codec is allowed; a compressor or any second codec is refused.
  if (!codecs.is_array() || codecs.size() != 1) return invalid("codecs: only the bytes codec is supported");
  const Json& codec = codecs[0];
  if (member_of(codec, "name") != "bytes") {
    return Err{ZarrError{fill("array {:?}: unsupported codec {}", node,
                              quorvane_pipeline::to_compact_json(member_of(codec, "name")))}};
  }
  const Json& endian = member_of(member_of(codec, "configuration"), "endian");
  // A missing endian keeps the little-endian default from ArrayMetadata.
  if (endian == "big") meta.endian = Endian::Big;
  else if (!endian.is_null() && endian != "little") return invalid("byte order");
  const Json& transformers = member("storage_transformers");
  // An absent member or an empty list both mean no storage transformers.
  if (!transformers.is_null() && !(transformers.is_array() && transformers.empty())) {
    return invalid("storage transformers: none are supported");
  }

  const Json& names = member("dimension_names");
  if (!names.is_null()) {
    // There must be one entry per axis, each a string or null.
    if (!names.is_array() || names.size() != meta.shape.size()) return invalid("dimension names");
    std::vector<std::optional<std::string>> list;
    for (const auto& n : names) {
      if (n.is_string()) list.emplace_back(n.get<std::string>());
      else if (n.is_null()) list.emplace_back(std::nullopt);
      else return invalid("dimension names");
    }
    meta.dimension_names = std::move(list);
  }
  const Json& attrs = member("attributes");
  // Attributes that are not an object are replaced by an empty object instead of being refused.
  meta.attributes = attrs.is_object() ? attrs : Json::object();
  return meta;
}

ZResult<std::vector<double>> read_array_data(const DirectoryStore& store, std::string_view node_path,
                                             const ArrayMetadata& meta) {
  QV_TRY_STATUS(check_node_path(node_path));
  const auto too_large = [&](std::string_view what, const std::vector<std::uint64_t>& shape) {
    return Err{ZarrError{fill("array {:?}: {} {} does not fit in memory", node_text(node_path), std::string(what),
                              quorvane_base::format_shape_list(shape))}};
  };
  // Shapes are read from files: checked before anything is allocated. The
  // array and one chunk are held from the budget while they are read
  // (waiting, in a scope, for others to give memory back); the array stays
  // held with what it becomes where the caller gathers it.
  const std::optional<std::size_t> array_bytes = quorvane_parallel::bytes_of(meta.shape, sizeof(double));
  // If the array's byte size cannot be computed or the reservation is refused, the read stops
  // before allocating and reports that the shape does not fit in memory.
  const std::optional<quorvane_parallel::Held> held =
      array_bytes ? quorvane_parallel::Held::try_reserve(*array_bytes) : std::nullopt;
  if (!held) return too_large("shape", meta.shape);
  const std::optional<std::size_t> chunk_bytes = quorvane_parallel::bytes_of(meta.chunk_shape, sizeof(double));
  std::optional<quorvane_parallel::Held> chunk =
      chunk_bytes ? quorvane_parallel::Held::try_reserve(*chunk_bytes) : std::nullopt;
  if (!chunk) return too_large("chunk shape", meta.chunk_shape);
  // The output starts filled with the fill value, so chunks that were never written and the area
  // outside edge chunks need no extra work.
  std::vector<double> out(*array_bytes / sizeof(double), meta.fill_value);
  const bool little = meta.endian == Endian::Little;
  const bool plain_copy = little == host_is_little();
  const std::string prefix = std::string(node_path.substr(1)) + "/";
  std::vector<std::uint64_t> origin(meta.shape.size());
  QV_TRY_STATUS(for_each_chunk(meta, [&](const std::vector<std::uint64_t>& pos) -> ZStatus {
    const std::string key = prefix + chunk_key(meta, pos);
    const auto wrong_size = [&](std::uint64_t found) {
      return Err{ZarrError{fill("chunk {:?} of array {:?} has {} bytes, expected {}", key, node_text(node_path),
                                found, *chunk_bytes)}};
    };
    // The chunk's size is compared with the size its metadata implies before
    // a byte of it is read: a damaged or hostile chunk of any size costs one
    // metadata query.
    std::optional<std::uint64_t> refused;
    // The size check records the size it refused and stops the read, so that a chunk of the wrong
    // size is reported with its actual byte count instead of a generic refusal.
    const quorvane_files::SizeCheck exact = [&](std::uint64_t found) -> std::error_code {
      if (found == *chunk_bytes) return {};
      refused = found;
      return quorvane_files::too_large_to_hold();
    };
    auto bytes = store.get(key, exact);
    if (!bytes.ok()) {
      if (refused) return wrong_size(*refused);
      return Err{std::move(bytes).error()};
    }
    if (!*bytes) return {};  // a chunk never written holds the fill value
    // The bytes actually read are checked again, because the check above judged the size before
    // reading.
    if ((*bytes)->size() != *chunk_bytes) return wrong_size((*bytes)->size());
    const auto* in = reinterpret_cast<const unsigned char*>((*bytes)->data());
    for (std::size_t d = 0; d < pos.size(); ++d) origin[d] = pos[d] * meta.chunk_shape[d];
    for_each_run(meta.shape, meta.chunk_shape, origin, [&](std::uint64_t a, std::uint64_t c, std::uint64_t len) {
      if (plain_copy) {
        // Runs go from chunk offsets to array offsets here, the opposite direction to
        // write_array_data.
        std::memcpy(out.data() + a, in + 8 * c, 8 * len);
      } else {
        for (std::uint64_t k = 0; k < len; ++k) out[a + k] = decode_double(in + 8 * (c + k), little);
      }
    });
    return {};
  }));
  // The chunk reservation is released once every chunk has been read; the array's reservation
  // `held` lasts until this function returns.
  chunk->reset();  // the chunks were read: only the array stays
  return out;
}

}  // namespace quorvane_store_zarr::zarr
