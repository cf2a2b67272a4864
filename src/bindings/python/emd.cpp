// The EMD-family functions: quorvane.emd, quorvane.eemd, quorvane.ceemdan and
// quorvane.memd.
#include "bindings/python/py.hpp"
//
#include <array>
#include <memory>

#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "methods/emd/decomposers.hpp"
#include "methods/emd/ensemble.hpp"

namespace _core::emd {

using quorvane_emd::StopRule;

namespace {

using Thresholds = std::array<double, 3>;
// The (sd, sd2, tol) triple that emd, eemd and ceemdan give the rilling stop rule when thresholds
// is None; parse_stop reads t[0], t[1] and t[2] in that order.
constexpr Thresholds kDefaultThresholds{0.05, 0.5, 0.05};
// memd's own fallback triple, each value one and a half times the one above (0.05 × 1.5 = 0.075).
// Only py_memd hands it to parse_stop.
constexpr Thresholds kMemdThresholds{0.075, 0.75, 0.075};

// A tuple of exactly three numbers (a list is refused).
Thresholds to_thresholds(PyObject* obj) {
  // Only a real tuple of size 3 passes, so a list or a 2-tuple sets TypeError first, and
  // fail_argument then reports that error against the thresholds argument.
  if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 3) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple of three numbers (sd, sd2, tol)");
    fail_argument("thresholds");
  }
  Thresholds t{};
  // PyTuple_GetItem gives a borrowed reference and cannot go out of range here, because the size
  // was checked above. Each item goes through to_double, so a non-number is reported under the
  // same argument name.
  for (Py_ssize_t i = 0; i < 3; ++i) t[static_cast<std::size_t>(i)] = to_double(PyTuple_GetItem(obj, i), "thresholds");
  return t;
}

// The options every function of the family shares, converted in signature order.
struct Common {
  // Kept as raw text. Its name is only checked by parse_stop after the series is built, so an
  // unknown rule passes conversion.
  std::string stop;
  // Empty when thresholds is None, which lets parse_stop fall back to the defaults of whichever
  // function called it.
  std::optional<Thresholds> thresholds;
  // count is read only by the s_number rule and siftings only by the fixed rule. Each keeps its
  // default when its keyword is omitted.
  std::size_t count = 2;
  std::size_t siftings = 10;
  // Empty when max_imfs is omitted or None. It is handed unchanged to the decomposer's factory.
  std::optional<std::size_t> max_imfs;
  std::optional<std::vector<std::string>> labels;
};

// A null pointer means the keyword was not passed. stop then takes the caller's default_stop.
// thresholds and max_imfs go through is_none, so None counts as "not given" for them. count and
// siftings are tested only for null.
Common convert_common(PyObject* stop, PyObject* thresholds, PyObject* count, PyObject* siftings,
                      PyObject* max_imfs, PyObject* labels, const char* default_stop) {
  Common c;
  c.stop = stop == nullptr ? std::string(default_stop) : to_text(stop, "stop");
  if (!is_none(thresholds)) c.thresholds = to_thresholds(thresholds);
  if (count != nullptr) c.count = to_count(count, "count");
  if (siftings != nullptr) c.siftings = to_count(siftings, "siftings");
  if (!is_none(max_imfs)) c.max_imfs = to_count(max_imfs, "max_imfs");
  // Labels are converted last, so a bad labels value is reported only after every other option
  // here has converted.
  c.labels = to_optional_labels(labels, "labels");
  return c;
}

// Unwraps a factory Result. An error is raised through value_error. Otherwise value() is taken
// from the rvalue Result, so the built decomposer is moved out rather than copied.
template <class T>
T built_or_raise(quorvane_base::Result<T, quorvane_method::MethodError> result) {
  if (!result.ok()) value_error(result.error());
  return std::move(result).value();
}

// Only converts to a double; nothing here checks the range of the rate.
double convert_rate(PyObject* obj) { return to_double(obj, "sampling_rate"); }

}  // namespace

// Picks the rule by exact, case-sensitive name. With 'rilling', the given thresholds are used, or
// else the caller's defaults. With 's_number', only count is used, and with 'fixed', only
// siftings. For example, stop='fixed' with siftings=10 gives StopRule::fixed(10) and ignores any
// thresholds.
StopRule parse_stop(const std::string& stop, const std::optional<Thresholds>& thresholds,
                    const Thresholds& defaults, std::size_t count, std::size_t siftings) {
  if (stop == "rilling") {
    const Thresholds& t = thresholds ? *thresholds : defaults;
    return StopRule::rilling(t[0], t[1], t[2]);
  }
  if (stop == "s_number") return StopRule::s_number(count);
  if (stop == "fixed") return StopRule::fixed(siftings);
  // Any other name, including 'Rilling', ends here with ValueError quoting what was passed.
  raise_value_error(quorvane_base::fill("stop must be 'rilling', 's_number' or 'fixed', got {:?}", stop));
}

