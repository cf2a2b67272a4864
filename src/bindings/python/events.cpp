// quorvane.Events (event lists, built in Python or read from events files),
// quorvane.Epochs (windows cut around events by a pipeline step) and
// quorvane.read_events_tsv.
#include "bindings/python/pipeline.hpp"
//
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/dataset/events_tsv.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"

namespace _core {

namespace {

using quorvane_epochs::Epochs;
using quorvane_epochs::Events;
using EventsHolder = Holder<Events>;
using EpochsHolder = Holder<Epochs>;

// Both are set by build_events_type and build_epochs_type. While they are null, events_from_domain
// and epochs_from_domain throw a Fault, and is_events and is_epochs answer false.
PyObject* g_events_type = nullptr;
PyObject* g_epochs_type = nullptr;

// ---------------------------------------------------------------- Events

PyObject* events_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // The lambda's return type is deduced from the release() at its end, so failures leave by
  // throwing rather than by returning nullptr.
  return guard([&] {
    static const char* kwlist[] = {"onsets_s", "durations_s", "labels", nullptr};
    PyObject *onsets_obj = nullptr, *durations_obj = nullptr, *labels_obj = nullptr;
    // All three arguments are required and may be given by position or keyword. The parser has
    // already set the exception when it throws PyErrorSet.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:Events", const_cast<char**>(kwlist), &onsets_obj,
                                     &durations_obj, &labels_obj))
      throw PyErrorSet{};
    std::vector<double> onsets = to_number_list(onsets_obj, "onsets_s");
    std::vector<double> durations = to_number_list(durations_obj, "durations_s");
    std::vector<std::string> labels = to_text_list(labels_obj, "labels");
    // For example, 3 onsets, 3 durations and 2 labels raise ValueError ending "got 3, 3 and 2".
    if (onsets.size() != durations.size() || onsets.size() != labels.size())
      raise_value_error(quorvane_base::fill(
          "onsets_s, durations_s and labels must have the same length, got {}, {} and {}", onsets.size(),
          durations.size(), labels.size()));
    std::vector<quorvane_epochs::Event> list;
    list.reserve(onsets.size());
    // Index i pairs the i-th label, onset and duration. Labels are moved out, so the labels vector
    // must not be read after the loop.
    for (std::size_t i = 0; i < onsets.size(); ++i) list.push_back({std::move(labels[i]), onsets[i], durations[i]});
    // Events::create judges the list as a whole, and its error becomes ValueError.
    auto events = Events::create(std::move(list));
    if (!events.ok()) value_error(events.error());
    return events_from_domain(events.value()).release();
  });
}

// One number per event, gathered straight into a new array.
template <double quorvane_epochs::Event::*Field>
PyObject* events_numbers(PyObject* self, void*) {
  // One body serves both double fields of Event through the member-pointer parameter. Each access
  // builds a new array, so writing into it leaves the Events unchanged.
  return guard([&] {
    const Events& events = EventsHolder::of(self);
    return py_array_of<double>(events.size(), [&](std::size_t i) { return events[i].*Field; }).release();
  });
}

PyObject* events_labels(PyObject* self, void*) {
  return guard([&] {
    const Events& events = EventsHolder::of(self);
    // The string_views point into the held Events and are only read while the list is built within
    // this call.
    return py_text_list_of(events.size(), [&](std::size_t i) -> std::string_view { return events[i].label; })
        .release();
  });
}

// Exposed as sq_length, so len(events) gives the number of events.
Py_ssize_t events_len(PyObject* self) { return static_cast<Py_ssize_t>(EventsHolder::of(self).size()); }

PyObject* events_repr(PyObject* self) {
  return guard([&] { return py_text(quorvane_base::fill("Events({} events)", EventsHolder::of(self).size())).release(); });
}

