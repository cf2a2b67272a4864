/*
 * Builds MethodError values, each factory setting only the fields its kind reads, and formats them
 * for display.
 */
#include "domain/method/method.hpp"

#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_method {

using quorvane_base::fill;

MethodError MethodError::invalid_parameter(std::string name, std::string message) {
  MethodError e(Kind::InvalidParameter);
  e.name_ = std::move(name);
  e.message_ = std::move(message);
  return e;
}

MethodError MethodError::signal_too_short(std::string method, std::size_t needs, std::size_t got) {
  MethodError e(Kind::SignalTooShort);
  // The method's name shares name_ with the parameter name of InvalidParameter; method() and
  // name() return the same field.
  e.name_ = std::move(method);
  e.needs_ = needs;
  e.got_ = got;
  return e;
}

// needs_ and got_ stay 0 and name_ empty for this kind.
MethodError MethodError::inconsistent_shape(std::string message) {
  MethodError e(Kind::InconsistentShape);
  e.message_ = std::move(message);
  return e;
}

std::string MethodError::display() const {
  switch (kind_) {
    case Kind::InvalidParameter:
      return fill("invalid parameter `{}`: {}", name_, message_);
    case Kind::SignalTooShort:
      return fill("signal too short: {} needs at least {} samples, got {}", name_, needs_, got_);
    case Kind::InconsistentShape:
      return fill("inconsistent result shape: {}", message_);
  }
  // Reached only if kind_ holds a value outside the enum.
  throw quorvane_base::Fault("unknown method error");
}

}  // namespace quorvane_method
