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
Ref build_loadings_type(PyObject* module);       // Loadings
Ref build_vlmd(PyObject* module);                // vlmd
Ref build_cli(PyObject* module);                 // cli
Ref build_emd(PyObject* module);                 // emd
Ref build_eemd(PyObject* module);                // eemd
Ref build_ceemdan(PyObject* module);             // ceemdan
Ref build_memd(PyObject* module);                // memd
Ref build_modwt_mra(PyObject* module);           // modwt_mra
Ref build_mvmd(PyObject* module);                // mvmd
Ref build_vmd(PyObject* module);                 // vmd
Ref build_na_mvmd(PyObject* module);             // na_mvmd

}  // namespace _core
