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
Ref build_batch_run_type(PyObject* module);      // BatchRun
Ref build_dataset_type(PyObject* module);        // Dataset
Ref build_events_type(PyObject* module);         // Events
Ref build_channel_table_type(PyObject* module);  // ChannelTable
Ref build_participants_type(PyObject* module);   // Participants
Ref build_feature_table_type(PyObject* module);  // FeatureTable
Ref build_read_channels(PyObject* module);       // read_channels
Ref build_epochs_type(PyObject* module);         // Epochs
Ref build_read_events_tsv(PyObject* module);     // read_events_tsv
Ref build_results_type(PyObject* module);        // Results
Ref build_cli(PyObject* module);                 // cli
Ref build_read_hdf5(PyObject* module);           // read_hdf5
Ref build_read_nifti(PyObject* module);          // read_nifti
Ref build_emd(PyObject* module);                 // emd
Ref build_eemd(PyObject* module);                // eemd
Ref build_ceemdan(PyObject* module);             // ceemdan
Ref build_memd(PyObject* module);                // memd

}  // namespace _core
