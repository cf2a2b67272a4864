// The variational decomposition functions: quorvane.vmd, quorvane.mvmd,
// quorvane.na_mvmd and quorvane.vlmd.
#include "bindings/python/py.hpp"
//
#include <memory>

#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "methods/mvmd/decomposer.hpp"
#include "methods/mvmd/variants.hpp"
#include "methods/vlmd/decomposer.hpp"

namespace _core::mvmd {

using quorvane_mvmd::CentreInit;

// Matches the exact text only, so "Zero" or " zero" fall through to the ValueError. It is called
// from settings, after every other argument was converted.
CentreInit parse_init(const std::string& init) {
  if (init == "zero") return CentreInit::Zero;
  if (init == "linear") return CentreInit::Linear;
  if (init == "exponential") return CentreInit::Exponential;
  if (init == "uniform") return CentreInit::Uniform;
  raise_value_error(
      quorvane_base::fill("init must be 'zero', 'linear', 'exponential' or 'uniform', got {:?}", init));
}

// Runs the decomposer with the interpreter lock released and wraps the
// result under the name its descriptor gives.
Ref run(const quorvane_decomposition::ModeDecomposer& method, const quorvane_signals::MultichannelSeries& series) {
  // Only the already converted C++ series is touched while the lock is released. The name comes
  // from the method's descriptor, so vmd and na_mvmd are labelled by their own method.
  auto result = without_gil([&] { return method.decompose(series); });
  if (!result.ok()) value_error(result.error());
  return decomposition_from_domain(result.value(), method.descriptor().name);
}

namespace {

// A create that rejects its parameters becomes a Python ValueError through value_error; otherwise
// the built method is moved out of the result.
template <class T>
T built_or_raise(quorvane_base::Result<T, quorvane_method::MethodError> result) {
  if (!result.ok()) value_error(result.error());
  return std::move(result).value();
}

// The options after `*` shared by the three, converted in signature order.
struct Options {
  // These defaults match the signatures in the vmd, mvmd and na_mvmd docstrings, and a keyword
  // that is not passed keeps its default.
  std::string init = "zero";
  double tolerance = 1e-3;
  double tau = 1e-2;
  std::size_t max_iterations = 500;
  std::optional<std::vector<std::string>> labels;
};

// PyArg_ParseTupleAndKeywords leaves an omitted optional argument as nullptr, which is how each
// field knows to keep its default. labels is handed to to_optional_labels even when it is nullptr.
Options convert_options(PyObject* init, PyObject* tolerance, PyObject* tau, PyObject* max_iterations,
                        PyObject* labels) {
  Options o;
  if (init != nullptr) o.init = to_text(init, "init");
  if (tolerance != nullptr) o.tolerance = to_double(tolerance, "tolerance");
  if (tau != nullptr) o.tau = to_double(tau, "tau");
  if (max_iterations != nullptr) o.max_iterations = to_count(max_iterations, "max_iterations");
  o.labels = to_optional_labels(labels, "labels");
  return o;
}

// The aggregate order is number of modes, alpha, tolerance, tau, iteration cap, then the parsed
// init. A bad init is therefore reported only after the signal and every other option converted.
quorvane_mvmd::MvmdParams settings(std::size_t num_modes, double alpha, const Options& o) {
  return {num_modes, alpha, o.tolerance, o.tau, o.max_iterations, parse_init(o.init)};
}

// vmd and mvmd share their parameter list.
template <class Make>
PyObject* run_plain(PyObject* args, PyObject* kwargs, const char* format, Make make) {
  return guard([&]() -> PyObject* {
    // The names must stay in the same order as the format's O codes and the pointers passed below.
    // The format takes four required arguments, then after $ five keyword-only ones.
    static const char* kwlist[] = {"signal", "sampling_rate", "num_modes", "alpha", "init", "tolerance",
                                   "tau",    "max_iterations", "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *modes = nullptr, *alpha = nullptr, *init = nullptr,
             *tolerance = nullptr, *tau = nullptr, *iterations = nullptr, *labels = nullptr;
    // On a parse failure the Python error is already set, so returning nullptr is enough.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &signal, &rate, &modes,
                                     &alpha, &init, &tolerance, &tau, &iterations, &labels))
      return nullptr;
    // Conversions run in signature order, so when several arguments are bad the first in that
    // order is the one reported.
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = to_double(rate, "sampling_rate");
    const std::size_t num_modes = to_count(modes, "num_modes");
    const double alpha_value = to_double(alpha, "alpha");
    Options o = convert_options(init, tolerance, tau, iterations, labels);
    auto series = series_from(std::move(matrix), std::move(o.labels), sampling_rate);
    // The maker receives the settings and the series. Its Ref is released so the new reference
    // goes to the caller.
    return make(settings(num_modes, alpha_value, o), series).release();
  });
}

// Goes through run, so the result carries the name from Vmd's descriptor.
PyObject* py_vmd(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_plain(args, kwargs, "OOOO|$OOOOO:vmd",
                   [](const quorvane_mvmd::MvmdParams& p, const quorvane_signals::MultichannelSeries& series) {
                     auto method = built_or_raise(quorvane_mvmd::Vmd::create(p));
                     return run(method, series);
                   });
}

PyObject* py_mvmd(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_plain(args, kwargs, "OOOO|$OOOOO:mvmd",
                   [](const quorvane_mvmd::MvmdParams& p, const quorvane_signals::MultichannelSeries& series) {
                     auto method = built_or_raise(quorvane_mvmd::Mvmd::create(p));
                     // Same path as run, but the result is always named "mvmd" rather than taking
                     // its name from the descriptor.
                     auto result = without_gil([&] { return method.decompose(series); });
                     if (!result.ok()) value_error(result.error());
                     return decomposition_from_domain(result.value(), "mvmd");
                   });
}

PyObject* py_na_mvmd(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // Twelve names: four required, then eight keyword-only, matching the format's O codes and the
    // pointers below in this order.
    static const char* kwlist[] = {"signal", "sampling_rate", "num_modes", "alpha",          "noise_channels",
                                   "noise_sd", "seed",        "init",      "tolerance",      "tau",
                                   "max_iterations", "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *modes = nullptr, *alpha = nullptr, *noise_channels = nullptr,
             *noise_sd = nullptr, *seed = nullptr, *init = nullptr, *tolerance = nullptr, *tau = nullptr,
             *iterations = nullptr, *labels = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$OOOOOOOO:na_mvmd", const_cast<char**>(kwlist), &signal,
                                     &rate, &modes, &alpha, &noise_channels, &noise_sd, &seed, &init, &tolerance,
                                     &tau, &iterations, &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = to_double(rate, "sampling_rate");
    const std::size_t num_modes = to_count(modes, "num_modes");
    const double alpha_value = to_double(alpha, "alpha");
    // Defaults of one noise channel, noise SD 0.8 and seed 0, as the docstring states; each is
    // replaced only when its keyword is passed.
    quorvane_mvmd::NoiseParams noise{1, 0.8, 0};
    if (noise_channels != nullptr) noise.noise_channels = to_count(noise_channels, "noise_channels");
    if (noise_sd != nullptr) noise.noise_sd = to_double(noise_sd, "noise_sd");
    if (seed != nullptr) noise.seed = to_u64(seed, "seed");
    Options o = convert_options(init, tolerance, tau, iterations, labels);
    auto series = series_from(std::move(matrix), std::move(o.labels), sampling_rate);
    // The noise settings go to create next to the shared ones, so a value rejected from either
    // group is reported through built_or_raise.
    auto method = built_or_raise(quorvane_mvmd::NaMvmd::create(settings(num_modes, alpha_value, o), noise));
    return run(method, series).release();
  });
}

