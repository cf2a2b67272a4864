#pragma once
// The thin layer between the interpreter and the core: owned references,
// argument conversion, result arrays, the error-to-exception mapping, the
// fault class and running work with the interpreter lock released.
//
// Every translation unit of the module includes this header first.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL quorvane_core_ARRAY_API
#ifndef QUORVANE_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/base/fault.hpp"
#include "domain/base/ndarray.hpp"
#include "methods/parallel/parallel.hpp"

namespace _core {

// ---------------------------------------------------------------- references

namespace detail {
// Set once the module's exit callback ran.
extern std::atomic<bool> exit_began;
// Whether this thread is being ended by the finalizing interpreter (it is
// not the exiting thread and the interpreter finalizes): its references
// are no longer its to drop.
bool left_by_interpreter() noexcept;
// Whether this thread may drop its references: always, but for a thread
// the finalizing interpreter ends (the first test costs one atomic load).
inline bool may_drop_references() noexcept {
  return !(exit_began.load(std::memory_order_relaxed) && left_by_interpreter());
}
}  // namespace detail

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    // A thread that the finalizing interpreter ends leaves its references.
    if (p_ != nullptr && detail::may_drop_references()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown inside binding code when a Python exception is already set; the
// boundary (guard) simply returns NULL.
struct PyErrorSet {};

// Returns `owned`, throwing PyErrorSet when it is NULL (an exception is set).
Ref check(PyObject* owned);
// Throws PyErrorSet when `status` is negative.
void check_status(int status);

// ---------------------------------------------------------------- errors

// Sets a ValueError whose only argument is `text` and throws PyErrorSet.
[[noreturn]] void raise_value_error(const std::string& text);
[[noreturn]] void raise(PyObject* exception_type, const std::string& text);

// Renders any error value with a `display()` member as a ValueError.
template <class E>
[[noreturn]] void value_error(const E& error) {
  raise_value_error(error.display());
}

// The module's fault class (derived from BaseException), created on first use.
PyObject* fault_class();

// Runs `body` and turns whatever escapes it into the pending Python
// exception: PyErrorSet as is, allocation failures as MemoryError, internal
// faults and anything else as the fault class. Returns NULL (or -1) then.
// The unwinding by which the finalizing interpreter ends a thread passes.
template <class F>
PyObject* guard(F&& body, bool with_pool = true);
template <class F>
int guard_int(F&& body, bool with_pool = true);

void set_exception_from_current() noexcept;

// ---------------------------------------------------------------- a call's memory

// What one call into the module holds from the memory budget, from its
// arguments to its results: the copies made of its array arguments (and
// NumPy's own float64 conversions of them while they live), the count of
// its computation (all in the call's scope, opened by the first of them),
// and the arrays handed to NumPy as its results, all given back when the
// call returns to the interpreter. Other calls running meanwhile then see
// all of it as taken, and what they are admitted to allocate is there. One
// per guard; the innermost is the current one.
//
// Each of those is held before it is made (a conversion of an array-like
// that is no NumPy array once NumPy has made it), so that a call short of
// memory fails with MemoryError and the module's own text before it
// allocates, and a result taken over without a copy needs nothing beyond
// what its computation was admitted with. Small ones are held together once
// they add up to 64 KiB, so that small calls cost what they did. The
// interpreter's own objects (lists, texts) are not held: it maps their
// arenas itself, beside the C allocator whose use tells the budget what
// reservations have become, so that a hold would count them twice.
class CallMemory {
 public:
  CallMemory() noexcept;
  ~CallMemory();
  CallMemory(const CallMemory&) = delete;
  CallMemory& operator=(const CallMemory&) = delete;

  // The current call's, or null outside any.
  static CallMemory* current() noexcept;

  // Opens the call's scope for a computation unless it is open: the arrays
  // handed to NumPy from then on are the computation's result, which it
  // counted.
  void open_scope();
  // Holds, before an array argument of `bytes` is copied, that copy: at once
  // where it fits, else waiting with the interpreter lock released;
  // std::bad_alloc when it never can.
  void hold_argument(std::size_t bytes);
  // Holds NumPy's own float64 copy of an argument, of `bytes`, for as long
  // as the returned Held lives (the copy's lifetime); nothing for a small
  // one. Waits and fails as hold_argument.
  quorvane_parallel::Held hold_conversion(std::size_t bytes);

  // How a result's array of `bytes` reaches NumPy.
  enum class Handed {
    // Copied into new storage (a NumPy array, or a C++ array built for
    // one): after a computation, the copy and the array it copies come out
    // of the computation's count, growing it only by what it falls short;
    // otherwise the copy is held anew (its source is an argument's copy,
    // held already, or a value that was there before the call).
    Copied,
    // Storage handed over as it is: after a computation, it leaves the
    // computation's count for what the call holds, which grows only by
    // what the count falls short; otherwise it is an argument's copy handed
    // on, as far as the arguments' copies go, and beyond that held anew.
    Taken,
  };
  // Holds, before NumPy is handed a result's array of `bytes` (and before
  // the copy is made, for a copy), what that costs the call; where it waits
  // for memory, it does so with the interpreter lock released.
  void hold_result(std::size_t bytes, Handed how);

 private:
  // Opens the call's scope unless it is open.
  void scope();

  // Destroyed in reverse order: what is held ends before the scope closes.
  std::optional<quorvane_parallel::Scope> scope_;
  quorvane_parallel::Held arguments_;
  quorvane_parallel::Held results_;
  std::size_t arguments_pending_ = 0;  // copied and not yet held
  std::size_t results_pending_ = 0;
  std::size_t arguments_kept_ = 0;  // argument copies not handed on as results
  bool computed_ = false;           // a computation ran in the scope
  CallMemory* previous_;
};

// ---------------------------------------------------------------- threads

// The interpreter's exit, in two stages.
//
// Its exit callbacks run first (the module's among them, registered at its
// start), while the script's threads go on running their Python code: a
// callback may join a thread that makes calls into the module, and such
// calls run as at any other time. From the module's own callback on, the
// threads of a batch (its workers printing progress lines, its waiting
// thread asking for signals) no longer take the interpreter lock: the
// lines are dropped, and the batch goes on until the interpreter finalizes.
// Taking the lock is closed to them first (LockEntry), since a thread that
// takes it once the interpreter finalizes is ended by it where it stands,
// and a batch's waiting thread, whose stack its workers use, must not end so.
//
// Then the interpreter finalizes: a thread other than the exiting one that
// takes its lock back is ended by an unwinding of its stack (a forced
// unwind). Our frames let that unwinding pass: no catch-all keeps it
// (guard rethrows it), nothing that takes the lock back is noexcept or a
// destructor, and references dropped by that unwinding are left alone,
// since their objects are the finalizing interpreter's. A batch stops at
// its next step. Last, before the process's static objects are destroyed,
// the exit waits for the work running with the lock released to end
// (`away`): the static objects are that work's.

// Registers the exit callbacks (once per process): at module start.
void watch_interpreter_exit();

// Counts this thread as on its way to the interpreter lock for its
// lifetime, for a batch's threads; `open()` tells whether it may take it
// (not once the exit began, unless this is the exiting thread).
class LockEntry {
 public:
  LockEntry() noexcept;
  ~LockEntry();
  LockEntry(const LockEntry&) = delete;
  LockEntry& operator=(const LockEntry&) = delete;
  bool open() const noexcept { return open_; }

 private:
  bool open_;
};

// Whether the interpreter finalizes (after every exit callback ran); read
// without the lock. Where the interpreter does not tell, from the module's
// exit callback on.
bool interpreter_finalizes() noexcept;

// Releases the interpreter lock and counts the thread's work as running
// without it; `retake_gil` ends that and takes the lock back, which, once
// the interpreter finalizes, ends the thread by unwinding its stack.
PyThreadState* release_gil() noexcept;
void retake_gil(PyThreadState* state);

// Runs `work` with the interpreter lock released. `work` must not touch any
// interpreter object. Exceptions thrown by `work` propagate after the lock is
// taken back. The lock is taken back in the open, never by a destructor:
// where the interpreter ends the thread there, the unwinding passes.
template <class F>
auto run_released(F&& work) -> decltype(work()) {
  using R = decltype(work());
  static_assert(!std::is_reference_v<R>, "work run without the lock returns a value");
  PyThreadState* const state = release_gil();
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(work)();
    } catch (...) {
      retake_gil(state);
      throw;
    }
    retake_gil(state);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(work)());
    } catch (...) {
      retake_gil(state);
      throw;
    }
    retake_gil(state);
    return std::move(*result);
  }
}

