// `quorvane.Dataset`: a discovered dataset from a spec file or spec text;
// its recordings, their entities, one recording's inputs as Python objects
// and the participants table.
#include "bindings/python/dataset.hpp"
//
#include <filesystem>
#include <string>
#include <vector>

#include "bindings/python/convert.hpp"
#include "bindings/python/pipeline.hpp"
#include "bindings/python/registry.hpp"
#include "bindings/python/study.hpp"
#include "domain/base/format.hpp"

namespace _core {

using quorvane_dataset::Dataset;
using quorvane_dataset::DatasetError;

// Kind::Io maps to OSError and every other kind to ValueError, with display() as the message.
// raise throws, so this never returns.
void dataset_error(const DatasetError& error) {
  raise(error.kind == DatasetError::Kind::Io ? PyExc_OSError : PyExc_ValueError, error.display());
}

namespace {

using DatasetHandle = std::shared_ptr<const Dataset>;
using DatasetHolder = Holder<DatasetHandle>;

// Holds its own reference from build_dataset_type. While it is null, dataset_of returns null for
// every object.
PyObject* g_dataset_type = nullptr;

// Dereferences the shared handle stored in the holder object.
const Dataset& dataset(PyObject* self) { return *DatasetHolder::of(self); }

// On success the dataset moves into a shared const handle. The Python object and any caller of
// dataset_of then share one immutable dataset.
PyObject* wrap(quorvane_base::Result<Dataset, DatasetError> opened) {
  if (!opened.ok()) dataset_error(opened.error());
  return DatasetHolder::make(g_dataset_type, std::make_shared<const Dataset>(std::move(opened).value())).release();
}

// If parsing fails the interpreter error is already set, so PyErrorSet only unwinds to guard.
PyObject* from_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"path", nullptr};
    PyObject* path_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_file", const_cast<char**>(kwlist), &path_obj))
      throw PyErrorSet{};
    const FsPath path = to_fs_path(path_obj, "path");
    // The path is built from the bytes to_fs_path produced, so a name that is not UTF-8 is passed
    // on as its bytes.
    return wrap(Dataset::from_file(std::filesystem::path(path.bytes)));
  });
}

PyObject* from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"text", "base", nullptr};
    PyObject* text_obj = nullptr;
    // Starts as None, so leaving base out and passing None both resolve against ".".
    PyObject* base_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:from_toml", const_cast<char**>(kwlist), &text_obj, &base_obj))
      throw PyErrorSet{};
    const std::string text = to_text(text_obj, "text");
    std::filesystem::path base(".");
    if (!is_none(base_obj)) base = std::filesystem::path(to_fs_path(base_obj, "base").bytes);
    // A spec that fails to parse raises here before any discovery on disk.
    auto spec = quorvane_dataset::DatasetSpec::from_toml(text);
    if (!spec.ok()) dataset_error(spec.error());
    return wrap(Dataset::discover(std::move(spec).value(), base));
  });
}

PyObject* get_recordings(PyObject* self, void*) {
  return guard([&] { return py_text_list(dataset(self).recording_ids()).release(); });
}

PyObject* get_inputs(PyObject* self, void*) {
  return guard([&] { return py_text_list(dataset(self).input_names()).release(); });
}

PyObject* get_participants(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& participants = dataset(self).participants();
    // None when the dataset has no participants section.
    if (!participants) Py_RETURN_NONE;
    return participants_from_domain(*participants).release();
  });
}

// The recording with this id; KeyError with the id as passed otherwise.
const quorvane_dataset::Recording& recording_or_raise(const Dataset& data, PyObject* id_obj, const std::string& id) {
  const auto* recording = data.recording(id);
  if (recording == nullptr) {
    // The KeyError carries the object the caller passed, not its converted text.
    PyErr_SetObject(PyExc_KeyError, id_obj);
    throw PyErrorSet{};
  }
  return *recording;
}

// Shared by entities and load. format names the calling function in parse errors. The returned
// object is borrowed from args or kwargs.
PyObject* one_text_argument(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kwlist[] = {"recording", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &obj)) throw PyErrorSet{};
  return obj;
}

