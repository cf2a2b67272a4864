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
Ref build_series_type(PyObject* module);         // Series
Ref build_decomposition_type(PyObject* module);  // Decomposition
Ref build_memory_store_type(PyObject* module);   // MemoryStore
Ref build_pipeline_type(PyObject* module);       // Pipeline
Ref build_pipeline_run_type(PyObject* module);   // PipelineRun
Ref build_operations(PyObject* module);          // operations
Ref build_cli(PyObject* module);                 // cli
Ref build_emd(PyObject* module);                 // emd
Ref build_eemd(PyObject* module);                // eemd
Ref build_ceemdan(PyObject* module);             // ceemdan
Ref build_memd(PyObject* module);                // memd

}  // namespace _core
