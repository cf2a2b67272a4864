// quorvane.Decomposition: the modes of a decomposition, built from Python or
// returned by the decomposition functions.
#include "bindings/python/py.hpp"
//
#include <memory>

#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"

namespace _core {

namespace {

using quorvane_decomposition::Decomposition;

// Instance layout of Decomposition. decomposition_from_domain always sets modes,
// centre_frequencies, labels and method. It sets channel_centre_frequencies only for a per-channel
// decomposition. decomposition_to_domain uses that field to choose which domain factory rebuilds
// the value.
struct DecompositionObject {
  PyObject_HEAD
  PyObject* modes;              // stored 3-D float64 array
  PyObject* centre_frequencies;  // stored 1-D float64 array
  PyObject* channel_centre_frequencies;  // stored 2-D float64 array, or nullptr
  bool aligned;
  double sampling_rate;
  std::vector<std::string>* labels;
  std::string* method;
};

// Set by build_decomposition_type. decomposition_from_domain throws a Fault while it is null, and
// is_decomposition returns false while it is null.
PyTypeObject* decomposition_type = nullptr;

DecompositionObject* as_decomposition(PyObject* self) { return reinterpret_cast<DecompositionObject*>(self); }

// Frees the memory through the type's tp_free slot, then drops the type reference the instance
// held. The type is read first because self must not be touched after it is freed.
void decomposition_dealloc(PyObject* self) {
  auto* d = as_decomposition(self);
  Py_XDECREF(d->modes);
  Py_XDECREF(d->centre_frequencies);
  Py_XDECREF(d->channel_centre_frequencies);
  delete d->labels;
  delete d->method;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// A rejected rate raises ValueError with the check's error text.
void check_rate(double rate) {
  auto ok = quorvane_signals::check_sampling_rate(rate);
  if (!ok.ok()) value_error(ok.error());
}

Decomposition built_or_raise(quorvane_base::Result<Decomposition, quorvane_method::MethodError> result) {
  if (!result.ok()) value_error(result.error());
  return std::move(result).value();
}

// Converts and checks the arguments, builds the domain value with its factory, and returns it
// through decomposition_from_domain. Constructing from Python and receiving a decomposition from a
// function therefore give the same kind of object.
PyObject* decomposition_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"modes",  "centre_frequencies_hz", "sampling_rate", "labels",
                                   "method", "channel_centre_frequencies_hz", nullptr};
    PyObject *modes_obj = nullptr, *cf_obj = nullptr, *rate_obj = nullptr, *labels_obj = nullptr,
             *method_obj = nullptr, *ccf_obj = nullptr;
    // modes, centre_frequencies_hz and sampling_rate are required. labels and method are optional
    // positionals. channel_centre_frequencies_hz is keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO$O:Decomposition", const_cast<char**>(kwlist),
                                     &modes_obj, &cf_obj, &rate_obj, &labels_obj, &method_obj, &ccf_obj))
      return nullptr;
    auto modes = to_array3(modes_obj, "modes");
    std::optional<std::vector<double>> cf;
    if (!is_none(cf_obj)) cf = to_number_list(cf_obj, "centre_frequencies_hz");
    const double rate = to_double(rate_obj, "sampling_rate");
    auto labels = to_optional_labels(labels_obj, "labels");
    std::string method = method_obj == nullptr ? std::string("external") : to_text(method_obj, "method");
    std::optional<quorvane_base::Matrix> ccf;
    if (!is_none(ccf_obj)) ccf = to_matrix(ccf_obj, "channel_centre_frequencies_hz");

    // dim(1) is the channel axis of mode × channel × sample. Example: modes of shape (4, 3, 1000)
    // with no labels get ch0, ch1 and ch2.
    std::vector<std::string> names = labels ? std::move(*labels) : default_labels(modes.dim(1));
    check_rate(rate);
    // Both None or both given raise ValueError. The rate is checked first, so a bad rate is
    // reported before this.
    if (cf.has_value() == ccf.has_value())
      raise_value_error("give exactly one of centre_frequencies_hz or channel_centre_frequencies_hz");
    // Global centre frequencies build a value marked aligned across channels. A mode × channel
    // matrix goes through per_channel instead.
    auto decomposition =
        cf ? built_or_raise(Decomposition::create(std::move(modes), std::move(*cf), std::move(names), true, rate))
           : built_or_raise(Decomposition::per_channel(std::move(modes), std::move(*ccf), std::move(names), rate));
    return decomposition_from_domain(decomposition, method).release();
  });
}

// Returns a new reference. modes and centre_frequencies are always set, so no None case is needed.
PyObject* get_modes(PyObject* self, void*) {
  Py_INCREF(as_decomposition(self)->modes);
  return as_decomposition(self)->modes;
}
PyObject* get_cf(PyObject* self, void*) {
  Py_INCREF(as_decomposition(self)->centre_frequencies);
  return as_decomposition(self)->centre_frequencies;
}
// Maps the null of a decomposition without per-channel frequencies to None, as a new reference.
PyObject* get_ccf(PyObject* self, void*) {
  PyObject* v = as_decomposition(self)->channel_centre_frequencies;
  if (v == nullptr) v = Py_None;
  Py_INCREF(v);
  return v;
}
PyObject* get_aligned(PyObject* self, void*) {
  return guard([&] { return py_bool(as_decomposition(self)->aligned).release(); });
}
PyObject* get_labels(PyObject* self, void*) {
  return guard([&] { return py_text_list(*as_decomposition(self)->labels).release(); });
}
PyObject* get_rate(PyObject* self, void*) {
  return guard([&] { return py_float(as_decomposition(self)->sampling_rate).release(); });
}
PyObject* get_method(PyObject* self, void*) {
  return guard([&] { return py_text(*as_decomposition(self)->method).release(); });
}

