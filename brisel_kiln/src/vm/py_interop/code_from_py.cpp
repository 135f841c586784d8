/*
 * Builds a shareable native code record from a Python object. An instance of the extension's own
 * code type takes a short cut; any other object fills a local CodeObject one attribute at a time,
 * each in its own scope so that its reference is dropped before the next is fetched. The finished
 * record goes through share_outside_code, which refuses one with a bounds defect. The first
 * failing step returns null with its Python error set. The PyTuple_GET_* macros used throughout
 * check nothing, so each type test has to come before them.
 */
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"

namespace brisel::kiln::vm {
namespace code_from_py_detail {

// The type's __name__, or "?" when it cannot be read.
std::string type_name(PyObject* obj) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  std::string out = "?";
  if (n) {
    const char* s = PyUnicode_AsUTF8(n);
    if (s) out = s;
    // `s` points into memory owned by `n`, so the text is copied into `out` before this reference
    // goes.
    Py_DECREF(n);
  }
  // The callers are about to raise their own message, so a failure to read the name must not stay
  // pending beside it.
  if (PyErr_Occurred()) PyErr_Clear();
  return out;
}

// A new reference to the attribute, or null with its error.
struct Attr {
  PyObject* p;
  explicit Attr(PyObject* obj, const char* name) : p(PyObject_GetAttrString(obj, name)) {}
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  ~Attr() { Py_XDECREF(p); }
  explicit operator bool() const { return p != nullptr; }
};

bool expect_tuple_attr(PyObject* v, const char* attr) {
  if (PyTuple_Check(v)) return true;
  PyErr_Format(PyExc_TypeError, "CodeObject.%s: expected tuple, got %s", attr, type_name(v).c_str());
  return false;
}

// Appends copies, so `out` outlives the tuple. An item that bind::to_str refuses ends the read
// with its error, unlike str_of, which takes any object.
bool str_items(PyObject* tuple, std::vector<std::string>& out) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    auto s = bind::to_str(PyTuple_GET_ITEM(tuple, i), nullptr);
    if (!s) return false;
    out.emplace_back(*s);
  }
  return true;
}

// str() of any object.
bool str_of(PyObject* obj, std::string& out) {
  PyObject* s = PyObject_Str(obj);
  if (!s) return false;
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &n);
  // The explicit length keeps text with embedded NUL characters whole.
  if (data) out.assign(data, static_cast<std::size_t>(n));
  Py_DECREF(s);
  return data != nullptr;
}

// Turns a failed conversion into the fallback and clears its error, which would otherwise surface
// in a later, unrelated Python call. An `nlocals` of "x" gives 0, a `vararg_idx` of "x" gives -1.
template <class T>
T lenient(std::optional<T> v, T fallback) {
  if (!v) {
    PyErr_Clear();
    return fallback;
  }
  return *v;
}

}  // namespace code_from_py_detail

bool bytecode_from_tuple(PyObject* tuple, CodeObject& code) {
  using code_from_py_detail::type_name;
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  // Instructions are appended, so the room already used counts too.
  code.bytecode.reserve(code.bytecode.size() + static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_ValueError, "bytecode[%zd]: expected tuple (op, arg), got %s", i, type_name(item).c_str());
      return false;
    }
    if (PyTuple_GET_SIZE(item) < 2) {
      PyErr_Format(PyExc_ValueError, "bytecode[%zd]: expected tuple of length >= 2, got length %zd", i,
                   PyTuple_GET_SIZE(item));
      return false;
    }
    auto op = bind::to_u32(PyTuple_GET_ITEM(item, 0), nullptr);
    if (!op) return false;
    // Checked before the narrowing casts below: 257 (0x101) cut to a byte would be 1 and could
    // pass for another opcode.
    if (*op > 0xFF) {
      bind::raise_out_of_range(nullptr);
      return false;
    }
    auto arg = bind::to_u32(PyTuple_GET_ITEM(item, 1), nullptr);
    if (!arg) return false;
    if (!brisel::vm::is_opcode_byte(static_cast<std::uint8_t>(*op))) {
      PyErr_Format(PyExc_ValueError, "bytecode[%zd]: unknown VM opcode: %u", i, static_cast<unsigned>(*op));
      return false;
    }
    // Items after the second are ignored, so (op, arg, extra) decodes like (op, arg).
    code.bytecode.push_back(Instruction{static_cast<VMOpCode>(*op), *arg});
  }
  return true;
}

bool constants_from_tuple(PyObject* tuple, CodeObject& code) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    auto v = value_from_py(PyTuple_GET_ITEM(tuple, i));
    if (!v) return false;
    code.constants.push_back(*v);
  }
  return true;
}