// Runs `work` with the interpreter lock released (run_released). What
// `work` reserves from the memory budget is its call's (CallMemory), held
// until the call returns; outside a call, its own scope's, given back when
// it returns.
template <class F>
auto without_gil(F&& work) -> decltype(work()) {
  CallMemory* const call = CallMemory::current();
  std::optional<quorvane_parallel::Scope> own;
  if (call != nullptr) {
    call->open_scope();
  } else {
    own.emplace();
  }
  return run_released(std::forward<F>(work));
}

// ---------------------------------------------------------------- arguments

// Attaches the note "while processing '<name>'" to the pending exception and
// throws PyErrorSet.
[[noreturn]] void fail_argument(const char* name);

// Array-likes as owned row-major float64 arrays of exactly N dimensions
// (TypeError for any other number of dimensions).
quorvane_base::Matrix to_matrix(PyObject* obj, const char* name);
quorvane_base::Array3 to_array3(PyObject* obj, const char* name);
std::vector<double> to_vector(PyObject* obj, const char* name);

double to_double(PyObject* obj, const char* name);
std::uint64_t to_u64(PyObject* obj, const char* name);
std::int64_t to_i64(PyObject* obj, const char* name);
std::size_t to_count(PyObject* obj, const char* name);  // non-negative integer
bool to_bool(PyObject* obj, const char* name);  // a bool object only
std::string to_text(PyObject* obj, const char* name);
// A sequence of texts (a single text is refused).
std::vector<std::string> to_text_list(PyObject* obj, const char* name);
// Calls `each` on every item of an iterable; a single text is refused
// (TypeError "expected a list of <what>, got a single text"), as is an
// object that cannot be iterated; errors carry the note naming `name`.
void for_each_item(PyObject* obj, const char* name, const char* what, const std::function<void(PyObject*)>& each);
// A sequence whose elements convert to float.
std::vector<double> to_number_list(PyObject* obj, const char* name);
// None (or an absent argument) gives nothing.
inline bool is_none(PyObject* obj) { return obj == nullptr || obj == Py_None; }

