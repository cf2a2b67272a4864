// `quorvane.Results`: the pipelines, recordings, run records and saved
// outputs of a results folder, outputs stacked over recordings, and the
// HDF5 export; `quorvane.BatchRun`, the outcome of a batch run.
#include "bindings/python/results.hpp"
//
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/files/files.hpp"
#include "application/cohort/table.hpp"
#include "application/pipeline/kind.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/pipeline.hpp"
#include "bindings/python/registry.hpp"
#include "bindings/python/study.hpp"
#include "domain/base/format.hpp"
#include "domain/connectivity/connectivity.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/decomposition/loadings.hpp"
#include "domain/spectral/map.hpp"

namespace _core {

using quorvane_results::ResultsDir;
using quorvane_results::ResultsError;

// The checks run in sequence and a later match overrides an earlier one. Any error kind not tested
// here keeps ValueError. The exception type is settled before raise is called with the error's
// display text.
void results_error(const ResultsError& error) {
  PyObject* type = PyExc_ValueError;
  if (error.get_if<ResultsError::Io>()) type = PyExc_OSError;
  if (error.get_if<ResultsError::Store>()) type = PyExc_RuntimeError;
  if (error.get_if<ResultsError::MissingRun>() || error.get_if<ResultsError::MissingOutput>()) type = PyExc_KeyError;
  raise(type, error.display());
}

namespace {

using ResultsHolder = Holder<ResultsDir>;

// State behind a BatchRun: the batch summary, plus the Results object for the folder the batch
// wrote. batch_output reads that folder back through folder_of on this object, so BatchRun never
// keeps a folder of its own.
struct BatchState {
  quorvane_results::BatchSummary summary;
  Ref results;
};
using BatchHolder = Holder<BatchState>;

// Both type pointers stay null until build_results_type or build_batch_run_type runs. make_results
// and make_batch_run need them set first, and results_dir_of treats a null type as "not a
// Results".
PyObject* g_results_type = nullptr;
PyObject* g_batch_type = nullptr;

const ResultsDir& folder_of(PyObject* self) { return ResultsHolder::of(self); }

// pathlib is imported on every call. The native path bytes are decoded with the filesystem
// encoding, so a name that is not valid text still becomes a Path instead of failing.
Ref path_object(const std::filesystem::path& path) {
  Ref pathlib = check(PyImport_ImportModule("pathlib"));
  Ref text = check(PyUnicode_DecodeFSDefaultAndSize(path.native().data(), static_cast<Py_ssize_t>(path.native().size())));
  return check(PyObject_CallMethod(pathlib.get(), "Path", "O", text.get()));
}

// Parses the given positional and keyword arguments as texts named `names`.
template <std::size_t N>
std::array<std::string, N> text_arguments(PyObject* args, PyObject* kwargs, const char* format,
                                          std::array<const char*, N> names) {
  // CPython's keyword parser needs a keyword list ending in a null entry, so the list holds one
  // slot more than the number of names.
  const char* kwlist[N + 1];
  for (std::size_t i = 0; i < N; ++i) kwlist[i] = names[i];
  kwlist[N] = nullptr;
  PyObject* objects[N] = {};
  bool parsed = false;
  // The variadic parser needs exactly one output pointer per argument in the format, so each
  // argument count gets its own call. The third branch passes three pointers, matching the callers
  // that name three arguments.
  if constexpr (N == 1) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &objects[0]);
  } else if constexpr (N == 2) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &objects[0], &objects[1]);
  } else {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &objects[0], &objects[1],
                                         &objects[2]);
  }
  // On failure the parser has already set a Python exception, and PyErrorSet carries that state
  // outward.
  if (!parsed) throw PyErrorSet{};
  std::array<std::string, N> out;
  // Conversion to text happens only after all arguments have parsed. Each failure is reported
  // under that argument's name.
  for (std::size_t i = 0; i < N; ++i) out[i] = to_text(objects[i], names[i]);
  return out;
}

