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
Ref build_time_frequency_map_type(PyObject* module);  // TimeFrequencyMap
Ref build_memory_store_type(PyObject* module);   // MemoryStore
Ref build_pipeline_type(PyObject* module);       // Pipeline
Ref build_pipeline_run_type(PyObject* module);   // PipelineRun
Ref build_batch_run_type(PyObject* module);      // BatchRun
Ref build_dataset_type(PyObject* module);        // Dataset
Ref build_events_type(PyObject* module);         // Events
Ref build_instantaneous_type(PyObject* module);  // Instantaneous
Ref build_loadings_type(PyObject* module);       // Loadings
Ref build_channel_table_type(PyObject* module);  // ChannelTable
Ref build_participants_type(PyObject* module);   // Participants
Ref build_feature_table_type(PyObject* module);  // FeatureTable
Ref build_stats_report_type(PyObject* module);   // StatsReport
Ref build_test_groups(PyObject* module);         // test_groups
Ref build_operations(PyObject* module);          // operations
Ref build_test_paired(PyObject* module);         // test_paired
Ref build_test_correlation(PyObject* module);    // test_correlation
Ref build_read_channels(PyObject* module);       // read_channels
Ref build_functional_connectivity_type(PyObject* module);  // FunctionalConnectivity
Ref build_functional_connectivity(PyObject* module);       // functional_connectivity
Ref build_vlmd(PyObject* module);                // vlmd
Ref build_cwt(PyObject* module);                           // cwt
Ref build_hilbert(PyObject* module);                       // hilbert
Ref build_hilbert_spectrum(PyObject* module);              // hilbert_spectrum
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
Ref build_modwt_mra(PyObject* module);           // modwt_mra
Ref build_mvmd(PyObject* module);                // mvmd
Ref build_vmd(PyObject* module);                 // vmd
Ref build_na_mvmd(PyObject* module);             // na_mvmd
Ref build_stft(PyObject* module);                // stft
Ref build_spectrum(PyObject* module);            // spectrum

}  // namespace _core
