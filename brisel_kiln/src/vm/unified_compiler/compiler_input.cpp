/*
 * Gives the compiler one view of its input, whether an item is an IR node or a Python object.
 * CompileInput holds one or the other, and the helpers branch on which it is to read elements,
 * keywords, names and opcodes. Those returning InputStatus leave a Python exception set when they
 * fail, while name_of and block_statements clear the error and return nothing. Python items are
 * held by reference count, so they outlive the container they were read from.
 */
#include "brisel_kiln/src/vm/unified_compiler/compiler_input.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include <fmt/format.h>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::vm {

namespace {

// Null means the node has no plain item list. Dict and Call nodes fall in that group too, as their
// parts are not a single sequence.
const brisel::ir::Nodes* container_items(const brisel::ir::IR& node) {
  namespace bir = brisel::ir;
  if (const auto* op = node.as<bir::Op>()) return &op->args;
  if (const auto* l = node.as<bir::List>()) return &l->items;
  if (const auto* p = node.as<bir::Program>()) return &p->items;
  if (const auto* t = node.as<bir::Tuple>()) return &t->items;
  if (const auto* s = node.as<bir::Set>()) return &s->items;
  return nullptr;
}

std::optional<std::string> ir_text(const brisel::ir::IR& node) {
  namespace bir = brisel::ir;
  if (const auto* s = node.as<bir::String>()) return s->value;
  if (const auto* i = node.as<bir::Identifier>()) return i->name;
  if (const auto* r = node.as<bir::Ref>()) return r->name;
  return std::nullopt;
}

// The text of attribute `attr` of `obj` as a str; none (and no error) on
// any failure.
std::optional<std::string> text_attribute(PyObject* obj, const char* attr) {
  PyObject* value = PyObject_GetAttrString(obj, attr);
  std::optional<std::string> out;
  if (value) {
    Py_ssize_t n = 0;
    if (PyUnicode_Check(value))
      if (const char* s = PyUnicode_AsUTF8AndSize(value, &n)) out = std::string(s, static_cast<std::size_t>(n));
    Py_DECREF(value);
  }
  PyErr_Clear();
  return out;
}

// The sequence of a Python object: an Op object's args, else the object.
// A new reference.
PyObject* sequence_of(PyObject* obj) {
  // The record's args are borrowed, so a reference is taken in both cases and the caller releases
  // the result the same way.
  if (auto op = ir::borrow_op_record(obj)) return Py_NewRef(op->args);
  return Py_NewRef(obj);
}

// Flattens nested targets depth-first: ((a, b), c) yields a, b, c. An item without a name is left
// out silently. On the Python side lists are flattened like tuples, on the IR side just tuples.
void collect_into(const CompileInput& item, std::vector<std::string>& out) {
  if (PyObject* obj = item.py()) {
    if (PyTuple_Check(obj) || PyList_Check(obj)) {
      // The size is read again each round: a name read may run Python code.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) collect_into(CompileInput::python(PySequence_Fast_GET_ITEM(obj, i)), out);
      return;
    }
  } else if (const auto* t = item.node()->as<brisel::ir::Tuple>()) {
    for (const auto& e : t->items) collect_into(CompileInput::ir(e), out);
    return;
  }
  if (auto name = name_of(item)) out.push_back(std::move(*name));
}

}  // namespace

CompileInput CompileInput::python(PyObject* borrowed) { return take(Py_NewRef(borrowed)); }

// Takes over the caller's reference, which must not be released again; python() is the variant for
// a borrowed one.
CompileInput CompileInput::take(PyObject* owned) {
  CompileInput in;
  in.obj_ = owned;
  return in;
}

// A copy takes its own reference to the Python object, while node_ is copied as it is and the
// destructor releases nothing for it.
CompileInput::CompileInput(const CompileInput& o) : obj_(Py_XNewRef(o.obj_)), node_(o.node_) {}
CompileInput::CompileInput(CompileInput&& o) noexcept
    : obj_(std::exchange(o.obj_, nullptr)), node_(std::exchange(o.node_, nullptr)) {}