// The saved output as a Python object, the producing operation taken from a
// second read of the run record.
Ref saved_output(const ResultsDir& folder, const std::string& pipeline, const std::string& recording,
                 const std::string& reference) {
  // The output is read with the interpreter lock released. The run record is then read a second
  // time with the lock held.
  auto artifact = without_gil([&] { return folder.output(pipeline, recording, reference); });
  if (!artifact.ok()) results_error(artifact.error());
  auto manifest = folder.manifest(pipeline, recording);
  if (!manifest.ok()) results_error(manifest.error());
  // The step id is the reference up to its first dot, so "filter.out" gives "filter". When there
  // is no dot, find returns npos and the whole reference is used.
  const std::string step = reference.substr(0, reference.find('.'));
  std::string op;
  // If no record has this id, op stays empty. If several records share it, the last one wins.
  for (const auto& record : manifest->steps)
    if (record.id == step) op = record.op;
  return artifact_to_py(*artifact.value(), op);
}

// ---- Results ----

PyObject* results_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"path", nullptr};
    PyObject* path_obj = nullptr;
    // There is one required argument, taken positionally or as path=.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Results", const_cast<char**>(kwlist), &path_obj))
      throw PyErrorSet{};
    // The path is converted to filesystem bytes before opening. Any failure to open the folder
    // goes through results_error, so a missing folder or an I/O problem becomes the mapped
    // exception.
    const FsPath path = to_fs_path(path_obj, "path");
    auto folder = ResultsDir::open(std::filesystem::path(path.bytes));
    if (!folder.ok()) results_error(folder.error());
    // The object is created with the type that was actually called, which can be a subclass.
    return ResultsHolder::make(reinterpret_cast<PyObject*>(type), std::move(folder).value()).release();
  });
}

PyObject* results_path(PyObject* self, void*) {
  return guard([&] { return path_object(folder_of(self).root()).release(); });
}

PyObject* results_pipelines(PyObject* self, void*) {
  return guard([&] { return py_text_list(folder_of(self).pipelines()).release(); });
}

PyObject* results_recordings(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The format accepts exactly one argument, named pipeline.
    auto [pipeline] = text_arguments<1>(args, kwargs, "O:recordings", {"pipeline"});
    return py_text_list(folder_of(self).recordings(pipeline)).release();
  });
}

PyObject* results_manifest(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [pipeline, recording] = text_arguments<2>(args, kwargs, "OO:manifest", {"pipeline", "recording"});
    auto manifest = folder_of(self).manifest(pipeline, recording);
    if (!manifest.ok()) results_error(manifest.error());
    // The run record is serialized to JSON text and parsed back with json_loads, which yields
    // plain dicts and lists.
    return json_loads(manifest->to_json()).release();
  });
}

PyObject* results_output(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [pipeline, recording, reference] =
        text_arguments<3>(args, kwargs, "OOO:output", {"pipeline", "recording", "reference"});
    return saved_output(folder_of(self), pipeline, recording, reference).release();
  });
}

// The bands of band_amplitude: a dict from name to a tuple (low, high),
// walked in its order, each value converted before its key.
std::vector<quorvane_cohort::Band> to_bands(PyObject* obj) {
  // Only a real dict is accepted. A list of pairs, for example, is refused with a TypeError naming
  // bands.
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict from band name to (low, high)");
    fail_argument("bands");
  }
  std::vector<quorvane_cohort::Band> bands;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next walks the entries in insertion order, so the bands keep the order the caller
  // wrote. An empty dict gives an empty vector, and the check for that is left to the feature
  // extraction.
  while (PyDict_Next(obj, &position, &key, &value)) {
    // Converting a number may run Python code that changes the dict, which
    // would free its borrowed entries: hold them for this entry.
    const Ref held_key = Ref::borrow(key);
    // Holding the tuple keeps its two items alive too, because a tuple's items cannot be replaced.
    const Ref held_value = Ref::borrow(value);
    if (!PyTuple_Check(value) || PyTuple_Size(value) != 2) {
      PyErr_SetString(PyExc_TypeError, "expected a tuple of two numbers (low, high)");
      fail_argument("bands");
    }
    quorvane_cohort::Band band;
    // For {'slow5': (0.01, 0.027)} this gives low 0.01, high 0.027 and then name "slow5". A bad
    // number is reported before a bad key.
    band.low = to_double(PyTuple_GetItem(value, 0), "bands");
    band.high = to_double(PyTuple_GetItem(value, 1), "bands");
    band.name = to_text(key, "bands");
    bands.push_back(std::move(band));
  }
  return bands;
}

