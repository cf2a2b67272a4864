#pragma once
// Ctrl-C while a batch runs with the interpreter lock released.
#include "bindings/python/py.hpp"
//
#include "application/pipeline/batch.hpp"

namespace _core {

// Lets a signal stop a batch that runs with the interpreter lock released
// (`quorvane.cli`, `Pipeline.run_dataset`). The batch's waiting thread, which
// is the caller's, takes the lock back every few tens of milliseconds for as
// long as it takes the interpreter to run its pending signal handlers; when
// one raises (KeyboardInterrupt from the default SIGINT handler, or whatever
// a handler of the caller's raises), that exception is kept and the batch
// stops. The worker threads never take the lock for it. An ignored signal,
// or a handler that returns, lets the batch go on. Signal handlers run on the
// main thread only, so from any other thread the batch runs to its end.
//
// Made, used and destroyed on the calling thread, with the lock held except
// inside the batch.
class SignalWatch {
 public:
  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  // The watch to hand to the batch; asked with the lock released.
  quorvane_pipeline::batch::Watch watch();

  // With the lock held: the exception that a signal handler raised while the
  // batch ran becomes the pending one (throws PyErrorSet); nothing happens
  // when none did.
  void raise_if_interrupted();

 private:
  bool check_signals();

  PyThreadState* caller_;  // the calling thread's, which the batch waits on
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace _core
