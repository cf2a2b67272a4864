// quorvane.Loadings: the latent × channel weights of a latent decomposition.
#include "bindings/python/py.hpp"
//
#include <memory>

#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"

namespace _core {

namespace {

// Instance layout. `values` holds one reference to the array. Both label vectors are heap objects
// owned by the instance, made only in loadings_from_domain and deleted in loadings_dealloc.
struct LoadingsObject {
  PyObject_HEAD
  PyObject* values;  // stored 2-D float64 array
  std::vector<std::string>* latent_labels;
  std::vector<std::string>* channel_labels;
};

// Null until build_loadings_type runs, and loadings_from_domain refuses to make an instance while
// it is.
PyTypeObject* loadings_type = nullptr;

LoadingsObject* as_loadings(PyObject* self) { return reinterpret_cast<LoadingsObject*>(self); }

// The type is read before the memory is freed, since self is gone afterwards. The final Py_DECREF
// drops the reference that the instance holds on its type.
void loadings_dealloc(PyObject* self) {
  auto* l = as_loadings(self);
  Py_XDECREF(l->values);
  delete l->latent_labels;
  delete l->channel_labels;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Hands out the stored array itself with a new reference, not a copy, so every read returns the
// same object.
PyObject* get_values(PyObject* self, void*) {
  Py_INCREF(as_loadings(self)->values);
  return as_loadings(self)->values;
}
// A new list is built from the stored labels on every access.
PyObject* get_latent_labels(PyObject* self, void*) {
  return guard([&] { return py_text_list(*as_loadings(self)->latent_labels).release(); });
}
PyObject* get_channel_labels(PyObject* self, void*) {
  return guard([&] { return py_text_list(*as_loadings(self)->channel_labels).release(); });
}

// Only counts are shown: 3 latents over 8 channels gives "Loadings(latents=3, channels=8)".
PyObject* loadings_repr(PyObject* self) {
  return guard([&] {
    auto* l = as_loadings(self);
    return py_text(quorvane_base::fill("Loadings(latents={}, channels={})", l->latent_labels->size(),
                                       l->channel_labels->size()))
        .release();
  });
}

// No setters are given, so all three attributes are read-only.
PyGetSetDef loadings_getset[] = {
    {"values", get_values, nullptr, nullptr, nullptr},
    {"latent_labels", get_latent_labels, nullptr, nullptr, nullptr},
    {"channel_labels", get_channel_labels, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The array and both label copies are made before the allocation. The unique_ptrs give up the
// vectors only once the allocation succeeded, so a failure at any step leaves no half-built
// instance.
Ref loadings_from_domain(const quorvane_decomposition::Loadings& loadings) {
  if (loadings_type == nullptr) throw quorvane_base::Fault("quorvane.Loadings is not registered");
  Ref values = py_array(loadings.values());
  auto latent = std::make_unique<std::vector<std::string>>(loadings.latent_labels());
  auto channel = std::make_unique<std::vector<std::string>>(loadings.channel_labels());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(loadings_type, Py_tp_alloc));
  Ref self = check(alloc(loadings_type, 0));
  auto* l = as_loadings(self.get());
  l->values = values.release();
  l->latent_labels = latent.release();
  l->channel_labels = channel.release();
  return self;
}

Ref build_loadings_type(PyObject*) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("How strongly each latent component contributes to each channel "
                                    "(latent \xc3\x97 channel).")},
      {Py_tp_dealloc, reinterpret_cast<void*>(loadings_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(loadings_repr)},
      {Py_tp_getset, loadings_getset},
  };
  Ref type = make_type("Loadings", static_cast<int>(sizeof(LoadingsObject)), std::move(slots));
  Py_INCREF(type.get());  // kept for the rest of the process
  // From here on loadings_from_domain can make instances.
  loadings_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace _core