// Reads shape[0] of the stored array. Example: shape (4, 3, 1000) gives 4. It returns 0 when shape
// is not a non-empty tuple. PyLong_AsSize_t can set an error, so callers check PyErr_Occurred
// afterwards.
std::size_t mode_count(PyObject* modes) {
  Ref shape = check(PyObject_GetAttrString(modes, "shape"));
  if (!PyTuple_Check(shape.get()) || PyTuple_Size(shape.get()) < 1) return 0;
  return PyLong_AsSize_t(PyTuple_GetItem(shape.get(), 0));
}

PyObject* get_n_modes(PyObject* self, void*) {
  return guard([&] {
    std::size_t n = mode_count(as_decomposition(self)->modes);
    if (PyErr_Occurred()) throw PyErrorSet{};
    return py_int(static_cast<std::int64_t>(n)).release();
  });
}

// Shows the method text, the mode count and the number of labels.
PyObject* decomposition_repr(PyObject* self) {
  return guard([&] {
    auto* d = as_decomposition(self);
    std::size_t n = mode_count(d->modes);
    if (PyErr_Occurred()) throw PyErrorSet{};
    return py_text(quorvane_base::fill("Decomposition(method={:?}, modes={}, channels={})", *d->method, n,
                                       d->labels->size()))
        .release();
  });
}

// Every setter is null, so the attributes are read-only. The all-null entry ends the table.
PyGetSetDef decomposition_getset[] = {
    {"modes", get_modes, nullptr,
     const_cast<char*>("Modes as mode \xc3\x97 channel \xc3\x97 sample, sorted by centre frequency."), nullptr},
    {"centre_frequencies_hz", get_cf, nullptr, nullptr, nullptr},
    {"channel_centre_frequencies_hz", get_ccf, nullptr,
     const_cast<char*>("Mode \xc3\x97 channel, for methods that decompose each channel on its own (NaN: no such mode)."),
     nullptr},
    {"aligned_across_channels", get_aligned, nullptr,
     const_cast<char*>("True when mode k means the same oscillation in every channel."), nullptr},
    {"labels", get_labels, nullptr, nullptr, nullptr},
    {"sampling_rate", get_rate, nullptr, nullptr, nullptr},
    {"method", get_method, nullptr, nullptr, nullptr},
    {"n_modes", get_n_modes, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds all arrays and owned strings before allocating through the type's tp_alloc slot. If a
// step throws, nothing is left half-owned. check raises when allocation returns null.
Ref decomposition_from_domain(const Decomposition& decomposition, std::string_view method) {
  if (decomposition_type == nullptr) throw quorvane_base::Fault("quorvane.Decomposition is not registered");
  Ref modes = py_array(decomposition.modes());
  Ref cf = py_array_1d(decomposition.centre_frequencies_hz());
  Ref ccf;
  if (const auto& m = decomposition.channel_centre_frequencies_hz()) ccf = py_array(*m);
  auto labels = std::make_unique<std::vector<std::string>>(decomposition.labels());
  auto method_text = std::make_unique<std::string>(method);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(decomposition_type, Py_tp_alloc));
  Ref self = check(alloc(decomposition_type, 0));
  auto* d = as_decomposition(self.get());
  d->modes = modes.release();
  d->centre_frequencies = cf.release();
  d->channel_centre_frequencies = ccf.release();
  d->aligned = decomposition.aligned_across_channels();
  d->sampling_rate = decomposition.sampling_rate();
  d->labels = labels.release();
  d->method = method_text.release();
  return self;
}

// Compares the type exactly, so only objects of this type itself are accepted.
bool is_decomposition(PyObject* obj) {
  return decomposition_type != nullptr && Py_TYPE(obj) == decomposition_type;
}

// Rebuilds the domain value from the stored arrays. The rate check and the factory validation run
// again. Stored per-channel frequencies select per_channel. Otherwise create runs with the stored
// aligned flag. Passing any other object throws a Fault.
Decomposition decomposition_to_domain(PyObject* obj) {
  if (!is_decomposition(obj))
    throw quorvane_base::Fault("decomposition_to_domain on an object that is not a quorvane.Decomposition");
  auto* d = as_decomposition(obj);
  check_rate(d->sampling_rate);
  auto modes = to_array3(d->modes, "modes");
  if (d->channel_centre_frequencies != nullptr) {
    auto ccf = to_matrix(d->channel_centre_frequencies, "channel_centre_frequencies_hz");
    return built_or_raise(Decomposition::per_channel(std::move(modes), std::move(ccf), *d->labels, d->sampling_rate));
  }
  auto cf = to_vector(d->centre_frequencies, "centre_frequencies_hz");
  return built_or_raise(Decomposition::create(std::move(modes), std::move(cf), *d->labels, d->aligned,
                                              d->sampling_rate));
}

// Unlike the result-only types, this one has a tp_new slot, so Decomposition can be constructed
// from Python.
Ref build_decomposition_type(PyObject*) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("Decomposition(modes, centre_frequencies_hz, sampling_rate, labels=None, "
                                    "method=\"external\", *, channel_centre_frequencies_hz=None)\n--\n\n"
                                    "Result of a mode decomposition.")},
      {Py_tp_new, reinterpret_cast<void*>(decomposition_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(decomposition_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(decomposition_repr)},
      {Py_tp_getset, decomposition_getset},
  };
  Ref type = make_type("Decomposition", static_cast<int>(sizeof(DecompositionObject)), std::move(slots));
  // decomposition_type is a raw pointer used for the rest of the process, so it holds its own
  // reference apart from the returned Ref.
  Py_INCREF(type.get());  // kept for the rest of the process
  decomposition_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace _core
