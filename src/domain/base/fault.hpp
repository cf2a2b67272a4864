#pragma once
// An internal fault: a state the code treats as impossible. Faults are the
// only exceptions the system throws on purpose (besides allocation failure);
// the boundaries (command line, Python module) catch them and report a defect.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane_base {

class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& message) : std::logic_error(message) {}
};

// Checked arithmetic on counts: throws std::length_error when the result does
// not fit, which the boundaries report like an allocation failure.
std::size_t checked_mul(std::size_t a, std::size_t b);
std::size_t checked_add(std::size_t a, std::size_t b);
// The sum, or the largest count where it does not fit: for byte counts that
// are compared with what memory holds, which the largest never fits.
inline std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// An allocation failure caused by the data (std::bad_alloc, or the
// std::length_error of a size that cannot exist) is no fault. Where it ends
// one recording or one call, it is told in these words.
inline constexpr std::string_view kNotEnoughMemory = "not enough memory for the requested computation";
inline constexpr std::string_view kSizesTooLarge = "the requested sizes are too large for memory";

// Runs `work`; when it ends in an allocation failure, returns
// `failed(words)` instead, the words being one of the two texts above. Every
// other exception, internal faults among them, passes through.
template <class Work, class Failed>
auto unless_out_of_memory(Work&& work, Failed&& failed) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return failed(std::string(kNotEnoughMemory));
  } catch (const std::length_error&) {
    return failed(std::string(kSizesTooLarge));
  }
}

}  // namespace quorvane_base