// Three required arguments and eight keyword-only ones. Unlike the mvmd family there is no init,
// and the defaults are written inline below.
PyObject* py_vlmd(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"signal", "sampling_rate", "num_modes", "num_latents", "alpha",
                                   "reg_lambda", "reg_rho",   "tau",       "tolerance",   "max_iterations",
                                   "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *modes = nullptr, *latents = nullptr, *alpha = nullptr,
             *reg_lambda = nullptr, *reg_rho = nullptr, *tau = nullptr, *tolerance = nullptr,
             *iterations = nullptr, *labels = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOOOO:vlmd", const_cast<char**>(kwlist), &signal, &rate,
                                     &modes, &latents, &alpha, &reg_lambda, &reg_rho, &tau, &tolerance, &iterations,
                                     &labels))
      return nullptr;
    auto matrix = to_matrix(signal, "signal");
    const double sampling_rate = to_double(rate, "sampling_rate");
    quorvane_vlmd::VlmdParams p;
    p.num_modes = to_count(modes, "num_modes");
    // A None num_latents leaves p.num_latents at whatever VlmdParams sets.
    if (!is_none(latents)) p.num_latents = to_count(latents, "num_latents");
    // The inline defaults match the vlmd docstring; tau defaults to 0.9 here, against 1e-2 for the
    // mvmd family.
    p.alpha = alpha == nullptr ? 100.0 : to_double(alpha, "alpha");
    p.reg_lambda = reg_lambda == nullptr ? 0.01 : to_double(reg_lambda, "reg_lambda");
    p.reg_rho = reg_rho == nullptr ? 1.0 : to_double(reg_rho, "reg_rho");
    p.tau = tau == nullptr ? 0.9 : to_double(tau, "tau");
    p.tolerance = tolerance == nullptr ? 1e-3 : to_double(tolerance, "tolerance");
    p.max_iterations = iterations == nullptr ? 1000 : to_count(iterations, "max_iterations");
    auto label_list = to_optional_labels(labels, "labels");
    auto series = series_from(std::move(matrix), std::move(label_list), sampling_rate);
    auto method = built_or_raise(quorvane_vlmd::Vlmd::create(p));
    // decompose_latent runs without the interpreter lock, and the three parts are converted only
    // after the lock is taken back.
    auto result = without_gil([&] { return method.decompose_latent(series); });
    if (!result.ok()) value_error(result.error());
    Ref modes_obj = decomposition_from_domain(result.value().modes, "vlmd");
    Ref latent_obj = decomposition_from_domain(result.value().latent_modes, "vlmd");
    // loadings_from_domain throws when quorvane.Loadings was never registered, and the two Refs
    // above then drop their objects.
    Ref loadings_obj = loadings_from_domain(result.value().loadings);
    // PyTuple_Pack takes its own reference to each part while the Refs drop theirs at scope end.
    // The order is (modes, latent_modes, loadings).
    return check(PyTuple_Pack(3, modes_obj.get(), latent_obj.get(), loadings_obj.get())).release();
  });
}

