// quorvane.TimeFrequencyMap and the functions that return it from a signal:
// quorvane.cwt, quorvane.stft and quorvane.spectrum.
#include "bindings/python/py.hpp"
//
#include <memory>

#include "application/operations/cwt.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "methods/stft/stft.hpp"
#include "methods/stft/welch.hpp"

namespace _core {

namespace {

using quorvane_spectral::TimeFrequencyMap;

// Layout of a quorvane.TimeFrequencyMap instance. Each array pointer holds one owned reference,
// given up in map_dealloc. labels and method point to heap objects that map_object creates and
// map_dealloc deletes.
struct MapObject {
  PyObject_HEAD
  PyObject* power;        // stored 3-D float64 array
  PyObject* frequencies;  // stored 1-D float64 array
  PyObject* times;        // stored 1-D float64 array
  PyObject* reliable;     // stored 2-D bool array, or nullptr
  // sampling_rate means something only while has_rate is true; otherwise it holds 0.0 and the
  // Python attribute reads None.
  bool has_rate;
  double sampling_rate;
  std::vector<std::string>* labels;
  std::string* method;
};

// Set once by build_time_frequency_map_type and never cleared; until then check_registered makes
// every time_frequency_from_domain call throw a Fault.
PyTypeObject* map_type = nullptr;

MapObject* as_map(PyObject* self) { return reinterpret_cast<MapObject*>(self); }

// Py_XDECREF accepts nullptr, which matters for reliable when the map was built without a mask.
void map_dealloc(PyObject* self) {
  auto* m = as_map(self);
  Py_XDECREF(m->power);
  Py_XDECREF(m->frequencies);
  Py_XDECREF(m->times);
  Py_XDECREF(m->reliable);
  delete m->labels;
  delete m->method;
  free_object(self);
}

// Getters must return a new reference, hence the increment; a null slot, which only reliable can
// be, reads as None.
PyObject* stored(PyObject* array) {
  PyObject* v = array == nullptr ? Py_None : array;
  Py_INCREF(v);
  return v;
}

PyObject* get_power(PyObject* self, void*) { return stored(as_map(self)->power); }
PyObject* get_frequencies(PyObject* self, void*) { return stored(as_map(self)->frequencies); }
PyObject* get_times(PyObject* self, void*) { return stored(as_map(self)->times); }
PyObject* get_reliable(PyObject* self, void*) { return stored(as_map(self)->reliable); }
// Unlike the array getters, which hand out the one stored object each time, labels and method are
// rebuilt as Python objects on every access.
PyObject* get_labels(PyObject* self, void*) {
  return guard([&] { return py_text_list(*as_map(self)->labels).release(); });
}
PyObject* get_method(PyObject* self, void*) {
  return guard([&] { return py_text(*as_map(self)->method).release(); });
}
// A map without a rate answers None without going through guard.
PyObject* get_rate(PyObject* self, void*) {
  auto* m = as_map(self);
  if (!m->has_rate) Py_RETURN_NONE;
  return guard([&] { return py_float(m->sampling_rate).release(); });
}

// A "cwt" map with 3 labels reads TimeFrequencyMap(method="cwt", channels=3), since {:?} renders
// the method in debug form with quotes.
PyObject* map_repr(PyObject* self) {
  return guard([&] {
    auto* m = as_map(self);
    return py_text(quorvane_base::fill("TimeFrequencyMap(method={:?}, channels={})", *m->method, m->labels->size()))
        .release();
  });
}

// Every setter is null, so all attributes are read-only from Python; the all-null entry ends the
// table.
PyGetSetDef map_getset[] = {
    {"power", get_power, nullptr, const_cast<char*>("Power as channel \xc3\x97 frequency \xc3\x97 time."), nullptr},
    {"frequencies_hz", get_frequencies, nullptr, nullptr, nullptr},
    {"times_s", get_times, nullptr, nullptr, nullptr},
    {"labels", get_labels, nullptr, nullptr, nullptr},
    {"method", get_method, nullptr, nullptr, nullptr},
    {"sampling_rate", get_rate, nullptr,
     const_cast<char*>("Samples per second when there is one time column per sample (CWT, Hilbert spectrum); None "
                       "for STFT frames."),
     nullptr},
    {"reliable", get_reliable, nullptr,
     const_cast<char*>("Frequency \xc3\x97 time: False where edge effects make values unreliable (cone of "
                       "influence); None if not computed."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unwraps the Result of a method's factory, passing its MethodError to value_error when
// construction failed.
template <class T>
T built_or_raise(quorvane_base::Result<T, quorvane_method::MethodError> result) {
  if (!result.ok()) value_error(result.error());
  return std::move(result).value();
}

// Runs a transform with the interpreter lock released and wraps its map.
Ref run_transform(const quorvane_spectral::TimeFrequencyTransform& transform,
                  const quorvane_signals::MultichannelSeries& series, std::string_view method) {
  // The transform runs with the interpreter lock released, so the lambda touches only C++ data
  // (series), never Python objects.
  auto result = without_gil([&] { return transform.transform(series); });
  if (!result.ok()) value_error(result.error());
  // Uses the rvalue overload, so the computed arrays are taken over rather than copied.
  return time_frequency_from_domain(std::move(result).value(), method);
}

PyObject* py_cwt(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"signal", "sampling_rate", "f_min", "f_max", "n_bins",
                                   "omega0", "rectify",       "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *f_min = nullptr, *f_max = nullptr, *n_bins = nullptr,
             *omega0 = nullptr, *rectify = nullptr, *labels = nullptr;
    // The first five arguments are required; after "|$" omega0, rectify and labels are optional
    // and keyword-only, and their pointers stay nullptr when omitted, which is how the defaults
    // below are chosen.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|$OOO:cwt", const_cast<char**>(kwlist), &signal, &rate,
                                     &f_min, &f_max, &n_bins, &omega0, &rectify, &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = to_double(rate, "sampling_rate");
    const double lo = to_double(f_min, "f_min");
    const double hi = to_double(f_max, "f_max");
    const std::size_t bins = to_count(n_bins, "n_bins");
    // Only an omitted omega0 takes 6.0; an explicit argument, None included, goes through
    // to_double.
    const double w0 = omega0 == nullptr ? 6.0 : to_double(omega0, "omega0");
    const bool rect = rectify == nullptr ? false : to_bool(rectify, "rectify");
    auto names = to_optional_labels(labels, "labels");
    // All arguments are converted before the lock is released, so a bad argument raises before any
    // transform work starts.
    auto series = series_from(std::move(matrix), std::move(names), sampling_rate);
    quorvane_operations::cwt::Params params;
    params.f_min = lo;
    params.f_max = hi;
    params.n_bins = bins;
    params.omega0 = w0;
    params.rectify = rect;
    // The grid and the settings are checked first, then the frequencies and
    // the memory of the map, all before the grid is built.
    auto result = without_gil([&] { return params.transform(series); });
    if (!result.ok()) raise_value_error(result.error());
    return time_frequency_from_domain(std::move(result).value(), "cwt").release();
  });
}

PyObject* py_stft(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"signal", "sampling_rate", "window_len", "hop", "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *window_len = nullptr, *hop = nullptr, *labels = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$O:stft", const_cast<char**>(kwlist), &signal, &rate,
                                     &window_len, &hop, &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = to_double(rate, "sampling_rate");
    const std::size_t n = to_count(window_len, "window_len");
    const std::size_t h = to_count(hop, "hop");
    auto names = to_optional_labels(labels, "labels");
    auto series = series_from(std::move(matrix), std::move(names), sampling_rate);
    // Window length and hop are validated by Stft::create; a rejected pair is raised before the
    // transform runs.
    auto stft = built_or_raise(quorvane_stft::Stft::create(n, h));
    return run_transform(stft, series, "stft").release();
  });
}

PyObject* py_spectrum(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"signal", "sampling_rate", "segment_s", "overlap_s", "window",
                                   "detrend", "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *segment = nullptr, *overlap = nullptr, *window = nullptr,
             *detrend = nullptr, *labels = nullptr;
    // Only signal and sampling_rate are required; all other arguments are keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOO:spectrum", const_cast<char**>(kwlist), &signal, &rate,
                                     &segment, &overlap, &window, &detrend, &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = to_double(rate, "sampling_rate");
    std::optional<double> segment_s, overlap_s;
    // Here None and omission both mean "not given", leaving the Welch default for that field
    // untouched.
    if (!is_none(segment)) segment_s = to_double(segment, "segment_s");
    if (!is_none(overlap)) overlap_s = to_double(overlap, "overlap_s");
    // Defaults apply only when the argument is omitted; an explicit None is handed to to_text.
    const std::string window_text = window == nullptr ? std::string("boxcar") : to_text(window, "window");
    const std::string detrend_text = detrend == nullptr ? std::string("constant") : to_text(detrend, "detrend");
    auto names = to_optional_labels(labels, "labels");
    auto series = series_from(std::move(matrix), std::move(names), sampling_rate);
    quorvane_stft::Welch welch;
    // Names are matched exactly and case-sensitively, so "Hann" raises like any unknown name.
    if (window_text == "hann") {
      welch.window = quorvane_stft::SpectrumWindow::Hann;
    } else if (window_text == "boxcar") {
      welch.window = quorvane_stft::SpectrumWindow::Boxcar;
    } else {
      raise_value_error(quorvane_base::fill("window must be 'boxcar' or 'hann', got {:?}", window_text));
    }
    if (detrend_text == "none") {
      welch.detrend = quorvane_stft::Detrend::None;
    } else if (detrend_text == "constant") {
      welch.detrend = quorvane_stft::Detrend::Constant;
    } else if (detrend_text == "linear") {
      welch.detrend = quorvane_stft::Detrend::Linear;
    } else {
      raise_value_error(
          quorvane_base::fill("detrend must be 'none', 'constant' or 'linear', got {:?}", detrend_text));
    }
    // Seconds become sample counts using the same sampling_rate given to the series.
    if (segment_s) welch.segment_len = quorvane_stft::samples_from_seconds(*segment_s, sampling_rate);
    if (overlap_s) welch.overlap = quorvane_stft::samples_from_seconds(*overlap_s, sampling_rate);
    return run_transform(welch, series, "spectrum").release();
  });
}

