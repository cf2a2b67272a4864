// quorvane.cli: the `quorvane` command line, run with the interpreter lock
// released.
#include "bindings/python/py.hpp"
//
#include "application/cli/cli.hpp"
#include "bindings/python/registry.hpp"

namespace _core {

namespace {

PyObject* cli(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* keywords[] = {"args", nullptr};
    PyObject* arg_list = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:cli", const_cast<char**>(keywords), &arg_list)) return nullptr;
    const std::vector<std::string> texts = to_text_list(arg_list, "args");
    const std::uint8_t code = without_gil([&] { return quorvane_cli::main(texts); });
    return py_int(code).release();
  });
}

PyMethodDef kCliDef = {
    "cli",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cli)),
    METH_VARARGS | METH_KEYWORDS,
    "cli(args)\n--\n\nRuns the `quorvane` command with the given arguments (the first is the program name).",
};

}  // namespace

Ref build_cli(PyObject* module) { return make_function(module, &kCliDef); }

}  // namespace _core
