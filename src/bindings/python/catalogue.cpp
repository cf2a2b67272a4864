// quorvane.operations: the operation catalogue as plain Python data.
#include "bindings/python/py.hpp"
//
#include "application/operations/catalogue.hpp"
#include "application/pipeline/json_text.hpp"
#include "bindings/python/registry.hpp"

namespace _core {

namespace {

// The catalogue's "operations" list, through compact JSON text and
// json.loads, so numbers come out as int or float as JSON gives them.
PyObject* operations(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    const quorvane_pipeline::Json catalogue = quorvane_operations::catalogue::catalogue();
    const auto it = catalogue.find("operations");
    const quorvane_pipeline::Json list = it == catalogue.end() ? quorvane_pipeline::Json() : *it;
    return json_loads(quorvane_pipeline::to_compact_json(list)).release();
  });
}

PyMethodDef kOperationsDef = {
    "operations",
    operations,
    METH_NOARGS,
    "operations()\n--\n\nEvery built-in operation with its summary, ports and parameter JSON Schema (as\n"
    "`quorvane ops --json`), for tools and agents.",
};

}  // namespace

Ref build_operations(PyObject* module) { return make_function(module, &kOperationsDef); }

}  // namespace _core
