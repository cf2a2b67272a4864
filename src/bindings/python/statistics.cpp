// The group tests: quorvane.test_groups, quorvane.test_paired,
// quorvane.test_correlation and the report class quorvane.StatsReport.
#include "bindings/python/py.hpp"
//
#include <string>
#include <utility>
#include <vector>

#include "application/cohort/designs.hpp"
#include "bindings/python/pipeline.hpp"
#include "bindings/python/registry.hpp"
#include "bindings/python/study.hpp"
#include "domain/base/format.hpp"

namespace _core::statistics {

using quorvane_cohort::Design;
using quorvane_cohort::Settings;
using quorvane_cohort::StatsReport;

namespace {

using ReportHolder = Holder<StatsReport>;

// g_report_type is set by build_stats_report_type. run wraps each report with it.
PyObject* g_report_type = nullptr;

// A tuple of exactly two texts (a list is refused).
std::pair<std::string, std::string> to_text_pair(PyObject* obj, const char* name) {
  // ("patient", "control") passes. A list such as ["patient", "control"], or a tuple of three, is
  // refused with a TypeError naming the argument.
  if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 2) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple of two texts");
    fail_argument(name);
  }
  return {to_text(PyTuple_GetItem(obj, 0), name), to_text(PyTuple_GetItem(obj, 1), name)};
}

// feature_table_of gives null for anything that is not a FeatureTable.
const quorvane_study::FeatureTable& to_table(PyObject* obj) {
  const quorvane_study::FeatureTable* table = feature_table_of(obj);
  if (table == nullptr) {
    PyErr_SetString(PyExc_TypeError, "expected a quorvane.FeatureTable");
    fail_argument("table");
  }
  return *table;
}

// The options every test shares, converted in signature order.
struct Options {
  // Each field stays null when the caller leaves that keyword out. A field is filled only when the
  // function's format includes that keyword.
  PyObject* covariates = nullptr;
  PyObject* condition = nullptr;
  PyObject* tail = nullptr;
  PyObject* n_permutations = nullptr;
  PyObject* seed = nullptr;
  PyObject* fdr = nullptr;
  PyObject* nbs_threshold = nullptr;
};

// tail and fdr are kept as names here. They are turned into enums in settings(), after every
// option has been converted.
struct Converted {
  Settings settings;
  std::string tail = "both";
  std::string fdr = "bh";
};

// covariates and condition, the options before `welch`.
void convert_rows(const Options& o, Converted& c) {
  // Passing None leaves the settings' defaults unchanged, the same as omitting the keyword.
  if (!is_none(o.covariates)) c.settings.covariates = to_text_list(o.covariates, "covariates");
  if (!is_none(o.condition)) c.settings.condition = to_text(o.condition, "condition");
}

// The options after `welch`.
void convert_test(const Options& o, Converted& c) {
  // These options keep their defaults only when omitted. nbs_threshold, unlike the rest, also
  // treats an explicit None as omitted.
  if (o.tail != nullptr) c.tail = to_text(o.tail, "tail");
  if (o.n_permutations != nullptr) c.settings.n_permutations = to_u64(o.n_permutations, "n_permutations");
  if (o.seed != nullptr) c.settings.seed = to_u64(o.seed, "seed");
  if (o.fdr != nullptr) c.fdr = to_text(o.fdr, "fdr");
  if (!is_none(o.nbs_threshold)) c.settings.nbs_threshold = to_double(o.nbs_threshold, "nbs_threshold");
}

Converted convert(const Options& o) {
  Converted c;
  convert_rows(o, c);
  // Row options are converted before test options, so a bad value is reported in signature order.
  convert_test(o, c);
  return c;
}

