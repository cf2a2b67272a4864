// `quorvane.Pipeline`: a checked plan built from TOML text, a file or a
// dictionary, run once on inputs given from Python.
#include "bindings/python/pipeline.hpp"
//
#include <cstdio>
#include <filesystem>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "application/cli/output.hpp"
#include "application/operations/registry.hpp"
#include "application/pipeline/plan.hpp"
#include "application/pipeline/spec.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/dataset.hpp"
#include "bindings/python/interrupt.hpp"
#include "bindings/python/results.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"

namespace _core {

using quorvane_pipeline::PipelineError;

// StepFailed and Store errors become RuntimeError and every other kind becomes ValueError, each
// carrying the error's display text.
void pipeline_error(const PipelineError& error) {
  using Kind = PipelineError::Kind;
  const bool runtime = error.kind == Kind::StepFailed || error.kind == Kind::Store;
  raise(runtime ? PyExc_RuntimeError : PyExc_ValueError, error.display());
}

namespace {

using PlanHandle = std::shared_ptr<const quorvane_pipeline::Plan>;
using PipelineHolder = Holder<PlanHandle>;

// Set by build_pipeline_type; build uses it to make every Pipeline instance.
PyObject* g_pipeline_type = nullptr;

// Plans a parsed specification against a new table of the built-ins.
PyObject* build(quorvane_base::Result<quorvane_pipeline::PipelineSpec, PipelineError> parsed) {
  // A parse error stops before planning. The plan is held through a shared const pointer, so run
  // and run_dataset only read it.
  if (!parsed.ok()) pipeline_error(parsed.error());
  auto plan = quorvane_pipeline::Plan::create(parsed.value(), quorvane_operations::builtin_registry());
  if (!plan.ok()) pipeline_error(plan.error());
  return PipelineHolder::make(g_pipeline_type, std::make_shared<const quorvane_pipeline::Plan>(std::move(plan).value()))
      .release();
}

// Shared by the three constructors; kwlist is built per call because the one name differs. A
// failed parse has already set the Python error, so it only throws PyErrorSet.
PyObject* parse_one(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
  const char* kwlist[] = {name, nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &obj)) throw PyErrorSet{};
  return obj;
}

PyObject* from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    std::string text = to_text(parse_one(args, kwargs, "O:from_toml", "text"), "text");
    return build(quorvane_pipeline::PipelineSpec::from_toml(text));
  });
}

// Same as from_toml once the file's text is read, so the file is always parsed as TOML.
PyObject* from_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    std::string text = read_text_file(parse_one(args, kwargs, "O:from_file", "path"), "path");
    return build(quorvane_pipeline::PipelineSpec::from_toml(text));
  });
}

// The dict goes through json.dumps and is then parsed as JSON, so every value in it must be one
// that json can serialise. Whatever dumps raises passes through check.
PyObject* from_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    PyObject* spec = parse_one(args, kwargs, "O:from_dict", "spec");
    // PyDict_Check also accepts dict subclasses.
    if (!PyDict_Check(spec)) {
      PyErr_SetString(PyExc_TypeError, "expected a dict");
      fail_argument("spec");
    }
    Ref json = check(PyImport_ImportModule("json"));
    Ref text_obj = check(PyObject_CallMethod(json.get(), "dumps", "O", spec));
    std::string text = to_text(text_obj.get(), "spec");
    return build(quorvane_pipeline::PipelineSpec::from_json(text));
  });
}

// ---- Attributes ----

const quorvane_pipeline::Plan& plan_of(PyObject* self) { return *PipelineHolder::of(self); }

// Each getter builds a new Python object from the plan on every access.
PyObject* get_name(PyObject* self, void*) {
  return guard([&] { return py_text(plan_of(self).name).release(); });
}

PyObject* get_inputs(PyObject* self, void*) {
  return guard([&] { return py_text_list(plan_of(self).input_names).release(); });
}

PyObject* get_steps(PyObject* self, void*) {
  return guard([&] {
    std::vector<std::string> ids;
    // Ids are listed in the plan's stored step order.
    for (const auto& step : plan_of(self).steps) ids.push_back(step.id);
    return py_text_list(ids).release();
  });
}

// ---- Running once ----

using LabelTable = std::map<std::string, std::vector<std::string>>;