PyObject* entities(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* id_obj = one_text_argument(args, kwargs, "O:entities");
    const std::string id = to_text(id_obj, "recording");
    const auto& recording = recording_or_raise(dataset(self), id_obj, id);
    // Copying into a std::map puts the dict keys in sorted order. Example: task then subject come
    // out as subject, task.
    std::map<std::string, std::string> sorted(recording.entities.begin(), recording.entities.end());
    Ref out = check(PyDict_New());
    for (const auto& [name, value] : sorted)
      check_status(PyDict_SetItem(out.get(), py_text(name).get(), py_text(value).get()));
    return out.release();
  });
}

PyObject* load(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* id_obj = one_text_argument(args, kwargs, "O:load");
    const std::string id = to_text(id_obj, "recording");
    const Dataset& data = dataset(self);
    // The lookup runs first so an unknown id raises KeyError before the lock is released. Its
    // result is not needed because load takes the id.
    recording_or_raise(data, id_obj, id);
    // data stays valid without the lock because self, which holds the shared handle, is alive for
    // the whole call.
    auto loaded = without_gil([&] { return data.load(id); });
    if (!loaded.ok()) raise_value_error(loaded.error());
    Ref out = check(PyDict_New());
    for (const auto& [name, artifact] : loaded.value())
      check_status(PyDict_SetItem(out.get(), py_text(name).get(), artifact_to_py(*artifact, "").get()));
    return out.release();
  });
}

// The length is the number of recordings found.
Py_ssize_t dataset_len(PyObject* self) { return static_cast<Py_ssize_t>(dataset(self).recordings().size()); }

PyObject* dataset_repr(PyObject* self) {
  return guard([&] {
    const Dataset& data = dataset(self);
    return py_text(quorvane_base::fill("Dataset(recordings={}, inputs={:?})", data.recordings().size(),
                                       data.input_names()))
        .release();
  });
}

PyGetSetDef kGetSet[] = {
    {"recordings", get_recordings, nullptr, nullptr, nullptr},
    {"inputs", get_inputs, nullptr, nullptr, nullptr},
    {"participants", get_participants, nullptr,
     "Participant information from the spec's `[participants]` section, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// from_file and from_toml are static (METH_STATIC), so they are called on the class. entities and
// load take self.
PyMethodDef kMethods[] = {
    {"from_file", as_cfunction(from_file), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_file(path)\n--\n\nReads a dataset spec. A relative `root` is resolved against the file's folder."},
    {"from_toml", as_cfunction(from_toml), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_toml(text, base=None)\n--\n\nSame as `from_file`, from text. A relative `root` is resolved against `base` "
     "(default: the current folder)."},
    {"entities", as_cfunction(entities), METH_VARARGS | METH_KEYWORDS,
     "entities($self, recording)\n--\n\nEntity values of one recording, for example {\"subject\": \"01\", \"task\": "
     "\"rest\"}."},
    {"load", as_cfunction(load), METH_VARARGS | METH_KEYWORDS,
     "load($self, recording)\n--\n\nReads every input of one recording: Series for signals, Events for events files."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// PyObject_TypeCheck also accepts subclasses. The shared handle returned lets a caller keep the
// dataset alive after the Python object is gone.
std::shared_ptr<const Dataset> dataset_of(PyObject* obj) {
  if (g_dataset_type == nullptr || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_dataset_type)))
    return nullptr;
  return DatasetHolder::of(obj);
}

Ref build_dataset_type(PyObject*) {
  Ref type = make_type(
      "Dataset", sizeof(DatasetHolder),
      {
          {Py_tp_doc, const_cast<char*>("Recordings found on disk by file patterns, ready to load or run pipelines over.")},
          {Py_tp_dealloc, reinterpret_cast<void*>(DatasetHolder::dealloc)},
          {Py_tp_getset, kGetSet},
          {Py_tp_methods, kMethods},
          {Py_sq_length, reinterpret_cast<void*>(dataset_len)},
          {Py_tp_repr, reinterpret_cast<void*>(dataset_repr)},
      });
  // g_dataset_type keeps its own reference alongside the Ref returned to the caller.
  g_dataset_type = Ref(type).release();
  return type;
}

}  // namespace _core
