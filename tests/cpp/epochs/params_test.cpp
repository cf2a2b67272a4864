/*
 * Checks epoch parameter validation. EpochError renders one fixed message per kind.
 * EpochParams::validate reports the first failing field in a fixed order: lag_s, then min_cycles,
 * then the fixed window's tmin_s, then its tmax_s, then their ordering. Cases are table rows whose
 * expected message is nullptr when the parameters are valid.
 */
#include "domain/epochs/params.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace quorvane_epochs;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// not_finite takes the value, the field name and a qualifier appended after "finite", so one kind
// covers both plain finiteness and the min_cycles > 0 rule. 0.0 prints as "0", and the window
// prints as a half-open [tmin, tmax).
TEST(EpochErrorTest, Messages) {
  const struct {
    EpochError error;
    const char* text;
  } cases[] = {
      {EpochError::not_finite(kNaN, "lag_s", ""), "lag_s must be finite, got NaN"},
      {EpochError::not_finite(0.0, "min_cycles", " and > 0"), "min_cycles must be finite and > 0, got 0"},
      {EpochError::not_finite(-kInf, "tmin_s", ""), "tmin_s must be finite, got -inf"},
      {EpochError::bad_window(1, 1), "fixed window needs tmax_s > tmin_s, got [1, 1)"},
      {EpochError::bad_window(0.5, -0.25), "fixed window needs tmax_s > tmin_s, got [0.5, -0.25)"},
      {EpochError::not_per_sample(),
       "a time-frequency map can only be epoched when it has one time column per sample (CWT, Hilbert spectrum), "
       "not frames (STFT)"},
      {EpochError::out_of_range(3, 5, 6, 100), "epoch 3: samples 5..6 do not fit a source of 100 samples"},
  };
  // Messages are compared verbatim; not_per_sample and out_of_range carry their whole text,
  // including the sample span and source length.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// EpochParams is aggregate-initialised as {lag_s, optional fixed window, an optional list of
// strings, min_cycles}. The "lag first" row shows a NaN lag is reported ahead of a zero
// min_cycles.
TEST(EpochParamsTest, Validate) {
  using W = EpochParams::Window;
  const struct {
    const char* what;
    EpochParams params;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"defaults", EpochParams{}, nullptr},
      {"lag first", {kNaN, std::nullopt, std::nullopt, 0.0}, "lag_s must be finite, got NaN"},
      {"min_cycles zero", {0.0, std::nullopt, std::nullopt, 0.0}, "min_cycles must be finite and > 0, got 0"},
      {"min_cycles negative", {0.0, std::nullopt, std::nullopt, -1.0}, "min_cycles must be finite and > 0, got -1"},
      {"min_cycles infinite", {0.0, std::nullopt, std::nullopt, kInf}, "min_cycles must be finite and > 0, got inf"},
      {"min_cycles NaN", {0.0, std::nullopt, std::nullopt, kNaN}, "min_cycles must be finite and > 0, got NaN"},
      {"tmin before tmax", {0.0, W{kNaN, kInf}, std::nullopt, 1.0}, "tmin_s must be finite, got NaN"},
      {"tmax", {0.0, W{0.0, kInf}, std::nullopt, 1.0}, "tmax_s must be finite, got inf"},
      {"empty window", {0.0, W{1, 1}, std::nullopt, 1.0}, "fixed window needs tmax_s > tmin_s, got [1, 1)"},
      {"negative lag and window", {-5.0, W{-0.5, 1}, std::vector<std::string>{}, 0.1}, nullptr},
      {"window checked after min_cycles", {0.0, W{1, 1}, std::nullopt, 0.0}, "min_cycles must be finite and > 0, got 0"},
  };
  // A negative lag and a window starting before zero pass, as does a small positive min_cycles.
  // The last row shows the empty window [1, 1) goes unreported while min_cycles 0 fails first.
  for (const auto& c : cases) {
    auto status = c.params.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what;
    } else {
      // ASSERT so the error is only read when validate actually failed.
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.error().display(), c.message) << c.what;
    }
  }
  // Besides its message, the error exposes its kind, field name and qualifier separately.
  // min_cycles 0 yields kind NotFinite, name "min_cycles" and qualifier " and > 0".
  auto named = EpochParams{0.0, std::nullopt, std::nullopt, 0.0}.validate();
  EXPECT_EQ(named.error().kind(), EpochError::Kind::NotFinite);
  EXPECT_EQ(named.error().name(), "min_cycles");
  EXPECT_EQ(named.error().qualifier(), " and > 0");
}
