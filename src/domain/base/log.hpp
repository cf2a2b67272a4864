#pragma once
// The structured-logging facade: diagnostics are events with a level, a
// target (the emitting module, "quorvane_<component>::<module>"), a message
// and named fields. No receiver is installed by default, so emitting an event
// prints nothing and costs one atomic load; a program or a test installs a
// receiver to see the events.
//
//   quorvane_base::log::warn("quorvane_emd::decomposers", "fewer directions ...",
//                            {{"directions", n}, {"channels", c}});
//
// Events may be emitted from any thread; the receiver is called on the
// emitting thread and must be safe to call from several threads at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quorvane_base::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

// The value of a field: an integer, a count, a real, a flag or a text.
using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n) {
    if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
};

// One event as a receiver sees it; the views are valid during the call only.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;

  // The field named `name`, or null.
  const FieldValue* field(std::string_view name) const;
};

using Receiver = std::function<void(const Event&)>;

// Installs `receiver` for the whole process (an empty function removes it)
// and returns the one it replaces.
Receiver set_receiver(Receiver receiver);

// True when a receiver is installed (callers may skip building fields).
bool enabled() noexcept;

// Passes the event to the receiver, if any.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}

// Installs a receiver for the lifetime of the object and restores the
// previous one afterwards (tests).
class ScopedReceiver {
 public:
  explicit ScopedReceiver(Receiver receiver) : previous_(set_receiver(std::move(receiver))) {}
  ~ScopedReceiver() { set_receiver(std::move(previous_)); }
  ScopedReceiver(const ScopedReceiver&) = delete;
  ScopedReceiver& operator=(const ScopedReceiver&) = delete;

 private:
  Receiver previous_;
};

}  // namespace quorvane_base::log
