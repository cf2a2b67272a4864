// The extension module `quorvane._core`: multi-phase initialisation with one
// execution step that registers the version, the classes and the functions
// in a fixed order, appending each name to `__all__`. The classes' type
// objects exist once per process, so only one interpreter may import it.
#define QUORVANE_IMPORT_ARRAY
#include "bindings/python/py.hpp"
//
#include <atomic>
#include <cstdint>

#include "bindings/python/registry.hpp"
#include "domain/base/version.hpp"

namespace _core {

Ref make_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = check(PyModule_GetNameObject(module));
  return check(PyCFunction_NewEx(def, module, module_name.get()));
}

namespace {

using Builder = Ref (*)(PyObject* module);

struct Row {
  const char* name;
  Builder build;
};

Ref build_version(PyObject*) { return py_text(quorvane_base::kVersion); }

// The id of the interpreter that imported the module first, or -1. The type
// objects are built once per process and every function checks its
// arguments against them: a second interpreter's import would rebuild them
// under the first one's objects, which would then no longer be recognised.
std::atomic<std::int64_t> owner_interpreter{-1};

// True when the current interpreter may import the module: it is the first
// to do so, or the one that did. Otherwise ImportError is set.
bool claim_interpreter() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return false;
  std::int64_t owner = -1;
  if (owner_interpreter.compare_exchange_strong(owner, id) || owner == id) return true;
  PyErr_Format(PyExc_ImportError,
               "quorvane is already imported by interpreter %lld of this process; its classes exist once per "
               "process, so interpreter %lld cannot import it",
               static_cast<long long>(owner), static_cast<long long>(id));
  return false;
}

// The registration table, in registration order.
const Row kRows[] = {
    {"__version__", build_version},
    {"Series", build_series_type},
    {"Decomposition", build_decomposition_type},
    {"TimeFrequencyMap", build_time_frequency_map_type},
    {"MemoryStore", build_memory_store_type},
    {"Pipeline", build_pipeline_type},
    {"PipelineRun", build_pipeline_run_type},
    {"BatchRun", build_batch_run_type},
    {"Dataset", build_dataset_type},
    {"Events", build_events_type},
    {"Instantaneous", build_instantaneous_type},
    {"Loadings", build_loadings_type},
    {"ChannelTable", build_channel_table_type},
    {"Participants", build_participants_type},
    {"FeatureTable", build_feature_table_type},
    {"StatsReport", build_stats_report_type},
    {"test_groups", build_test_groups},
    {"operations", build_operations},
    {"test_paired", build_test_paired},
    {"test_correlation", build_test_correlation},
    {"read_channels", build_read_channels},
    {"FunctionalConnectivity", build_functional_connectivity_type},
    {"functional_connectivity", build_functional_connectivity},
    {"vlmd", build_vlmd},
    {"cwt", build_cwt},
    {"hilbert", build_hilbert},
    {"hilbert_spectrum", build_hilbert_spectrum},
    {"Epochs", build_epochs_type},
    {"read_events_tsv", build_read_events_tsv},
    {"Results", build_results_type},
    {"cli", build_cli},
    {"read_hdf5", build_read_hdf5},
    {"read_nifti", build_read_nifti},
    {"emd", build_emd},
    {"eemd", build_eemd},
    {"ceemdan", build_ceemdan},
    {"memd", build_memd},
    {"modwt_mra", build_modwt_mra},
    {"mvmd", build_mvmd},
    {"vmd", build_vmd},
    {"na_mvmd", build_na_mvmd},
    {"stft", build_stft},
    {"spectrum", build_spectrum},
};

// Appends `name` to the module's `__all__` (created when absent), then sets
// the attribute.
void register_name(PyObject* module, const char* name, Ref value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  check_status(PyList_Append(all.get(), py_text(name).get()));
  check_status(PyObject_SetAttrString(module, name, value.get()));
}

int exec_module(PyObject* module) {
  return guard_int([&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "the execution step needs a module object");
      return -1;
    }
    if (!claim_interpreter()) return -1;
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    // Before the interpreter's threads make their arenas.
    quorvane_parallel::settle_allocator();
    watch_interpreter_exit();
    for (const Row& row : kRows) register_name(module, row.name, row.build(module));
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_core",  // name
    "",       // docstring
    0,        // no per-module state
    nullptr,  // no method table: the execution step adds every function
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace _core

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&_core::kModule); }