// None gives an empty table. Otherwise every key must convert to text and every value to a list of
// text, with failures reported under the name labels.
LabelTable to_label_table(PyObject* obj) {
  LabelTable out;
  if (is_none(obj)) return out;
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict from input name to a list of labels");
    fail_argument("labels");
  }
  Ref items = check(PyDict_Items(obj));
  for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    std::string name = to_text(PyTuple_GetItem(pair, 0), "labels");
    out[name] = to_text_list(PyTuple_GetItem(pair, 1), "labels");
  }
  return out;
}

// One input value as an artifact: events, a channel table or a Series as
// they are, anything else as a plain array with the given rate and labels.
quorvane_pipeline::ArtifactPtr to_input_artifact(const std::string& name, PyObject* value,
                                                 const std::optional<double>& sampling_rate, LabelTable& labels) {
  // The checks run in this order, so a value that is events or a channel table never reaches the
  // array path. Labels apply only to plain arrays.
  if (is_events(value)) return quorvane_pipeline::Artifact::make(events_to_domain(value));
  if (is_channel_table(value)) return quorvane_pipeline::Artifact::make(channel_table_to_domain(value));
  if (is_series(value)) {
    // A Series brings its own labels, so a labels entry under its name is an error.
    if (labels.contains(name))
      raise_value_error(quorvane_base::fill("input {:?} is a Series and already has labels", name));
    return quorvane_pipeline::Artifact::make(series_to_domain(value));
  }
  // Checked before converting, so a plain array without a rate fails with this message rather than
  // with a conversion error.
  if (!sampling_rate)
    raise_value_error(
        quorvane_base::fill("input {:?} is a plain array; pass sampling_rate or wrap it in quorvane.Series", name));
  quorvane_base::Matrix data = to_matrix(value, "inputs");
  std::optional<std::vector<std::string>> given;
  // The entry is moved out and erased, so whatever remains in labels after every input is
  // converted names inputs that do not exist. For example, labels for "eeg" and "emg" with only an
  // "eeg" input leave "emg" behind and fail.
  if (auto it = labels.find(name); it != labels.end()) {
    given = std::move(it->second);
    labels.erase(it);
  }
  return quorvane_pipeline::Artifact::make(series_from(std::move(data), std::move(given), *sampling_rate));
}

PyObject* run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"inputs", "sampling_rate", "labels", "store", nullptr};
    PyObject* inputs_obj = nullptr;
    PyObject* rate_obj = Py_None;
    PyObject* labels_obj = Py_None;
    PyObject* store_obj = Py_None;
    // inputs is required, sampling_rate may be positional, and labels and store are keyword-only;
    // the three optional ones start as None.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OO:run", const_cast<char**>(kwlist), &inputs_obj, &rate_obj,
                                     &labels_obj, &store_obj))
      throw PyErrorSet{};
    if (!PyDict_Check(inputs_obj)) {
      PyErr_SetString(PyExc_TypeError, "expected a dict from input name to value");
      fail_argument("inputs");
    }
    std::optional<double> sampling_rate;
    if (!is_none(rate_obj)) sampling_rate = to_double(rate_obj, "sampling_rate");
    LabelTable labels = to_label_table(labels_obj);
    std::shared_ptr<quorvane_store_memory::MemoryStore> store;
    // Without a store each call gets a fresh MemoryStore. A given store is shared, so this run's
    // results also land in the caller's store.
    if (is_none(store_obj)) {
      store = std::make_shared<quorvane_store_memory::MemoryStore>();
    } else {
      store = memory_store_of(store_obj);
      if (!store) {
        PyErr_SetString(PyExc_TypeError, "expected a quorvane.MemoryStore or None");
        fail_argument("store");
      }
    }

    // A snapshot of the entries, so that conversions that run Python code
    // cannot change what is walked; a change is refused afterwards.
    Ref items = check(PyDict_Items(inputs_obj));
    const Py_ssize_t count = PyList_Size(items.get());
    quorvane_pipeline::ArtifactMap inputs;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyObject* key = PyTuple_GetItem(pair, 0);
      std::string name = to_text(key, "inputs");
      inputs[name] = to_input_artifact(name, PyTuple_GetItem(pair, 1), sampling_rate, labels);
    }
    // The dict counts as changed if its size differs or any snapshotted key now maps to another
    // object, compared by identity. A removed key returns nullptr without an error and also counts
    // as changed.
    bool changed = PyDict_Size(inputs_obj) != count;
    for (Py_ssize_t i = 0; i < count && !changed; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyObject* now = PyDict_GetItemWithError(inputs_obj, PyTuple_GetItem(pair, 0));
      if (now == nullptr && PyErr_Occurred()) throw PyErrorSet{};
      changed = now != PyTuple_GetItem(pair, 1);
    }
    if (changed) raise(PyExc_RuntimeError, "the inputs dictionary changed while its values were converted");
    // Leftover labels mean unknown names. The map is ordered, so the alphabetically first one is
    // reported.
    if (!labels.empty())
      raise_value_error(quorvane_base::fill("labels given for unknown input {:?}", labels.begin()->first));

    const quorvane_pipeline::Plan& plan = plan_of(self);
    // Only C++ objects are touched while the lock is released: the plan, the converted inputs and
    // the store.
    auto result = without_gil([&] { return quorvane_pipeline::executor::run(plan, inputs, *store); });
    if (!result.ok()) pipeline_error(result.error());
    // The store goes to the PipelineRun, so its results stay reachable from Python after this
    // call.
    return make_pipeline_run(std::move(result).value(), std::move(store)).release();
  });
}

