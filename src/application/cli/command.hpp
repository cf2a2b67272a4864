#pragma once
// The parsed form of the `quorvane` command line, the rules of its values,
// and the error value its commands return.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/base/fault.hpp"
#include "domain/base/result.hpp"

namespace quorvane_cli {

// A shard (i, n): the i-th of n parts, 1-based.
using Shard = std::pair<std::uint64_t, std::uint64_t>;

namespace cli {

struct Run {
  std::string pipeline;
  std::string dataset;
  std::string out;
  std::optional<Shard> shard;
  std::uint64_t workers = 0;
};

struct Inspect {
  std::string dataset;
  bool load = false;
};

struct Ops {
  bool json = false;
  bool markdown = false;
};

struct Export {
  std::string results;
  std::optional<std::string> pipeline;
  std::string to;
};

using Command = std::variant<Run, Inspect, Ops, Export>;

}  // namespace cli

// A decimal unsigned 64-bit integer: an optional leading "+", then one or
// more ASCII digits and nothing else, without overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// "i/n" with 1 <= i <= n, or the reason it is refused.
quorvane_base::Result<Shard, std::string> parse_shard(std::string_view text);

// What parsing an argument list gives: the command to run, or the exit code
// of a help, version or usage outcome whose text has already been printed.
using ParseOutcome = std::variant<cli::Command, std::uint8_t>;

// Matches `args` (first element the program name) against the grammar and
// prints help, version and usage errors itself.
ParseOutcome parse_command_line(std::span<const std::string> args);

// The error of a command: the outermost message first, then its causes.
class CommandError {
 public:
  explicit CommandError(std::string message) { messages_.push_back(std::move(message)); }

  // From any error value that renders itself with display().
  template <class E>
    requires requires(const E& e) { e.display(); }
  static CommandError from(const E& error) {
    return CommandError(error.display());
  }

  // Puts `message` in front of this error: it becomes the outermost message.
  CommandError context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::vector<std::string>& messages() const { return messages_; }
  // Every message from the outermost to the innermost, joined by ": ".
  std::string chained() const;

 private:
  std::vector<std::string> messages_;
};

// Runs one step of a command (`work` returns a Result or Status with a
// CommandError). An allocation failure inside it becomes the step's error:
// the words of unless_out_of_memory after `context`, which says what was
// being read ("reading {path}").
template <class Work>
auto unless_out_of_memory(std::string context, Work&& work) -> decltype(work()) {
  return quorvane_base::unless_out_of_memory(std::forward<Work>(work), [&](std::string words) -> decltype(work()) {
    return quorvane_base::Err{CommandError(std::move(words)).context(std::move(context))};
  });
}

}  // namespace quorvane_cli
