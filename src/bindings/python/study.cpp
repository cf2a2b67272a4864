// `quorvane.Participants` (read access to a dataset's participants table)
// and `quorvane.FeatureTable` (observations × named features with metadata
// columns; to pandas and to a tab-separated file).
#include "bindings/python/study.hpp"
//
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/results/tables.hpp"
#include "bindings/python/pipeline.hpp"
#include "bindings/python/registry.hpp"
#include "bindings/python/results.hpp"
#include "domain/base/format.hpp"

namespace _core {

namespace {

using quorvane_study::FeatureTable;
using quorvane_study::Participants;
using ParticipantsHolder = Holder<Participants>;
using TableHolder = Holder<FeatureTable>;

PyObject* g_participants_type = nullptr;
// Both are set by the build_* functions below. Until then, participants_of and feature_table_of
// return null, and the *_from_domain helpers lack a type.
PyObject* g_table_type = nullptr;

Ref py_optional_text(const std::optional<std::string>& text) {
  // A missing value becomes Python None, and a present one becomes a str.
  return text ? py_text(*text) : Ref::borrow(Py_None);
}

Ref py_optional_list(std::span<const std::optional<std::string>> items) {
  // The list is preallocated to its full size. PyList_SetItem takes over each item's reference,
  // hence the release().
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_optional_text(items[i]).release()));
  return list;
}

// ---- Participants ----

const Participants& participants(PyObject* self) { return ParticipantsHolder::of(self); }

PyObject* participants_columns(PyObject* self, void*) {
  return guard([&] {
    const auto columns = participants(self).columns();
    // columns() is copied into a vector because py_text_list is given a vector of strings.
    return py_text_list(std::vector<std::string>(columns.begin(), columns.end())).release();
  });
}

PyObject* participants_subjects(PyObject* self, void*) {
  return guard([&] { return py_text_list(participants(self).subjects()).release(); });
}

PyObject* participants_value(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"subject", "column", nullptr};
    PyObject* subject_obj = nullptr;
    PyObject* column_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:value", const_cast<char**>(kwlist), &subject_obj, &column_obj))
      throw PyErrorSet{};
    const std::string subject = to_text(subject_obj, "subject");
    const std::string column = to_text(column_obj, "column");
    auto value = participants(self).text(subject, column);
    // A failed lookup is raised as ValueError. A successful but empty result means the subject has
    // no value there, and it is returned as None.
    if (!value.ok()) value_error(value.error());
    return py_optional_text(value.value()).release();
  });
}

PyObject* participants_to_pandas(PyObject* self, PyObject*) {
  return guard([&] {
    const Participants& table = participants(self);
    // The subjects are read once, so every column list follows the same order as the index built
    // from them below.
    const std::vector<std::string> subjects = table.subjects();
    Ref data = check(PyDict_New());
    for (const std::string& column : table.columns()) {
      std::vector<std::optional<std::string>> values;
      // Builds one list per column in subject order, with None where a subject has no value.
      for (const std::string& subject : subjects) values.push_back(table.text(subject, column).value());
      check_status(PyDict_SetItem(data.get(), py_text(column).get(), py_optional_list(values).get()));
    }
    // pandas is imported only when this is called. Without pandas, the import error surfaces here
    // and not at module load.
    Ref pandas = check(PyImport_ImportModule("pandas"));
    Ref index = check(PyObject_CallMethod(pandas.get(), "Index", "O", py_text_list(subjects).get()));
    Ref frame_type = check(PyObject_GetAttrString(pandas.get(), "DataFrame"));
    Ref positional = check(PyTuple_Pack(1, data.get()));
    Ref keywords = check(PyDict_New());
    check_status(PyDict_SetItemString(keywords.get(), "index", index.get()));
    // This is DataFrame(data, index=Index(subjects)), with the index then named "subject". For
    // example, subjects sub-01 and sub-02 with columns age and sex give a 2×2 frame indexed by
    // subject.
    Ref frame = check(PyObject_Call(frame_type.get(), positional.get(), keywords.get()));
    Ref frame_index = check(PyObject_GetAttrString(frame.get(), "index"));
    check_status(PyObject_SetAttrString(frame_index.get(), "name", py_text("subject").get()));
    return frame.release();
  });
}

// len() and repr both count rows(), not subjects().
Py_ssize_t participants_len(PyObject* self) { return static_cast<Py_ssize_t>(participants(self).rows().size()); }

PyObject* participants_repr(PyObject* self) {
  return guard([&] {
    const auto columns = participants(self).columns();
    return py_text(quorvane_base::fill("Participants({} subjects, columns={:?})", participants(self).rows().size(),
                                       std::vector<std::string>(columns.begin(), columns.end())))
        .release();
  });
}