// A path argument (str, bytes or os.PathLike): `object` is what os.fspath
// gives (for messages and OSError file names), `bytes` the file system's own
// bytes of it, so names that are not UTF-8 are kept; a path with an embedded
// NUL is refused (ValueError) rather than cut short.
struct FsPath {
  Ref object;
  std::string bytes;
};
FsPath to_fs_path(PyObject* obj, const char* name);
// A sequence of path arguments (a single text or bytes is refused).
std::vector<FsPath> to_fs_path_list(PyObject* obj, const char* name);
// The path as the caller wrote it, for messages.
std::string written_path(const FsPath& path);
// The whole file at a path argument as UTF-8 text; the system's error as
// OSError naming the file, text that is not UTF-8 as OSError "stream did not
// contain valid UTF-8".
std::string read_text_file(PyObject* path_obj, const char* name);

// ---------------------------------------------------------------- results

Ref py_text(std::string_view text);
Ref py_float(double v);
Ref py_int(std::int64_t v);
Ref py_uint(std::uint64_t v);
Ref py_bool(bool v);
Ref py_text_list(const std::vector<std::string>& texts);
// A list of `count` texts, text(i) the i-th: texts gathered from records
// straight into the list.
template <class F>
Ref py_text_list_of(std::size_t count, F&& text);
Ref py_float_list(const std::vector<double>& values);