PyGetSetDef kEventsGetSet[] = {
    {"onsets_s", events_numbers<&quorvane_epochs::Event::onset_s>, nullptr, nullptr, nullptr},
    {"durations_s", events_numbers<&quorvane_epochs::Event::duration_s>, nullptr, nullptr, nullptr},
    {"labels", events_labels, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- read_events_tsv

PyObject* read_events_tsv(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"path", "label_column", nullptr};
    PyObject* path_obj = nullptr;
    PyObject* column_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:read_events_tsv", const_cast<char**>(kwlist), &path_obj,
                                     &column_obj))
      throw PyErrorSet{};
    FsPath path = to_fs_path(path_obj, "path");
    // When label_column is omitted, the dataset's default column name is used; the docstring gives
    // it as "trial_type".
    std::string column = column_obj == nullptr ? std::string(quorvane_dataset::events_tsv::kDefaultLabelColumn)
                                               : to_text(column_obj, "label_column");
    // The error_code overload makes an unreadable path count as "not a regular file" instead of
    // throwing. A missing file, a directory or an access error raises OSError, while a file that
    // exists but cannot be read as events raises ValueError.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path.bytes, ec))
      raise(PyExc_OSError, quorvane_base::fill("no events file at {}", written_path(path)));
    auto events = quorvane_dataset::events_tsv::read(path.bytes, column);
    if (!events.ok()) raise_value_error(events.error());
    return events_from_domain(events.value()).release();
  });
}

PyMethodDef kReadEventsDef = {
    "read_events_tsv", as_cfunction(read_events_tsv), METH_VARARGS | METH_KEYWORDS,
    "read_events_tsv(path, *, label_column=\"trial_type\")\n--\n\n"
    "Reads a BIDS events.tsv file (columns onset, duration and a label column)."};

// ---------------------------------------------------------------- Epochs

const Epochs& epochs_of(PyObject* self) { return EpochsHolder::of(self); }

// One value per epoch window, gathered straight into a new array.
template <class T, T quorvane_epochs::EpochWindow::*Field>
PyObject* epochs_field(PyObject* self, void*) {
  // T is std::uint64_t for the start and end samples and double for event onsets. Each access
  // copies the field of every window into a new array.
  return guard([&] {
    const auto& windows = epochs_of(self).windows();
    return py_array_of<T>(windows.size(), [&](std::size_t i) { return windows[i].*Field; }).release();
  });
}

PyObject* epochs_labels(PyObject* self, void*) {
  return guard([&] {
    const auto& windows = epochs_of(self).windows();
    return py_text_list_of(windows.size(), [&](std::size_t i) -> std::string_view { return windows[i].label; })
        .release();
  });
}

PyObject* epochs_durations(PyObject* self, void*) {
  return guard([&] {
    const Epochs& e = epochs_of(self);
    // Durations come from duration_s(i) for each epoch rather than from a stored field of the
    // window.
    return py_array_of<double>(e.size(), [&](std::size_t i) { return e.duration_s(i); }).release();
  });
}

PyObject* epochs_resolvable(PyObject* self, void*) {
  return guard([&] {
    // An empty optional becomes None. A present mask is moved into the array instead of being
    // copied.
    auto mask = epochs_of(self).resolvable();
    if (!mask) return Ref::borrow(Py_None).release();
    // Made for this call: handed on as it is rather than copied.
    return py_array_taken(std::move(*mask)).release();
  });
}

PyObject* epochs_dropped(PyObject* self, void*) {
  return guard([&] {
    // Each access builds a new list of dicts with the keys label, event_onset_s and reason, one
    // per dropped event.
    const auto dropped = epochs_of(self).dropped();
    Ref list = check(PyList_New(0));
    for (const auto& d : dropped) {
      Ref entry = check(PyDict_New());
      // PyDict_SetItemString takes its own reference, so each temporary value is freed by its Ref
      // at the end of the statement.
      check_status(PyDict_SetItemString(entry.get(), "label", py_text(d.label).get()));
      check_status(PyDict_SetItemString(entry.get(), "event_onset_s", py_float(d.event_onset_s).get()));
      check_status(PyDict_SetItemString(entry.get(), "reason", py_text(d.reason).get()));
      // PyList_Append also takes its own reference. The entry's Ref drops the loop's reference
      // when each iteration ends.
      check_status(PyList_Append(list.get(), entry.get()));
    }
    return list.release();
  });
}