PyGetSetDef kParticipantsGetSet[] = {
    {"columns", participants_columns, nullptr, nullptr, nullptr},
    {"subjects", participants_subjects, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kParticipantsMethods[] = {
    {"value", as_cfunction(participants_value), METH_VARARGS | METH_KEYWORDS,
     "value($self, subject, column)\n--\n\nOne subject's value as text, or None when missing."},
    {"to_pandas", as_cfunction(participants_to_pandas), METH_NOARGS,
     "to_pandas($self)\n--\n\nA pandas DataFrame indexed by subject (needs pandas)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- FeatureTable ----

const FeatureTable& table_of(PyObject* self) { return TableHolder::of(self); }

// None, or a sequence whose items are texts or None.
std::optional<FeatureTable::Column> to_optional_column(PyObject* obj, const char* name) {
  // None means the column is absent, which is distinct from a list whose items are all None.
  if (is_none(obj)) return std::nullopt;
  // A str is itself a sequence and would otherwise be read as one text per character, so a single
  // str or bytes is rejected up front.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a list of texts or None, got a single text");
    fail_argument(name);
  }
  // PySequence_List copies any iterable into a new list. For a non-iterable object, it leaves the
  // Python error set, and that error is reported through fail_argument with the argument's name.
  Ref items(PySequence_List(obj));
  if (!items) fail_argument(name);
  FeatureTable::Column column;
  for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    // A None item becomes an empty optional. Every other item has to convert to text, or the call
    // fails under this argument's name.
    if (item == Py_None) {
      column.emplace_back();
    } else {
      column.emplace_back(to_text(item, name));
    }
  }
  return column;
}

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"values",     "feature_names", "recordings",   "subjects",
                                   "conditions", "metadata",      "participants", nullptr};
    PyObject *values_obj = nullptr, *names_obj = nullptr, *recordings_obj = nullptr;
    // The optional arguments default to Py_None, so leaving one out is the same as passing None.
    PyObject *subjects_obj = Py_None, *conditions_obj = Py_None, *metadata_obj = Py_None,
             *participants_obj = Py_None;
    // "OOO|$OOOO" makes values, feature_names and recordings required. The other four can only be
    // given by keyword.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOO:FeatureTable", const_cast<char**>(kwlist), &values_obj,
                                     &names_obj, &recordings_obj, &subjects_obj, &conditions_obj, &metadata_obj,
                                     &participants_obj))
      throw PyErrorSet{};
    quorvane_base::Matrix values = to_matrix(values_obj, "values");
    std::vector<std::string> feature_names = to_text_list(names_obj, "feature_names");
    std::vector<std::string> recordings = to_text_list(recordings_obj, "recordings");
    auto subjects = to_optional_column(subjects_obj, "subjects");
    auto conditions = to_optional_column(conditions_obj, "conditions");
    std::map<std::string, FeatureTable::Column> metadata;
    if (!is_none(metadata_obj)) {
      if (!PyDict_Check(metadata_obj)) {
        PyErr_SetString(PyExc_TypeError, "expected a dict from column name to a list of texts or None");
        fail_argument("metadata");
      }
      // The dict's items are copied into a list of (key, value) tuples, and the loop walks that
      // list.
      Ref items = check(PyDict_Items(metadata_obj));
      for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);
        std::string name = to_text(PyTuple_GetItem(pair, 0), "metadata");
        auto column = to_optional_column(PyTuple_GetItem(pair, 1), "metadata");
        // A metadata column has to be a list. None is accepted at the top level but not for an
        // individual column.
        if (!column) {
          PyErr_SetString(PyExc_TypeError, "expected a list of texts or None for each metadata column");
          fail_argument("metadata");
        }
        // Keys land in a std::map, so columns are added below in ascending name order.
        metadata[name] = std::move(*column);
      }
    }
    const Participants* joined = nullptr;
    if (!is_none(participants_obj)) {
      // Only a quorvane.Participants object is accepted. The pointer refers into that argument's
      // holder and is used only during this call.
      joined = participants_of(participants_obj);
      if (joined == nullptr) {
        PyErr_SetString(PyExc_TypeError, "expected a quorvane.Participants or None");
        fail_argument("participants");
      }
    }

    // The number of recordings sets the row count. Subjects, conditions and each metadata column
    // must match it. For example, 3 recordings with 2 subjects fail with "subjects has 2 values
    // for 3 recordings".
    const std::size_t n = recordings.size();
    for (const auto& [label, column] : {std::pair{"subjects", &subjects}, std::pair{"conditions", &conditions}}) {
      if (*column && (*column)->size() != n)
        raise_value_error(quorvane_base::fill("{} has {} values for {} recordings", label, (*column)->size(), n));
    }
    std::vector<quorvane_study::Observation> observations;
    for (std::size_t i = 0; i < n; ++i) {
      // Builds one observation per recording. Its subject and condition are nullopt when those
      // columns were not given.
      observations.push_back({recordings[i], subjects ? (*subjects)[i] : std::nullopt,
                              conditions ? (*conditions)[i] : std::nullopt});
    }
    // Construction runs in three stages: create, then the participants join, then one with_column
    // per metadata column. Each stage moves the previous table out, and any failure becomes a
    // ValueError.
    auto table = FeatureTable::create(std::move(observations), std::move(feature_names), std::move(values));
    if (!table.ok()) value_error(table.error());
    if (joined != nullptr) {
      table = FeatureTable::with_participants(std::move(table).value(), *joined);
      if (!table.ok()) value_error(table.error());
    }
    for (auto& [name, column] : metadata) {
      // The length is checked here, before with_column is called, so the message names the column
      // and both counts.
      if (column.size() != n)
        raise_value_error(quorvane_base::fill("column {:?} has {} values for {} observations", name, column.size(), n));
      table = FeatureTable::with_column(std::move(table).value(), name, std::move(column));
      if (!table.ok()) value_error(table.error());
    }
    return TableHolder::make(reinterpret_cast<PyObject*>(type), std::move(table).value()).release();
  });
}

