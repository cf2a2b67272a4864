#pragma once
// Content addresses of artifacts: 64 lower-case hexadecimal digits of a
// SHA-256 digest. Every key of the system is made by `from_bytes` (or by a
// `KeyHasher` fed the same bytes piece by piece).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane_signals {
class MultichannelSeries;
}
namespace quorvane_epochs {
class Events;
}
namespace quorvane_brain {
class ChannelTable;
}

namespace quorvane_pipeline {

class ArtifactKey {
 public:
  // SHA-256 of the bytes.
  static ArtifactKey from_bytes(std::string_view bytes);
  // Keys of pipeline inputs, from the fixed byte layouts of their content.
  static ArtifactKey of_series(const quorvane_signals::MultichannelSeries& series);
  static ArtifactKey of_events(const quorvane_epochs::Events& events);
  static ArtifactKey of_channels(const quorvane_brain::ChannelTable& table);
  // A key holding `text` as it is (keys read back from records); never
  // parsed into bytes.
  static ArtifactKey from_text(std::string text) { return ArtifactKey(std::move(text)); }

  const std::string& text() const noexcept { return text_; }
  std::string display() const { return text_; }

  friend bool operator==(const ArtifactKey&, const ArtifactKey&) = default;
  friend auto operator<=>(const ArtifactKey&, const ArtifactKey&) = default;

 private:
  explicit ArtifactKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// An incremental SHA-256: the key of everything fed, in order.
// Integers are fed as 8 bytes little-endian, reals as the 8 bytes of their
// binary64 pattern little-endian, counted texts as their 8-byte length then
// their bytes.
class KeyHasher {
 public:
  KeyHasher();
  ~KeyHasher();
  KeyHasher(const KeyHasher&) = delete;
  KeyHasher& operator=(const KeyHasher&) = delete;

  KeyHasher& bytes(std::string_view data);
  KeyHasher& u64(std::uint64_t value);
  KeyHasher& f64(double value);
  KeyHasher& reals(const double* values, std::size_t count);
  KeyHasher& counted_text(std::string_view text);
  ArtifactKey finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvane_pipeline

template <>
struct std::hash<quorvane_pipeline::ArtifactKey> {
  std::size_t operator()(const quorvane_pipeline::ArtifactKey& key) const noexcept {
    return std::hash<std::string>()(key.text());
  }
};
