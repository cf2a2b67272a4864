#pragma once
// The HDF5 library's C identifiers and error stack, for every reader and
// writer of the system: `Id` closes an identifier when it goes out of scope,
// `ErrorCapture` keeps the library from printing its error stack and gives
// the stack's most specific description as a failure's message.
#include <hdf5.h>

#include <string>
#include <utility>

namespace quorvane_hdf5 {

// An HDF5 identifier closed by its closer (H5Fclose, H5Dclose, ...) when it
// goes out of scope. A negative identifier (a failed call) is not closed.
class Id {
 public:
  using Closer = herr_t (*)(hid_t);
  Id(hid_t id, Closer closer) noexcept : id_(id), closer_(closer) {}
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  Id(Id&& other) noexcept : id_(std::exchange(other.id_, -1)), closer_(other.closer_) {}
  ~Id() {
    if (id_ >= 0) closer_(id_);
  }
  bool valid() const noexcept { return id_ >= 0; }
  hid_t get() const noexcept { return id_; }

 private:
  hid_t id_;
  Closer closer_;
};

// While alive, the library prints nothing for this thread's failures; the
// previous setting is restored on destruction.
class ErrorCapture {
 public:
  ErrorCapture() {
    H5Eget_auto2(H5E_DEFAULT, &saved_func_, &saved_data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  ~ErrorCapture() { H5Eset_auto2(H5E_DEFAULT, saved_func_, saved_data_); }

  // The innermost description of the current error stack ("unknown HDF5
  // error" when it has none); the stack is cleared.
  std::string message() const;

 private:
  H5E_auto2_t saved_func_ = nullptr;
  void* saved_data_ = nullptr;
};

}  // namespace quorvane_hdf5
