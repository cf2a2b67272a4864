/*
 * Generates random words by running the 8-round ChaCha block function over a 16-word state of
 * constants, the 256-bit key, a 64-bit block counter and the 64-bit stream number, then handing
 * the output out word by word. refill makes a block and advances the counter, and next_u32 reads
 * from that buffered block. next_u64, next_unit, below and shuffle all draw through next_u32, so
 * the order of calls fixes which words each draw consumes.
 */
#include "methods/random/chacha.hpp"

#include <bit>

namespace quorvane_random {

namespace {

// A 128-bit unsigned integer, a GCC/Clang extension, that holds the full 64 x 64-bit product used
// in below.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

// The ChaCha quarter round adds, xors and rotates by 16, 12, 8 and 7 bits, updating all four words
// in place.
inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

}  // namespace

std::array<std::uint32_t, 8> ChaCha8::expand_seed(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    // The PCG state advances before each output, so seed 0 starts from the nonzero state kInc.
    state = state * kMul + kInc;
    auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits of the state give a rotation of 0 to 31.
    auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);  // the four bytes in little-endian order form one key word
  }
  return key;
}

ChaCha8::ChaCha8(std::uint64_t seed) : key_(expand_seed(seed)) {}

ChaCha8::ChaCha8(std::uint64_t seed, std::uint64_t stream) : key_(expand_seed(seed)), stream_(stream) {}

ChaCha8 ChaCha8::from_key(const std::array<std::uint32_t, 8>& key, std::uint64_t stream) {
  // The key expanded from seed 0 is computed here and then overwritten by the given key.
  ChaCha8 rng(0, stream);
  rng.key_ = key;
  return rng;
}

void ChaCha8::set_stream(std::uint64_t stream) {
  if (stream == stream_) return;
  // Keep the word position: regenerate the current block on the new stream.
  bool partial = index_ < 16;
  stream_ = stream;
  // Example: after one refill with five words read, block_counter_ is 1 and index_ is 5. Stepping
  // the counter back to 0 regenerates block 0 on the new stream and restores index 5. With index_
  // at 16 no block is buffered, and the next refill simply uses the new stream.
  if (partial) {
    std::size_t keep = index_;
    --block_counter_;
    refill();
    index_ = keep;
  }
}

void ChaCha8::refill() {
  std::array<std::uint32_t, 16> in{};
  in[0] = kSigma[0];
  in[1] = kSigma[1];
  in[2] = kSigma[2];
  in[3] = kSigma[3];
  for (std::size_t i = 0; i < 8; ++i) in[4 + i] = key_[i];
  // Words 12 and 13 hold the block counter and words 14 and 15 the stream, low half first.
  in[12] = static_cast<std::uint32_t>(block_counter_);
  in[13] = static_cast<std::uint32_t>(block_counter_ >> 32);
  in[14] = static_cast<std::uint32_t>(stream_);
  in[15] = static_cast<std::uint32_t>(stream_ >> 32);
  std::array<std::uint32_t, 16> x = in;
  // Each pass is one column round and one diagonal round, so four passes make the 8 rounds.
  for (int round = 0; round < 8; round += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // The input words are added back to the mixed words, as the ChaCha block function requires.
  for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + in[i];
  ++block_counter_;
  index_ = 0;
}

std::uint32_t ChaCha8::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaCha8::next_u64() {
  std::uint64_t lo = next_u32();
  std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

// The top 53 bits scaled by 2^-53 give multiples of 2^-53 from 0 up to 1 − 2^-53.
double ChaCha8::next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::uint64_t ChaCha8::below(std::uint64_t bound) {
  // Bounds 0 and 1 consume no words.
  if (bound <= 1) return 0;
  // Lemire's widening multiply with rejection of the biased low zone.
  Wide m = static_cast<Wide>(next_u64()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  // The high half of the product is floor(r·bound / 2^64). A draw is redrawn only when its low
  // half is below 2^64 mod bound, and the cheaper test low < bound screens for that first.
  // Example: bound 3 gives threshold 1, so only a low half of 0 is redrawn.
  if (low < bound) {
    std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<Wide>(next_u64()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

void shuffle(std::span<std::size_t> indices, ChaCha8& rng) {
  // Position i−1 swaps with a partner drawn from [0, i), which includes itself. Spans of 0 or 1
  // entries draw nothing.
  for (std::size_t i = indices.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(rng.below(i));
    std::swap(indices[i - 1], indices[j]);
  }
}

}  // namespace quorvane_random
