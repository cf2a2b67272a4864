#pragma once
// The system's random generator: the ChaCha stream cipher with 8 rounds used
// as a counter-mode generator. The 256-bit key is expanded from a 64-bit seed
// with the PCG32 sequence; the 64-bit stream number selects one of 2^64
// independent sequences of the same key. Every random draw of the system comes
// from a generator keyed by the caller's seed, so runs are reproducible.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane_random {

class ChaCha8 {
 public:
  // Key from `seed` by the PCG32 seed expansion, stream 0, word position 0.
  explicit ChaCha8(std::uint64_t seed);
  // The key expanded from `seed`, on stream `stream`.
  ChaCha8(std::uint64_t seed, std::uint64_t stream);

  // A generator over a given key (tests and key derivations of our own).
  static ChaCha8 from_key(const std::array<std::uint32_t, 8>& key, std::uint64_t stream);

  // Selects the stream; the position within the stream is kept.
  void set_stream(std::uint64_t stream);
  std::uint64_t stream() const noexcept { return stream_; }

  std::uint32_t next_u32();
  // Two consecutive 32-bit words, the first one as the low half.
  std::uint64_t next_u64();
  // A uniform real in [0, 1) with 53 random bits.
  double next_unit();
  // A uniform integer in [0, bound) without bias; bound must be at least 1.
  std::uint64_t below(std::uint64_t bound);

  // The 32-byte key that the PCG32 expansion derives from `seed`.
  static std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed);

 private:
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t stream_ = 0;
  std::uint64_t block_counter_ = 0;      // counter of the next block to generate
  std::array<std::uint32_t, 16> block_{};  // current output block
  std::size_t index_ = 16;               // next word of block_ (16: empty)
};

// Fisher–Yates shuffle from the last position down, each swap partner drawn
// uniformly with `ChaCha8::below`.
void shuffle(std::span<std::size_t> indices, ChaCha8& rng);

}  // namespace quorvane_random