PyObject* results_feature_table(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"pipeline",       "output", "features", "resolvable_only", "participants",
                                   "subject_entity", "bands",  "relative", nullptr};
    PyObject *pipeline_obj = nullptr, *output_obj = nullptr, *features_obj = nullptr, *resolvable_obj = nullptr,
             *participants_obj = nullptr, *entity_obj = nullptr, *bands_obj = nullptr, *relative_obj = nullptr;
    // pipeline and output are required. features may also be passed positionally. Every argument
    // after the $ is keyword-only. Any argument left out stays null and takes its default below.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$OOOOO:feature_table", const_cast<char**>(kwlist),
                                     &pipeline_obj, &output_obj, &features_obj, &resolvable_obj, &participants_obj,
                                     &entity_obj, &bands_obj, &relative_obj))
      throw PyErrorSet{};
    const std::string pipeline = to_text(pipeline_obj, "pipeline");
    const std::string output = to_text(output_obj, "output");
    // Defaults: features "edges", resolvable_only true, subject_entity "subject", relative false.
    const std::string features = features_obj == nullptr ? std::string("edges") : to_text(features_obj, "features");
    const bool resolvable_only = resolvable_obj == nullptr ? true : to_bool(resolvable_obj, "resolvable_only");
    const quorvane_study::Participants* participants = nullptr;
    if (!is_none(participants_obj)) {
      // participants_of gives null for any object that is not a Participants, which turns into a
      // TypeError.
      participants = participants_of(participants_obj);
      if (participants == nullptr) {
        PyErr_SetString(PyExc_TypeError, "expected a quorvane.Participants or None");
        fail_argument("participants");
      }
    }
    const std::string entity = entity_obj == nullptr ? std::string("subject") : to_text(entity_obj, "subject_entity");
    const bool relative = relative_obj == nullptr ? false : to_bool(relative_obj, "relative");

    // The selector, with bands checked against the kind.
    const bool has_bands = !is_none(bands_obj);
    // Mean is only a placeholder, because every accepted name below overwrites the kind.
    quorvane_cohort::Features selector{quorvane_cohort::Features::Mean{}};
    // This check runs before the name dispatch. A call with bands and features="foo" therefore
    // reports the bands error, not the unknown name.
    if (has_bands && features != "band_amplitude") raise_value_error("bands only apply to band_amplitude");
    if (features == "edges") {
      selector.kind = quorvane_cohort::Features::Edges{resolvable_only};
    } else if (features == "mode_power") {
      selector.kind = quorvane_cohort::Features::ModePower{resolvable_only};
    } else if (features == "band_amplitude") {
      if (!has_bands) raise_value_error("band_amplitude needs bands, for example {'slow5': (0.01, 0.027)}");
      selector.kind = quorvane_cohort::Features::BandAmplitude{to_bands(bands_obj), relative};
    } else if (features == "mean") {
      selector.kind = quorvane_cohort::Features::Mean{};
    } else {
      raise_value_error(quorvane_base::fill(
          "features must be 'edges', 'mode_power', 'band_amplitude' or 'mean', got {:?}", features));
    }

    // The saved outputs, fetched with the lock held; then the extraction without it.
    const ResultsDir& folder = folder_of(self);
    // Every recording's output is loaded before extraction starts. The first recording missing the
    // output aborts the whole table through results_error.
    std::vector<quorvane_cohort::Recording> recordings;
    for (const std::string& recording : folder.recordings(pipeline)) {
      auto artifact = folder.output(pipeline, recording, output);
      if (!artifact.ok()) results_error(artifact.error());
      recordings.emplace_back(recording, std::move(artifact).value());
    }
    // Extraction runs with the lock released. It only reads the recordings and selector captured
    // by reference, which live until the call returns.
    auto table = without_gil([&] { return quorvane_cohort::cohort::feature_table(recordings, selector, entity); });
    if (!table.ok()) raise_value_error(table.error().display());
    if (participants != nullptr) {
      // The join with participant columns happens after extraction. A join error is raised through
      // value_error, and the table without participants is discarded.
      auto joined = quorvane_study::FeatureTable::with_participants(std::move(table).value(), *participants);
      if (!joined.ok()) value_error(joined.error());
      return feature_table_from_domain(std::move(joined).value()).release();
    }
    return feature_table_from_domain(std::move(table).value()).release();
  });
}

