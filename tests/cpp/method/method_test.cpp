/*
 * Checks the three MethodError factories: each gives the right kind and display text, and keeps
 * its fields readable through accessors. Invalid parameters show the name in backticks, then the
 * message; too-short signals show the method, needed and actual counts. Equality is checked to
 * tell errors of different kinds apart even when they carry the same message.
 */
#include "domain/method/method.hpp"

#include <gtest/gtest.h>

using quorvane_method::MethodError;

TEST(MethodError, Messages) {
  const struct {
    MethodError error;
    MethodError::Kind kind;
    const char* text;
  } cases[] = {
      {MethodError::invalid_parameter("num_modes", "must be at least 1"), MethodError::Kind::InvalidParameter,
       "invalid parameter `num_modes`: must be at least 1"},
      {MethodError::invalid_parameter("frequency range", "need finite f_min < f_max, got [1, 0]"),
       MethodError::Kind::InvalidParameter, "invalid parameter `frequency range`: need finite f_min < f_max, got [1, 0]"},
      {MethodError::signal_too_short("stft", 256, 100), MethodError::Kind::SignalTooShort,
       "signal too short: stft needs at least 256 samples, got 100"},
      {MethodError::inconsistent_shape("3 modes but 2 centre frequencies"), MethodError::Kind::InconsistentShape,
       "inconsistent result shape: 3 modes but 2 centre frequencies"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    // The whole formatted sentence is compared, punctuation and backticks included.
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(MethodError, Fields) {
  auto p = MethodError::invalid_parameter("levels", "too many");
  EXPECT_EQ(p.name(), "levels");
  EXPECT_EQ(p.message(), "too many");
  auto s = MethodError::signal_too_short("spectrum", 8, 3);
  EXPECT_EQ(s.method(), "spectrum");
  EXPECT_EQ(s.needs(), 8u);
  EXPECT_EQ(s.got(), 3u);
  EXPECT_EQ(MethodError::inconsistent_shape("x").message(), "x");
  // Both errors carry the message "x", but they differ in kind, so equality must look beyond the
  // message.
  EXPECT_NE(MethodError::inconsistent_shape("x"), MethodError::invalid_parameter("", "x"));
}
