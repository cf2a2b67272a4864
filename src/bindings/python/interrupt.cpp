#include "bindings/python/interrupt.hpp"

namespace _core {

SignalWatch::SignalWatch() : caller_(PyThreadState_Get()) {}

SignalWatch::~SignalWatch() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

// Called by the batch on the thread that made this watch, which released
// the lock with its own thread state: that state takes the lock back.
// Once the interpreter began to exit (from another thread), the batch
// stops as for a signal, without taking the lock.
bool SignalWatch::check_signals() noexcept {
  if (lock_closed()) return true;
  restore_thread(caller_);
  const bool raised = PyErr_CheckSignals() != 0;
  if (raised) PyErr_Fetch(&type_, &value_, &traceback_);
  static_cast<void>(PyEval_SaveThread());
  return raised;
}

quorvane_pipeline::batch::Watch SignalWatch::watch() {
  return {[this] { return check_signals(); }};
}

void SignalWatch::raise_if_interrupted() {
  if (type_ == nullptr) return;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  throw PyErrorSet{};
}

}  // namespace _core
