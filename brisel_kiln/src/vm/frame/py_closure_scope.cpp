/*
 * Implements a Python scope object that holds a dict of captured names and an optional parent, and
 * converts it to and from the VM's native scope chain. Lookup starts in the object's own dict and
 * moves up through the parent's _resolve; assignment moves up only when the parent can already
 * resolve the name. Both conversions recurse along closure parents, so a long chain also costs
 * native stack. Objects made by the Python constructor and by the native conversion both go
 * through make_scope, and they share the dict passed in instead of copying it.
 */
#include "brisel_kiln/src/vm/frame/py_closure_scope.h"

#include <string>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {
namespace py_closure_scope_detail {

// Takes its own references in the constructor and drops them in the destructor, so a caller still
// has to release the ones it holds. Because captured is the caller's dict itself, a _set that
// lands here is seen by everyone else holding that dict.
struct ClosureScopeState {
  PyObject* captured = nullptr;  // owned dict
  PyObject* parent = nullptr;    // owned, null for none

  ClosureScopeState(PyObject* c, PyObject* p) : captured(Py_NewRef(c)), parent(Py_XNewRef(p)) {}
  // Nulls the source so that a moved-from state cannot release the same two objects a second time.
  ClosureScopeState(ClosureScopeState&& o) noexcept
      : captured(std::exchange(o.captured, nullptr)), parent(std::exchange(o.parent, nullptr)) {}
  ~ClosureScopeState() {
    bind::release_object(captured);
    bind::release_object(parent);
  }
};

// Declared ahead of its definition because make_scope needs the spec, while the spec needs the
// item table, which in turn needs the methods below.
extern const bind::ClassSpec closure_scope_spec;
bind::TypeCell closure_scope_cell;

const bind::Signature new_sig("ClosureScope.__new__", "(captured, parent=None)");

// Turns a None parent into null here, so the methods below need only a null test to learn whether
// a parent exists.
PyObject* make_scope(PyTypeObject* type, PyObject* captured, PyObject* parent) {
  return bind::new_instance(type, closure_scope_spec,
                            ClosureScopeState(captured, parent == Py_None ? nullptr : parent));
}

PyObject* closure_scope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  PyObject* captured = bind::expect_dict(a[0], "captured");
  if (!captured) return nullptr;
  return make_scope(type, captured, a.get(1, Py_None));
}

// Always returns null with an error set, so callers can return its result directly. If the import
// or the attribute lookup fails, that error is the one left pending.
PyObject* raise_name_error(PyObject* name) {
  PyObject* exc = PyImport_ImportModule("brisel.exc");
  if (!exc) return nullptr;
  PyObject* cls = PyObject_GetAttrString(exc, "BriselNameError");
  Py_DECREF(exc);
  if (!cls) return nullptr;
  // The N format hands the new string over to the call, so it needs no release here.
  PyObject* err = PyObject_CallFunction(cls, "N", PyUnicode_FromFormat("name '%U' is not defined", name));
  Py_DECREF(cls);
  if (!err) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err)), err);
  Py_DECREF(err);
  return nullptr;
}

const bind::Signature resolve_sig("ClosureScope._resolve", "(name)");
PyObject* closure_scope_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(resolve_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::to_str(a[0], "name")) return nullptr;
  auto s = bind::borrow<ClosureScopeState>(self);
  if (!s) return nullptr;
  // The result is borrowed, and null means either a missing key or a failed lookup; only the
  // pending error tells them apart.
  PyObject* hit = PyDict_GetItemWithError(s->captured, a[0]);
  if (!hit && PyErr_Occurred()) return nullptr;
  // A captured None counts as not found, so the search goes on to the parent.
  if (hit && hit != Py_None) return Py_NewRef(hit);
  if (s->parent) {
    // The parent is duck-typed: any object with _resolve takes part. A plain dict has no such
    // attribute, so the search stops there with the name error.
    const int has = PyObject_HasAttrStringWithError(s->parent, "_resolve");
    if (has < 0) return nullptr;
    if (has) return PyObject_CallMethod(s->parent, "_resolve", "O", a[0]);
  }
  return raise_name_error(a[0]);
}