// Runs the decomposer with the interpreter lock released and wraps the result.
Ref run(const quorvane_decomposition::ModeDecomposer& method, const quorvane_signals::MultichannelSeries& series) {
  // The lambda runs without the interpreter lock, so it touches only C++ objects. The result is
  // checked and wrapped once the lock is held again.
  auto result = without_gil([&] { return method.decompose(series); });
  if (!result.ok()) value_error(result.error());
  // The decomposer's descriptor name labels the Python Decomposition that is returned.
  return decomposition_from_domain(result.value(), method.descriptor().name);
}

namespace {

// Takes signal and sampling_rate positionally or by keyword, and everything after '$' by keyword
// only. Conversion order is signal, rate, shared options, stop rule, then factory, so a bad signal
// is reported before a bad stop name.
PyObject* py_emd(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"signal", "sampling_rate", "stop", "thresholds", "count",
                                   "siftings", "max_imfs", "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *stop = nullptr, *thresholds = nullptr, *count = nullptr,
             *siftings = nullptr, *max_imfs = nullptr, *labels = nullptr;
    // On failure PyArg_ParseTupleAndKeywords has already set the exception, so returning nullptr
    // is enough.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOO:emd", const_cast<char**>(kwlist), &signal, &rate,
                                     &stop, &thresholds, &count, &siftings, &max_imfs, &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = convert_rate(rate);
    Common c = convert_common(stop, thresholds, count, siftings, max_imfs, labels, "rilling");
    // The labels are moved into the series, so c.labels must not be read after this line.
    auto series = series_from(std::move(matrix), std::move(c.labels), sampling_rate);
    auto rule = parse_stop(c.stop, c.thresholds, kDefaultThresholds, c.count, c.siftings);
    auto method = built_or_raise(quorvane_emd::Emd::create(rule, c.max_imfs));
    // release hands the new reference to the interpreter as the return value.
    return run(method, series).release();
  });
}

// Same flow as py_emd, with num_directions as an extra keyword ahead of the shared options and
// memd's own threshold defaults.
PyObject* py_memd(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"signal", "sampling_rate", "num_directions", "stop", "thresholds", "count",
                                   "siftings", "max_imfs", "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *directions = nullptr, *stop = nullptr, *thresholds = nullptr,
             *count = nullptr, *siftings = nullptr, *max_imfs = nullptr, *labels = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOO:memd", const_cast<char**>(kwlist), &signal, &rate,
                                     &directions, &stop, &thresholds, &count, &siftings, &max_imfs, &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = convert_rate(rate);
    // Falls back to 64 when the keyword is omitted. Any count, including 0, is passed on for
    // Memd::create to accept or refuse.
    const std::size_t num_directions = directions == nullptr ? 64 : to_count(directions, "num_directions");
    Common c = convert_common(stop, thresholds, count, siftings, max_imfs, labels, "rilling");
    auto series = series_from(std::move(matrix), std::move(c.labels), sampling_rate);
    auto rule = parse_stop(c.stop, c.thresholds, kMemdThresholds, c.count, c.siftings);
    auto method = built_or_raise(quorvane_emd::Memd::create(rule, c.max_imfs, num_directions));
    return run(method, series).release();
  });
}

// Trials, amplitude and seed of the two ensembles, in signature order.
struct EnsembleArgs {
  // These defaults must match the eemd and ceemdan docstrings below (trials=100, amplitude 0.2,
  // seed=0).
  std::size_t trials = 100;
  double amplitude = 0.2;
  std::uint64_t seed = 0;
};

// Only arguments that were actually passed override the defaults. amplitude_name is 'noise_sd' or
// 'epsilon', so a conversion error names the keyword the caller wrote.
EnsembleArgs convert_ensemble(PyObject* trials, PyObject* amplitude, const char* amplitude_name, PyObject* seed) {
  EnsembleArgs e;
  if (trials != nullptr) e.trials = to_count(trials, "trials");
  if (amplitude != nullptr) e.amplitude = to_double(amplitude, amplitude_name);
  if (seed != nullptr) e.seed = to_u64(seed, "seed");
  return e;
}

