// quorvane.ChannelTable (what each channel is: name, region, hemisphere and
// tags; rule search and joining with +) and quorvane.read_channels.
#include "bindings/python/pipeline.hpp"
//
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/dataset/channels.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"
#include "domain/brain/selection.hpp"

namespace _core {

namespace {

using quorvane_brain::ChannelInfo;
using quorvane_brain::ChannelTable;
using TableHolder = Holder<ChannelTable>;

// Null until build_channel_table_type runs. After that it holds its own handle to the type for the
// life of the process, and both channel_table_from_domain and is_channel_table depend on it.
PyObject* g_table_type = nullptr;

// self must be a ChannelTable instance; the holder gives back the table stored inside it.
const ChannelTable& table_of(PyObject* self) { return TableHolder::of(self); }

// On failure the ChannelError goes to value_error, so a rejected table or selection reaches Python
// as a ValueError.
template <class T>
T built_or_raise(quorvane_base::Result<T, quorvane_brain::ChannelError> result) {
  if (!result.ok()) value_error(result.error());
  return std::move(result).value();
}

// The dict's value under `key`, or null when absent or None (borrowed).
PyObject* entry(PyObject* dict, const char* key) {
  // PyDict_GetItemString returns a borrowed reference and sets no exception on a missing key. An
  // explicit None counts as absent, so {"region": None} behaves like leaving region out.
  PyObject* value = PyDict_GetItemString(dict, key);
  return value == Py_None ? nullptr : value;
}

// The TypeError is set first so that fail_argument reports it against the named argument.
void require_dict(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    fail_argument(name);
  }
}

// The text must parse as a hemisphere. For example, "up" raises ValueError quoting the text.
quorvane_brain::Hemisphere hemisphere(PyObject* obj, const char* name) {
  std::string text = to_text(obj, name);
  auto side = quorvane_brain::Hemisphere::parse(text);
  if (!side) raise_value_error(quorvane_base::fill("hemisphere {:?} is not left or right", text));
  return *side;
}

// A dict of texts, in the order the dict gives them.
std::vector<std::pair<std::string, std::string>> text_pairs(PyObject* obj, const char* name) {
  // PyDict_Items gives (key, value) tuples in insertion order, and each key and value must convert
  // to text.
  require_dict(obj, name);
  std::vector<std::pair<std::string, std::string>> out;
  Ref items = check(PyDict_Items(obj));
  for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    out.emplace_back(to_text(PyTuple_GetItem(pair, 0), name), to_text(PyTuple_GetItem(pair, 1), name));
  }
  return out;
}

// First every item is checked to be a dict, and only then are records built. A non-dict therefore
// fails before any record is looked at. Each record needs a non-None "name".
PyObject* from_records(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"records", nullptr};
    PyObject* records_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_records", const_cast<char**>(kwlist), &records_obj))
      throw PyErrorSet{};
    std::vector<Ref> dicts;
    for_each_item(records_obj, "records", "dicts", [&](PyObject* item) {
      require_dict(item, "records");
      dicts.push_back(Ref::borrow(item));
    });
    std::vector<ChannelInfo> records;
    for (const Ref& d : dicts) {
      PyObject* name = entry(d.get(), "name");
      if (name == nullptr) raise_value_error("every record needs a \"name\"");
      ChannelInfo info;
      info.name = to_text(name, "records");
      // with_region and with_tag return updated copies, so info is reassigned each time.
      if (PyObject* region = entry(d.get(), "region")) info = ChannelInfo::with_region(info, to_text(region, "records"));
      if (PyObject* side = entry(d.get(), "hemisphere")) info.hemisphere = hemisphere(side, "records");
      if (PyObject* tags = entry(d.get(), "tags"))
        for (const auto& [key, value] : text_pairs(tags, "records")) info = ChannelInfo::with_tag(info, key, value);
      records.push_back(std::move(info));
    }
    // ChannelTable::create may still reject the records as a whole, which raises ValueError. For
    // example, [{"name": "C3", "hemisphere": "left"}] yields a one-channel table.
    return channel_table_from_domain(built_or_raise(ChannelTable::create(std::move(records)))).release();
  });
}