// The cast through void(*)() turns the three-argument function into a PyCFunction; METH_KEYWORDS
// makes Python pass kwargs. The "\n--\n\n" after the first docstring line marks it as the text
// signature Python's introspection reads.
PyMethodDef kCwt = {
    "cwt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_cwt)), METH_VARARGS | METH_KEYWORDS,
    "cwt(signal, sampling_rate, f_min, f_max, n_bins, *, omega0=6.0, rectify=False, labels=None)\n--\n\n"
    "Morlet continuous wavelet transform of a channels \xc3\x97 samples array.\n"
    "Frequencies are the geometric centres of `n_bins` log-spaced bins over [f_min, f_max]."};
PyMethodDef kStft = {
    "stft", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_stft)), METH_VARARGS | METH_KEYWORDS,
    "stft(signal, sampling_rate, window_len, hop, *, labels=None)\n--\n\n"
    "Short-time Fourier transform with a periodic Hann window. Power is |X|\xc2\xb2."};
PyMethodDef kSpectrum = {
    "spectrum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_spectrum)),
    METH_VARARGS | METH_KEYWORDS,
    "spectrum(signal, sampling_rate, *, segment_s=None, overlap_s=None, window=\"boxcar\", detrend=\"constant\", "
    "labels=None)\n--\n\n"
    "Power spectral density, one frame per channel: a periodogram, or Welch's method with\n"
    "`segment_s` (docs/pipelines.md, `spectrum`)."};

}  // namespace

