#pragma once
// What the module's execution step registers. Each class or function file
// provides a builder; the table in module.cpp lists them in registration order.
#include "bindings/python/py.hpp"

namespace _core {

// A built-in function object bound to the module, from a definition that
// lives for the rest of the process.
Ref make_function(PyObject* module, PyMethodDef* def);

// Builders: one per registered class or function (rows of the table).
// Classes keep their type object for the rest of the process.

}  // namespace _core
