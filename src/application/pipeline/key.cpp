/*
 * Computes SHA-256 content keys through OpenSSL's EVP digest interface. KeyHasher owns one digest
 * context and feeds it in a fixed little-endian layout, and finish turns the 32-byte digest into
 * 64 hex characters. Each ArtifactKey factory feeds a type tag, then the content field by field,
 * then finishes.
 */
#include "application/pipeline/key.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "domain/base/fault.hpp"
#include "domain/brain/table.hpp"
#include "domain/epochs/events.hpp"
#include "domain/signals/series.hpp"

namespace quorvane_pipeline {

// reals() hashes memory directly on little-endian hosts and goes value by value on big-endian
// ones. Any other byte order fails to compile.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

struct KeyHasher::State {
  EVP_MD_CTX* ctx = nullptr;
};

KeyHasher::KeyHasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw std::bad_alloc();
  // SHA-256 is always there; starting it fails only when OpenSSL cannot
  // allocate what it sets up for it.
  if (EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

KeyHasher::~KeyHasher() {
  if (state_ && state_->ctx != nullptr) EVP_MD_CTX_free(state_->ctx);
}

KeyHasher& KeyHasher::bytes(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    throw quorvane_base::Fault("SHA-256 digest update failed");
  return *this;
}

namespace {
// The least significant byte comes first whatever the host order, so 1 becomes 01 00 00 00 00 00
// 00 00.
std::array<char, 8> le_bytes(std::uint64_t v) {
  std::array<char, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
}  // namespace

KeyHasher& KeyHasher::u64(std::uint64_t value) {
  auto b = le_bytes(value);
  return bytes(std::string_view(b.data(), b.size()));
}

// The bit pattern is hashed, not the value, so 0.0 and -0.0 give different keys.
KeyHasher& KeyHasher::f64(double value) { return u64(std::bit_cast<std::uint64_t>(value)); }

KeyHasher& KeyHasher::reals(const double* values, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    // Host memory already holds the bytes f64 would feed, value after value, so the whole array
    // goes in one update.
    return bytes(std::string_view(reinterpret_cast<const char*>(values), count * sizeof(double)));
  } else {
    for (std::size_t i = 0; i < count; ++i) f64(values[i]);
    return *this;
  }
}

KeyHasher& KeyHasher::counted_text(std::string_view text) {
  // The length prefix keeps "ab" followed by "c" distinct from "a" followed by "bc".
  u64(text.size());
  return bytes(text);
}

ArtifactKey KeyHasher::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest of any length other than 32 raises a Fault rather than producing a short key.
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1 || length != 32)
    throw quorvane_base::Fault("SHA-256 digest cannot finish");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return ArtifactKey::from_text(std::move(text));
}

ArtifactKey ArtifactKey::from_bytes(std::string_view bytes) { return KeyHasher().bytes(bytes).finish(); }

ArtifactKey ArtifactKey::of_series(const quorvane_signals::MultichannelSeries& series) {
  KeyHasher h;
  h.bytes("series").f64(series.sampling_rate()).u64(series.n_channels()).u64(series.n_samples());
  for (const auto& label : series.labels()) h.counted_text(label);
  const auto& data = series.data();
  const std::size_t samples = series.n_samples();
  // Column-major data is copied into one row buffer per channel. Both layouts then feed the same
  // bytes: all samples of channel 0, then channel 1, and so on.
  if (data.is_row_major()) {
    h.reals(data.data(), series.n_channels() * samples);
  } else {
    std::vector<double> row(samples);
    for (std::size_t c = 0; c < series.n_channels(); ++c) {
      for (std::size_t s = 0; s < samples; ++s) row[s] = data(c, s);
      h.reals(row.data(), samples);
    }
  }
  return h.finish();
}

ArtifactKey ArtifactKey::of_events(const quorvane_epochs::Events& events) {
  KeyHasher h;
  h.bytes("events");
  for (const auto& e : events) h.f64(e.onset_s).f64(e.duration_s).counted_text(e.label);
  return h.finish();
}

ArtifactKey ArtifactKey::of_channels(const quorvane_brain::ChannelTable& table) {
  // An absent region or hemisphere is fed as a one-byte text, so it hashes differently from an
  // empty one. kEnd closes each channel, so its tags cannot run into the next channel's name.
  static constexpr std::string_view kAbsent("\0", 1);
  static constexpr std::string_view kEnd("\0end", 4);
  KeyHasher h;
  h.bytes("channels");
  for (const auto& ch : table) {
    h.counted_text(ch.name);
    h.counted_text(ch.region ? std::string_view(*ch.region) : kAbsent);
    h.counted_text(ch.hemisphere ? ch.hemisphere->text() : kAbsent);
    for (const auto& [key, value] : ch.tags) h.counted_text(key).counted_text(value);
    h.counted_text(kEnd);
  }
  return h.finish();
}

}  // namespace quorvane_pipeline