PyObject* table_values(PyObject* self, void*) {
  return guard([&] { return py_array(table_of(self).values()).release(); });
}

Ref feature_names_list(PyObject* self) {
  const auto names = table_of(self).feature_names();
  // Builds the list by index through a callback, so the names are not copied into a vector first.
  return py_text_list_of(names.size(), [&](std::size_t i) -> std::string_view { return names[i]; });
}

PyObject* table_feature_names(PyObject* self, void*) {
  return guard([&] { return feature_names_list(self).release(); });
}

template <class Field>
Ref observation_list(PyObject* self, Field field) {
  const auto observations = table_of(self).observations();
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(observations.size())));
  for (std::size_t i = 0; i < observations.size(); ++i)
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), field(observations[i]).release()));
  return list;
}

Ref recordings_list(PyObject* self) {
  return observation_list(self, [](const quorvane_study::Observation& o) { return py_text(o.recording); });
}
Ref subjects_list(PyObject* self) {
  return observation_list(self, [](const quorvane_study::Observation& o) { return py_optional_text(o.subject); });
}
Ref conditions_list(PyObject* self) {
  return observation_list(self, [](const quorvane_study::Observation& o) { return py_optional_text(o.condition); });
}

PyObject* table_recordings(PyObject* self, void*) {
  return guard([&] { return recordings_list(self).release(); });
}
PyObject* table_subjects(PyObject* self, void*) {
  return guard([&] { return subjects_list(self).release(); });
}
PyObject* table_conditions(PyObject* self, void*) {
  return guard([&] { return conditions_list(self).release(); });
}

// Sets one entry per metadata column (ascending names) into `dict`.
void add_metadata(PyObject* self, PyObject* dict) {
  for (const auto& [name, column] : table_of(self).metadata_columns())
    check_status(PyDict_SetItem(dict, py_text(name).get(), py_optional_list(column).get()));
}

PyObject* table_metadata(PyObject* self, void*) {
  return guard([&] {
    Ref out = check(PyDict_New());
    add_metadata(self, out.get());
    return out.release();
  });
}

PyObject* table_to_pandas(PyObject* self, PyObject*) {
  return guard([&] {
    // The left frame holds recording, subject, condition, then the metadata columns, in dict
    // insertion order. The right frame holds the value matrix with feature names as its columns.
    // Both frames get pandas' default 0..n-1 index, so concat with axis=1 pairs rows by position.
    Ref pandas = check(PyImport_ImportModule("pandas"));
    Ref data = check(PyDict_New());
    check_status(PyDict_SetItemString(data.get(), "recording", recordings_list(self).get()));
    check_status(PyDict_SetItemString(data.get(), "subject", subjects_list(self).get()));
    check_status(PyDict_SetItemString(data.get(), "condition", conditions_list(self).get()));
    add_metadata(self, data.get());
    Ref left = check(PyObject_CallMethod(pandas.get(), "DataFrame", "O", data.get()));
    Ref frame_type = check(PyObject_GetAttrString(pandas.get(), "DataFrame"));
    Ref values = py_array(table_of(self).values());
    Ref positional = check(PyTuple_Pack(1, values.get()));
    Ref keywords = check(PyDict_New());
    check_status(PyDict_SetItemString(keywords.get(), "columns", feature_names_list(self).get()));
    Ref right = check(PyObject_Call(frame_type.get(), positional.get(), keywords.get()));
    Ref concat = check(PyObject_GetAttrString(pandas.get(), "concat"));
    Ref frames = check(PyTuple_Pack(2, left.get(), right.get()));
    Ref concat_args = check(PyTuple_Pack(1, frames.get()));
    Ref concat_keywords = check(PyDict_New());
    check_status(PyDict_SetItemString(concat_keywords.get(), "axis", py_int(1).get()));
    return check(PyObject_Call(concat.get(), concat_args.get(), concat_keywords.get())).release();
  });
}

