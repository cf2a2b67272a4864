#include "bindings/python/interrupt.hpp"

namespace _core {

SignalWatch::~SignalWatch() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool SignalWatch::check_signals() noexcept {
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  if (raised) PyErr_Fetch(&type_, &value_, &traceback_);
  PyGILState_Release(state);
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
