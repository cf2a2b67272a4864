#include "bindings/python/py.hpp"

#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

namespace _core {

using quorvane_base::saturating_add;

Ref check(PyObject* owned) {
  if (owned == nullptr) throw PyErrorSet{};
  return Ref(owned);
}

void check_status(int status) {
  if (status < 0) throw PyErrorSet{};
}

void raise(PyObject* exception_type, const std::string& text) {
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(exception_type, message.get());
  throw PyErrorSet{};
}

void raise_value_error(const std::string& text) { raise(PyExc_ValueError, text); }

PyObject* fault_class() {
  // Created once and kept for the rest of the process.
  static PyObject* cls = PyErr_NewExceptionWithDoc(
      "quorvane.InternalFault",
      "An internal fault of quorvane: a defect, not a reportable error. Derived from BaseException.",
      PyExc_BaseException, nullptr);
  return cls;
}

namespace {
void set_fault(const char* message) noexcept {
  PyObject* cls = fault_class();
  if (cls == nullptr) return;  // the failure to create it is pending
  PyErr_SetString(cls, (message && *message) ? message : "internal fault in quorvane");
}
}  // namespace

// ---------------------------------------------------------------- the interpreter's exit

namespace detail {
std::atomic<bool> exit_began{false};
}  // namespace detail

namespace {

std::atomic<pthread_t> exiting_thread{};
std::atomic<int> entering{0};  // a batch's threads on their way to the lock
std::atomic<int> away{0};      // threads working with the lock released

// The interpreter's own word on whether it finalizes, where it gives one
// that can be read without its lock: Py_IsFinalizing from 3.13, before that
// _Py_IsFinalizing.
using FinalizingQuery = int (*)();
FinalizingQuery finalizing_query() noexcept {
  static const FinalizingQuery query = [] {
    for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
      if (void* symbol = ::dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<FinalizingQuery>(symbol);
    }
    return FinalizingQuery{nullptr};
  }();
  return query;
}

bool is_exiting_thread() noexcept {
  return detail::exit_began.load() && pthread_equal(exiting_thread.load(), pthread_self());
}

// The module's exit callback, on the exiting thread with the lock held:
// closes the lock to a batch's threads, and lets those already on their way
// to it through (they hold it only as long as their own code runs).
PyObject* interpreter_exits(PyObject*, PyObject*) {
  exiting_thread.store(pthread_self());
  detail::exit_began.store(true);
  while (entering.load() > 0) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
  }
  Py_RETURN_NONE;
}

PyMethodDef kExitCallback = {"_interpreter_exits", interpreter_exits, METH_NOARGS, nullptr};

// The last of the interpreter's exit, before the process's static objects
// are destroyed: the work running with the lock released ends first (a
// batch at its next step, a direct call when it returns), since it uses
// them.
void native_work_ends() {
  while (away.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void watch_interpreter_exit() {
  static bool watched = false;
  if (watched) return;
  static_cast<void>(finalizing_query());
  Ref atexit = check(PyImport_ImportModule("atexit"));
  Ref callback = check(PyCFunction_NewEx(&kExitCallback, nullptr, nullptr));
  check(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  // A full table of such functions leaves the wait out, as before it existed.
  static_cast<void>(Py_AtExit(native_work_ends));
  watched = true;
}

bool interpreter_finalizes() noexcept {
  if (const FinalizingQuery query = finalizing_query()) return query() != 0;
  return detail::exit_began.load();
}

bool detail::left_by_interpreter() noexcept { return !is_exiting_thread() && interpreter_finalizes(); }

LockEntry::LockEntry() noexcept {
  entering.fetch_add(1);
  open_ = !detail::exit_began.load() || is_exiting_thread();
}

LockEntry::~LockEntry() { entering.fetch_sub(1); }

PyThreadState* release_gil() noexcept {
  PyThreadState* state = PyEval_SaveThread();
  away.fetch_add(1);
  return state;
}

void retake_gil(PyThreadState* state) {
  away.fetch_sub(1);
  PyEval_RestoreThread(state);
}

namespace {
thread_local CallMemory* current_call = nullptr;
}  // namespace

CallMemory::CallMemory() noexcept : previous_(current_call) { current_call = this; }

CallMemory::~CallMemory() { current_call = previous_; }

CallMemory* CallMemory::current() noexcept { return current_call; }

void CallMemory::scope() {
  if (!scope_) scope_.emplace();
}

void CallMemory::open_scope() {
  scope();
  computed_ = true;
}

namespace {

// `bytes` taken over from the count of the scope open on this thread
// (Held::from_count) at once where they fit; otherwise waited for with the
// interpreter lock released, since those who would give memory back may
// need it.
quorvane_parallel::Held from_count_released(std::size_t bytes) {
  std::optional<quorvane_parallel::Held> held = quorvane_parallel::Held::from_count_now(bytes);
  if (held) return std::move(*held);
  return run_released([&] { return quorvane_parallel::Held::from_count(bytes); });
}

// Copies are held once they add up to this: a reservation for each small one
// would cost small calls more than the copies hold.
constexpr std::size_t kHeldFrom = std::size_t{64} << 10;

// The bytes of an array of `dims` with `item_bytes` per element (the most
// there are where that overflows).
template <class Dims>
std::size_t array_bytes(std::size_t item_bytes, const Dims& dims) {
  const std::optional<std::size_t> bytes = quorvane_parallel::bytes_of(dims, item_bytes);
  return bytes ? *bytes : SIZE_MAX;
}

// NumPy's own failure to allocate (what other threads mapped meanwhile
// can leave less than a call was admitted with) becomes the module's
// MemoryError, with its text.
void as_module_memory_error() noexcept {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_MemoryError, quorvane_base::kNotEnoughMemory.data());
  }
}

// An array NumPy made, or its failure as the pending exception.
Ref numpy_made(PyObject* array) {
  if (array == nullptr) {
    as_module_memory_error();
    throw PyErrorSet{};
  }
  return Ref(array);
}

}  // namespace

void CallMemory::hold_argument(std::size_t bytes) {
  arguments_kept_ = saturating_add(arguments_kept_, bytes);
  arguments_pending_ = saturating_add(arguments_pending_, bytes);
  if (arguments_pending_ < kHeldFrom) return;
  scope();
  // Nothing is counted before the computation: all of it is held anew.
  arguments_.merge(from_count_released(std::exchange(arguments_pending_, 0)));
}

quorvane_parallel::Held CallMemory::hold_conversion(std::size_t bytes) {
  if (bytes < kHeldFrom) return {};
  scope();
  return from_count_released(bytes);
}

void CallMemory::hold_result(std::size_t bytes, Handed how) {
  std::size_t holds = bytes;
  if (computed_) {
    // The computation counted its result: an array taken over leaves the
    // count as it is; a copy takes the array it copies out of it too, so
    // that what the count covered is never held twice.
    if (how == Handed::Copied) holds = saturating_add(bytes, bytes);
  } else if (how == Handed::Taken) {
    // Storage taken over before any computation is an argument's copy
    // handed on, held already, or a value made since, which nothing holds.
    const std::size_t handed_on = std::min(bytes, arguments_kept_);
    arguments_kept_ -= handed_on;
    holds = bytes - handed_on;
  }
  results_pending_ = saturating_add(results_pending_, holds);
  if (results_pending_ < kHeldFrom) return;
  scope();
  results_.merge(from_count_released(std::exchange(results_pending_, 0)));
}

bool enter_or_fail() noexcept {
  PyErr_SetString(PyExc_MemoryError, quorvane_base::kNotEnoughMemory.data());
  return false;
}

void set_exception_from_current() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) set_fault("an error was reported without an exception");
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, quorvane_base::kNotEnoughMemory.data());
  } catch (const std::length_error&) {
    PyErr_SetString(PyExc_MemoryError, quorvane_base::kSizesTooLarge.data());
  } catch (const quorvane_base::Fault& fault) {
    set_fault(fault.what());
  } catch (const std::exception& e) {
    set_fault(e.what());
  } catch (...) {
    set_fault(nullptr);
  }
}

