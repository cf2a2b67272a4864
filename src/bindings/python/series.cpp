// quorvane.Series: a multichannel signal, built from Python or returned by
// functions, and the signal conversions every signal-taking function uses.
#include "bindings/python/py.hpp"
//
#include <memory>
#include <new>

#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"

namespace _core {

namespace {

// The object's memory is allocated by Python, so no C++ constructor runs. Labels are therefore a
// pointer to a heap vector that this object owns and deletes in series_dealloc.
struct SeriesObject {
  PyObject_HEAD
  PyObject* data;  // stored 2-D float64 array
  double sampling_rate;
  std::vector<std::string>* labels;
};

// series_type stays null until build_series_type runs, so make_series_object fails and is_series
// answers false before then.
PyTypeObject* series_type = nullptr;

SeriesObject* as_series(PyObject* self) { return reinterpret_cast<SeriesObject*>(self); }

void series_dealloc(PyObject* self) {
  auto* s = as_series(self);
  // Py_XDECREF tolerates a null data pointer.
  Py_XDECREF(s->data);
  delete s->labels;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  // The memory is freed through the type's own tp_free slot. The type reference is dropped only
  // afterwards, because each instance of a heap type holds a reference to its type, and the type
  // must outlive the free call.
  free_fn(self);
  Py_DECREF(type);
}

Ref make_series_object(Ref data, double rate, std::vector<std::string> labels) {
  if (series_type == nullptr) throw quorvane_base::Fault("quorvane.Series is not registered");
  // The labels are moved into a unique_ptr before allocating. If allocation throws, they are still
  // freed. Ownership passes to the object only after it exists.
  auto owned_labels = std::make_unique<std::vector<std::string>>(std::move(labels));
  Ref self(allocate_object(series_type));
  auto* s = as_series(self.get());
  s->data = data.release();
  s->sampling_rate = rate;
  s->labels = owned_labels.release();
  return self;
}

PyObject* series_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"data", "sampling_rate", "labels", nullptr};
    PyObject *data = nullptr, *rate = nullptr, *labels = nullptr;
    // Only data and sampling_rate are required. labels is left null when omitted, and
    // to_optional_labels then yields no labels.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:Series", const_cast<char**>(kwlist), &data, &rate,
                                     &labels))
      return nullptr;
    auto matrix = to_matrix(data, "data");
    double sampling_rate = to_double(rate, "sampling_rate");
    auto label_list = to_optional_labels(labels, "labels");
    // The data, labels and rate are checked by series_from. The object is then built from the
    // resulting domain series.
    auto series = series_from(std::move(matrix), std::move(label_list), sampling_rate);
    return series_from_domain(std::move(series)).release();
  });
}

PyObject* get_data(PyObject* self, void*) {
  // This is the stored array itself, not a copy. Writing into it through numpy changes the series
  // in place.
  Py_INCREF(as_series(self)->data);
  return as_series(self)->data;
}
PyObject* get_rate(PyObject* self, void*) {
  return guard([&] { return py_float(as_series(self)->sampling_rate).release(); });
}
PyObject* get_labels(PyObject* self, void*) {
  return guard([&] { return py_text_list(*as_series(self)->labels).release(); });
}

PyObject* series_repr(PyObject* self) {
  return guard([&] {
    auto* s = as_series(self);
    // The channel count comes from the label count, which series_from made match the rows.
    return py_text(quorvane_base::fill("Series(channels={}, sampling_rate={})", s->labels->size(), s->sampling_rate))
        .release();
  });
}

PyGetSetDef series_getset[] = {
    {"data", get_data, nullptr, nullptr, nullptr},
    {"sampling_rate", get_rate, nullptr, nullptr, nullptr},
    {"labels", get_labels, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::vector<std::string> default_labels(std::size_t channels) {
  std::vector<std::string> out;
  out.reserve(channels);
  // Three channels give "ch0", "ch1" and "ch2".
  for (std::size_t c = 0; c < channels; ++c) out.push_back(quorvane_base::fill("ch{}", c));
  return out;
}

std::optional<std::vector<std::string>> to_optional_labels(PyObject* obj, const char* name) {
  // None gives no labels, so series_from falls back to the default names.
  if (is_none(obj)) return std::nullopt;
  return to_text_list(obj, name);
}

quorvane_signals::MultichannelSeries series_from(quorvane_base::Matrix data,
                                                 std::optional<std::vector<std::string>> labels,
                                                 double sampling_rate) {
  // Without labels, one name is made per row of data, since rows are channels.
  std::vector<std::string> names = labels ? std::move(*labels) : default_labels(data.dim(0));
  // The rate is checked before the series is built, so a bad rate is reported even if the labels
  // or shape are also wrong.
  auto rate_ok = quorvane_signals::check_sampling_rate(sampling_rate);
  if (!rate_ok.ok()) value_error(rate_ok.error());
  auto series = quorvane_signals::MultichannelSeries::create(std::move(data), std::move(names), sampling_rate);
  if (!series.ok()) value_error(series.error());
  return std::move(series).value();
}

quorvane_signals::MultichannelSeries to_series(PyObject* signal, const char* name,
                                               std::optional<std::vector<std::string>> labels,
                                               double sampling_rate) {
  return series_from(to_matrix(signal, name), std::move(labels), sampling_rate);
}

Ref series_from_domain(const quorvane_signals::MultichannelSeries& series) {
  return make_series_object(py_array(series.data()), series.sampling_rate(), series.labels());
}

Ref series_from_domain(quorvane_signals::MultichannelSeries&& series) {
  // The rate and labels are read before take_data, because the series is moved from after that
  // call.
  const double rate = series.sampling_rate();
  std::vector<std::string> labels = series.labels();
  return make_series_object(py_array_taken(std::move(series).take_data()), rate, std::move(labels));
}

bool is_series(PyObject* obj) {
  // This compares the exact type, so an instance of a subclass is not treated as a Series.
  return series_type != nullptr && Py_TYPE(obj) == series_type;
}

quorvane_signals::MultichannelSeries series_to_domain(PyObject* obj) {
  if (!is_series(obj)) throw quorvane_base::Fault("series_to_domain on an object that is not a quorvane.Series");
  auto* s = as_series(obj);
  // The stored array is converted again and the whole series is revalidated, so a change made
  // through the data attribute is checked here.
  return series_from(to_matrix(s->data, "data"), *s->labels, s->sampling_rate);
}

Ref build_series_type(PyObject*) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("Series(data, sampling_rate, labels=None)\n--\n\n"
                                    "Signals laid out as channels \xc3\x97 samples.")},
      {Py_tp_new, reinterpret_cast<void*>(series_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(series_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(series_repr)},
      {Py_tp_getset, series_getset},
  };
  Ref type = make_type("Series", static_cast<int>(sizeof(SeriesObject)), std::move(slots));
  // This extra reference is never dropped, so the raw pointer in series_type stays valid while the
  // process runs.
  Py_INCREF(type.get());  // kept for the rest of the process
  series_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace _core
