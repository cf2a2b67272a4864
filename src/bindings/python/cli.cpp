// quorvane.cli: the `quorvane` command line, run with the interpreter lock
// released.
#include "bindings/python/py.hpp"
//
#include <optional>

#include "application/cli/cli.hpp"
#include "bindings/python/interrupt.hpp"
#include "bindings/python/registry.hpp"
#include "domain/base/format.hpp"

namespace _core {

namespace {

// An argument that has no bytes as a file name: its position and the first
// character that has none.
struct Unencodable {
  std::size_t index = 0;
  Py_UCS4 character = 0;
};

// A text that has no bytes as a file name, for the message that refuses it:
// its UTF-8 bytes with each surrogate escape (U+DC80 to U+DCFF) as the byte
// it stands for and every other surrogate as U+FFFD. `surrogates` is the
// text encoded with its surrogates as they are (surrogatepass), in which a
// surrogate is the only thing written as ED A0..BF xx.
std::string shown_with_replacements(std::string_view surrogates) {
  std::string out;
  out.reserve(surrogates.size());
  for (std::size_t i = 0; i < surrogates.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(surrogates[i + k]); };
    if (byte(0) == 0xED && i + 2 < surrogates.size() && byte(1) >= 0xA0) {
      const unsigned code = 0xD000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
      if (code >= 0xDC80 && code <= 0xDCFF) {
        out += static_cast<char>(code - 0xDC00);
      } else {
        out += "\xEF\xBF\xBD";
      }
      i += 3;
    } else {
      out += surrogates[i++];
    }
  }
  return out;
}

// The command's arguments. The interpreter hands a process's arguments over
// as texts in which every byte that is not UTF-8 stands as a surrogate
// escape (U+DC80 to U+DCFF); each text becomes the bytes the file system
// gives it back as (os.fsencode), so a path whose name is not UTF-8 reaches
// the command as the name on disk. A text holding any other surrogate has no
// such bytes: the first one is noted, and the text is kept in the form
// shown_with_replacements gives, for the message that refuses it.
std::vector<std::string> command_arguments(PyObject* obj, std::optional<Unencodable>& unencodable) {
  std::vector<std::string> out;
  for_each_item(obj, "args", "texts", [&](PyObject* item) {
    if (!PyUnicode_Check(item)) {
      to_text(item, "args");  // raises the TypeError naming the type
      return;
    }
    Ref encoded(PyUnicode_EncodeFSDefault(item));
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) fail_argument("args");
      PyObject *type = nullptr, *raised = nullptr, *traceback = nullptr;
      PyErr_Fetch(&type, &raised, &traceback);
      PyErr_NormalizeException(&type, &raised, &traceback);
      Ref value(raised);
      Py_XDECREF(type);
      Py_XDECREF(traceback);
      Py_ssize_t start = 0;
      if (!value || PyUnicodeEncodeError_GetStart(value.get(), &start) != 0) fail_argument("args");
      const Py_UCS4 character = PyUnicode_ReadChar(item, start);
      if (character == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) fail_argument("args");
      if (!unencodable) unencodable = Unencodable{out.size(), character};
      encoded = Ref(PyUnicode_AsEncodedString(item, "utf-8", "surrogatepass"));
      if (!encoded) fail_argument("args");
      char* data = nullptr;
      Py_ssize_t size = 0;
      check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
      out.push_back(shown_with_replacements(std::string_view(data, static_cast<std::size_t>(size))));
      return;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
    out.emplace_back(data, static_cast<std::size_t>(size));
  });
  return out;
}

PyObject* cli(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const char* keywords[] = {"args", nullptr};
    PyObject* arg_list = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:cli", const_cast<char**>(keywords), &arg_list)) return nullptr;
    std::optional<Unencodable> unencodable;
    const std::vector<std::string> texts = command_arguments(arg_list, unencodable);
    // Ctrl-C stops a batch of `run` and raises here, instead of an exit code.
    SignalWatch signals;
    const std::uint8_t code = without_gil([&] {
      if (!unencodable) return quorvane_cli::main(texts, signals.watch());
      // No process's argument can hold such a text: the system's arguments
      // come over with surrogate escapes only.
      char code_point[16];
      std::snprintf(code_point, sizeof code_point, "U+%04X", static_cast<unsigned>(unencodable->character));
      return quorvane_cli::refuse_argument(texts[unencodable->index],
                                           quorvane_base::fill("the lone surrogate {}", code_point));
    });
    signals.raise_if_interrupted();
    return py_int(code).release();
  }, false);
}

PyMethodDef kCliDef = {
    "cli",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cli)),
    METH_VARARGS | METH_KEYWORDS,
    "cli(args)\n--\n\nRuns the `quorvane` command with the given arguments (the first is the program name).",
};

}  // namespace

Ref build_cli(PyObject* module) { return make_function(module, &kCliDef); }

}  // namespace _core