CompileInput& CompileInput::operator=(const CompileInput& o) {
  if (this != &o) {
    // The new reference is taken and both fields are set before the old object is released, since
    // that release can run Python code that must not find the item half assigned.
    PyObject* old = std::exchange(obj_, Py_XNewRef(o.obj_));
    node_ = o.node_;
    Py_XDECREF(old);
  }
  return *this;
}
CompileInput& CompileInput::operator=(CompileInput&& o) noexcept {
  if (this != &o) {
    PyObject* old = std::exchange(obj_, std::exchange(o.obj_, nullptr));
    node_ = std::exchange(o.node_, nullptr);
    Py_XDECREF(old);
  }
  return *this;
}
CompileInput::~CompileInput() { Py_XDECREF(obj_); }

// Linear search that returns the first match, or null when the key is absent. The pointer is good
// until entries changes.
const CompileInput* KeywordOperands::find(std::string_view key) const {
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

KeywordOperands keyword_operands(const brisel::ir::KwMap& map) {
  KeywordOperands out;
  out.entries.reserve(map.size());
  for (const auto& e : map.entries()) out.entries.push_back({e.key, CompileInput::ir(e.value)});
  return out;
}

// The caller must have checked that dict is a dict. On failure out may hold the entries read so
// far.
InputStatus keyword_operands(PyObject* dict, KeywordOperands& out) {
  out.entries.clear();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto text = bind::to_str(key, nullptr);
    if (!text) return brisel::unexpected(PythonRaised{});
    // PyDict_Next lends its references, so the value gets one of its own through python().
    out.entries.push_back({std::string(*text), CompileInput::python(value)});
  }
  return {};
}

// Gives the unqualified class name, so classes from different modules with the same name look
// alike. On failure the Python error stays set, and the caller must pass it on or clear it.
std::optional<std::string> python_type_name(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (!name) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  std::optional<std::string> out;
  if (s) out = std::string(s, static_cast<std::size_t>(n));
  Py_DECREF(name);
  return out;
}

InputStatus sequence_items(PyObject* seq, CompileInputs& out) {
  out.clear();
  // The length is read once. If the sequence shrinks while items are fetched, PySequence_GetItem
  // fails and the error is passed on.
  const Py_ssize_t n = PyObject_Length(seq);
  if (n < 0) return brisel::unexpected(PythonRaised{});
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) return brisel::unexpected(PythonRaised{});
    out.push_back(CompileInput::take(item));
  }
  return {};
}

InputStatus elements(const CompileInput& item, CompileInputs& out) {
  if (PyObject* obj = item.py()) {
    PyObject* seq = sequence_of(obj);
    InputStatus status = sequence_items(seq, out);
    Py_DECREF(seq);
    return status;
  }
  out.clear();
  // An IR node without items gives an empty list and success, whereas a Python object without a
  // length fails.
  if (const auto* items = container_items(*item.node()))
    for (const auto& e : *items) out.push_back(CompileInput::ir(e));
  return {};
}

// Reads one item without copying the rest. Index 3 of an IR node with two items raises IndexError
// with "index 3 out of range (len 2)"; a Python object reports its own error.
InputStatus element(const CompileInput& item, std::size_t index, CompileInput& out) {
  if (PyObject* obj = item.py()) {
    PyObject* seq = sequence_of(obj);
    PyObject* key = PyLong_FromSize_t(index);
    PyObject* got = key ? PyObject_GetItem(seq, key) : nullptr;
    Py_XDECREF(key);
    Py_DECREF(seq);
    if (!got) return brisel::unexpected(PythonRaised{});
    out = CompileInput::take(got);
    return {};
  }
  const auto* items = container_items(*item.node());
  if (!items) {
    PyErr_SetString(PyExc_TypeError, "node is not indexable");
    return brisel::unexpected(PythonRaised{});
  }
  if (index >= items->size()) {
    PyErr_SetString(PyExc_IndexError, fmt::format("index {} out of range (len {})", index, items->size()).c_str());
    return brisel::unexpected(PythonRaised{});
  }
  out = CompileInput::ir((*items)[index]);
  return {};
}

