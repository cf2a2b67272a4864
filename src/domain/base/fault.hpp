#pragma once
// An internal fault: a state the code treats as impossible. Faults are the
// only exceptions the system throws on purpose (besides allocation failure);
// the boundaries (command line, Python module) catch them and report a defect.
#include <stdexcept>
#include <string>

namespace quorvane_base {

class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& message) : std::logic_error(message) {}
};

// Checked arithmetic on counts: throws std::length_error when the result does
// not fit, which the boundaries report like an allocation failure.
std::size_t checked_mul(std::size_t a, std::size_t b);
std::size_t checked_add(std::size_t a, std::size_t b);

}  // namespace quorvane_base