void fail_argument(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    std::string note = std::string("while processing '") + name + "'";
    Ref result(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  throw PyErrorSet{};
}

namespace {

// Whether NumPy reads `obj` as a float64 array without a copy of its own.
bool read_as_is(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  return PyArray_TYPE(a) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(a) && PyArray_ISCARRAY_RO(a);
}

// NumPy's conversion to a C-contiguous float64 array, with forced casting.
// Where NumPy makes a copy of its own, `conversion` holds it while it lives:
// from before it is made for an array, whose size is known; for any other
// array-like from when NumPy has made it.
Ref as_float64_array(PyObject* obj, int ndim, const char* name, quorvane_parallel::Held& conversion) {
  CallMemory* const call = CallMemory::current();
  if (call != nullptr && PyArray_Check(obj) && !read_as_is(obj)) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    conversion = call->hold_conversion(array_bytes(sizeof(double), std::span(PyArray_DIMS(a), PyArray_NDIM(a))));
  }
  PyObject* converted = PyArray_FromAny(obj, PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                        NPY_ARRAY_FORCECAST | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  if (converted == nullptr) {
    as_module_memory_error();
    fail_argument(name);
  }
  Ref array(converted);
  if (converted == obj) {
    conversion.reset();
  } else if (call != nullptr && conversion.bytes() == 0) {
    auto* a = reinterpret_cast<PyArrayObject*>(converted);
    conversion = call->hold_conversion(static_cast<std::size_t>(PyArray_NBYTES(a)));
  }
  int got = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(converted));
  if (got != ndim) {
    PyErr_Format(PyExc_TypeError, "expected a %d-dimensional array of numbers, got %d dimension%s", ndim, got,
                 got == 1 ? "" : "s");
    fail_argument(name);
  }
  return array;
}

template <std::size_t N>
quorvane_base::NdArray<double, N> to_ndarray(PyObject* obj, const char* name) {
  // Given back once NumPy's copy, if any, is gone (declared first, ends last).
  quorvane_parallel::Held conversion;
  Ref array = as_float64_array(obj, static_cast<int>(N), name, conversion);
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  typename quorvane_base::NdArray<double, N>::Shape shape{};
  for (std::size_t d = 0; d < N; ++d) shape[d] = static_cast<std::size_t>(PyArray_DIM(a, static_cast<int>(d)));
  if (CallMemory* call = CallMemory::current()) {
    call->hold_argument(static_cast<std::size_t>(PyArray_NBYTES(a)));
  }
  quorvane_base::NdArray<double, N> out(shape);
  if (out.size()) std::memcpy(out.data(), PyArray_DATA(a), out.size() * sizeof(double));
  return out;
}

}  // namespace