bool is_op(const CompileInput& item, brisel::ir::IROpCode code) {
  if (PyObject* obj = item.py()) {
    auto op = ir::borrow_op_record(obj);
    return op && op->ident == static_cast<std::int32_t>(code);
  }
  const auto* op = item.node()->as<brisel::ir::Op>();
  return op && op->opcode == code;
}

// An empty block gives an empty list, which differs from the nullopt of an item that is no block.
// A block whose items cannot be read also counts as no block, with the error cleared.
std::optional<CompileInputs> block_statements(const CompileInput& item) {
  if (!is_op(item, brisel::ir::IROpCode::OpBlock)) return std::nullopt;
  CompileInputs out;
  if (!elements(item, out)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

// Tries to read a name without raising. A plain str is its own name, and the three known classes
// keep theirs in different attributes. An IR String node counts as a name as well.
std::optional<std::string> name_of(const CompileInput& item) {
  PyObject* obj = item.py();
  if (!obj) return ir_text(*item.node());
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(s, static_cast<std::size_t>(n));
  }
  auto type = python_type_name(obj);
  if (!type) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (*type == "Identifier") return text_attribute(obj, "name");
  if (*type == "Ref") return text_attribute(obj, "ident");
  if (*type == "Lvalue") return text_attribute(obj, "value");
  return std::nullopt;
}

// The strict counterpart of name_of for callers that need text: failure is a raised exception, and
// out is then left unchanged.
InputStatus as_text(const CompileInput& item, std::string& out) {
  if (PyObject* obj = item.py()) {
    auto text = bind::to_str(obj, nullptr);
    if (!text) return brisel::unexpected(PythonRaised{});
    out = std::string(*text);
    return {};
  }
  auto text = ir_text(*item.node());
  if (!text) {
    PyErr_SetString(PyExc_TypeError, "expected string");
    return brisel::unexpected(PythonRaised{});
  }
  out = std::move(*text);
  return {};
}

std::vector<std::string> collect_names(const CompileInput& item) {
  std::vector<std::string> out;
  collect_into(item, out);
  return out;
}

// Like name_of for Python objects, but raising when there is no name, so an assignment target
// cannot be skipped unnoticed.
InputStatus lvalue_name(PyObject* obj, std::string& out) {
  auto text_of = [&](PyObject* value) -> InputStatus {
    auto text = bind::to_str(value, nullptr);
    if (!text) return brisel::unexpected(PythonRaised{});
    out = std::string(*text);
    return {};
  };
  if (PyUnicode_Check(obj)) return text_of(obj);
  auto type = python_type_name(obj);
  if (!type) return brisel::unexpected(PythonRaised{});
  // An Lvalue or Ref passes the failure of its name on.
  if (*type == "Lvalue" || *type == "Ref") {
    PyObject* value = PyObject_GetAttrString(obj, *type == "Ref" ? "ident" : "value");
    if (!value) return brisel::unexpected(PythonRaised{});
    InputStatus status = text_of(value);
    Py_DECREF(value);
    return status;
  }
  // text_attribute clears its own error, so an Identifier without a usable name falls through to
  // the general TypeError below.
  if (*type == "Identifier") {
    if (auto name = text_attribute(obj, "name")) {
      out = std::move(*name);
      return {};
    }
  }
  PyErr_Format(PyExc_TypeError, "Cannot extract variable name from type: %s", type->c_str());
  return brisel::unexpected(PythonRaised{});
}

}  // namespace brisel::kiln::vm
