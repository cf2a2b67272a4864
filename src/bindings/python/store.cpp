// `quorvane.MemoryStore` (a shared in-memory artifact store) and
// `quorvane.PipelineRun` (the outcome of one run, reading outputs back).
#include "bindings/python/pipeline.hpp"
//
#include <map>
#include <string>
#include <vector>

#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"

namespace _core {

namespace {

using StoreHandle = std::shared_ptr<quorvane_store_memory::MemoryStore>;
using StoreHolder = Holder<StoreHandle>;

// Pairs a run's result with the store it ran against. run_output looks up artifacts in this store
// by the keys held in the result. Because the shared_ptr is held here, the store stays alive as
// long as the PipelineRun does, even after the Python MemoryStore object is gone.
struct RunState {
  quorvane_pipeline::RunResult result;
  StoreHandle store;
};
using RunHolder = Holder<RunState>;

// The type objects, built at registration and kept for the process.
PyObject* g_store_type = nullptr;
// Set by build_pipeline_run_type. make_pipeline_run passes it to RunHolder::make, so that builder
// has to run before any run is wrapped.
PyObject* g_run_type = nullptr;

// ---- MemoryStore ----

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {nullptr};
    // The empty keyword list and the ":MemoryStore" format accept no arguments at all. Any
    // argument makes the parse fail with its TypeError already set, and PyErrorSet is then thrown.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":MemoryStore", const_cast<char**>(kwlist))) throw PyErrorSet{};
    // Each MemoryStore object owns a new, empty store through a shared_ptr. memory_store_of hands
    // out that same pointer, so pipeline runs share ownership of it.
    return StoreHolder::make(reinterpret_cast<PyObject*>(type), std::make_shared<quorvane_store_memory::MemoryStore>())
        .release();
  });
}

Py_ssize_t store_len(PyObject* self) {
  // The holder yields the shared_ptr, hence the "->". Python's len() is the store's len().
  return static_cast<Py_ssize_t>(StoreHolder::of(self)->len());
}

// ---- PipelineRun ----

PyObject* run_outputs(PyObject* self, void*) {
  return guard([&] {
    std::vector<std::string> names;
    // Names follow the iteration order of result.outputs. The keys are dropped.
    for (const auto& [name, key] : RunHolder::of(self).result.outputs) names.push_back(name);
    return py_text_list(names).release();
  });
}

PyObject* run_cached(PyObject* self, void*) {
  return guard([&] {
    std::map<std::string, bool> cached;
    // Copying into a std::map orders the dict by step id. If a step id repeats, the last manifest
    // entry wins.
    for (const auto& step : RunHolder::of(self).result.manifest.steps) cached[step.id] = step.cached;
    Ref out = check(PyDict_New());
    for (const auto& [id, flag] : cached) check_status(PyDict_SetItem(out.get(), py_text(id).get(), py_bool(flag).get()));
    return out.release();
  });
}

PyObject* run_manifest(PyObject* self, void*) {
  // The manifest is turned into JSON text and parsed back, so Python receives plain dicts and
  // lists.
  return guard([&] { return json_loads(RunHolder::of(self).result.manifest.to_json()).release(); });
}

PyObject* run_output(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"reference", nullptr};
    PyObject* reference_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:output", const_cast<char**>(kwlist), &reference_obj))
      throw PyErrorSet{};
    const std::string reference = to_text(reference_obj, "reference");
    const RunState& state = RunHolder::of(self);
    // An empty key means the reference names no output. The KeyError then lists every valid output
    // name.
    auto key = state.result.output_key(reference);
    if (!key) {
      std::vector<std::string> names;
      for (const auto& [name, k] : state.result.outputs) names.push_back(name);
      raise(PyExc_KeyError, quorvane_base::fill("no output {:?}; outputs are {:?}", reference, names));
    }
    // The step id is the text before the first '.', or the whole reference when there is no dot.
    // For example, "filter.signal" gives "filter", and "filter" also gives "filter".
    const std::string step_id = reference.substr(0, reference.find('.'));
    const quorvane_pipeline::StepRecord* record = nullptr;
    // The scan has no break, so with repeated ids the last match is used. record stays null when
    // no step matches.
    for (const auto& step : state.result.manifest.steps)
      if (step.id == step_id) record = &step;
    auto artifact = state.store->get(*key);
    // A failed lookup becomes a RuntimeError with the error's display text. A successful lookup
    // with an empty value means the key is not in the store.
    if (!artifact.ok()) raise(PyExc_RuntimeError, artifact.error().display());
    if (!artifact.value()) {
      // If the step is recorded as not stored, the missing artifact is explained as keep = false
      // with a ValueError. Any other absence is a RuntimeError.
      if (record != nullptr && !record->stored)
        raise_value_error(quorvane_base::fill("step {:?} has keep = false, so its output {:?} was not stored",
                                              step_id, reference));
      raise(PyExc_RuntimeError, quorvane_base::fill("output {:?} missing from store", reference));
    }
    // The matched step's op is passed along. When no manifest record matched, an empty string is
    // passed instead.
    return artifact_to_py(*artifact.value(), record != nullptr ? record->op : std::string()).release();
  });
}

// Every property has a null setter, so all three are read-only. The all-null entry ends the table.
PyGetSetDef kRunGetSet[] = {
    {"outputs", run_outputs, nullptr, "Output names, as `step.output`.", nullptr},
    {"cached", run_cached, nullptr, "Which steps were reused from the store instead of computed.", nullptr},
    {"manifest", run_manifest, nullptr, "Provenance record: operations, parameters, data keys and timings.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kRunMethods[] = {
    {"output", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_output)), METH_VARARGS | METH_KEYWORDS,
     "output($self, reference)\n--\n\nA step output, by `step.output`, or by `step` when it has one output."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::shared_ptr<quorvane_store_memory::MemoryStore> memory_store_of(PyObject* obj) {
  // Returns null for any object that is not a MemoryStore or a subclass of it. It also returns
  // null before the type is registered.
  if (g_store_type == nullptr || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_store_type))) return nullptr;
  return StoreHolder::of(obj);
}

Ref make_pipeline_run(quorvane_pipeline::RunResult result, std::shared_ptr<quorvane_store_memory::MemoryStore> store) {
  return RunHolder::make(g_run_type, RunState{std::move(result), std::move(store)});
}

Ref build_memory_store_type(PyObject*) {
  Ref type = make_type("MemoryStore", sizeof(StoreHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("MemoryStore()\n--\n\nKeeps step results in memory so reruns "
                                                         "skip unchanged steps.")},
                           {Py_tp_new, reinterpret_cast<void*>(store_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(StoreHolder::dealloc)},
                           {Py_sq_length, reinterpret_cast<void*>(store_len)},
                       });
  // One reference is released into the global, so the type lives for the whole process. The
  // returned Ref keeps the caller's own reference.
  g_store_type = Ref(type).release();
  return type;
}

Ref build_pipeline_run_type(PyObject*) {
  Ref type = make_type("PipelineRun", sizeof(RunHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("Outcome of one pipeline run.")},
                           {Py_tp_dealloc, reinterpret_cast<void*>(RunHolder::dealloc)},
                           {Py_tp_getset, kRunGetSet},
                           {Py_tp_methods, kRunMethods},
                       });
  // The same ownership split as for MemoryStore: the global keeps one reference and the caller
  // gets another.
  g_run_type = Ref(type).release();
  return type;
}

}  // namespace _core