// The main array of a saved output, by kind, with its shape.
struct MainArray {
  // The sizes of each dimension, outermost first. values.size() equals their product.
  std::vector<std::size_t> shape;
  std::vector<double> values;  // C order
};

// A copy of `array` in C order, held by the call before it is made.
template <std::size_t N>
MainArray main_array(const quorvane_base::NdArray<double, N>& array) {
  // The copy's size is reported to the active CallMemory before the buffer is allocated. For
  // example, a 4 × 100 array reports 4 * 100 * 8 = 3200 bytes. With no active call, nothing is
  // reported.
  MainArray out;
  out.shape.assign(array.shape().begin(), array.shape().end());
  if (CallMemory* call = CallMemory::current()) {
    call->hold_result(array.size() * sizeof(double), CallMemory::Handed::Copied);
  }
  out.values.resize(array.size());
  // copy_row_major writes the array in C order whatever its internal layout, so arrays can be
  // compared by shape and then joined byte for byte.
  copy_row_major(array, out.values.data());
  return out;
}

// Each kind maps to the one array treated as its main content: the samples of a series, the modes
// of a decomposition, the power of a time-frequency map, the amplitude of instantaneous modes, and
// the values of loadings or connectivity.
MainArray main_array(const quorvane_pipeline::Artifact& artifact) {
  using quorvane_pipeline::ArtifactKind;
  switch (artifact.kind()) {
    case ArtifactKind::Series: return main_array(artifact.get_if<quorvane_signals::MultichannelSeries>()->data());
    case ArtifactKind::Decomposition:
      return main_array(artifact.get_if<quorvane_decomposition::Decomposition>()->modes());
    case ArtifactKind::TimeFrequency: return main_array(artifact.get_if<quorvane_spectral::TimeFrequencyMap>()->power());
    case ArtifactKind::Instantaneous:
      return main_array(artifact.get_if<quorvane_decomposition::InstantaneousModes>()->amplitude());
    case ArtifactKind::Loadings: return main_array(artifact.get_if<quorvane_decomposition::Loadings>()->values());
    case ArtifactKind::FunctionalConnectivity:
      return main_array(artifact.get_if<quorvane_connectivity::FunctionalConnectivity>()->values());
    default: break;
  }
  // Every other kind has no single array. Its name goes into the ValueError, so the caller sees
  // which output cannot be stacked.
  raise_value_error(
      quorvane_base::fill("a {} has no single array to stack", quorvane_pipeline::kind_name(artifact.kind())));
}

PyObject* results_stack(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [pipeline, output] = text_arguments<2>(args, kwargs, "OO:stack", {"pipeline", "output"});
    const ResultsDir& folder = folder_of(self);
    // The recording list is read once and used both for the loop and for the returned names, so
    // name i always labels row i of the array.
    const std::vector<std::string> recordings = folder.recordings(pipeline);
    std::vector<MainArray> arrays;
    for (const std::string& recording : recordings) {
      auto artifact = folder.output(pipeline, recording, output);
      if (!artifact.ok()) results_error(artifact.error());
      // All outputs are read and copied with the interpreter lock held. Every copy is kept in
      // memory until the final array is filled.
      MainArray array = main_array(*artifact.value());
      // Each shape is compared with the first. Shapes (4, 100) then (4, 90) stop the stack, naming
      // the second recording.
      if (!arrays.empty() && array.shape != arrays.front().shape) {
        raise_value_error(quorvane_base::fill("recording {:?} has shape {}, the first had {}; stacking needs equal shapes",
                                              recording, quorvane_base::format_shape_list(array.shape),
                                              quorvane_base::format_shape_list(arrays.front().shape)));
      }
      arrays.push_back(std::move(array));
    }
    // A pipeline with no recordings reaches here with nothing collected.
    if (arrays.empty()) raise_value_error("need at least one array to stack");
    // The recording count is prepended to the shared shape. Three recordings of (4, 100) give a
    // (3, 4, 100) array.
    std::vector<npy_intp> dims = {static_cast<npy_intp>(arrays.size())};
    for (std::size_t d : arrays.front().shape) dims.push_back(static_cast<npy_intp>(d));
    Ref stacked = py_new_array<double>(dims);
    auto* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(stacked.get())));
    // Each copy is already in C order and all have the same size, so writing them back to back
    // fills the new array one recording after another.
    for (const MainArray& array : arrays) dst = std::copy(array.values.begin(), array.values.end(), dst);
    Ref names = py_text_list(recordings);
    // The result is the tuple (names, array), with the names as a list of texts.
    return check(PyTuple_Pack(2, names.get(), stacked.get())).release();
  });
}