const bind::Signature set_sig("ClosureScope._set", "(name, value)");
// Writes to the scope that already knows the name, or here if none does. With x captured here and
// y in the parent, setting y goes to the parent's _set, while setting a new name z stores it in
// this dict.
PyObject* closure_scope_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::to_str(a[0], "name")) return nullptr;
  auto s = bind::borrow<ClosureScopeState>(self);
  if (!s) return nullptr;
  PyObject* name = a[0];
  PyObject* value = a[1];
  // Presence alone decides here: a key holding None is overwritten in this dict, although _resolve
  // would look past it.
  const int here = PyDict_Contains(s->captured, name);
  if (here < 0) return nullptr;
  if (!here && s->parent) {
    const int has = PyObject_HasAttrStringWithError(s->parent, "_resolve");
    if (has < 0) return nullptr;
    if (has) {
      PyObject* found = PyObject_CallMethod(s->parent, "_resolve", "O", name);
      if (!found) {
        // The lookup was only a probe. Its error must not stay pending, because returning success
        // with an exception set is itself an error in CPython.
        PyErr_Clear();
      } else {
        Py_DECREF(found);
        // A parent that can resolve but has no _set falls through to the store below, which then
        // shadows the parent's name.
        const int can_set = PyObject_HasAttrStringWithError(s->parent, "_set");
        if (can_set < 0) return nullptr;
        if (can_set) {
          PyObject* r = PyObject_CallMethod(s->parent, "_set", "OO", name, value);
          if (!r) return nullptr;
          Py_DECREF(r);
          Py_RETURN_NONE;
        }
      }
    }
  }
  if (PyDict_SetItem(s->captured, name, value) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* closure_scope_reduce(PyObject* self, PyObject*) {
  auto s = bind::borrow<ClosureScopeState>(self);
  if (!s) return nullptr;
  return Py_BuildValue("(O(OO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), s->captured, Py_None);
}

void append_quoted(std::string& out, std::string_view key) {
  out += '"';
  // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative, pass
  // the control test below and be escaped one by one instead of copied.
  for (unsigned char c : key) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

PyObject* closure_scope_repr(PyObject* self) {
  auto s = bind::borrow<ClosureScopeState>(self);
  if (!s) return nullptr;
  std::string out = "<ClosureScope captured=[";
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  bool first = true;
  while (PyDict_Next(s->captured, &pos, &key, &value)) {
    // Keys that are not strings are left out. The first flag changes only after this test, so a
    // skipped key leaves no stray comma: keys "a", 3, "b" print as ["a", "b"].
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &n);
    if (!text) return nullptr;
    if (!first) out += ", ";
    first = false;
    append_quoted(out, std::string_view(text, static_cast<std::size_t>(n)));
  }
  out += "]>";
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

const bind::ClassItem closure_scope_items[] = {
    bind::method("_resolve", closure_scope_resolve, resolve_sig, "Resolve a name in the closure scope chain."),
    bind::method("_set", closure_scope_set, set_sig, "Set a name in the closure scope."),
    bind::method("__reduce__", closure_scope_reduce, ""),
    bind::slot(Py_tp_new, closure_scope_new),
    bind::slot(Py_tp_repr, closure_scope_repr),
};

const bind::ClassSpec closure_scope_spec = {
    .name = "ClosureScope",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Scope wrapper for closure capture.\n\nProvides _resolve() and _set() methods compatible with Scope chain "
           "lookup.\nFalls back to parent scope if name not found in captured values.",
    .layout = bind::layout_of<ClosureScopeState>(),
    .declared_items = closure_scope_items,
};

PyObject* globals_to_dict(const Globals& g) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  auto entries = g.snapshot();
  if (!entries) return dict;
  bool ok = true;
  // Every snapshot value is released here, so the loop runs to its end even after a failure and
  // merely stops converting.
  for (const auto& [name, v] : *entries) {
    if (ok) {
      PyObject* obj = value_to_py(v);
      ok = obj && PyDict_SetItemString(dict, name.c_str(), obj) == 0;
      Py_XDECREF(obj);
    }
    value_release(v);
  }
  if (!ok) Py_CLEAR(dict);
  return dict;
}

}  // namespace py_closure_scope_detail

using namespace py_closure_scope_detail;

PyTypeObject* type_object_ClosureScope() { return bind::get_type_object(closure_scope_cell, closure_scope_spec); }

PyObject* native_scope_to_py(const NativeClosureScope& scope) {
  PyTypeObject* type = type_object_ClosureScope();
  if (!type) return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [name, v] : scope.captured()) {
    if (scope.is_defined_name(name)) continue;
    PyObject* obj = value_to_py(v);
    const int r = obj ? PyDict_SetItemString(dict, name.c_str(), obj) : -1;
    Py_XDECREF(obj);
    if (r < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  PyObject* parent = nullptr;
  const ParentScope& p = scope.parent();
  switch (p.kind()) {
    case ParentScope::Kind::None: parent = Py_NewRef(Py_None); break;
    case ParentScope::Kind::Closure:
      // Recurses up the chain; a closure link without a scope becomes None, the same as having no
      // parent.
      parent = p.closure_scope() ? native_scope_to_py(*p.closure_scope()) : Py_NewRef(Py_None);
      break;
    case ParentScope::Kind::PyGlobals: parent = Py_NewRef(p.py_dict()); break;
    case ParentScope::Kind::Globals:
      parent = p.standalone_globals() ? globals_to_dict(*p.standalone_globals()) : Py_NewRef(Py_None);
      break;
  }
  // An absent parent is None by now, so null can only mean that converting the parent failed.
  if (!parent) {
    Py_DECREF(dict);
    return nullptr;
  }
  // The new object holds its own references, so both local ones are dropped whether or not this
  // succeeds.
  PyObject* out = make_scope(type, dict, parent);
  Py_DECREF(dict);
  Py_DECREF(parent);
  return out;
}

namespace py_closure_scope_detail {

// A function word in a scope made from Python: no collection of the table
// finds every holder of such a scope, so the entry stays.
void pin_function(std::uint32_t index) {
  // Without a current table, or with an index past its end, nothing is pinned and no error is
  // raised.
  FunctionTable* table = current_tables().functions;
  if (table && index < table->entries.size()) table->entries[index].pinned = true;
}

}  // namespace py_closure_scope_detail

SharedScope py_scope_to_native(PyObject* obj) {
  PyTypeObject* type = type_object_ClosureScope();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    PyErr_SetString(PyExc_TypeError, "Expected ClosureScope for py_scope_to_native");
    return nullptr;
  }
  auto s = bind::borrow<ClosureScopeState>(obj);
  if (!s) return nullptr;
  CaptureMap captured;
  bool ok = true;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  const Py_ssize_t size = PyDict_GET_SIZE(s->captured);
  while (ok && PyDict_Next(s->captured, &pos, &key, &value)) {
    // Converting a value may run Python code that alters the dict, so its size is compared with
    // the one at the start on each step.
    if (PyDict_GET_SIZE(s->captured) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      ok = false;
      break;
    }
    // A key that is not a string fails the whole conversion, unlike in the repr, which skips it.
    auto name = bind::to_str(key, nullptr);
    if (!name) {
      ok = false;
      break;
    }
    // PyDict_Next only lends the value, while the conversion is handed a reference of its own.
    Py_INCREF(value);
    auto v = value_from_py_taking(value);
    if (!v) {
      ok = false;
      break;
    }
    if (v->is_vmfunc()) py_closure_scope_detail::pin_function(v->index());
    auto [it, inserted] = captured.emplace(std::string(*name), *v);
    // The first entry for a name is kept, and the duplicate's value is given back because the map
    // did not take it.
    if (!inserted) value_release(*v);
  }
  if (!ok) {
    for (const auto& [n, v] : captured) value_release(v);
    return nullptr;
  }
  ParentScope parent;
  // A parent that is neither a ClosureScope nor a dict is dropped without an error, leaving the
  // default link.
  if (s->parent && PyObject_TypeCheck(s->parent, type)) {
    SharedScope up = py_scope_to_native(s->parent);
    if (!up) {
      // The map does not release its values by itself, so each failure path before the final
      // handover has to do it.
      for (const auto& [n, v] : captured) value_release(v);
      return nullptr;
    }
    parent = ParentScope::closure(std::move(up));
  } else if (s->parent && PyDict_Check(s->parent)) {
    parent = ParentScope::py_globals(Py_NewRef(s->parent));
  }
  return NativeClosureScope::make(std::move(captured), std::move(parent));
}

}  // namespace brisel::kiln::vm
