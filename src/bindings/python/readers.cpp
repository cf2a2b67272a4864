// quorvane.read_nifti and quorvane.read_hdf5: a recording on disk as a
// quorvane.Series without a dataset spec.
#include "bindings/python/py.hpp"
//
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/hdf5/hdf5.hpp"
#include "adapters/nifti/regions.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "methods/parcellate/parcellate.hpp"

namespace _core {

namespace {

namespace fs = std::filesystem;

// Parses and converts every argument before checking any value, so a badly typed argument is
// reported ahead of a bad `standardize` or an empty atlas list; everything runs inside guard,
// which turns PyErrorSet and escaping C++ exceptions into the pending Python exception and a NULL
// return.
PyObject* read_nifti(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"path", "atlases", "sampling_rate", "standardize", "labels", nullptr};
    PyObject* path_obj = nullptr;
    PyObject* atlases_obj = nullptr;
    PyObject* rate_obj = Py_None;
    PyObject* standardize_obj = nullptr;
    PyObject* labels_obj = Py_None;
    // "OO|$OOO" makes path and atlases required and the rest keyword-only; an omitted standardize
    // leaves its pointer null, which selects "none", while an omitted sampling_rate stays Py_None
    // and so reads from the header.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:read_nifti", const_cast<char**>(kwlist), &path_obj,
                                     &atlases_obj, &rate_obj, &standardize_obj, &labels_obj))
      throw PyErrorSet{};
    const FsPath path = to_fs_path(path_obj, "path");
    const std::vector<FsPath> atlases = to_fs_path_list(atlases_obj, "atlases");
    std::optional<double> rate;
    if (!is_none(rate_obj)) rate = to_double(rate_obj, "sampling_rate");
    const std::string standardize = standardize_obj == nullptr ? "none" : to_text(standardize_obj, "standardize");
    auto labels = to_optional_labels(labels_obj, "labels");

    if (standardize != "none" && standardize != "zscore_sample")
      raise_value_error(
          quorvane_base::fill("standardize must be 'none' or 'zscore_sample', got {:?}", standardize));
    // An empty atlas list is refused before the run's file is opened.
    if (atlases.empty()) raise_value_error("give at least one atlas");

    // The run's header first; its volumes are read once, after every atlas
    // has been checked, straight into the regions of all atlases.
    auto pass = quorvane_nifti::RegionPass::open(fs::path(path.bytes));
    if (!pass.ok()) value_error(pass.error());
    // A given sampling_rate always wins over the header; only without one is the repetition time
    // used, e.g. 2.0 s gives 1.0 / 2.0 = 0.5 Hz.
    if (!rate) {
      if (!pass->repetition_time_s()) raise_value_error("the NIfTI header has no repetition time; pass sampling_rate");
      rate = 1.0 / *pass->repetition_time_s();
    }
    for (const FsPath& atlas : atlases) {
      auto added = pass->add_atlas(fs::path(atlas.bytes));
      if (!added.ok()) {
        // A refused atlas reports the parcellation's own text; a file that
        // cannot be read is named with the reader's reason.
        if (added.error().refused) value_error(*added.error().refused);
        value_error(added.error());
      }
    }
    const auto mode = standardize == "zscore_sample" ? quorvane_parcellate::Standardize::ZscoreSample
                                                     : quorvane_parcellate::Standardize::None;
    // Moving the pass out consumes it; every atlas must have been added by now, since the volumes
    // are read in this single run.
    auto regions = std::move(pass).value().run(mode);
    if (!regions.ok()) value_error(regions.error());
    quorvane_base::Matrix stacked = std::move(regions).value().signals;
    return series_from_domain(series_from(std::move(stacked), std::move(labels), *rate)).release();
  });
}

// Unlike read_nifti, sampling_rate is required here ("OOO"), and only layout and labels are
// keyword-only, with layout defaulting to "channels_by_time".
PyObject* read_hdf5(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"path", "dataset", "sampling_rate", "layout", "labels", nullptr};
    PyObject* path_obj = nullptr;
    PyObject* dataset_obj = nullptr;
    PyObject* rate_obj = nullptr;
    PyObject* layout_obj = nullptr;
    PyObject* labels_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OO:read_hdf5", const_cast<char**>(kwlist), &path_obj,
                                     &dataset_obj, &rate_obj, &layout_obj, &labels_obj))
      throw PyErrorSet{};
    const FsPath path = to_fs_path(path_obj, "path");
    const std::string dataset = to_text(dataset_obj, "dataset");
    const double rate = to_double(rate_obj, "sampling_rate");
    const std::string layout = layout_obj == nullptr ? "channels_by_time" : to_text(layout_obj, "layout");
    auto labels = to_optional_labels(labels_obj, "labels");

    if (layout != "channels_by_time" && layout != "time_by_channels")
      raise_value_error(
          quorvane_base::fill("layout must be 'channels_by_time' or 'time_by_channels', got {:?}", layout));
    // The rate is validated before the file is touched, so a bad rate never costs a read.
    auto rate_ok = quorvane_signals::check_sampling_rate(rate);
    if (!rate_ok.ok()) value_error(rate_ok.error());

    const auto order = layout == "channels_by_time" ? quorvane_hdf5::Layout::ChannelsByTime
                                                    : quorvane_hdf5::Layout::TimeByChannels;
    // The read uses only C++ values (the path bytes, dataset text, layout, rate and labels), as
    // run_released requires; what it reserves from the memory budget belongs to this call's
    // CallMemory and is held until the call returns.
    auto series = without_gil([&] {
      return quorvane_hdf5::read_series(fs::path(path.bytes), dataset, order, rate, std::move(labels));
    });
    if (!series.ok()) {
      // Failure to open the file surfaces as OSError; every other reader error, such as a wrong
      // shape or type, surfaces as ValueError with the same text.
      const bool open = series.error().kind() == quorvane_hdf5::Hdf5Error::Kind::Open;
      raise(open ? PyExc_OSError : PyExc_ValueError, series.error().display());
    }
    return series_from_domain(std::move(series).value()).release();
  });
}

// The "name(signature)\n--\n\n" prefix lets the interpreter expose the first line as the
// function's text signature, separate from the rest of the docstring.
PyMethodDef kReadNiftiDef = {
    "read_nifti",
    as_cfunction(read_nifti),
    METH_VARARGS | METH_KEYWORDS,
    "read_nifti(path, atlases, *, sampling_rate=None, standardize=\"none\", labels=None)\n--\n\n"
    "Region signals from a 4D NIfTI run: the mean over each atlas label's voxels (docs/volumes.md). Atlases are 3D "
    "label volumes, concatenated in order.",
};

PyMethodDef kReadHdf5Def = {
    "read_hdf5",
    as_cfunction(read_hdf5),
    METH_VARARGS | METH_KEYWORDS,
    "read_hdf5(path, dataset, sampling_rate, *, layout=\"channels_by_time\", labels=None)\n--\n\n"
    "Reads one 2D numeric dataset from an HDF5 file as a Series.",
};

}  // namespace

// Both definitions are namespace-scope statics, so they outlive the function objects built from
// them, as make_function requires.
Ref build_read_hdf5(PyObject* module) { return make_function(module, &kReadHdf5Def); }
Ref build_read_nifti(PyObject* module) { return make_function(module, &kReadNiftiDef); }

}  // namespace _core