SharedCode code_object_from_py(PyObject* obj) {
  using namespace code_from_py_detail;
  if (is_code_object_instance(obj)) return code_of_instance(obj);
  // A false answer above can mean a failed check as well as another type; attributes must not be
  // read with that error pending.
  if (PyErr_Occurred()) return nullptr;

  CodeObject code;
  {
    Attr a(obj, "name");
    if (!a) return nullptr;
    // Something that is no str skips the conversion and sets no error, which leads to "<code>". A
    // str that fails to convert does set one, and that is passed on.
    auto s = PyUnicode_Check(a.p) ? bind::to_str(a.p, nullptr) : std::nullopt;
    if (!s && PyErr_Occurred()) return nullptr;
    code.name = s ? std::string(*s) : std::string("<code>");
  }
  {
    Attr a(obj, "bytecode");
    if (!a || !expect_tuple_attr(a.p, "bytecode") || !bytecode_from_tuple(a.p, code)) return nullptr;
  }
  {
    Attr a(obj, "constants");
    if (!a || !expect_tuple_attr(a.p, "constants") || !constants_from_tuple(a.p, code)) return nullptr;
  }
  {
    Attr a(obj, "names");
    if (!a || !expect_tuple_attr(a.p, "names") || !str_items(a.p, code.names)) return nullptr;
  }
  {
    Attr a(obj, "nlocals");
    // Only the conversion is lenient; a missing attribute is still an error.
    if (!a) return nullptr;
    code.nlocals = lenient(bind::to_u64(a.p, nullptr), std::uint64_t{0});
  }
  {
    Attr a(obj, "nargs");
    if (!a) return nullptr;
    code.nargs = lenient(bind::to_u64(a.p, nullptr), std::uint64_t{0});
  }
  {
    Attr a(obj, "vararg_idx");
    if (!a) return nullptr;
    code.vararg_idx = lenient(bind::to_i32(a.p, nullptr), std::int32_t{-1});
  }
  {
    Attr a(obj, "varnames");
    if (!a || !expect_tuple_attr(a.p, "varnames")) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.p); ++i) {
      std::string text;
      // Entries go through str(), so None becomes the name "None", while `names` and `freevars`
      // refuse it.
      if (!str_of(PyTuple_GET_ITEM(a.p, i), text)) return nullptr;
      code.varnames.push_back(std::move(text));
    }
  }
  {
    Attr a(obj, "slotmap");
    if (!a) return nullptr;
    if (!PyDict_Check(a.p)) {
      PyErr_Format(PyExc_TypeError, "CodeObject.slotmap: expected dict, got %s", type_name(a.p).c_str());
      return nullptr;
    }
    // A list of the pairs is walked instead of the dict because str() of a key can run Python code
    // that changes the dict.
    PyObject* items = PyDict_Items(a.p);
    if (!items) return nullptr;
    bool ok = true;
    // Failures leave through `ok` rather than a return, so that `items` is released on each path.
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); ++i) {
      PyObject* pair = PyList_GET_ITEM(items, i);
      std::string key;
      ok = str_of(PyTuple_GET_ITEM(pair, 0), key);
      if (!ok) break;
      auto slot = bind::to_u64(PyTuple_GET_ITEM(pair, 1), nullptr);
      ok = slot.has_value();
      // Distinct keys can have the same text, and the later one wins: {1: 0, "1": 3} maps "1" to
      // slot 3.
      if (ok) code.slotmap.insert_or_assign(std::move(key), *slot);
    }
    Py_DECREF(items);
    if (!ok) return nullptr;
  }
  {
    Attr a(obj, "defaults");
    if (!a || !expect_tuple_attr(a.p, "defaults")) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.p); ++i) {
      auto v = value_from_py(PyTuple_GET_ITEM(a.p, i));
      if (!v) return nullptr;
      code.defaults.push_back(*v);
    }
  }
  {
    Attr a(obj, "freevars");
    if (!a || !expect_tuple_attr(a.p, "freevars") || !str_items(a.p, code.freevars)) return nullptr;
  }
  {
    Attr a(obj, "is_pure");
    if (!a) return nullptr;
    // An identity test: 1 and other truthy objects leave the code marked as not pure.
    code.is_pure = a.p == Py_True;
  }
  return share_outside_code(std::move(code));
}

SharedCode share_outside_code(CodeObject&& code) {
  code.complexity = code.bytecode.size();
  // Needs the complete bytecode, and must run before share(), so that a refused record is reported
  // here and never shared.
  code.refresh_bounds();
  if (code.bounds.refused()) {
    PyErr_SetString(PyExc_ValueError, brisel::vm::describe_code_defect(*code.bounds.defect, code.bytecode).c_str());
    return nullptr;
  }
  return share(std::move(code));
}

}  // namespace brisel::kiln::vm
