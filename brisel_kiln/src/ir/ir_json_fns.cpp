/*
 * Puts the JSON writers and the JSON reader of the IR behind Python functions. The four writers
 * share one path: bind the argument, convert it to a native tree, serialize it and return a Python
 * string. The reader goes the other way, from text to a native tree to Python objects. A null
 * result carries the Python error set by the step that failed.
 */
#include "brisel_kiln/src/ir/ir_json_fns.h"

#include <string>

#include "brisel_core/src/ir/json.h"
#include "brisel_core/src/ir/pure.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/ir/from_python.h"
#include "brisel_kiln/src/ir/to_python.h"

namespace brisel::kiln::ir {

namespace ir_json_detail {

// Passes the length, so a zero byte inside the text does not cut it short. The bytes are decoded
// as UTF-8, and a failure there gives null with the error set.
PyObject* json_text(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Binds the one argument and converts it to a native tree.
std::optional<brisel::ir::IR> tree_argument(const bind::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  // An IRNode view is accepted here as well as Python node objects, since the conversion copies
  // the tree inside a view.
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return std::nullopt;
  return python_to_ir(a[0]);
}

const bind::Signature to_json_sig("ir_to_json", "(obj)");
const bind::Signature to_json_pretty_sig("ir_to_json_pretty", "(obj)");
const bind::Signature to_json_compact_sig("ir_to_json_compact", "(obj)");
const bind::Signature to_json_compact_pretty_sig("ir_to_json_compact_pretty", "(obj)");
const bind::Signature from_json_sig("ir_from_json", "(json)");

PyObject* ir_to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto tree = tree_argument(to_json_sig, args, nargs, kwnames);
  if (!tree) return nullptr;
  std::string out;
  brisel::ir::serialize_ir_json(*tree, out);
  return json_text(out);
}

PyObject* ir_to_json_pretty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto tree = tree_argument(to_json_pretty_sig, args, nargs, kwnames);
  if (!tree) return nullptr;
  std::string out;
  brisel::ir::serialize_ir_json_pretty(*tree, out);
  return json_text(out);
}

PyObject* ir_to_json_compact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto tree = tree_argument(to_json_compact_sig, args, nargs, kwnames);
  if (!tree) return nullptr;
  return json_text(brisel::ir::compact_json(*tree));
}

PyObject* ir_to_json_compact_pretty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto tree = tree_argument(to_json_compact_pretty_sig, args, nargs, kwnames);
  if (!tree) return nullptr;
  return json_text(brisel::ir::compact_json_pretty(*tree));
}

PyObject* ir_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(from_json_sig, args, nargs, kwnames, a)) return nullptr;
  auto text = bind::to_str(a[0], "json");
  if (!text) return nullptr;
  auto tree = brisel::ir::deserialize_ir_json(*text);
  // A parse failure is a native error value and not a Python exception, so it has to be turned
  // into a ValueError here.
  if (!tree) {
    std::string message = "JSON deserialization error: " + tree.error().text();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  return ir_to_python(std::move(*tree));
}

// The part of the doc text before "--" is the form CPython reads as the function's signature, so
// the name and parameter must stay in step with the Signature objects above. The flags match the
// four-parameter functions, and the cast through a plain function pointer only satisfies the
// field's type. The definitions live at namespace scope because CPython keeps pointers to them for
// the life of the functions.
#define BRISEL_IR_JSON_FN(name, param, doc) \
  PyMethodDef name##_def = {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), \
                            METH_FASTCALL | METH_KEYWORDS, #name "(" param ")\n--\n\n" doc};
BRISEL_IR_JSON_FN(ir_to_json, "obj", "Convert Python IR to JSON")
BRISEL_IR_JSON_FN(ir_to_json_pretty, "obj", "Convert Python IR to pretty JSON")
BRISEL_IR_JSON_FN(ir_to_json_compact, "obj", "Convert Python IR to compact JSON (minified)")
BRISEL_IR_JSON_FN(ir_to_json_compact_pretty, "obj", "Convert Python IR to compact JSON (pretty-printed)")
BRISEL_IR_JSON_FN(ir_from_json, "json", "Convert JSON to Python IR (Op nodes)")
#undef BRISEL_IR_JSON_FN

}  // namespace ir_json_detail

int register_ir_json(PyObject* module) {
  using namespace ir_json_detail;
  for (PyMethodDef* def : {&ir_to_json_def, &ir_to_json_pretty_def, &ir_to_json_compact_def,
                           &ir_to_json_compact_pretty_def, &ir_from_json_def}) {
    // A failure stops at once; functions added before it are not taken out of the module again.
    if (bind::add_function(module, def) < 0) return -1;
  }
  return 0;
}

}  // namespace brisel::kiln::ir
