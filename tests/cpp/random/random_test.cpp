/*
 * Tests the ChaCha8 generator and the helpers built on it. The cases cover a fixed keystream
 * block, reproducibility across seeds and streams, switching streams, bounded integers, standard
 * normal samples and shuffles. Every statistical check uses a fixed seed, so it is repeatable. Its
 * tolerance is a few binomial standard deviations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <vector>

#include "methods/random/chacha.hpp"
#include "methods/random/normal.hpp"

using quorvane_random::ChaCha8;

namespace {

// Splits each 32-bit word into four bytes, least significant first, so 0x11223344 becomes 44 33 22
// 11.
std::vector<std::uint8_t> keystream_bytes(ChaCha8& rng, std::size_t words) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = rng.next_u32();
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

}  // namespace

TEST(ChaCha8, ZeroKeyKeystreamMatchesPublishedVector) {
  // ChaCha with 8 rounds, all-zero 256-bit key and IV: first block of the
  // published test vectors (TC1).
  const std::uint8_t expected[64] = {
      0x3e, 0x00, 0xef, 0x2f, 0x89, 0x5f, 0x40, 0xd6, 0x7f, 0x5b, 0xb8, 0xe8, 0x1f, 0x09, 0xa5, 0xa1,
      0x2c, 0x84, 0x0e, 0xc3, 0xce, 0x9a, 0x7f, 0x3b, 0x18, 0x1b, 0xe1, 0x88, 0xef, 0x71, 0x1a, 0x1e,
      0x98, 0x4c, 0xe1, 0x72, 0xb9, 0x21, 0x6f, 0x41, 0x9f, 0x44, 0x53, 0x67, 0x45, 0x6d, 0x56, 0x19,
      0x31, 0x4a, 0x42, 0xa3, 0xda, 0x86, 0xb0, 0x01, 0x38, 0x7b, 0xfd, 0xb8, 0x0e, 0x0c, 0xfe, 0x42};
  ChaCha8 rng = ChaCha8::from_key({}, 0);
  // 16 words of 4 bytes give 64 bytes, which is one keystream block.
  auto bytes = keystream_bytes(rng, 16);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected));
}

TEST(ChaCha8, SeedsAndStreamsAreReproducibleAndDistinct) {
  ChaCha8 a(42, 3), b(42, 3), c(42, 4), d(43, 3);
  std::vector<std::uint64_t> va, vb, vc, vd;
  for (int i = 0; i < 40; ++i) {  // crosses block boundaries
    va.push_back(a.next_u64());
    vb.push_back(b.next_u64());
    vc.push_back(c.next_u64());
    vd.push_back(d.next_u64());
  }
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
  EXPECT_NE(va, vd);
  // Distinct seeds must expand to distinct keys.
  EXPECT_NE(ChaCha8::expand_seed(0), ChaCha8::expand_seed(1));
}

TEST(ChaCha8, SetStreamMatchesConstructionOnThatStream) {
  ChaCha8 a(7);
  a.set_stream(5);
  ChaCha8 b(7, 5);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.next_u32(), b.next_u32());
  // Switching mid-block keeps the word position.
  ChaCha8 c(7, 0);
  // Three words are drawn before switching, so the comparison starts in the middle of a block.
  for (int i = 0; i < 3; ++i) c.next_u32();
  c.set_stream(5);
  ChaCha8 e(7, 5);
  for (int i = 0; i < 3; ++i) e.next_u32();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(c.next_u32(), e.next_u32());
}

TEST(ChaCha8, BelowStaysInRangeAndIsRoughlyUniform) {
  ChaCha8 rng(1);
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 70000; ++i) {
    auto v = rng.below(7);
    ASSERT_LT(v, 7u);
    ++counts[v];
  }
  // Each of the 7 values is expected 10000 times; the standard deviation is sqrt(70000 * 1/7 *
  // 6/7), about 93, so 500 is about 5.4 deviations.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
  // A bound of 1 leaves only 0.
  EXPECT_EQ(rng.below(1), 0u);
}

TEST(Normal, MomentsAndQuantilesOfStandardNormal) {
  ChaCha8 rng(2026, 1);
  const int n = 400000;
  std::vector<double> v(n);
  quorvane_random::fill_standard_normal(rng, v);
  double mean = std::accumulate(v.begin(), v.end(), 0.0) / n;
  double var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  // Divides by n - 1 for the unbiased sample variance.
  var /= (n - 1);
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(var, 1.0, 0.01);
  // Empirical distribution against Phi at several points, tail included.
  for (double q : {-3.5, -2.0, -1.0, -0.3, 0.0, 0.7, 1.5, 2.5, 3.8}) {
    double below = static_cast<double>(std::count_if(v.begin(), v.end(), [&](double x) { return x < q; })) / n;
    // The standard normal CDF written through erfc: Phi(q) = 0.5 * erfc(-q / sqrt 2).
    double phi = 0.5 * std::erfc(-q / std::sqrt(2.0));
    // The tolerance is four binomial standard errors plus a floor of 1e-5; at q = 0, phi = 0.5
    // gives sqrt(0.25 / 400000), about 0.00079, so the tolerance is about 0.0032.
    EXPECT_NEAR(below, phi, 4.0 * std::sqrt(phi * (1 - phi) / n) + 1e-5) << q;
  }
  EXPECT_GT(*std::max_element(v.begin(), v.end()), 3.7);  // the tail is reached
}

TEST(Shuffle, GivesPermutationsWithUniformFrequencies) {
  ChaCha8 rng(9);
  std::map<std::vector<std::size_t>, int> seen;
  for (int i = 0; i < 60000; ++i) {
    std::vector<std::size_t> idx{0, 1, 2};
    quorvane_random::shuffle(idx, rng);
    ++seen[idx];
  }
  ASSERT_EQ(seen.size(), 6u);
  // Each of the 6 orders is expected 10000 times, with a standard deviation of about 91, so 450 is
  // about 4.9 deviations.
  for (auto& [perm, count] : seen) EXPECT_NEAR(count, 10000, 450);
  std::vector<std::size_t> big(1000);
  std::iota(big.begin(), big.end(), 0);
  quorvane_random::shuffle(big, rng);
  auto sorted = big;
  std::sort(sorted.begin(), sorted.end());
  // Sorting back to 0..999 shows the shuffle is a permutation with no lost or repeated item.
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
  // A shuffle of 1000 items that left them in order would happen with probability 1/1000!.
  EXPECT_FALSE(std::is_sorted(big.begin(), big.end()));
}
