// quorvane.Instantaneous and the Hilbert functions: quorvane.hilbert (from a
// quorvane.Decomposition) and quorvane.hilbert_spectrum (from a
// quorvane.Instantaneous).
#include "bindings/python/py.hpp"
//
#include <memory>

#include "application/operations/hilbert.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "methods/hilbert/analytic.hpp"

namespace _core {

namespace {

using quorvane_decomposition::InstantaneousModes;

// PyObject_HEAD comes first, so a PyObject* for this type can be reinterpreted as this struct. All
// fields are filled by instantaneous_from_domain and released in instantaneous_dealloc.
struct InstantaneousObject {
  PyObject_HEAD
  PyObject* amplitude;  // stored 3-D float64 arrays
  PyObject* frequency;
  PyObject* centre_frequencies;  // stored 1-D float64 array
  double sampling_rate;
  // Held through a raw pointer: created by make_unique in instantaneous_from_domain, taken with
  // release(), and freed with delete in dealloc.
  std::vector<std::string>* labels;
};

// Set once by build_instantaneous_type, which keeps an extra reference.
PyTypeObject* instantaneous_type = nullptr;

InstantaneousObject* as_instantaneous(PyObject* self) { return reinterpret_cast<InstantaneousObject*>(self); }

// Py_XDECREF accepts null fields. The labels are deleted before free_object, because the pointer
// lives inside the memory being freed.
void instantaneous_dealloc(PyObject* self) {
  auto* a = as_instantaneous(self);
  Py_XDECREF(a->amplitude);
  Py_XDECREF(a->frequency);
  Py_XDECREF(a->centre_frequencies);
  delete a->labels;
  free_object(self);
}

// Returns the stored array itself with a new reference, not a copy. Writes or in-place reshapes
// through an attribute therefore change this object, which is why instantaneous_to_domain checks
// the arrays again.
PyObject* stored(PyObject* array) {
  Py_INCREF(array);
  return array;
}

PyObject* get_amplitude(PyObject* self, void*) { return stored(as_instantaneous(self)->amplitude); }
PyObject* get_frequency(PyObject* self, void*) { return stored(as_instantaneous(self)->frequency); }
PyObject* get_cf(PyObject* self, void*) { return stored(as_instantaneous(self)->centre_frequencies); }
// Each access builds a new Python list from the stored labels.
PyObject* get_labels(PyObject* self, void*) {
  return guard([&] { return py_text_list(*as_instantaneous(self)->labels).release(); });
}
PyObject* get_rate(PyObject* self, void*) {
  return guard([&] { return py_float(as_instantaneous(self)->sampling_rate).release(); });
}

PyObject* instantaneous_repr(PyObject* self) {
  return guard([&] {
    auto* a = as_instantaneous(self);
    return py_text(quorvane_base::fill("Instantaneous(channels={}, sampling_rate={})", a->labels->size(),
                                       a->sampling_rate))
        .release();
  });
}

PyGetSetDef instantaneous_getset[] = {
    {"amplitude", get_amplitude, nullptr, nullptr, nullptr},
    {"frequency_hz", get_frequency, nullptr, nullptr, nullptr},
    {"centre_frequencies_hz", get_cf, nullptr, nullptr, nullptr},
    {"labels", get_labels, nullptr, nullptr, nullptr},
    {"sampling_rate", get_rate, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Requires the exact type, so a subclass is refused, unlike is_events and is_epochs, which use
// PyObject_TypeCheck.
bool is_instantaneous(PyObject* obj) { return instantaneous_type != nullptr && Py_TYPE(obj) == instantaneous_type; }

// The attributes again, from copies of the object's current arrays: an
// array reshaped in place to another number of dimensions is refused with
// TypeError, one reshaped to another 3-D shape with the ValueError of the
// shape checks.
InstantaneousModes instantaneous_to_domain(PyObject* obj) {
  auto* a = as_instantaneous(obj);
  // The rate is checked first, so a bad rate is reported before any array is copied.
  auto rate = quorvane_signals::check_sampling_rate(a->sampling_rate);
  if (!rate.ok()) value_error(rate.error());
  auto amplitude = to_array3(a->amplitude, "amplitude");
  auto frequency = to_array3(a->frequency, "frequency_hz");
  auto centres = to_vector(a->centre_frequencies, "centre_frequencies_hz");
  // The labels are passed from the stored vector, and the three arrays are moved in.
  auto built = InstantaneousModes::create(std::move(amplitude), std::move(frequency), std::move(centres), *a->labels,
                                          a->sampling_rate);
  if (!built.ok()) value_error(built.error());
  return std::move(built).value();
}

// Sets TypeError naming the expected class, and fail_argument then reports it against the argument
// name.
[[noreturn]] void wrong_class(const char* name, const char* class_name) {
  PyErr_Format(PyExc_TypeError, "expected a %s", class_name);
  fail_argument(name);
}

PyObject* py_hilbert(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"modes", "padding", nullptr};
    PyObject *modes = nullptr, *padding = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:hilbert", const_cast<char**>(kwlist), &modes, &padding))
      return nullptr;
    if (!is_decomposition(modes)) wrong_class("modes", "quorvane.Decomposition");
    // Falls back to "mirror" when omitted. Only "mirror" and "none" are accepted,
    // case-sensitively.
    const std::string padding_text = padding == nullptr ? std::string("mirror") : to_text(padding, "padding");
    quorvane_hilbert::AnalyticPadding pad = quorvane_hilbert::AnalyticPadding::Mirror;
    if (padding_text == "none") {
      pad = quorvane_hilbert::AnalyticPadding::None;
    } else if (padding_text != "mirror") {
      raise_value_error(quorvane_base::fill("padding must be 'mirror' or 'none', got {:?}", padding_text));
    }
    // Converted while the interpreter lock is still held, because it reads the Python object. Only
    // the analysis itself runs without the lock.
    auto decomposition = decomposition_to_domain(modes);
    auto result = without_gil([&] { return quorvane_hilbert::analytic::instantaneous(decomposition, pad); });
    if (!result.ok()) value_error(result.error());
    return instantaneous_from_domain(result.value()).release();
  });
}

PyObject* py_hilbert_spectrum(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"attributes", "f_min", "f_max", "n_bins", "scale", "weight", nullptr};
    PyObject *attributes = nullptr, *f_min = nullptr, *f_max = nullptr, *n_bins = nullptr, *scale = nullptr,
             *weight = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$OO:hilbert_spectrum", const_cast<char**>(kwlist),
                                     &attributes, &f_min, &f_max, &n_bins, &scale, &weight))
      return nullptr;
    if (!is_instantaneous(attributes)) wrong_class("attributes", "quorvane.Instantaneous");
    const double lo = to_double(f_min, "f_min");
    const double hi = to_double(f_max, "f_max");
    const std::size_t bins = to_count(n_bins, "n_bins");
    const std::string scale_text = scale == nullptr ? std::string("linear") : to_text(scale, "scale");
    const std::string weight_text = weight == nullptr ? std::string("power") : to_text(weight, "weight");
    // Both names are checked before params is filled, so each ternary below only has two cases
    // left.
    if (scale_text != "linear" && scale_text != "log")
      raise_value_error(quorvane_base::fill("scale must be 'linear' or 'log', got {:?}", scale_text));
    if (weight_text != "power" && weight_text != "amplitude")
      raise_value_error(quorvane_base::fill("weight must be 'power' or 'amplitude', got {:?}", weight_text));
    quorvane_operations::hilbert::SpectrumParams params;
    params.f_min = lo;
    params.f_max = hi;
    params.n_bins = bins;
    params.scale = scale_text == "log" ? quorvane_operations::hilbert::ScaleName::Log
                                       : quorvane_operations::hilbert::ScaleName::Linear;
    params.weight = weight_text == "power" ? quorvane_operations::hilbert::WeightName::Power
                                           : quorvane_operations::hilbert::WeightName::Amplitude;
    // The grid is checked here and built only once it and the map are known
    // to fit in memory.
    if (auto rule = params.grid_rule(); !rule.ok()) raise_value_error(rule.error());
    // Runs after the grid check, so a bad grid is refused before any array is copied.
    auto modes = instantaneous_to_domain(attributes);
    auto result = without_gil([&] { return params.spectrum(modes); });
    if (!result.ok()) raise_value_error(result.error());
    return time_frequency_from_domain(std::move(result).value(), "hilbert_spectrum").release();
  });
}