// The settings with tail and fdr checked, in that order.
Settings settings(Converted c) {
  // tail is validated before fdr. When both are bad, only the tail error is raised.
  auto tail = quorvane_stats::tail_from_name(c.tail);
  if (!tail) raise_value_error(quorvane_base::fill("tail must be 'both', 'greater' or 'less', got {:?}", c.tail));
  auto fdr = quorvane_stats::fdr::method_from_name(c.fdr);
  if (!fdr) raise_value_error(quorvane_base::fill("fdr must be 'bh' or 'by', got {:?}", c.fdr));
  c.settings.tail = *tail;
  c.settings.fdr = *fdr;
  return std::move(c.settings);
}

// Runs the test with the interpreter lock released and wraps the report.
PyObject* run(const quorvane_study::FeatureTable& table, const Design& design, const Settings& settings) {
  // The test runs with the interpreter lock released, using only the table, design and settings
  // passed in. Its error becomes a ValueError.
  auto report = without_gil([&] { return quorvane_cohort::designs::test(table, design, settings); });
  if (!report.ok()) raise_value_error(report.error());
  return ReportHolder::make(g_report_type, std::move(report).value()).release();
}

PyObject* test_groups(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"table", "column", "groups", "covariates", "condition", "welch", "tail",
                                   "n_permutations", "seed", "fdr", "nbs_threshold", nullptr};
    PyObject *table_obj = nullptr, *column_obj = nullptr, *groups_obj = nullptr, *welch_obj = nullptr;
    Options o;
    // table, column and groups are required. Every option after the $ is keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOOOO:test_groups", const_cast<char**>(kwlist), &table_obj,
                                     &column_obj, &groups_obj, &o.covariates, &o.condition, &welch_obj, &o.tail,
                                     &o.n_permutations, &o.seed, &o.fdr, &o.nbs_threshold))
      throw PyErrorSet{};
    const auto& table = to_table(table_obj);
    Design::Groups groups;
    groups.column = to_text(column_obj, "column");
    groups.groups = to_text_pair(groups_obj, "groups");
    Converted c;
    // welch is converted between the row options and the test options, matching its place in the
    // signature. The first bad value found follows signature order.
    convert_rows(o, c);
    if (welch_obj != nullptr) groups.welch = to_bool(welch_obj, "welch");
    convert_test(o, c);
    const Settings s = settings(std::move(c));
    return run(table, Design{std::move(groups)}, s);
  });
}

PyObject* test_paired(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"table", "conditions", "covariates", "tail", "n_permutations", "seed", "fdr",
                                   "nbs_threshold", nullptr};
    PyObject *table_obj = nullptr, *conditions_obj = nullptr;
    Options o;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOO:test_paired", const_cast<char**>(kwlist), &table_obj,
                                     &conditions_obj, &o.covariates, &o.tail, &o.n_permutations, &o.seed, &o.fdr,
                                     &o.nbs_threshold))
      throw PyErrorSet{};
    const auto& table = to_table(table_obj);
    // The paired design takes only the pair of condition names.
    Design::Paired paired{to_text_pair(conditions_obj, "conditions")};
    const Settings s = settings(convert(o));
    return run(table, Design{std::move(paired)}, s);
  });
}

PyObject* test_correlation(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"table", "score", "covariates", "condition", "tail", "n_permutations", "seed",
                                   "fdr", "nbs_threshold", nullptr};
    PyObject *table_obj = nullptr, *score_obj = nullptr;
    Options o;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOO:test_correlation", const_cast<char**>(kwlist),
                                     &table_obj, &score_obj, &o.covariates, &o.condition, &o.tail, &o.n_permutations,
                                     &o.seed, &o.fdr, &o.nbs_threshold))
      throw PyErrorSet{};
    const auto& table = to_table(table_obj);
    // score names the participant column whose slope is tested.
    Design::Correlation correlation{to_text(score_obj, "score")};
    const Settings s = settings(convert(o));
    return run(table, Design{std::move(correlation)}, s);
  });
}

// ---- StatsReport ----

const StatsReport& report_of(PyObject* self) { return ReportHolder::of(self); }

// One getter template serves every vector-of-double field of the report, chosen by a pointer to
// member. Each access builds a new 1-D array.
template <std::vector<double> StatsReport::*Field>
PyObject* get_array(PyObject* self, void*) {
  return guard([&] { return py_array_1d(report_of(self).*Field).release(); });
}