PyObject* epochs_lag(PyObject* self, void*) {
  return guard([&] { return py_float(epochs_of(self).params().lag_s).release(); });
}

PyObject* epochs_min_cycles(PyObject* self, void*) {
  return guard([&] { return py_float(epochs_of(self).params().min_cycles).release(); });
}

PyObject* epochs_source(PyObject* self, void*) {
  return guard([&] {
    const quorvane_epochs::EpochSource& source = epochs_of(self).source();
    // The kinds are tried in this order, and the first non-null pointer wins. Reaching the last
    // line means the source is a time-frequency map. Unlike run() in emd, no method name is passed
    // here, only "".
    if (const auto* v = source.series()) return series_from_domain(*v).release();
    if (const auto* v = source.decomposition()) return decomposition_from_domain(*v, "").release();
    if (const auto* v = source.instantaneous()) return instantaneous_from_domain(*v).release();
    return time_frequency_from_domain(*source.time_frequency(), "").release();
  });
}

PyObject* epochs_data(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"i", nullptr};
    PyObject* index_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:data", const_cast<char**>(kwlist), &index_obj))
      throw PyErrorSet{};
    // PyNumber_Index accepts integer-like objects and refuses floats. For a negative i,
    // PyLong_AsUnsignedLongLong sets OverflowError, which is then reported as a bad argument i, so
    // there is no indexing from the end.
    Ref index_int(PyNumber_Index(index_obj));
    if (!index_int) fail_argument("i");
    const unsigned long long i = PyLong_AsUnsignedLongLong(index_int.get());
    if (PyErr_Occurred()) fail_argument("i");
    const Epochs& e = epochs_of(self);
    // For example, with 5 epochs, i=5 raises IndexError "epoch 5 does not exist; there are 5".
    if (i >= e.size())
      raise(PyExc_IndexError,
            quorvane_base::fill("epoch {} does not exist; there are {}", static_cast<std::uint64_t>(i), e.size()));
    // Each window is copied from its source straight into a new array.
    if (auto view = e.series(i)) return py_array(*view).release();
    // The source kinds are tried in the same order as in epochs_source, except that instantaneous
    // comes last here.
    if (auto view = e.modes(i)) return py_array(*view).release();
    if (auto view = e.time_frequency(i)) return py_array(*view).release();
    auto window = e.instantaneous(i);
    // An instantaneous window has two arrays, so it is returned as a dict with the keys amplitude
    // and frequency_hz.
    Ref out = check(PyDict_New());
    Ref amplitude = py_array(window->amplitude);
    Ref frequency = py_array(window->frequency_hz);
    check_status(PyDict_SetItemString(out.get(), "amplitude", amplitude.get()));
    check_status(PyDict_SetItemString(out.get(), "frequency_hz", frequency.get()));
    return out.release();
  });
}

// Counts kept epochs only; dropped events are listed by the dropped attribute.
Py_ssize_t epochs_len(PyObject* self) { return static_cast<Py_ssize_t>(epochs_of(self).size()); }

PyObject* epochs_repr(PyObject* self) {
  return guard([&] {
    const Epochs& e = epochs_of(self);
    // Reports kept and dropped counts side by side, for example 12 kept and 3 dropped.
    return py_text(quorvane_base::fill("Epochs({} kept, {} dropped, lag_s={})", e.size(), e.dropped().size(),
                                       e.params().lag_s))
        .release();
  });
}