// ---- Running over a dataset ----

// Prints one progress line through the interpreter's `print`, taking the
// interpreter lock for that alone; whatever the printing raises is dropped.
// The line is shown in the command's printable form, so that a recording id
// or a path in an error text can neither end it nor steer the terminal.
// `print` writes the line and its end separately and the interpreter may
// hand its lock to another thread in between, so the batch's printers take
// `printing` first: one whole line at a time.
void print_progress(const quorvane_pipeline::RecordingRun& run, std::mutex& printing) {
  // The line is made printable before any lock is taken. The printing mutex is always taken before
  // the interpreter lock, the same order for every printer thread.
  const std::string line = quorvane_cli::printable_line(quorvane_pipeline::batch::progress_line(run));
  const std::lock_guard<std::mutex> one_line(printing);
  // Not once the interpreter began to exit: the line is dropped.
  const LockEntry entry;
  if (!entry.open()) return;
  // PyGILState_Ensure works on a worker thread that has no thread state of its own.
  PyGILState_STATE state = PyGILState_Ensure();
  {
    // Each step runs only when the one before it succeeded, so the single PyErr_Clear below covers
    // a failure at any of them.
    Ref builtins(PyImport_ImportModule("builtins"));
    Ref print = builtins ? Ref(PyObject_GetAttrString(builtins.get(), "print")) : Ref();
    Ref text = print ? Ref(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace")) : Ref();
    Ref printed = text ? Ref(PyObject_CallFunctionObjArgs(print.get(), text.get(), nullptr)) : Ref();
    if (!printed) PyErr_Clear();
  }
  PyGILState_Release(state);
}

PyObject* run_dataset(PyObject* self, PyObject* args, PyObject* kwargs) {
  // dataset and out are required and the rest are keyword-only; every argument is checked before
  // the results folder is opened.
  return guard([&] {
    static const char* kwlist[] = {"dataset", "out", "shard", "workers", "progress", nullptr};
    PyObject* dataset_obj = nullptr;
    PyObject* out_obj = nullptr;
    PyObject* shard_obj = Py_None;
    PyObject* workers_obj = nullptr;
    PyObject* progress_obj = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:run_dataset", const_cast<char**>(kwlist), &dataset_obj,
                                     &out_obj, &shard_obj, &workers_obj, &progress_obj))
      throw PyErrorSet{};
    std::shared_ptr<const quorvane_dataset::Dataset> dataset = dataset_of(dataset_obj);
    if (!dataset) {
      PyErr_SetString(PyExc_TypeError, "expected a quorvane.Dataset");
      fail_argument("dataset");
    }
    const FsPath out = to_fs_path(out_obj, "out");
    std::optional<quorvane_results::Shard> shard;
    if (!is_none(shard_obj)) {
      // The shard must be a tuple of exactly two items; to_u64 then checks each one.
      if (!PyTuple_Check(shard_obj) || PyTuple_Size(shard_obj) != 2) {
        PyErr_SetString(PyExc_TypeError, "expected a tuple (i, n) or None");
        fail_argument("shard");
      }
      shard = quorvane_results::Shard{to_u64(PyTuple_GetItem(shard_obj, 0), "shard"),
                                      to_u64(PyTuple_GetItem(shard_obj, 1), "shard")};
    }
    // An omitted workers passes 0 on to run_batch.
    const std::size_t workers = workers_obj == nullptr ? 0 : to_count(workers_obj, "workers");
    // Only True or False is accepted; 1 or None is refused with TypeError.
    if (!PyBool_Check(progress_obj)) {
      PyErr_SetString(PyExc_TypeError, "expected a bool");
      fail_argument("progress");
    }
    const bool progress = progress_obj == Py_True;
    // Shards are numbered from 1: (1, 4) is the first of four, while (0, 4) and (5, 4) are
    // refused.
    if (shard && (shard->first < 1 || shard->first > shard->second))
      raise_value_error(quorvane_base::fill("shard must be (i, n) with 1 <= i <= n, got ({}, {})", shard->first,
                                            shard->second));

    auto folder = quorvane_results::ResultsDir::open(std::filesystem::path(out.bytes));
    if (!folder.ok()) results_error(folder.error());
    const quorvane_pipeline::Plan& plan = plan_of(self);
    // Lives on this frame and the printer's lambda refers to it, which holds because run_batch
    // returns before this function does.
    std::mutex printing;
    const quorvane_pipeline::batch::Progress printer =
        progress ? quorvane_pipeline::batch::Progress(
                       [&printing](const quorvane_pipeline::RecordingRun& run) { print_progress(run, printing); })
                 : quorvane_pipeline::batch::Progress();
    // Ctrl-C stops the batch and raises here; no BatchRun for a batch cut short.
    SignalWatch signals;
    // The batch runs without the lock; progress printing and the signal watch each take it back on
    // their own.
    auto summary = without_gil(
        [&] { return folder.value().run_batch(plan, *dataset, shard, workers, printer, signals.watch()); });
    // Checked before the summary, so an interrupt is raised even if the batch also reported a
    // failure.
    signals.raise_if_interrupted();
    if (!summary.ok()) results_error(summary.error());
    // The folder is moved into the Results object that the BatchRun carries.
    return make_batch_run(std::move(summary).value(), make_results(std::move(folder).value())).release();
  });
}

