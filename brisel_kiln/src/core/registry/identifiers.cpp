// Identifier resolution: `_`, then the context's locals, then its globals
// (no builtins here); an unbound name raises the package's name error with
// a did-you-mean suggestion.
#include <string>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/scope/py_scope.h"
#include "brisel_kiln/src/core/scope/scope.h"

namespace brisel::kiln::core::registry {
namespace identifiers_detail {

// The locals' binding of `name`: 1 found (`out` set), 0 not there, -1 when
// taking the truth of `contains` raised. Other failures count as not there.
int from_locals(const Registry& r, PyObject* name, Owned& out) {
  const Names& n = *names();
  Owned locals(locals_of(r));
  if (!locals) {
    PyErr_Clear();
    return 0;
  }
  if (Py_IS_TYPE(locals.get(), type_object_Scope())) {
    // A Scope of exactly that class answers without its method calls.
    auto text = bind::to_str(name, "name");
    if (!text) {
      PyErr_Clear();
      return 0;
    }
    auto scope = bind::borrow<ScopeCore>(locals.get());
    if (!scope) {
      PyErr_Clear();
      return 0;
    }
    PyObject* value = scope->get(*text);  // a bound name never holds null
    if (!value) return 0;
    out = Owned(Py_NewRef(value));
    return 1;
  }
  Owned has(PyObject_CallMethodOneArg(locals.get(), n.contains, name));
  if (!has) {
    PyErr_Clear();
    return 0;
  }
  int t = PyObject_IsTrue(has.get());
  if (t <= 0) return t;
  out = Owned(PyObject_CallMethodOneArg(locals.get(), n.get, name));
  if (!out) {
    PyErr_Clear();
    return 0;
  }
  return 1;
}

// The globals' binding by plain dictionary lookup (a subclass's own item
// lookup is not used): 1 found, 0 not there, -1 on a lookup error.
int from_globals(const Registry& r, PyObject* name, Owned& out) {
  Owned globals(PyObject_GetAttr(r.ctx, names()->globals));
  if (!globals) {
    PyErr_Clear();
    return 0;
  }
  if (!PyDict_Check(globals.get())) return 0;
  PyObject* value = nullptr;
  int found = PyDict_GetItemRef(globals.get(), name, &value);
  if (found > 0) out = Owned(value);
  return found;
}

// Appends the str keys of `mapping` (or first elements of its pairs).
void collect_names(PyObject* iterable, PyObject* candidates) {
  Owned it(PyObject_GetIter(iterable));
  if (!it) return;
  while (Owned item{PyIter_Next(it.get())}) {
    Owned key(PyTuple_Check(item.get()) && PyTuple_GET_SIZE(item.get()) > 0
                  ? Py_NewRef(PyTuple_GET_ITEM(item.get(), 0))
                  : Py_NewRef(item.get()));
    if (!PyUnicode_Check(key.get())) continue;
    if (PyList_Append(candidates, key.get()) < 0) return;
  }
}

// Local names, then global names, duplicates kept; every failure on the
// way leaves the candidates gathered so far.
PyObject* candidate_names(const Registry& r) {
  const Names& n = *names();
  PyObject* pending = PyErr_GetRaisedException();
  Owned candidates(PyList_New(0));
  if (candidates) {
    if (Owned locals{locals_of(r)}) {
      if (Owned items{PyObject_CallMethodNoArgs(locals.get(), n.items)}) collect_names(items.get(), candidates.get());
    }
    PyErr_Clear();
    if (Owned globals{PyObject_GetAttr(r.ctx, n.globals)}) {
      if (PyDict_Check(globals.get())) collect_names(globals.get(), candidates.get());
    }
    PyErr_Clear();
  }
  PyErr_SetRaisedException(pending);
  return candidates.release();
}

// The first suggestion, or null when the result is not a non-empty
// sequence of strings (a str is not one).
PyObject* first_suggestion(PyObject* result) {
  if (PyUnicode_Check(result) || !PySequence_Check(result)) return nullptr;
  Py_ssize_t size = PySequence_Size(result);
  if (size <= 0) {
    PyErr_Clear();
    return nullptr;
  }
  Owned first(PySequence_GetItem(result, 0));
  if (!first || !PyUnicode_Check(first.get())) {
    PyErr_Clear();
    return nullptr;
  }
  return first.release();
}

PyObject* raise_name_error(const Registry& r, PyObject* name) {
  Owned suggest(PyImport_ImportModule("brisel.suggest"));
  if (!suggest) return nullptr;
  Owned suggest_name(PyObject_GetAttrString(suggest.get(), "suggest_name"));
  if (!suggest_name) return nullptr;
  Owned candidates(candidate_names(r));
  if (!candidates) return nullptr;
  Owned result(PyObject_CallFunctionObjArgs(suggest_name.get(), name, candidates.get(), nullptr));
  if (!result) return nullptr;
  Owned suggestion(first_suggestion(result.get()));
  Owned exc_module(PyImport_ImportModule("brisel.exc"));
  if (!exc_module) return nullptr;
  Owned cls(PyObject_GetAttrString(exc_module.get(), "BriselNameError"));
  if (!cls) return nullptr;
  Owned positional(PyTuple_Pack(1, name));
  if (!positional) return nullptr;
  Owned keywords;
  if (suggestion) {
    Owned list(PyList_New(1));
    if (!list) return nullptr;
    PyList_SET_ITEM(list.get(), 0, suggestion.release());
    keywords = Owned(PyDict_New());
    if (!keywords || PyDict_SetItemString(keywords.get(), "suggestions", list.get()) < 0) return nullptr;
  }
  Owned exc(PyObject_Call(cls.get(), positional.get(), keywords.get()));
  if (!exc) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

}  // namespace identifiers_detail

PyObject* resolve_ident_impl(const Registry& r, PyObject* name, bool check) {
  using namespace identifiers_detail;
  if (PyUnicode_GET_LENGTH(name) == 1 && PyUnicode_READ_CHAR(name, 0) == '_') {
    return PyObject_GetAttr(r.ctx, names()->result);
  }
  Owned value;
  int found = from_locals(r, name, value);
  if (found < 0) return nullptr;
  if (found == 0) found = from_globals(r, name, value);
  if (found < 0) return nullptr;
  if (found > 0) return value.release();
  if (!check) return nullptr;
  return raise_name_error(r, name);
}

PyObject* raise_unbound_name(const Registry& r, PyObject* name) { return identifiers_detail::raise_name_error(r, name); }

PyObject* resolve_ident_impl(const Registry& r, std::string_view name, bool check) {
  // A local of a Scope of exactly that class is found by the text itself;
  // everything else takes the road of a str name.
  bool not_local = false;
  if (name != "_") {
    if (Owned locals{locals_of(r)}) {
      if (Py_IS_TYPE(locals.get(), type_object_Scope())) {
        if (auto scope = bind::borrow<ScopeCore>(locals.get())) {
          if (PyObject* value = scope->get(name)) return Py_NewRef(value);
          not_local = true;
        }
      }
    }
    PyErr_Clear();
  }
  Owned text(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!text) return nullptr;
  if (!not_local) return resolve_ident_impl(r, text.get(), check);
  using namespace identifiers_detail;
  Owned value;
  int found = from_globals(r, text.get(), value);
  if (found < 0) return nullptr;
  if (found > 0) return value.release();
  if (!check) return nullptr;
  return raise_name_error(r, text.get());
}

}  // namespace brisel::kiln::core::registry