PyObject* table_names(PyObject* self, void*) {
  return guard([&] { return py_text_list(table_of(self).names()).release(); });
}

PyObject* table_regions(PyObject* self, void*) {
  return guard([&] {
    Ref list = check(PyList_New(0));
    // One entry per channel, in table order, with None where a channel has no region.
    for (const auto& c : table_of(self))
      check_status(PyList_Append(list.get(), c.region ? py_text(*c.region).get() : Py_None));
    return list.release();
  });
}

PyObject* table_hemispheres(PyObject* self, void*) {
  return guard([&] {
    Ref list = check(PyList_New(0));
    // Hemispheres come out as their text form, or None where a channel has none.
    for (const auto& c : table_of(self))
      check_status(PyList_Append(list.get(), c.hemisphere ? py_text(c.hemisphere->text()).get() : Py_None));
    return list.release();
  });
}

PyObject* table_tags(PyObject* self, void*) {
  return guard([&] {
    Ref list = check(PyList_New(0));
    for (const auto& c : table_of(self)) {
      // Each channel gets a fresh dict, so changing one entry of the returned list does not touch
      // the others.
      Ref tags = check(PyDict_New());
      for (const auto& [key, value] : c.tags) check_status(PyDict_SetItem(tags.get(), py_text(key).get(), py_text(value).get()));
      check_status(PyList_Append(list.get(), tags.get()));
    }
    return list.release();
  });
}

// Builds a Selection from the rule dicts and returns, in table order, the names of the channels it
// matches.
PyObject* table_select(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"rules", nullptr};
    PyObject* rules_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:select", const_cast<char**>(kwlist), &rules_obj))
      throw PyErrorSet{};
    using quorvane_brain::selection::Pattern;
    std::vector<quorvane_brain::Rule> rules;
    // Each rule field is optional, and None counts as absent. Tag patterns are keyed by tag name,
    // and the other fields each hold one pattern.
    for_each_item(rules_obj, "rules", "dicts", [&](PyObject* item) {
      require_dict(item, "rules");
      quorvane_brain::Rule rule;
      if (PyObject* tags = entry(item, "tags"))
        for (const auto& [key, value] : text_pairs(tags, "rules")) rule.tags.insert_or_assign(key, Pattern(value));
      if (PyObject* name = entry(item, "name")) rule.name = Pattern(to_text(name, "rules"));
      if (PyObject* region = entry(item, "region")) rule.region = Pattern(to_text(region, "rules"));
      if (PyObject* side = entry(item, "hemisphere")) rule.hemisphere = hemisphere(side, "rules");
      rules.push_back(std::move(rule));
    });
    // Selection::create can reject the rule set, which raises ValueError before any channel is
    // tested.
    auto selection = built_or_raise(quorvane_brain::Selection::create(std::move(rules)));
    std::vector<std::string> names;
    for (const auto& c : table_of(self))
      if (selection.matches(c)) names.push_back(c.name);
    return py_text_list(names).release();
  });
}

// Backs len(); it is the number of channels in the table.
Py_ssize_t table_len(PyObject* self) { return static_cast<Py_ssize_t>(table_of(self).size()); }

PyObject* table_repr(PyObject* self) {
  return guard([&] { return py_text(quorvane_base::fill("ChannelTable({} channels)", table_of(self).size())).release(); });
}

// Returning NotImplemented when either side is not a ChannelTable lets Python try the other
// operand or raise its own TypeError. A concat that ChannelTable rejects raises ValueError.
PyObject* table_add(PyObject* left, PyObject* right) {
  return guard([&] {
    if (!is_channel_table(left) || !is_channel_table(right)) return Ref::borrow(Py_NotImplemented).release();
    return channel_table_from_domain(built_or_raise(ChannelTable::concat(table_of(left), table_of(right)))).release();
  });
}