PyObject* results_export_hdf5(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"pipeline", "to", nullptr};
    PyObject* pipeline_obj = nullptr;
    PyObject* to_obj = nullptr;
    // Both arguments are required and may be passed by keyword.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:export_hdf5", const_cast<char**>(kwlist), &pipeline_obj,
                                     &to_obj))
      throw PyErrorSet{};
    const std::string pipeline = to_text(pipeline_obj, "pipeline");
    const FsPath to = to_fs_path(to_obj, "to");
    const ResultsDir& folder = folder_of(self);
    // The export runs with the lock released. It returns the paths it wrote, which are turned into
    // pathlib.Path objects in that order.
    auto written = without_gil([&] { return folder.export_hdf5(pipeline, std::filesystem::path(to.bytes)); });
    if (!written.ok()) results_error(written.error());
    Ref list = check(PyList_New(0));
    // A failed append stops the loop, and the list built so far is dropped.
    for (const auto& path : written.value()) check_status(PyList_Append(list.get(), path_object(path).get()));
    return list.release();
  });
}

PyObject* results_repr(PyObject* self) {
  return guard([&] {
    const ResultsDir& folder = folder_of(self);
    const std::string root = quorvane_files::path_text(folder.root());
    // The root is printed as text from path_text and the pipeline names as a quoted list.
    return py_text(quorvane_base::fill("Results({:?}, pipelines={:?})", root, folder.pipelines())).release();
  });
}