PyMethodDef kHilbert = {
    "hilbert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_hilbert)), METH_VARARGS | METH_KEYWORDS,
    "hilbert(modes, *, padding=\"mirror\")\n--\n\n"
    "Instantaneous amplitude and frequency of every mode (docs/time-frequency.md)."};
PyMethodDef kHilbertSpectrum = {
    "hilbert_spectrum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_hilbert_spectrum)),
    METH_VARARGS | METH_KEYWORDS,
    "hilbert_spectrum(attributes, f_min, f_max, n_bins, *, scale=\"linear\", weight=\"power\")\n--\n\n"
    "Hilbert spectrum: power (or amplitude) binned by instantaneous frequency, summed over modes."};

}  // namespace

// The arrays and label vector are built before the object is allocated. If anything throws on the
// way, their Refs and the unique_ptr free them. Ownership passes into the fields only after
// allocation.
Ref instantaneous_from_domain(const InstantaneousModes& modes) {
  if (instantaneous_type == nullptr) throw quorvane_base::Fault("quorvane.Instantaneous is not registered");
  Ref amplitude = py_array(modes.amplitude());
  Ref frequency = py_array(modes.frequency_hz());
  Ref centres = py_array_1d(modes.centre_frequencies_hz());
  auto labels = std::make_unique<std::vector<std::string>>(modes.labels());
  Ref self(allocate_object(instantaneous_type));
  auto* a = as_instantaneous(self.get());
  a->amplitude = amplitude.release();
  a->frequency = frequency.release();
  a->centre_frequencies = centres.release();
  a->sampling_rate = modes.sampling_rate();
  a->labels = labels.release();
  return self;
}

Ref build_instantaneous_type(PyObject*) {
  // There is no Py_tp_new slot, so this file creates instances only through
  // instantaneous_from_domain.
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("Instantaneous amplitude and frequency of modes, each mode \xc3\x97 channel "
                                    "\xc3\x97 sample.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(instantaneous_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(instantaneous_repr)},
      {Py_tp_getset, instantaneous_getset},
  };
  Ref type = make_type("Instantaneous", static_cast<int>(sizeof(InstantaneousObject)), std::move(slots));
  Py_INCREF(type.get());  // kept for the rest of the process
  instantaneous_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

// Both builders bind the Hilbert method tables above to the given module.
Ref build_hilbert(PyObject* module) { return make_function(module, &kHilbert); }
Ref build_hilbert_spectrum(PyObject* module) { return make_function(module, &kHilbertSpectrum); }

}  // namespace _core
