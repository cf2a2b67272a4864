/*
 * Checks that InstantaneousModes::create and Loadings::create refuse inconsistent shapes with an
 * exact error text, and that on success each accessor returns what was passed in. The error texts
 * are compared whole, so a change of wording or of the order of checks fails these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/decomposition/instantaneous.hpp"
#include "domain/decomposition/loadings.hpp"

using quorvane_base::Array3;
using quorvane_base::Matrix;
using quorvane_decomposition::InstantaneousModes;
using quorvane_decomposition::Loadings;

// The "shapes before counts" case has mismatched arrays and wrong counts (9 and 9), yet the
// message names only the arrays, so the shape comparison runs before the count checks.
TEST(InstantaneousModes, ShapeErrors) {
  const struct {
    const char* name;
    Array3::Shape amplitude, frequency;
    std::size_t centres, labels;
    const char* text;
  } cases[] = {
      {"shapes differ", {2, 3, 100}, {2, 3, 99}, 2, 3,
       "inconsistent result shape: amplitude (2, 3, 100) and frequency (2, 3, 99) differ"},
      {"shapes before counts", {2, 3, 100}, {1, 3, 100}, 9, 9,
       "inconsistent result shape: amplitude (2, 3, 100) and frequency (1, 3, 100) differ"},
      {"centres", {2, 3, 10}, {2, 3, 10}, 1, 3,
       "inconsistent result shape: 2 modes and 3 channels, but 1 centre frequencies and 3 labels"},
      {"labels", {2, 3, 10}, {2, 3, 10}, 2, 4,
       "inconsistent result shape: 2 modes and 3 channels, but 2 centre frequencies and 4 labels"},
  };
  // Each call gets arrays of the given shape and zero-filled vectors of the given lengths; only
  // sizes matter here, not values.
  for (const auto& c : cases) {
    auto r = InstantaneousModes::create(Array3(c.amplitude), Array3(c.frequency), std::vector<double>(c.centres),
                                        std::vector<std::string>(c.labels), 100.0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

TEST(InstantaneousModes, Accessors) {
  Array3 amp({2, 1, 3}, 2.0);
  Array3 freq({2, 1, 3}, 7.0);
  // Shape {2, 1, 3} reads as 2 modes, 1 channel and 3 samples, so 2 centre frequencies and 1 label
  // are the counts that pass.
  auto r = InstantaneousModes::create(amp, freq, {1.0, 2.0}, {"a"}, 30.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_samples(), 3u);
  EXPECT_EQ(r->n_modes(), 2u);
  EXPECT_EQ(r->n_channels(), 1u);
  EXPECT_EQ(r->amplitude(), amp);
  EXPECT_EQ(r->frequency_hz(), freq);
  EXPECT_EQ(r->centre_frequencies_hz(), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(r->labels(), std::vector<std::string>{"a"});
  EXPECT_EQ(r->sampling_rate(), 30.0);
}

TEST(Loadings, ShapeErrorsAndAccessors) {
  // Two rows match the two latent labels, but 5 columns do not match the 4 channel labels.
  auto bad = Loadings::create(Matrix({2, 5}), {"l0", "l1"}, {"a", "b", "c", "d"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "inconsistent result shape: loadings are 2 × 5 but there are 2 latent and 4 channel labels");
  // Here the columns match and the 3 rows do not; the message reports both dimensions and both
  // counts whichever side is wrong.
  auto wrong_rows = Loadings::create(Matrix({3, 4}), {"l0", "l1"}, {"a", "b", "c", "d"});
  ASSERT_FALSE(wrong_rows.ok());
  EXPECT_EQ(wrong_rows.error().display(),
            "inconsistent result shape: loadings are 3 × 4 but there are 2 latent and 4 channel labels");

  auto ok = Loadings::create(Matrix({2, 4}, 0.5), {"l0", "l1"}, {"a", "b", "c", "d"});
  ASSERT_TRUE(ok.ok());
  // values() is indexed (latent, channel), so (1, 3) is the last cell of the 2 × 4 matrix filled
  // with 0.5.
  EXPECT_EQ(ok->values()(1, 3), 0.5);
  EXPECT_EQ(ok->latent_labels(), (std::vector<std::string>{"l0", "l1"}));
  EXPECT_EQ(ok->channel_labels().size(), 4u);
}