namespace detail {

// The element type and rank of an NdArray or a window of one.
template <class A>
struct ArrayTraits;
template <template <class, std::size_t> class A, class T, std::size_t N>
struct ArrayTraits<A<T, N>> {
  using Element = T;
  static constexpr std::size_t rank = N;
};

}  // namespace detail

// Every array handed to NumPy is made by py_new_array (a copy) or
// py_array_held (storage taken over), which hold what it costs the current
// call (CallMemory::hold_result) before NumPy allocates anything for it.

// A new, owning, writeable, C-contiguous NumPy array of `dims` with elements
// of T (double, std::uint8_t as bool, std::uint64_t), left for the caller to
// fill with a copy of a result's values.
template <class T>
Ref py_new_array(std::span<const npy_intp> dims);

// New, owning, writeable NumPy arrays copied once from the given values,
// straight into NumPy's storage: an NdArray, or a window of one
// (quorvane_epochs::WindowView), is read by index, so any memory order of
// the source is fine.
template <class A>
Ref py_array(const A& array);
Ref py_array_1d(std::span<const double> values);
Ref py_u64_array(std::span<const std::uint64_t> values);
Ref py_bool_array(const quorvane_base::BoolMatrix& mask);
// The elements of an NdArray, or of a window of one, in row-major order at
// `dst`, which has room for them.
template <class A>
void copy_row_major(const A& array, typename detail::ArrayTraits<A>::Element* dst);
// A 1-D array of `count` elements of T, element i being value(i): values
// gathered from records straight into NumPy's storage.
template <class T, class F>
Ref py_array_of(std::size_t count, F&& value);

// A writeable, C-contiguous NumPy array of the shape of `array` that takes
// over its storage without copying (a column-major array is copied in
// row-major order instead). The array's base is a capsule owning the
// storage, so the values live exactly as long as the array, whatever held
// them before.
template <class T, std::size_t N>
Ref py_array_taken(quorvane_base::NdArray<T, N>&& array);
// The same over `values` in row-major order, as many as `shape` holds, or
// as a 1-D array.
Ref py_array_taken(std::vector<double>&& values, std::span<const std::size_t> shape);
Ref py_array_taken(std::vector<double>&& values);
// Whatever owns the storage of an array handed to NumPy, kept by the array's
// capsule and deleted with it.
struct HeldStorage {
  virtual ~HeldStorage() = default;
};
template <class T>
struct Held final : HeldStorage {
  explicit Held(T&& v) : value(std::move(v)) {}
  T value;
};
// An array of `shape` over the row-major elements at `data` (of the NumPy
// type `type`, `item_bytes` each), owned by `owner`.
Ref py_array_held(std::unique_ptr<HeldStorage> owner, void* data, int type, std::size_t item_bytes,
                  std::span<const std::size_t> shape);

// json.loads(text): the interpreter's own objects for a JSON document the
// system wrote (manifests, catalogues, run records).
Ref json_loads(std::string_view text);

// ---------------------------------------------------------------- types

// A method implementation of any of the calling conventions as the
// PyCFunction a method table holds.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Builds a final heap type named "quorvane.<name>" from its slots; the type
// cannot be subclassed and its instances have no attribute dictionary.
Ref make_type(const char* name, int basic_size, std::vector<PyType_Slot> slots);

// A new, zeroed instance of a heap type (its Py_tp_alloc); throws
// PyErrorSet on failure.
PyObject* allocate_object(PyTypeObject* type);
// Frees an instance whose members were released, and drops the reference
// the instance held on its heap type (the end of every Py_tp_dealloc).
void free_object(PyObject* self);

// ------------------------------------------------------------ implementation

