// quorvane.FunctionalConnectivity and quorvane.functional_connectivity.
#include "bindings/python/py.hpp"
//
#include <memory>

#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "methods/fc/connectivity.hpp"

namespace _core {

namespace {

using quorvane_connectivity::FunctionalConnectivity;
using quorvane_connectivity::Measure;

// Instance layout of FunctionalConnectivity. connectivity_from_domain fills every field once. Each
// getset entry has a null setter, so none of these fields changes afterwards. The arrays are owned
// references and the two label vectors are owned heap objects, and connectivity_dealloc releases
// both kinds.
struct ConnectivityObject {
  PyObject_HEAD
  PyObject* values;              // stored 4-D float64 array
  // Null when the domain value has no centre frequencies; the getter turns that into None.
  PyObject* centre_frequencies;  // stored 1-D float64 array, or nullptr
  PyObject* window_onsets;       // stored 1-D float64 array, or nullptr
  // Null when the domain value has no resolvable flags; get_resolvable then returns None.
  PyObject* resolvable;          // stored 2-D bool array, or nullptr
  Measure measure;
  // Filled by connectivity_from_domain with a copy of the value's labels; get_labels and
  // connectivity_repr dereference it without a null check.
  std::vector<std::string>* labels;
  // Set together with window_onsets from the same window list, so entry i of each describes the
  // same window.
  std::vector<std::string>* window_labels;  // nullptr without windows
};

// Set by build_functional_connectivity_type. connectivity_from_domain throws a Fault while it is
// still null, so no result object can be made before the type is registered.
PyTypeObject* connectivity_type = nullptr;

ConnectivityObject* as_connectivity(PyObject* self) { return reinterpret_cast<ConnectivityObject*>(self); }

// Py_XDECREF accepts the null optional arrays. Deleting a null label pointer does nothing.
void connectivity_dealloc(PyObject* self) {
  auto* c = as_connectivity(self);
  Py_XDECREF(c->values);
  Py_XDECREF(c->centre_frequencies);
  Py_XDECREF(c->window_onsets);
  Py_XDECREF(c->resolvable);
  delete c->labels;
  delete c->window_labels;
  free_object(self);
}

// Getters must hand back a new reference, so an absent array becomes a new reference to None
// instead of null.
PyObject* stored(PyObject* array) {
  PyObject* v = array == nullptr ? Py_None : array;
  Py_INCREF(v);
  return v;
}

PyObject* get_values(PyObject* self, void*) { return stored(as_connectivity(self)->values); }
PyObject* get_cf(PyObject* self, void*) { return stored(as_connectivity(self)->centre_frequencies); }
PyObject* get_onsets(PyObject* self, void*) { return stored(as_connectivity(self)->window_onsets); }
PyObject* get_resolvable(PyObject* self, void*) { return stored(as_connectivity(self)->resolvable); }
// Example: a value built with Measure::PearsonFisherZ reads back as "pearson_fisher_z".
PyObject* get_measure(PyObject* self, void*) {
  return guard([&] { return py_text(quorvane_connectivity::measure_name(as_connectivity(self)->measure)).release(); });
}
PyObject* get_labels(PyObject* self, void*) {
  return guard([&] { return py_text_list(*as_connectivity(self)->labels).release(); });
}
PyObject* get_window_labels(PyObject* self, void*) {
  const auto* labels = as_connectivity(self)->window_labels;
  // Checked before guard because returning None needs no conversion that could throw.
  if (labels == nullptr) Py_RETURN_NONE;
  return guard([&] { return py_text_list(*labels).release(); });
}

PyObject* connectivity_repr(PyObject* self) {
  return guard([&] {
    auto* c = as_connectivity(self);
    // Gives the measure name formatted with {:?} and the label count; three labels give
    // channels=3.
    return py_text(quorvane_base::fill("FunctionalConnectivity(measure={:?}, channels={})",
                                       quorvane_connectivity::measure_name(c->measure), c->labels->size()))
        .release();
  });
}

// Every setter is null, so all attributes are read-only. The all-null entry ends the table.
PyGetSetDef connectivity_getset[] = {
    {"values", get_values, nullptr, nullptr, nullptr},
    {"measure", get_measure, nullptr, const_cast<char*>("\"pearson\", \"pearson_fisher_z\" or \"plv\"."), nullptr},
    {"labels", get_labels, nullptr, nullptr, nullptr},
    {"centre_frequencies_hz", get_cf, nullptr, const_cast<char*>("One per component when computed on a decomposition."),
     nullptr},
    {"window_labels", get_window_labels, nullptr, const_cast<char*>("One per window when computed on epochs."),
     nullptr},
    {"window_onsets_s", get_onsets, nullptr, nullptr, nullptr},
    {"resolvable", get_resolvable, nullptr,
     const_cast<char*>("Window \xc3\x97 component: True where the window holds enough cycles of the component."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Parses the arguments, turns measure and fisher_z into a Measure, then runs the computation for
// the kind of object data is, with the interpreter lock released. Any domain error comes back as
// ValueError.
PyObject* py_functional_connectivity(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"data", "measure", "fisher_z", nullptr};
    PyObject *data = nullptr, *measure_obj = nullptr, *fisher_obj = nullptr;
    // data is required, measure is optional and positional, and fisher_z can only be given by
    // keyword.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:functional_connectivity", const_cast<char**>(kwlist),
                                     &data, &measure_obj, &fisher_obj))
      return nullptr;
    const std::string measure_text = measure_obj == nullptr ? std::string("pearson") : to_text(measure_obj, "measure");
    const bool fisher_z = fisher_obj == nullptr ? false : to_bool(fisher_obj, "fisher_z");
    // Worked cases: ("pearson", fisher_z=True) gives PearsonFisherZ; ("plv", True) raises
    // ValueError; ("coherence", False) raises ValueError. Only the first two branches assign a
    // measure, so the Pearson start value matters only when no argument overrides it.
    Measure measure = Measure::Pearson;
    if (measure_text == "pearson") {
      measure = fisher_z ? Measure::PearsonFisherZ : Measure::Pearson;
    } else if (measure_text == "plv") {
      if (fisher_z) raise_value_error("fisher_z applies to pearson only");
      measure = Measure::Plv;
    } else {
      raise_value_error(quorvane_base::fill("measure must be 'pearson' or 'plv', got {:?}", measure_text));
    }
    // Types are tried in order: Series, then Decomposition, then Epochs. The first match decides.
    // Anything else reaches the TypeError at the end.
    if (is_series(data)) {
      // The series is converted to its domain value while the lock is still held, so the worker
      // lambda touches no interpreter objects.
      auto series = series_to_domain(data);
      auto result = without_gil(
          [&] { return quorvane_fc::functional_connectivity(quorvane_fc::ConnectivityInput::series(series), measure); });
      if (!result.ok()) value_error(result.error());
      return connectivity_from_domain(result.value()).release();
    }
    if (is_decomposition(data)) {
      // Converting the decomposition re-runs its domain checks, so an invalid stored object raises
      // here before the lock is released.
      auto decomposition = decomposition_to_domain(data);
      auto result = without_gil([&] {
        return quorvane_fc::functional_connectivity(quorvane_fc::ConnectivityInput::decomposition(decomposition),
                                                    measure);
      });
      if (!result.ok()) value_error(result.error());
      return connectivity_from_domain(result.value()).release();
    }
    if (is_epochs(data)) {
      // Read in place: the object cannot change and `data` is held by the call.
      const quorvane_epochs::Epochs& epochs = epochs_value(data);
      auto result = without_gil(
          [&] { return quorvane_fc::functional_connectivity(quorvane_fc::ConnectivityInput::epochs(epochs), measure); });
      if (!result.ok()) value_error(result.error());
      return connectivity_from_domain(result.value()).release();
    }
    // raise throws, so the lambda needs no return after it.
    raise(PyExc_TypeError, "data must be a Series, Decomposition or Epochs");
  });
}