namespace {

// The arrays of a map, as NumPy arrays.
struct MapArrays {
  // Each Ref owns one reference; map_object releases all four into the instance, which then owns
  // them.
  Ref power;
  Ref frequencies;
  Ref times;
  Ref reliable;  // null without a mask
};

// The Python map of `map`'s labels and sampling rate around its arrays.
Ref map_object(const TimeFrequencyMap& map, MapArrays arrays, std::string_view method) {
  // Both heap objects are made before the Python object, so a failed allocation here leaves no
  // half-filled instance behind. From allocate_object on, the steps only hand over pointers.
  auto labels = std::make_unique<std::vector<std::string>>(map.labels());
  auto method_text = std::make_unique<std::string>(method);
  Ref self(allocate_object(map_type));
  auto* m = as_map(self.get());
  m->power = arrays.power.release();
  m->frequencies = arrays.frequencies.release();
  m->times = arrays.times.release();
  m->reliable = arrays.reliable.release();
  // An absent rate is stored as has_rate false with 0.0.
  m->has_rate = map.sampling_rate().has_value();
  m->sampling_rate = map.sampling_rate().value_or(0.0);
  m->labels = labels.release();
  m->method = method_text.release();
  return self;
}

// Guards the builders against running before the module created the type.
void check_registered() {
  if (map_type == nullptr) throw quorvane_base::Fault("quorvane.TimeFrequencyMap is not registered");
}

}  // namespace

// Copying overload: the map stays intact, each array is converted into a new NumPy array, and a
// missing mask leaves reliable as a null Ref, which reads as None.
Ref time_frequency_from_domain(const TimeFrequencyMap& map, std::string_view method) {
  check_registered();
  MapArrays arrays{py_array(map.power()), py_array_1d(map.frequencies_hz()), py_array_1d(map.times_s()), Ref()};
  if (const auto& mask = map.reliable()) arrays.reliable = py_bool_array(*mask);
  return map_object(map, std::move(arrays), method);
}

// map_object reads map's labels and sampling rate after these takes, so only the four arrays may
// be moved out before it.
Ref time_frequency_from_domain(TimeFrequencyMap&& map, std::string_view method) {
  check_registered();
  // Every array is taken over: the computation that made the map counted
  // them, and nothing more is allocated for them after it.
  MapArrays arrays;
  arrays.power = py_array_taken(std::move(map).take_power());
  arrays.frequencies = py_array_taken(std::move(map).take_frequencies_hz());
  arrays.times = py_array_taken(std::move(map).take_times_s());
  // The mask is optional; without one, reliable stays null.
  if (auto mask = std::move(map).take_reliable()) arrays.reliable = py_array_taken(std::move(*mask));
  return map_object(map, std::move(arrays), method);
}

Ref build_time_frequency_map_type(PyObject*) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("Time-frequency power of a signal.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(map_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(map_repr)},
      {Py_tp_getset, map_getset},
  };
  Ref type = make_type("TimeFrequencyMap", static_cast<int>(sizeof(MapObject)), std::move(slots));
  // The extra reference keeps map_type valid for the rest of the process, even after the returned
  // Ref is dropped; it is never released.
  Py_INCREF(type.get());  // kept for the rest of the process
  map_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

// Each builder creates the module-level function from its static method definition.
Ref build_cwt(PyObject* module) { return make_function(module, &kCwt); }
Ref build_stft(PyObject* module) { return make_function(module, &kStft); }
Ref build_spectrum(PyObject* module) { return make_function(module, &kSpectrum); }

}  // namespace _core