quorvane_base::Matrix to_matrix(PyObject* obj, const char* name) { return to_ndarray<2>(obj, name); }
quorvane_base::Array3 to_array3(PyObject* obj, const char* name) { return to_ndarray<3>(obj, name); }
std::vector<double> to_vector(PyObject* obj, const char* name) {
  auto a = to_ndarray<1>(obj, name);
  return std::move(a).into_row_major_vector();
}

double to_double(PyObject* obj, const char* name) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) fail_argument(name);
  return v;
}

std::uint64_t to_u64(PyObject* obj, const char* name) {
  Ref index(PyNumber_Index(obj));
  if (!index) fail_argument(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_argument(name);
  return v;
}

std::int64_t to_i64(PyObject* obj, const char* name) {
  Ref index(PyNumber_Index(obj));
  if (!index) fail_argument(name);
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) fail_argument(name);
  return v;
}

std::size_t to_count(PyObject* obj, const char* name) {
  Ref index(PyNumber_Index(obj));
  if (!index) fail_argument(name);
  std::size_t v = PyLong_AsSize_t(index.get());
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) fail_argument(name);
  return v;
}

bool to_bool(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) {
    Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (type_name) {
      PyErr_Format(PyExc_TypeError, "expected a bool, got %S", type_name.get());
    } else {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "expected a bool");
    }
    fail_argument(name);
  }
  return obj == Py_True;
}

std::string to_text(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    // The type's name is looked up before the TypeError is set: the lookup
    // may run Python code, which must not start with an exception pending.
    Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (type_name) {
      PyErr_Format(PyExc_TypeError, "expected a text (str), got %S", type_name.get());
    } else {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "expected a text (str), got another type");
    }
    fail_argument(name);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) fail_argument(name);
  return std::string(utf8, static_cast<std::size_t>(size));
}

void for_each_item(PyObject* obj, const char* name, const char* what, const std::function<void(PyObject*)>& each) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a list of %s, got a single text", what);
    fail_argument(name);
  }
  Ref iter(PyObject_GetIter(obj));
  if (!iter) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "expected a list of %s", what);
    fail_argument(name);
  }
  while (true) {
    Ref item(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) fail_argument(name);
      break;
    }
    each(item.get());
  }
}

std::vector<std::string> to_text_list(PyObject* obj, const char* name) {
  std::vector<std::string> out;
  for_each_item(obj, name, "texts", [&](PyObject* item) { out.push_back(to_text(item, name)); });
  return out;
}

std::vector<double> to_number_list(PyObject* obj, const char* name) {
  std::vector<double> out;
  for_each_item(obj, name, "numbers", [&](PyObject* item) { out.push_back(to_double(item, name)); });
  return out;
}

Ref py_text(std::string_view text) {
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
Ref py_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref py_int(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
Ref py_uint(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

Ref py_text_list(const std::vector<std::string>& texts) {
  return py_text_list_of(texts.size(), [&](std::size_t i) -> std::string_view { return texts[i]; });
}

Ref py_float_list(const std::vector<double>& values) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_float(values[i]).release()));
  return list;
}

Ref new_result_array(int type, std::size_t item_bytes, std::span<const npy_intp> dims) {
  if (CallMemory* call = CallMemory::current()) {
    call->hold_result(array_bytes(item_bytes, dims), CallMemory::Handed::Copied);
  }
  return numpy_made(PyArray_SimpleNew(static_cast<int>(dims.size()), const_cast<npy_intp*>(dims.data()), type));
}

