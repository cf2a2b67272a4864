/*
 * Holds one process-wide receiver and hands each emitted event to it. set_receiver swaps the
 * shared pointer under the mutex and mirrors whether one exists in an atomic flag. emit checks
 * that flag first, so with none installed it returns after one load; otherwise it copies the
 * pointer under the lock and calls the receiver outside it.
 */
#include "domain/base/log.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane_base::log {

namespace {

// The installed receiver, shared so that an event being delivered keeps it
// alive while another thread replaces it.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<const Receiver> receiver;
  std::atomic<bool> installed{false};
};

Slot& slot() {
  // A function-local static, so the slot is built on first use whatever order other files
  // initialise in.
  static Slot s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

const FieldValue* Event::field(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

Receiver set_receiver(Receiver receiver) {
  Slot& s = slot();
  std::shared_ptr<const Receiver> next;
  // An empty function stays a null pointer, so the flag below reads false.
  if (receiver) next = std::make_shared<const Receiver>(std::move(receiver));
  std::shared_ptr<const Receiver> previous;
  {
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.receiver, next);
    s.installed.store(next != nullptr, std::memory_order_release);
  }
  return previous ? *previous : Receiver{};
}

bool enabled() noexcept { return slot().installed.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Slot& s = slot();
  if (!s.installed.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Receiver> receiver;
  {
    std::lock_guard lock(s.mutex);
    // The copy keeps the receiver alive for the call below, which is made outside the lock.
    receiver = s.receiver;
  }
  if (!receiver) return;
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  (*receiver)(event);
}

}  // namespace quorvane_base::log