PyObject* table_to_tsv(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* kwlist[] = {"path", nullptr};
    PyObject* path_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:to_tsv", const_cast<char**>(kwlist), &path_obj))
      throw PyErrorSet{};
    const FsPath path = to_fs_path(path_obj, "path");
    // The path is rebuilt from the bytes given by to_fs_path. A write failure goes through
    // results_error.
    auto written = quorvane_results::tables::write_feature_table(std::filesystem::path(path.bytes), table_of(self));
    if (!written.ok()) results_error(written.error());
    Py_RETURN_NONE;
  });
}

PyObject* table_repr(PyObject* self) {
  return guard([&] {
    const FeatureTable& t = table_of(self);
    // The repr shows the observation count and the feature count. For example, 12 observations and
    // 5 features give "FeatureTable(12 observations × 5 features)".
    return py_text(quorvane_base::fill("FeatureTable({} observations × {} features)", t.observations().size(),
                                       t.feature_names().size()))
        .release();
  });
}

// Every property has a null setter, so all are read-only. Each getter builds a new Python object
// on each access.
PyGetSetDef kTableGetSet[] = {
    {"values", table_values, nullptr, "Observations × features.", nullptr},
    {"feature_names", table_feature_names, nullptr, nullptr, nullptr},
    {"recordings", table_recordings, nullptr, nullptr, nullptr},
    {"subjects", table_subjects, nullptr, nullptr, nullptr},
    {"conditions", table_conditions, nullptr, nullptr, nullptr},
    {"metadata", table_metadata, nullptr, "Participant columns, each a list with one value (or None) per observation.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kTableMethods[] = {
    {"to_pandas", as_cfunction(table_to_pandas), METH_NOARGS,
     "to_pandas($self)\n--\n\nA pandas DataFrame: recording, subject, condition, participant columns, then features."},
    {"to_tsv", as_cfunction(table_to_tsv), METH_VARARGS | METH_KEYWORDS,
     "to_tsv($self, path)\n--\n\nWrites a tab-separated file (missing values as n/a)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref participants_from_domain(const Participants& value) {
  // Needs build_participants_type to have run first, since it wraps the value with
  // g_participants_type.
  return ParticipantsHolder::make(g_participants_type, value);
}

const Participants* participants_of(PyObject* obj) {
  if (g_participants_type == nullptr ||
      !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_participants_type)))
    return nullptr;
  return &ParticipantsHolder::of(obj);
}

// Takes the table by value and moves it into the new holder.
Ref feature_table_from_domain(FeatureTable table) { return TableHolder::make(g_table_type, std::move(table)); }

const FeatureTable* feature_table_of(PyObject* obj) {
  if (g_table_type == nullptr || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_table_type)))
    return nullptr;
  // The returned pointer refers into obj's holder, so it is only valid while obj is alive.
  return &TableHolder::of(obj);
}

Ref build_participants_type(PyObject*) {
  Ref type = make_type(
      "Participants", sizeof(ParticipantsHolder),
      {
          {Py_tp_doc,
           const_cast<char*>("Information about each subject, joined from participants.tsv and phenotype tables.")},
          {Py_tp_dealloc, reinterpret_cast<void*>(ParticipantsHolder::dealloc)},
          {Py_tp_getset, kParticipantsGetSet},
          {Py_tp_methods, kParticipantsMethods},
          {Py_sq_length, reinterpret_cast<void*>(participants_len)},
          {Py_tp_repr, reinterpret_cast<void*>(participants_repr)},
      });
  // The global keeps one reference for the process, and the caller gets its own through the
  // returned Ref.
  g_participants_type = Ref(type).release();
  return type;
}

Ref build_feature_table_type(PyObject*) {
  Ref type = make_type(
      "FeatureTable", sizeof(TableHolder),
      {
          {Py_tp_doc, const_cast<char*>("FeatureTable(values, feature_names, recordings, *, subjects=None, "
                                        "conditions=None, metadata=None, participants=None)\n--\n\nObservations × "
                                        "named features with participant columns: the handover to statistics and\n"
                                        "machine learning (docs/features.md).")},
          {Py_tp_new, reinterpret_cast<void*>(table_new)},
          {Py_tp_dealloc, reinterpret_cast<void*>(TableHolder::dealloc)},
          {Py_tp_getset, kTableGetSet},
          {Py_tp_methods, kTableMethods},
          {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
      });
  // The same split as for Participants. After this, FeatureTable objects can be created from
  // Python and recognised by feature_table_of.
  g_table_type = Ref(type).release();
  return type;
}

}  // namespace _core