// Every setter is null, so these attributes are read-only.
PyGetSetDef kGetSet[] = {
    {"names", table_names, nullptr, nullptr, nullptr},
    {"regions", table_regions, nullptr, nullptr, nullptr},
    {"hemispheres", table_hemispheres, nullptr, nullptr, nullptr},
    {"tags", table_tags, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "--" line in each docstring separates the signature Python shows from the description.
PyMethodDef kMethods[] = {
    {"from_records", as_cfunction(from_records), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_records(records)\n--\n\nBuilds a table from dicts with \"name\" and optionally \"region\", \"hemisphere\" "
     "and \"tags\"."},
    {"select", as_cfunction(table_select), METH_VARARGS | METH_KEYWORDS,
     "select($self, rules)\n--\n\nNames of the channels matching any rule. A rule is a dict with any of \"name\", "
     "\"region\",\n\"hemisphere\" and \"tags\"; text matches exactly or with `*` wildcards."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- read_channels

PyObject* read_channels(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const char* kwlist[] = {"path", "format", nullptr};
    PyObject* path_obj = nullptr;
    PyObject* format_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:read_channels", const_cast<char**>(kwlist), &path_obj,
                                     &format_obj))
      throw PyErrorSet{};
    // format defaults to "tsv", and a name table_format_from_name does not know raises ValueError.
    // A path that is not a regular file raises OSError before any read.
    FsPath path = to_fs_path(path_obj, "path");
    std::string format_text = format_obj == nullptr ? std::string("tsv") : to_text(format_obj, "format");
    auto format = quorvane_dataset::table_format_from_name(format_text);
    if (!format)
      raise_value_error(quorvane_base::fill("format must be tsv, schaefer, tian or names, got {:?}", format_text));
    std::error_code ec;
    // The error_code form keeps filesystem errors from throwing, and a failed check is treated
    // like a missing file.
    if (!std::filesystem::is_regular_file(path.bytes, ec))
      raise(PyExc_OSError, quorvane_base::fill("no channel table at {}", written_path(path)));
    auto table = quorvane_dataset::channels::read_table(path.bytes, *format);
    if (!table.ok()) raise_value_error(table.error());
    return channel_table_from_domain(table.value()).release();
  });
}

PyMethodDef kReadChannelsDef = {
    "read_channels", as_cfunction(read_channels), METH_VARARGS | METH_KEYWORDS,
    "read_channels(path, format=\"tsv\")\n--\n\nReads a channel table from an atlas label file: \"tsv\" (name, "
    "region, hemisphere and tag\ncolumns; covers BIDS dseg.tsv), \"schaefer\", \"tian\" or \"names\" (one per line)."};

}  // namespace

// Throws a Fault if the type has not been built yet.
Ref channel_table_from_domain(const ChannelTable& table) {
  if (g_table_type == nullptr) throw quorvane_base::Fault("quorvane.ChannelTable is not registered");
  return TableHolder::make(g_table_type, table);
}

// False before the type is registered, so table_add returns NotImplemented for every operand until
// then.
bool is_channel_table(PyObject* obj) {
  return g_table_type != nullptr && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_table_type));
}

// Gives back the table by value and raises a Fault for any object that is not a ChannelTable.
ChannelTable channel_table_to_domain(PyObject* obj) {
  if (!is_channel_table(obj))
    throw quorvane_base::Fault("channel_table_to_domain on an object that is not a quorvane.ChannelTable");
  return table_of(obj);
}

// Creates the type from its slots and records it in g_table_type. The conversions in this file
// work only after this runs.
Ref build_channel_table_type(PyObject*) {
  Ref type = make_type("ChannelTable", sizeof(TableHolder),
                       {
                           {Py_tp_doc, const_cast<char*>("What each channel is: name, region, hemisphere (\"left\", "
                                                         "\"right\" or None) and open tags.")},
                           {Py_tp_dealloc, reinterpret_cast<void*>(TableHolder::dealloc)},
                           {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
                           {Py_sq_length, reinterpret_cast<void*>(table_len)},
                           {Py_nb_add, reinterpret_cast<void*>(table_add)},
                           {Py_tp_getset, kGetSet},
                           {Py_tp_methods, kMethods},
                       });
  // The global takes a handle of its own through a released copy of the Ref, so it stays set after
  // the returned Ref is dropped.
  g_table_type = Ref(type).release();
  return type;
}

// Registers read_channels on the given module.
Ref build_read_channels(PyObject* module) { return make_function(module, &kReadChannelsDef); }

}  // namespace _core
