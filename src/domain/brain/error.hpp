#pragma once
// The one error of channel tables and selections.
#include <string>

namespace quorvane_brain {

class ChannelError {
 public:
  enum class Kind { Duplicate, Unknown, Other };

  // A channel name that occurs more than once.
  static ChannelError duplicate(std::string name) { return {Kind::Duplicate, std::move(name)}; }
  // A channel name that the table does not hold.
  static ChannelError unknown(std::string name) { return {Kind::Unknown, std::move(name)}; }
  // Any other failure, carrying its complete message.
  static ChannelError other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The channel name (Duplicate, Unknown) or the message (Other).
  const std::string& text() const noexcept { return text_; }
  std::string display() const;

  friend bool operator==(const ChannelError&, const ChannelError&) = default;

 private:
  ChannelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace quorvane_brain