// The shared body of eemd and ceemdan: their parameter lists differ only in
// the name of the noise amplitude and the default stop rule.
template <class Make>
PyObject* run_ensemble(PyObject* args, PyObject* kwargs, const char* format, const char* amplitude_name,
                       const char* default_stop, Make make) {
  return guard([&]() -> PyObject* {
    // Not static, because the fourth keyword comes from amplitude_name. Its order must match the
    // pointers below and the caller's format: 2 positional plus 9 keyword-only entries before the
    // nullptr.
    const char* kwlist[] = {"signal",   "sampling_rate", "trials", amplitude_name, "seed",   "stop",
                            "thresholds", "count",       "siftings", "max_imfs",   "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *trials = nullptr, *amplitude = nullptr, *seed = nullptr,
             *stop = nullptr, *thresholds = nullptr, *count = nullptr, *siftings = nullptr, *max_imfs = nullptr,
             *labels = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &signal, &rate, &trials,
                                     &amplitude, &seed, &stop, &thresholds, &count, &siftings, &max_imfs, &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = convert_rate(rate);
    // Ensemble values are converted before the shared options, following the signature order
    // trials, amplitude, seed, stop and so on.
    EnsembleArgs e = convert_ensemble(trials, amplitude, amplitude_name, seed);
    Common c = convert_common(stop, thresholds, count, siftings, max_imfs, labels, default_stop);
    auto series = series_from(std::move(matrix), std::move(c.labels), sampling_rate);
    auto rule = parse_stop(c.stop, c.thresholds, kDefaultThresholds, c.count, c.siftings);
    // make turns max_imfs, the rule and the ensemble values into a Result, which built_or_raise
    // unwraps.
    auto method = built_or_raise(make(c.max_imfs, rule, e));
    return run(method, series).release();
  });
}

PyObject* py_eemd(PyObject*, PyObject* args, PyObject* kwargs) {
  // eemd names its amplitude noise_sd and falls back to the 'fixed' stop rule. Its format has nine
  // 'O's after '$', one per keyword-only argument.
  return run_ensemble(args, kwargs, "OO|$OOOOOOOOO:eemd", "noise_sd", "fixed",
                      [](std::optional<std::size_t> max_imfs, StopRule rule, const EnsembleArgs& e) {
                        return quorvane_emd::Eemd::validated({max_imfs, rule, e.trials, e.amplitude, e.seed});
                      });
}

PyObject* py_ceemdan(PyObject*, PyObject* args, PyObject* kwargs) {
  // ceemdan differs from eemd only in the keyword epsilon and the 'rilling' default stop rule.
  return run_ensemble(args, kwargs, "OO|$OOOOOOOOO:ceemdan", "epsilon", "rilling",
                      [](std::optional<std::size_t> max_imfs, StopRule rule, const EnsembleArgs& e) {
                        return quorvane_emd::Ceemdan::validated({max_imfs, rule, e.trials, e.amplitude, e.seed});
                      });
}

// The cast through void(*)() turns the three-argument function into a PyCFunction, and
// METH_KEYWORDS makes the interpreter pass kwargs. The text before "\n--\n\n" becomes the
// function's __text_signature__.
PyMethodDef kEmd = {
    "emd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_emd)), METH_VARARGS | METH_KEYWORDS,
    "emd(signal, sampling_rate, *, stop=\"rilling\", thresholds=None, count=2, siftings=10, max_imfs=None, "
    "labels=None)\n--\n\nEmpirical mode decomposition of each channel on its own."};
PyMethodDef kEemd = {
    "eemd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_eemd)), METH_VARARGS | METH_KEYWORDS,
    "eemd(signal, sampling_rate, *, trials=100, noise_sd=0.2, seed=0, stop=\"fixed\", thresholds=None, count=2, "
    "siftings=10, max_imfs=None, labels=None)\n--\n\nEnsemble EMD of each channel on its own."};
PyMethodDef kCeemdan = {
    "ceemdan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_ceemdan)),
    METH_VARARGS | METH_KEYWORDS,
    "ceemdan(signal, sampling_rate, *, trials=100, epsilon=0.2, seed=0, stop=\"rilling\", thresholds=None, "
    "count=2, siftings=10, max_imfs=None, labels=None)\n--\n\nCEEMDAN, improved form, of each channel on its own."};
PyMethodDef kMemd = {
    "memd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_memd)), METH_VARARGS | METH_KEYWORDS,
    "memd(signal, sampling_rate, *, num_directions=64, stop=\"rilling\", thresholds=None, count=2, siftings=10, "
    "max_imfs=None, labels=None)\n--\n\nMultivariate empirical mode decomposition."};

}  // namespace
}  // namespace _core::emd

namespace _core {

// Each builder binds one of the method tables above to the given module.
Ref build_emd(PyObject* module) { return make_function(module, &emd::kEmd); }
Ref build_eemd(PyObject* module) { return make_function(module, &emd::kEemd); }
Ref build_ceemdan(PyObject* module) { return make_function(module, &emd::kCeemdan); }
Ref build_memd(PyObject* module) { return make_function(module, &emd::kMemd); }

}  // namespace _core
