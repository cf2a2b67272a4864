#pragma once
// Pipelines from Python: `quorvane.Pipeline`, `quorvane.MemoryStore` and
// `quorvane.PipelineRun`, and the mapping of pipeline errors to exceptions.
#include <memory>

#include "bindings/python/py.hpp"
//
#include "adapters/store-memory/memory_store.hpp"
#include "application/pipeline/error.hpp"
#include "application/pipeline/executor.hpp"

namespace _core {

// Raises the exception of a pipeline error, its display text the only
// argument: RuntimeError for a failed step or store, ValueError otherwise.
[[noreturn]] void pipeline_error(const quorvane_pipeline::PipelineError& error);

// The store behind a `quorvane.MemoryStore`, or null when `obj` is not one.
std::shared_ptr<quorvane_store_memory::MemoryStore> memory_store_of(PyObject* obj);
// A new `quorvane.PipelineRun` holding the run's result and its store.
Ref make_pipeline_run(quorvane_pipeline::RunResult result,
                      std::shared_ptr<quorvane_store_memory::MemoryStore> store);

// An instance layout holding one owned C++ value, for classes whose objects
// wrap a value built in C++.
template <class T>
struct Holder {
  PyObject_HEAD
  T* value;

  static T& of(PyObject* self) { return *reinterpret_cast<Holder*>(self)->value; }
  // A new instance of `type` owning `value`.
  static Ref make(PyObject* type, T value) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    Ref obj = check(PyType_GenericAlloc(tp, 0));
    reinterpret_cast<Holder*>(obj.get())->value = new T(std::move(value));
    return obj;
  }
  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    delete reinterpret_cast<Holder*>(self)->value;
    reinterpret_cast<Holder*>(self)->value = nullptr;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
  }
};

}  // namespace _core