// No entry has a setter, so every attribute is read-only and assigning one raises AttributeError.
PyGetSetDef kEpochsGetSet[] = {
    {"start_sample", epochs_field<std::uint64_t, &quorvane_epochs::EpochWindow::start>, nullptr,
     const_cast<char*>("Sample index where each epoch starts (0-based, inclusive)."), nullptr},
    {"end_sample", epochs_field<std::uint64_t, &quorvane_epochs::EpochWindow::end>, nullptr,
     const_cast<char*>("Sample index where each epoch ends (exclusive)."), nullptr},
    {"event_onsets_s", epochs_field<double, &quorvane_epochs::EpochWindow::event_onset_s>, nullptr, nullptr,
     nullptr},
    {"labels", epochs_labels, nullptr, nullptr, nullptr},
    {"durations_s", epochs_durations, nullptr, nullptr, nullptr},
    {"resolvable", epochs_resolvable, nullptr,
     const_cast<char*>("Epochs \xc3\x97 modes: True where the mode's period fits `min_cycles` times. None for series "
                       "sources."),
     nullptr},
    {"dropped", epochs_dropped, nullptr, const_cast<char*>("Events that produced no epoch, with the reason."), nullptr},
    {"lag_s", epochs_lag, nullptr, nullptr, nullptr},
    {"min_cycles", epochs_min_cycles, nullptr, nullptr, nullptr},
    {"source", epochs_source, nullptr, const_cast<char*>("The full-run result the epochs were cut from."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// data is the only method, and it takes one argument, i, by position or keyword.
PyMethodDef kEpochsMethods[] = {
    {"data", as_cfunction(epochs_data), METH_VARARGS | METH_KEYWORDS,
     "data($self, i)\n--\n\nData of epoch `i`: channels \xc3\x97 samples for a series source, modes \xc3\x97 channels "
     "\xc3\x97 samples for a decomposition."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// This is the only path in this file that creates a Python Events from a domain value besides
// events_new.
Ref events_from_domain(const Events& events) {
  if (g_events_type == nullptr) throw quorvane_base::Fault("quorvane.Events is not registered");
  return EventsHolder::make(g_events_type, events);
}

bool is_events(PyObject* obj) {
  return g_events_type != nullptr && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_events_type));
}

// Returns an Events by value, so the caller's object does not depend on the Python object staying
// alive.
Events events_to_domain(PyObject* obj) {
  if (!is_events(obj)) throw quorvane_base::Fault("events_to_domain on an object that is not a quorvane.Events");
  return EventsHolder::of(obj);
}

Ref epochs_from_domain(const Epochs& epochs) {
  if (g_epochs_type == nullptr) throw quorvane_base::Fault("quorvane.Epochs is not registered");
  return EpochsHolder::make(g_epochs_type, epochs);
}

bool is_epochs(PyObject* obj) {
  return g_epochs_type != nullptr && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_epochs_type));
}

// Returns a reference into the Python object, so it is valid only while obj is alive.
const Epochs& epochs_value(PyObject* obj) {
  if (!is_epochs(obj)) throw quorvane_base::Fault("epochs_value on an object that is not a quorvane.Epochs");
  return EpochsHolder::of(obj);
}

Ref build_events_type(PyObject*) {
  Ref type = make_type("Events", sizeof(EventsHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("Events(onsets_s, durations_s, labels)\n--\n\nEvents with "
                                                         "onsets and durations in seconds from the first sample (as "
                                                         "in BIDS events.tsv).")},
                           {Py_tp_new, reinterpret_cast<void*>(events_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(EventsHolder::dealloc)},
                           {Py_tp_repr, reinterpret_cast<void*>(events_repr)},
                           {Py_sq_length, reinterpret_cast<void*>(events_len)},
                           {Py_tp_getset, kEventsGetSet},
                       });
  // The copy's reference is released into g_events_type, so the global holds the type on its own,
  // apart from the returned Ref.
  g_events_type = Ref(type).release();
  return type;
}

Ref build_epochs_type(PyObject*) {
  Ref type = make_type("Epochs", sizeof(EpochsHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("Epochs cut from a full-run series or decomposition. Each "
                                                         "epoch is a view into the source.")},
                           {Py_tp_dealloc, reinterpret_cast<void*>(EpochsHolder::dealloc)},
                           {Py_tp_repr, reinterpret_cast<void*>(epochs_repr)},
                           {Py_sq_length, reinterpret_cast<void*>(epochs_len)},
                           {Py_tp_getset, kEpochsGetSet},
                           {Py_tp_methods, kEpochsMethods},
                       });
  // Same pattern as for Events. Epochs has no Py_tp_new slot, so this file builds instances only
  // through epochs_from_domain.
  g_epochs_type = Ref(type).release();
  return type;
}

Ref build_read_events_tsv(PyObject* module) { return make_function(module, &kReadEventsDef); }

}  // namespace _core