// The text before \n--\n\n is the signature that the interpreter exposes as __text_signature__.
// The cast goes through void(*)() because py_vmd takes keywords and lacks the PyCFunction type.
PyMethodDef kVmd = {
    "vmd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_vmd)), METH_VARARGS | METH_KEYWORDS,
    "vmd(signal, sampling_rate, num_modes, alpha, *, init=\"zero\", tolerance=1e-3, tau=1e-2, max_iterations=500, "
    "labels=None)\n--\n\nVariational Mode Decomposition of each channel on its own."};
PyMethodDef kMvmd = {
    "mvmd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_mvmd)), METH_VARARGS | METH_KEYWORDS,
    "mvmd(signal, sampling_rate, num_modes, alpha, *, init=\"zero\", tolerance=1e-3, tau=1e-2, max_iterations=500, "
    "labels=None)\n--\n\nMultivariate Variational Mode Decomposition of a channels \xc3\x97 samples array."};
// The defaults in this docstring are only text, so they must follow the ones set in py_na_mvmd and
// convert_options.
PyMethodDef kNaMvmd = {
    "na_mvmd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_na_mvmd)),
    METH_VARARGS | METH_KEYWORDS,
    "na_mvmd(signal, sampling_rate, num_modes, alpha, *, noise_channels=1, noise_sd=0.8, seed=0, init=\"zero\", "
    "tolerance=1e-3, tau=1e-2, max_iterations=500, labels=None)\n--\n\n"
    "Noise-assisted MVMD: white-noise channels appended to the unit-SD signal."};
// Likewise, the vlmd defaults here are only text; the values actually used are the inline ones in
// py_vlmd.
PyMethodDef kVlmd = {
    "vlmd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_vlmd)), METH_VARARGS | METH_KEYWORDS,
    "vlmd(signal, sampling_rate, num_modes, *, num_latents=None, alpha=100.0, reg_lambda=0.01, reg_rho=1.0, "
    "tau=0.9, tolerance=1e-3, max_iterations=1000, labels=None)\n--\n\n"
    "Variational Latent Mode Decomposition of a channels \xc3\x97 samples array.\n\n"
    "Returns (modes, latent_modes, loadings): channel modes (modes \xc3\x97 channels \xc3\x97 samples),\n"
    "latent modes (modes \xc3\x97 latents \xc3\x97 samples) and the latent \xc3\x97 channel loadings."};

}  // namespace
}  // namespace _core::mvmd

namespace _core {

// Each wraps one method-table entry as a function bound to the module, for use in the module's
// registration table.
Ref build_vlmd(PyObject* module) { return make_function(module, &mvmd::kVlmd); }
Ref build_mvmd(PyObject* module) { return make_function(module, &mvmd::kMvmd); }
Ref build_vmd(PyObject* module) { return make_function(module, &mvmd::kVmd); }
Ref build_na_mvmd(PyObject* module) { return make_function(module, &mvmd::kNaMvmd); }

}  // namespace _core