// Both attributes are read-only, because no setter is given.
PyGetSetDef kResultsGetSet[] = {
    {"path", results_path, nullptr, nullptr, nullptr},
    {"pipelines", results_pipelines, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each docstring begins with "name($self, ...)\n--\n\n", the form CPython reads as the method's
// text signature for inspect and help.
PyMethodDef kResultsMethods[] = {
    {"recordings", as_cfunction(results_recordings), METH_VARARGS | METH_KEYWORDS,
     "recordings($self, pipeline)\n--\n\n"},
    {"manifest", as_cfunction(results_manifest), METH_VARARGS | METH_KEYWORDS,
     "manifest($self, pipeline, recording)\n--\n\nProvenance record of one recording's run, as a dict."},
    {"output", as_cfunction(results_output), METH_VARARGS | METH_KEYWORDS,
     "output($self, pipeline, recording, reference)\n--\n\nA step output of one recording, by `step.output`, or by "
     "`step` when it has one output."},
    {"feature_table", as_cfunction(results_feature_table), METH_VARARGS | METH_KEYWORDS,
     "feature_table($self, pipeline, output, features=\"edges\", *, resolvable_only=True, participants=None, "
     "subject_entity=\"subject\", bands=None, relative=False)\n--\n\n"
     "One table over every recording of a pipeline (docs/features.md). `features` is \"edges\"\n"
     "(functional connectivity), \"mode_power\" (a decomposition or its epochs) or\n"
     "\"band_amplitude\" (a spectrum: ALFF per band, or fALFF with `relative`) or \"mean\" (epochs of\n"
     "a series: each condition's block average per channel)."},
    {"stack", as_cfunction(results_stack), METH_VARARGS | METH_KEYWORDS,
     "stack($self, pipeline, output)\n--\n\nStacks one output across recordings into a single array with the "
     "recording first, for\ndeep learning. Shapes must match. Returns (recordings, array)."},
    {"export_hdf5", as_cfunction(results_export_hdf5), METH_VARARGS | METH_KEYWORDS,
     "export_hdf5($self, pipeline, to)\n--\n\nWrites one HDF5 file per recording into the folder `to`, for tools "
     "that read HDF5. Returns the paths of the files written."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- BatchRun ----

const BatchState& batch_of(PyObject* self) { return BatchHolder::of(self); }

PyObject* batch_succeeded(PyObject* self, void*) {
  return guard([&] { return py_text_list(batch_of(self).summary.succeeded).release(); });
}

// A dict from recording id to error message is rebuilt on each access. If an id repeats in the
// summary, its last message is kept.
PyObject* batch_failed(PyObject* self, void*) {
  return guard([&] {
    Ref out = check(PyDict_New());
    for (const auto& [id, message] : batch_of(self).summary.failed)
      check_status(PyDict_SetItem(out.get(), py_text(id).get(), py_text(message).get()));
    return out.release();
  });
}

// No C++ conversion happens here; the getter hands back a new reference to the held Results
// object.
PyObject* batch_results(PyObject* self, void*) { return Ref(batch_of(self).results).release(); }

PyObject* batch_output(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [recording, reference] = text_arguments<2>(args, kwargs, "OO:output", {"recording", "reference"});
    const BatchState& batch = batch_of(self);
    // The pipeline comes from the batch summary, so only the recording and the reference are asked
    // for. The lookup shares saved_output with Results.output.
    return saved_output(folder_of(batch.results.get()), batch.summary.pipeline, recording, reference).release();
  });
}

PyObject* batch_repr(PyObject* self) {
  return guard([&] {
    const auto& summary = batch_of(self).summary;
    // The repr shows counts only, for example BatchRun(succeeded=10, failed=2).
    return py_text(quorvane_base::fill("BatchRun(succeeded={}, failed={})", summary.succeeded.size(),
                                       summary.failed.size()))
        .release();
  });
}

// All three attributes are read-only.
PyGetSetDef kBatchGetSet[] = {
    {"succeeded", batch_succeeded, nullptr, nullptr, nullptr},
    {"failed", batch_failed, nullptr, "Recording id -> error message.", nullptr},
    {"results", batch_results, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kBatchMethods[] = {
    {"output", as_cfunction(batch_output), METH_VARARGS | METH_KEYWORDS,
     "output($self, recording, reference)\n--\n\nA step output of one recording, by `step.output`, or by `step` when "
     "it has one output."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// This depends on build_results_type having set g_results_type. The object is always of the base
// Results type.
Ref make_results(ResultsDir folder) { return ResultsHolder::make(g_results_type, std::move(folder)); }

const ResultsDir* results_dir_of(PyObject* obj) {
  // PyObject_TypeCheck also accepts subclasses of Results.
  if (g_results_type == nullptr || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_results_type)))
    return nullptr;
  return &ResultsHolder::of(obj);
}

Ref make_batch_run(quorvane_results::BatchSummary summary, Ref results) {
  // The summary and the Results reference are moved into the new object's state.
  return BatchHolder::make(g_batch_type, BatchState{std::move(summary), std::move(results)});
}

Ref build_batch_run_type(PyObject*) {
  // BatchRun has no tp_new slot, so Python code cannot construct one. Instances come only from
  // make_batch_run.
  Ref type = make_type("BatchRun", sizeof(BatchHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("Outcome of running a pipeline over a dataset.")},
                           {Py_tp_dealloc, reinterpret_cast<void*>(BatchHolder::dealloc)},
                           {Py_tp_getset, kBatchGetSet},
                           {Py_tp_methods, kBatchMethods},
                           {Py_tp_repr, reinterpret_cast<void*>(batch_repr)},
                       });
  // The global keeps a reference of its own, so the type outlives the returned Ref.
  g_batch_type = Ref(type).release();
  return type;
}

Ref build_results_type(PyObject*) {
  // The Results type is built with its own tp_new, unlike BatchRun, so Python code can construct
  // it as Results(path).
  Ref type = make_type("Results", sizeof(ResultsHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("Results(path)\n--\n\nA results folder written by "
                                                         "`Pipeline.run_dataset` or `quorvane run`.")},
                           {Py_tp_new, reinterpret_cast<void*>(results_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(ResultsHolder::dealloc)},
                           {Py_tp_getset, kResultsGetSet},
                           {Py_tp_methods, kResultsMethods},
                           {Py_tp_repr, reinterpret_cast<void*>(results_repr)},
                       });
  // As with BatchRun, the global holds its own reference to the type.
  g_results_type = Ref(type).release();
  return type;
}

}  // namespace _core