// Where a thread first enters the module, its thread-local storage is taken
// before anything else (quorvane_parallel::enter_thread); with no room for
// it the call fails with MemoryError before it starts, since throwing would
// itself take the storage. The first call to come starts the threads of the
// process-wide pool that direct calls use (quorvane_parallel::
// start_process_pool), so that none starts mid-call; `with_pool` false
// leaves that to a later call (the command line, whose batch has a pool of
// its own, pays nothing for it).
bool enter_or_fail() noexcept;

template <class F>
PyObject* guard(F&& body, bool with_pool) {
  if (!quorvane_parallel::enter_thread() && !enter_or_fail()) return nullptr;
  if (with_pool) quorvane_parallel::start_process_pool();
  CallMemory memory;
  try {
    return std::forward<F>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_exception_from_current();
    return nullptr;
  }
}

template <class F>
int guard_int(F&& body, bool with_pool) {
  if (!quorvane_parallel::enter_thread() && !enter_or_fail()) return -1;
  if (with_pool) quorvane_parallel::start_process_pool();
  CallMemory memory;
  try {
    return std::forward<F>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_exception_from_current();
    return -1;
  }
}

template <class T>
constexpr int numpy_type() {
  if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_BOOL;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return NPY_UINT64;
  else static_assert(sizeof(T) == 0, "unsupported element type");
}

// An empty NumPy array of `dims` with elements of `type`, `item_bytes`
// each, its storage held first as a copy of a result.
Ref new_result_array(int type, std::size_t item_bytes, std::span<const npy_intp> dims);

template <class T>
Ref py_new_array(std::span<const npy_intp> dims) {
  return new_result_array(numpy_type<T>(), sizeof(T), dims);
}


template <class A>
void copy_row_major(const A& array, typename detail::ArrayTraits<A>::Element* dst) {
  using T = typename detail::ArrayTraits<A>::Element;
  constexpr std::size_t N = detail::ArrayTraits<A>::rank;
  if constexpr (std::is_same_v<A, quorvane_base::NdArray<T, N>>) {
    if (array.is_row_major()) {
      std::copy(array.storage().begin(), array.storage().end(), dst);
      return;
    }
  }
  // Index by index, the last fastest.
  std::array<std::size_t, N> index{};
  const std::size_t count = array.size();
  for (std::size_t k = 0; k < count; ++k) {
    dst[k] = std::apply([&](auto... i) { return array(i...); }, index);
    for (std::size_t d = N; d-- > 0;) {
      if (++index[d] < array.dim(d)) break;
      index[d] = 0;
    }
  }
}

template <class A>
Ref py_array(const A& array) {
  using T = typename detail::ArrayTraits<A>::Element;
  constexpr std::size_t N = detail::ArrayTraits<A>::rank;
  npy_intp dims[N];
  for (std::size_t d = 0; d < N; ++d) dims[d] = static_cast<npy_intp>(array.dim(d));
  Ref out = py_new_array<T>(dims);
  copy_row_major(array, static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()))));
  return out;
}

template <class F>
Ref py_text_list_of(std::size_t count, F&& text) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i)
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_text(text(i)).release()));
  return list;
}

template <class T, class F>
Ref py_array_of(std::size_t count, F&& value) {
  const npy_intp dims[1] = {static_cast<npy_intp>(count)};
  Ref out = py_new_array<T>(dims);
  auto* dst = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  for (std::size_t i = 0; i < count; ++i) dst[i] = value(i);
  return out;
}

template <class T, std::size_t N>
Ref py_array_taken(quorvane_base::NdArray<T, N>&& array) {
  // Stored in another order, or nothing to take over: a copy (NumPy's own
  // array, for an empty one, is the same to the caller).
  if (!array.is_row_major() || array.empty()) return py_array(array);
  const auto shape = array.shape();
  // The array itself is kept, whatever its storage is.
  auto owner = std::make_unique<Held<quorvane_base::NdArray<T, N>>>(std::move(array));
  T* data = owner->value.data();
  return py_array_held(std::move(owner), data, numpy_type<T>(), sizeof(T), shape);
}

}  // namespace _core