PyGetSetDef kGetSet[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"inputs", get_inputs, nullptr, nullptr, nullptr},
    {"steps", get_steps, nullptr, "Step ids in the order they run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three constructors are METH_STATIC and are called on the class, as Pipeline.from_toml(...);
// their first argument is then null and unused.
PyMethodDef kMethods[] = {
    {"from_toml", as_cfunction(from_toml), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_toml(text)\n--\n\n"},
    {"from_file", as_cfunction(from_file), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_file(path)\n--\n\n"},
    {"from_dict", as_cfunction(from_dict), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_dict(spec)\n--\n\nSame layout as the TOML file: {\"pipeline\": {...}, \"step\": [{...}, ...]}."},
    {"run", as_cfunction(run), METH_VARARGS | METH_KEYWORDS,
     "run($self, inputs, sampling_rate=None, *, labels=None, store=None)\n--\n\n"},
    {"run_dataset", as_cfunction(run_dataset), METH_VARARGS | METH_KEYWORDS,
     "run_dataset($self, dataset, out, *, shard=None, workers=0, progress=True)\n--\n\nRuns over every recording "
     "of `dataset`, saving results to the folder `out`.\nUnchanged steps from earlier runs into the same folder are "
     "reused."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Instances take PipelineHolder's size and are made by build through g_pipeline_type.
Ref build_pipeline_type(PyObject*) {
  Ref type = make_type("Pipeline", sizeof(PipelineHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("A checked pipeline of named steps.")},
                           {Py_tp_dealloc, reinterpret_cast<void*>(PipelineHolder::dealloc)},
                           {Py_tp_getset, kGetSet},
                           {Py_tp_methods, kMethods},
                       });
  g_pipeline_type = Ref(type).release();
  return type;
}

}  // namespace _core
