/*
 * Carries out the Python side of preparing a debug run and turns Python errors into text.
 * Breakpoints take a fixed path: compiled_line_table collects the source byte at which each
 * instruction starts, place_breakpoints picks from it the offsets for the wanted lines, and
 * install_debug_callback puts the callback and those offsets on the VM. Failures leave the Python
 * error set for the caller, except in take_error_text, which consumes it.
 */
#include "brisel_kiln/src/debug/py_support.h"

#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/debug/callback.h"

namespace brisel::kiln::debug {

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

namespace {

// Accepts null so that callers can pass on a failed call's result unchecked. An empty result
// leaves the Python error pending for the caller to clear. The bytes belong to the str object,
// hence the copy.
std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t n = 0;
  const char* p = text ? PyUnicode_AsUTF8AndSize(text, &n) : nullptr;
  if (!p) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

std::string take_error_text(bool qualified) {
  // Takes the exception out of the interpreter, so that the calls below run with no error pending.
  // The reference is now owned here.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return "<no error>";
  PyTypeObject* type = Py_TYPE(exc);
  // For a class Inner defined inside Outer, the qualified form gives "Outer.Inner: text" and the
  // plain one "Inner: text".
  PyObject* name_obj = qualified ? PyType_GetQualName(type) : PyType_GetName(type);
  std::optional<std::string> name = utf8_of(name_obj);
  Py_XDECREF(name_obj);
  if (!name) {
    PyErr_Clear();
    name = "<unknown>";
  }
  // str() runs the exception's own code and can itself raise; that second error is cleared and
  // replaced by a fixed text.
  PyObject* str = PyObject_Str(exc);
  std::optional<std::string> text = utf8_of(str);
  Py_XDECREF(str);
  if (!text) {
    PyErr_Clear();
    text = "<exception str() failed>";
  }
  Py_DECREF(exc);
  return *name + ": " + *text;
}

PyObject* import_attr(const char* module, const char* attr) {
  PyObject* m = PyImport_ImportModule(module);
  if (!m) return nullptr;
  PyObject* out = PyObject_GetAttrString(m, attr);
  Py_DECREF(m);
  return out;
}

namespace {

// Appends the line table of `code` and then those of the code objects
// among its constants (its functions), depth first.
bool append_line_tables(PyObject* code, PyObject* code_type, std::vector<std::uint32_t>& out, int depth) {
  // A missing or malformed line_table is an error, while missing constants further down only end
  // the descent. After a failure, out may hold part of the table and must be discarded.
  OwnedRef table(PyObject_GetAttrString(code, "line_table"));
  if (!table.get()) return false;
  OwnedRef seq(PySequence_Fast(table.get(), "line_table must be a sequence"));
  if (!seq.get()) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    auto v = bind::to_u32(PySequence_Fast_GET_ITEM(seq.get(), i), "line_table");
    if (!v) return false;
    out.push_back(*v);
  }
  // Functions nest as deep as the program's text does; the bound only
  // keeps a hand-made code object from recursing without end.
  if (depth >= 200) return true;
  // The table of this code object is already appended at this point, so one at depth 200 still
  // counts and only its constants are skipped.
  OwnedRef constants(PyObject_GetAttrString(code, "constants"));
  if (!constants.get() || !PyTuple_Check(constants.get())) {
    PyErr_Clear();
    return true;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
    PyObject* c = PyTuple_GET_ITEM(constants.get(), i);
    if (PyObject_TypeCheck(c, reinterpret_cast<PyTypeObject*>(code_type)) &&
        !append_line_tables(c, code_type, out, depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Compiles the program just to read its line tables; the compiled object is dropped on return.
std::optional<std::vector<std::uint32_t>> compiled_line_table(PyObject* code) {
  OwnedRef compiler_class(import_attr("brisel._kiln", "Compiler"));
  if (!compiler_class.get()) return std::nullopt;
  OwnedRef code_type(import_attr("brisel._kiln", "CodeObject"));
  if (!code_type.get()) return std::nullopt;
  if (!PyType_Check(code_type.get())) {
    PyErr_SetString(PyExc_TypeError, "brisel._kiln.CodeObject is not a class");
    return std::nullopt;
  }
  OwnedRef compiler(PyObject_CallNoArgs(compiler_class.get()));
  if (!compiler.get()) return std::nullopt;
  OwnedRef compiled(PyObject_CallMethod(compiler.get(), "compile", "Os", code, "<module>"));
  if (!compiled.get()) return std::nullopt;
  std::vector<std::uint32_t> out;
  if (!append_line_tables(compiled.get(), code_type.get(), out, 0)) return std::nullopt;
  return out;
}

// Offsets above 32 bits are left out, because the cast would wrap them: 0x100000000 would become a
// breakpoint at byte 0.
std::set<std::uint32_t> line_start_offsets(const std::set<std::uint32_t>& lines, tools::SourceMap& map) {
  std::set<std::uint32_t> out;
  for (std::uint32_t line : lines) {
    if (auto offset = map.line_to_offset(line); offset && *offset <= 0xFFFFFFFFull) {
      out.insert(static_cast<std::uint32_t>(*offset));
    }
  }
  return out;
}

std::set<std::uint32_t> place_breakpoints(const std::set<std::uint32_t>& lines, tools::SourceMap& map,
                                          const std::vector<std::uint32_t>& line_table) {
  std::set<std::uint32_t> out;
  std::set<std::uint64_t> seen;
  for (std::uint32_t start : line_table) {
    const std::uint64_t line = map.byte_to_line_col(start).first;
    // The order of the tests matters: seen is touched only for wanted lines, and its insert
    // succeeds only for the first instruction met on a line. First means table order, not the
    // lowest byte.
    if (line <= 0xFFFFFFFFull && lines.contains(static_cast<std::uint32_t>(line)) && seen.insert(line).second) {
      out.insert(start);
    }
  }
  out.merge(line_start_offsets(lines, map));
  return out;
}

// Breakpoints are added in ascending order after the callback is set. A failure stops there and
// undoes nothing already done on the VM.
bool install_debug_callback(PyObject* vm, CommandReceiver commands, EventSender events, std::string source,
                            std::string filename, const std::set<std::uint32_t>& offsets) {
  PyObject* callback = new_debug_callback(std::move(commands), std::move(events), std::move(source),
                                          std::move(filename));
  if (!callback) return false;
  PyObject* r = PyObject_CallMethod(vm, "set_debug_callback", "O", callback);
  // Released before the result is checked, so that success and failure both let go of the local
  // reference.
  Py_DECREF(callback);
  if (!r) return false;
  Py_DECREF(r);
  for (std::uint32_t offset : offsets) {
    if (!call_vm_breakpoint(vm, true, offset)) return false;
  }
  return true;
}

bool call_vm_breakpoint(PyObject* vm, bool add, std::uint32_t offset) {
  // The "I" format reads an unsigned int from the variable arguments, hence the explicit cast.
  PyObject* r = PyObject_CallMethod(vm, add ? "add_debug_breakpoint" : "remove_debug_breakpoint", "I",
                                    static_cast<unsigned>(offset));
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

}  // namespace brisel::kiln::debug