// The function takes keyword arguments but the field is typed as PyCFunction. It is cast through
// void(*)() and METH_KEYWORDS tells the interpreter to pass kwargs.
PyMethodDef kFunctionalConnectivity = {
    "functional_connectivity",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_functional_connectivity)),
    METH_VARARGS | METH_KEYWORDS,
    "functional_connectivity(data, measure=\"pearson\", *, fisher_z=False)\n--\n\n"
    "Functional connectivity of a Series (one matrix), a Decomposition (one per mode) or\n"
    "Epochs (one per epoch, and per mode for a decomposition source); see docs/connectivity.md.\n"
    "\n"
    "measure: \"pearson\" or \"plv\" (phase locking value). fisher_z applies to pearson only."};

}  // namespace

// Builds every array and label vector before allocating the object. If a conversion throws, the
// Refs and unique_ptrs free what was already built. After allocation only pointer moves remain,
// and none of them can throw.
Ref connectivity_from_domain(const FunctionalConnectivity& value) {
  if (connectivity_type == nullptr) throw quorvane_base::Fault("quorvane.FunctionalConnectivity is not registered");
  Ref values = py_array(value.values());
  Ref centres;
  if (const auto& cf = value.centre_frequencies_hz()) centres = py_array_1d(*cf);
  Ref onsets;
  std::unique_ptr<std::vector<std::string>> window_labels;
  // Each window's label and event_onset_s are taken from the same list, so labels and onsets have
  // equal length, one per window.
  if (const auto& windows = value.windows()) {
    window_labels = std::make_unique<std::vector<std::string>>();
    for (const auto& w : *windows) window_labels->push_back(w.label);
    onsets = py_array_of<double>(windows->size(), [&](std::size_t i) { return (*windows)[i].event_onset_s; });
  }
  Ref resolvable;
  if (const auto& flags = value.resolvable()) resolvable = py_bool_array(*flags);
  auto labels = std::make_unique<std::vector<std::string>>(value.labels());
  Ref self(allocate_object(connectivity_type));
  auto* c = as_connectivity(self.get());
  // The releases hand ownership to the object. From here connectivity_dealloc frees these fields
  // when the object is destroyed.
  c->values = values.release();
  c->centre_frequencies = centres.release();
  c->window_onsets = onsets.release();
  c->resolvable = resolvable.release();
  c->measure = value.measure();
  c->labels = labels.release();
  c->window_labels = window_labels.release();
  return self;
}

// Registers the type with doc, dealloc, repr and getters. It has no constructor slot, so instances
// come only from connectivity_from_domain.
Ref build_functional_connectivity_type(PyObject*) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("Functional connectivity (undirected, symmetric), window \xc3\x97 component "
                                    "\xc3\x97 channel \xc3\x97 channel.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(connectivity_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(connectivity_repr)},
      {Py_tp_getset, connectivity_getset},
  };
  Ref type = make_type("FunctionalConnectivity", static_cast<int>(sizeof(ConnectivityObject)), std::move(slots));
  // connectivity_type is a raw pointer used for the rest of the process, so it holds its own
  // reference apart from the Ref returned to the caller.
  Py_INCREF(type.get());  // kept for the rest of the process
  connectivity_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

Ref build_functional_connectivity(PyObject* module) { return make_function(module, &kFunctionalConnectivity); }

}  // namespace _core