PyObject* get_feature_names(PyObject* self, void*) {
  return guard([&] { return py_text_list(report_of(self).feature_names).release(); });
}

PyObject* get_regressors(PyObject* self, void*) {
  return guard([&] { return py_text_list(report_of(self).regressors).release(); });
}

PyObject* get_components(PyObject* self, void*) {
  return guard([&] {
    const auto& components = report_of(self).components;
    // The list is created at full length and then filled by index.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(components.size())));
    for (std::size_t i = 0; i < components.size(); ++i) {
      Ref dict = check(PyDict_New());
      check_status(PyDict_SetItemString(dict.get(), "network", py_uint(components[i].network).get()));
      check_status(PyDict_SetItemString(dict.get(), "edges", py_text_list(components[i].edges).get()));
      check_status(PyDict_SetItemString(dict.get(), "p", py_float(components[i].p).get()));
      // PyList_SetItem takes over the dict's reference, so the dict is released, not dropped.
      check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release()));
    }
    return list.release();
  });
}

PyObject* get_n_observations(PyObject* self, void*) {
  return guard([&] { return py_uint(report_of(self).n_observations).release(); });
}
PyObject* get_dropped(PyObject* self, void*) {
  return guard([&] { return py_uint(report_of(self).dropped).release(); });
}
PyObject* get_n_rearrangements(PyObject* self, void*) {
  return guard([&] { return py_uint(report_of(self).n_rearrangements).release(); });
}
PyObject* get_exhaustive(PyObject* self, void*) {
  return guard([&] { return py_bool(report_of(self).exhaustive).release(); });
}

PyObject* report_repr(PyObject* self) {
  return guard([&] {
    const StatsReport& r = report_of(self);
    // For example, "StatsReport(120 features, n = 40, 5000 rearrangements, exact)". The ", exact"
    // suffix appears only when exhaustive is true.
    return py_text(quorvane_base::fill("StatsReport({} features, n = {}, {} rearrangements{})", r.feature_names.size(),
                                       r.n_observations, r.n_rearrangements, r.exhaustive ? ", exact" : ""))
        .release();
  });
}

PyObject* report_to_pandas(PyObject* self, PyObject*) {
  return guard([&] {
    const StatsReport& r = report_of(self);
    Ref columns = check(PyDict_New());
    check_status(PyDict_SetItemString(columns.get(), "feature", py_text_list(r.feature_names).get()));
    // These six columns follow the feature column in this order, and each array has one value per
    // feature.
    const std::pair<const char*, const std::vector<double>*> arrays[] = {
        {"t", &r.t},           {"df", &r.df},         {"p_parametric", &r.p_parametric}, {"p_permutation", &r.p_permutation},
        {"p_fwer", &r.p_fwer}, {"q_fdr", &r.q_fdr},
    };
    for (const auto& [key, values] : arrays) check_status(PyDict_SetItemString(columns.get(), key, py_array_1d(*values).get()));
    // pandas is imported on every call. If it is missing, the import error propagates.
    Ref pandas = check(PyImport_ImportModule("pandas"));
    Ref frame = check(PyObject_GetAttrString(pandas.get(), "DataFrame"));
    // DataFrame receives the dict of columns, so each key becomes a column of the frame.
    return check(PyObject_CallFunctionObjArgs(frame.get(), columns.get(), nullptr)).release();
  });
}

