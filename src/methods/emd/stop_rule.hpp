#pragma once
// The stop rule of an EMD-family sifting, shared by every decomposer of the
// family. Field checks are made when a decomposer is built.
#include <cstdint>
#include <variant>

namespace quorvane_emd {

struct StopRule {
  // Stop when the mean envelope is small relative to the envelope amplitude.
  struct Rilling {
    double sd;
    double sd2;
    double tol;
  };
  // Stop after `count` consecutive checks in which, in some direction, the
  // numbers of extrema and of zero crossings differ by at most one.
  struct SNumber {
    std::uint64_t count;
  };
  // Stop after exactly `siftings` siftings (at most 1000).
  struct Fixed {
    std::uint64_t siftings;
  };

  std::variant<Rilling, SNumber, Fixed> rule;

  static StopRule rilling(double sd, double sd2, double tol) { return {Rilling{sd, sd2, tol}}; }
  static StopRule s_number(std::uint64_t count) { return {SNumber{count}}; }
  static StopRule fixed(std::uint64_t siftings) { return {Fixed{siftings}}; }
};

}  // namespace quorvane_emd