Ref py_array_1d(std::span<const double> values) {
  return py_array_of<double>(values.size(), [&](std::size_t i) { return values[i]; });
}

Ref py_u64_array(std::span<const std::uint64_t> values) {
  return py_array_of<std::uint64_t>(values.size(), [&](std::size_t i) { return values[i]; });
}

Ref py_bool_array(const quorvane_base::BoolMatrix& mask) { return py_array(mask); }

namespace {
constexpr const char* kStorageCapsule = "quorvane.storage";
void free_storage(PyObject* capsule) {
  delete static_cast<HeldStorage*>(PyCapsule_GetPointer(capsule, kStorageCapsule));
}
}  // namespace

Ref py_array_held(std::unique_ptr<HeldStorage> owner, void* data, int type, std::size_t item_bytes,
                  std::span<const std::size_t> shape) {
  if (CallMemory* call = CallMemory::current()) {
    call->hold_result(array_bytes(item_bytes, shape), CallMemory::Handed::Taken);
  }
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  Ref capsule = check(PyCapsule_New(owner.get(), kStorageCapsule, free_storage));
  owner.release();  // owned by the capsule from here on
  Ref out = numpy_made(PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(), type, data));
  // Steals the reference to the capsule, also when it fails.
  check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(out.get()), capsule.release()));
  return out;
}

Ref py_array_taken(std::vector<double>&& values, std::span<const std::size_t> shape) {
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  if (values.size() != count) throw quorvane_base::Fault("taken array values do not match its shape");
  // Nothing to take over: NumPy's own (empty) array is the same to the caller.
  if (values.empty()) {
    std::vector<npy_intp> dims(shape.begin(), shape.end());
    return py_new_array<double>(dims);
  }
  auto owner = std::make_unique<Held<std::vector<double>>>(std::move(values));
  double* data = owner->value.data();
  return py_array_held(std::move(owner), data, NPY_FLOAT64, sizeof(double), shape);
}

Ref py_array_taken(std::vector<double>&& values) {
  const std::size_t count = values.size();
  return py_array_taken(std::move(values), std::span<const std::size_t>(&count, 1));
}

// ---------------------------------------------------------------- paths and JSON

FsPath to_fs_path(PyObject* obj, const char* name) {
  Ref fs_path(PyOS_FSPath(obj));
  if (!fs_path) fail_argument(name);
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(fs_path.get(), &encoded)) fail_argument(name);
  Ref path_bytes(encoded);
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(path_bytes.get(), &data, &size));
  return FsPath{std::move(fs_path), std::string(data, static_cast<std::size_t>(size))};
}

std::vector<FsPath> to_fs_path_list(PyObject* obj, const char* name) {
  std::vector<FsPath> out;
  for_each_item(obj, name, "paths", [&](PyObject* item) { out.push_back(to_fs_path(item, name)); });
  return out;
}

std::string written_path(const FsPath& path) {
  if (PyUnicode_Check(path.object.get())) return to_text(path.object.get(), "path");
  return path.bytes;
}

std::string read_text_file(PyObject* path_obj, const char* name) {
  FsPath path = to_fs_path(path_obj, name);
  // A specification named by the caller may be a pipe; a file whose text and
  // parsed tree would not fit in memory is refused before it is read.
  auto read = quorvane_files::read_file(std::filesystem::path(path.bytes), quorvane_files::Accept::Streams,
                                        quorvane_files::kTomlHeldPerByte);
  if (!read.ok()) {
    const std::error_code error = read.error();
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
      errno = error.value();
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.object.get());
      throw PyErrorSet{};
    }
    raise(PyExc_OSError, quorvane_base::fill("{}: {}", quorvane_files::path_text(path.bytes), error.message()));
  }
  std::string text = std::move(read).value();
  Ref decoded(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  if (!decoded) {
    PyErr_Clear();
    raise(PyExc_OSError, "stream did not contain valid UTF-8");
  }
  return text;
}

Ref json_loads(std::string_view text) {
  Ref json = check(PyImport_ImportModule("json"));
  return check(PyObject_CallMethod(json.get(), "loads", "O", py_text(text).get()));
}

PyObject* allocate_object(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) throw PyErrorSet{};
  return self;
}

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

Ref make_type(const char* name, int basic_size, std::vector<PyType_Slot> slots) {
  bool has_new = false;
  for (const auto& s : slots) has_new = has_new || s.slot == Py_tp_new;
  slots.push_back({0, nullptr});
  // The type keeps a pointer to its name: the name lives as long as the type,
  // which is the rest of the process.
  auto* full_name = new std::string(std::string("quorvane.") + name);
  PyType_Spec spec{};
  spec.name = full_name->c_str();
  spec.basicsize = basic_size;
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | (has_new ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
  spec.slots = slots.data();
  return check(PyType_FromSpec(&spec));
}

}  // namespace _core
