// quorvane.modwt_mra: the MODWT multiresolution analysis of each channel.
#include "bindings/python/py.hpp"
//
#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "methods/wavelet/decomposer.hpp"

namespace _core::wavelet {

namespace {

// Only signal and sampling_rate are required; wavelet defaults to "sym4" and boundary to
// "periodic" when omitted.
PyObject* py_modwt_mra(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"signal", "sampling_rate", "wavelet", "levels", "boundary", "labels", nullptr};
    PyObject *signal = nullptr, *rate = nullptr, *wavelet = nullptr, *levels = nullptr, *boundary = nullptr,
             *labels = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOO:modwt_mra", const_cast<char**>(kwlist), &signal, &rate,
                                     &wavelet, &levels, &boundary, &labels))
      return nullptr;
    const double sampling_rate = to_double(rate, "sampling_rate");
    const std::string name = wavelet == nullptr ? std::string("sym4") : to_text(wavelet, "wavelet");
    std::optional<std::size_t> level_count;
    // Omitted or None leaves level_count empty, and it reaches ModwtMra::create as such.
    if (!is_none(levels)) level_count = to_count(levels, "levels");
    const std::string boundary_text = boundary == nullptr ? std::string("periodic") : to_text(boundary, "boundary");
    auto label_list = to_optional_labels(labels, "labels");
    // The boundary name maps to a single flag; any text other than exactly "periodic" or
    // "reflection" raises.
    bool reflection = false;
    if (boundary_text == "reflection") reflection = true;
    else if (boundary_text != "periodic")
      raise_value_error(quorvane_base::fill("boundary must be 'periodic' or 'reflection', got {:?}", boundary_text));
    // The boundary is checked before the signal is converted.
    auto series = to_series(signal, "signal", std::move(label_list), sampling_rate);
    // Rejections of the wavelet name or level count from create are reported through value_error
    // before any decomposition runs.
    auto method = quorvane_wavelet::ModwtMra::create(name, level_count, reflection);
    if (!method.ok()) value_error(method.error());
    // Decomposition runs without the interpreter lock; only the converted C++ series is used
    // inside.
    auto result = without_gil([&] { return method.value().decompose(series); });
    if (!result.ok()) value_error(result.error());
    // The result is wrapped with "modwt_mra" as its method name.
    return decomposition_from_domain(result.value(), "modwt_mra").release();
  });
}

// The "\n--\n\n" after the first docstring line marks it as the text signature Python's
// introspection reads.
PyMethodDef kModwtMra = {
    "modwt_mra", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_modwt_mra)),
    METH_VARARGS | METH_KEYWORDS,
    "modwt_mra(signal, sampling_rate, *, wavelet=\"sym4\", levels=None, boundary=\"periodic\", labels=None)\n--\n\n"
    "MODWT multiresolution analysis of each channel."};

}  // namespace
}  // namespace _core::wavelet

namespace _core {

// Exposes the function defined in the wavelet namespace to the module.
Ref build_modwt_mra(PyObject* module) { return make_function(module, &wavelet::kModwtMra); }

}  // namespace _core