// Every attribute is read-only, and each getter builds its value anew from the report.
PyGetSetDef kGetSet[] = {
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {"t", get_array<&StatsReport::t>, nullptr, nullptr, nullptr},
    {"df", get_array<&StatsReport::df>, nullptr, nullptr, nullptr},
    {"p_parametric", get_array<&StatsReport::p_parametric>, nullptr,
     "From Student's t (Welch\u2013Satterthwaite df for Welch); for reference.", nullptr},
    {"p_permutation", get_array<&StatsReport::p_permutation>, nullptr,
     "(b + 1) / (m + 1) over m rearrangements; exact when every sign flip was enumerated.", nullptr},
    {"p_fwer", get_array<&StatsReport::p_fwer>, nullptr, "Family-wise error over all features (maximum statistic).",
     nullptr},
    {"q_fdr", get_array<&StatsReport::q_fdr>, nullptr, "False discovery rate q-values of the permutation p-values.",
     nullptr},
    {"components", get_components, nullptr,
     "Network-based statistic components: dicts with \"network\", \"edges\" and \"p\".", nullptr},
    {"n_observations", get_n_observations, nullptr, nullptr, nullptr},
    {"dropped", get_dropped, nullptr, "Rows left out because a value the design needs is missing.", nullptr},
    {"n_rearrangements", get_n_rearrangements, nullptr, nullptr, nullptr},
    {"exhaustive", get_exhaustive, nullptr, nullptr, nullptr},
    {"regressors", get_regressors, nullptr,
     "Design columns: intercept, the tested regressor, then the (centred) covariates.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// to_pandas takes no arguments.
PyMethodDef kMethods[] = {
    {"to_pandas", report_to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\nA pandas DataFrame with one row per feature (needs pandas)."},
    {nullptr, nullptr, 0, nullptr},
};

// The text signature documents the defaults. Settings keeps the values for any option not passed.
PyMethodDef kTestGroups = {
    "test_groups", as_cfunction(test_groups),
    METH_VARARGS | METH_KEYWORDS,
    "test_groups(table, column, groups, *, covariates=..., condition=None, welch=False, tail=\"both\", "
    "n_permutations=5000, seed=0, fdr=\"bh\", nbs_threshold=None)\n--\n\n"
    "Group `groups[0]` minus `groups[1]` of a participant column, per feature, adjusting for\n"
    "covariates (GLM, Freedman\u2013Lane permutation). `welch=True` (no covariates) uses Welch's t."};
PyMethodDef kTestPaired = {
    "test_paired", as_cfunction(test_paired),
    METH_VARARGS | METH_KEYWORDS,
    "test_paired(table, conditions, *, covariates=..., tail=\"both\", n_permutations=5000, seed=0, fdr=\"bh\", "
    "nbs_threshold=None)\n--\n\n"
    "Condition `conditions[0]` minus `conditions[1]` within each recording, by sign flipping."};
PyMethodDef kTestCorrelation = {
    "test_correlation", as_cfunction(test_correlation),
    METH_VARARGS | METH_KEYWORDS,
    "test_correlation(table, score, *, covariates=..., condition=None, tail=\"both\", n_permutations=5000, seed=0, "
    "fdr=\"bh\", nbs_threshold=None)\n--\n\n"
    "The slope of a numeric participant column per feature, adjusting for covariates."};

}  // namespace

}  // namespace _core::statistics

namespace _core {

// StatsReport has no tp_new slot, so reports come only from the test functions through run.
Ref build_stats_report_type(PyObject*) {
  Ref type = make_type("StatsReport", sizeof(statistics::ReportHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("Per-feature results of a permutation test (docs/statistics.md).")},
                           {Py_tp_dealloc, reinterpret_cast<void*>(statistics::ReportHolder::dealloc)},
                           {Py_tp_repr, reinterpret_cast<void*>(statistics::report_repr)},
                           {Py_tp_getset, statistics::kGetSet},
                           {Py_tp_methods, statistics::kMethods},
                       });
  // The global keeps a reference of its own, so run can create reports for as long as the module
  // is in use.
  statistics::g_report_type = Ref(type).release();
  return type;
}

// Each builder registers one function on the module from its static PyMethodDef.
Ref build_test_groups(PyObject* module) { return make_function(module, &statistics::kTestGroups); }
Ref build_test_paired(PyObject* module) { return make_function(module, &statistics::kTestPaired); }
Ref build_test_correlation(PyObject* module) { return make_function(module, &statistics::kTestCorrelation); }

}  // namespace _core
