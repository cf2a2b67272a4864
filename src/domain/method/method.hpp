#pragma once
// The contract of every analysis method: its one error type, and the record a
// decomposer describes itself with.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane_method {

// The error of the methods and of the result values they build. Made by the
// static functions named after the variants.
class MethodError {
 public:
  enum class Kind {
    InvalidParameter,   // name, message
    SignalTooShort,     // method, needs, got
    InconsistentShape,  // message
  };

  // "invalid parameter `{name}`: {message}"
  static MethodError invalid_parameter(std::string name, std::string message);
  // "signal too short: {method} needs at least {needs} samples, got {got}"
  static MethodError signal_too_short(std::string method, std::size_t needs, std::size_t got);
  // "inconsistent result shape: {message}"
  static MethodError inconsistent_shape(std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }        // InvalidParameter
  const std::string& method() const noexcept { return name_; }      // SignalTooShort
  const std::string& message() const noexcept { return message_; }  // InvalidParameter, InconsistentShape
  std::size_t needs() const noexcept { return needs_; }             // SignalTooShort
  std::size_t got() const noexcept { return got_; }                 // SignalTooShort

  std::string display() const;

  friend bool operator==(const MethodError&, const MethodError&) = default;

 private:
  explicit MethodError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string name_;
  std::string message_;
  std::size_t needs_ = 0;
  std::size_t got_ = 0;
};

// What a mode decomposer reports about itself. `name` and `version` refer to
// static texts (string literals).
struct MethodDescriptor {
  std::string_view name;
  std::string_view version;
  bool aligned_across_channels = false;

  friend bool operator==(const MethodDescriptor&, const MethodDescriptor&) = default;
};

// The version every decomposer reports.
inline constexpr std::string_view kMethodVersion = "0.2.0";

}  // namespace quorvane_method
