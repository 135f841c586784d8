/*
 * Converts Python objects to FrozenValue trees and back, and offers both directions as the Python
 * functions `freeze` and `thaw`. `freeze_at` handles scalars and passes the rest to
 * `freeze_container`, which returns to it for children one level deeper; `thaw_py` recurses
 * through the thaw helpers in the same way. Failure travels as an empty optional, false or null
 * beside a pending Python exception. Freezing a str subclass can run Python code that changes the
 * containers being walked, and the list and dict loops are built for that. The calling thread must
 * hold the GIL.
 */
#include "brisel_kiln/src/freeze/py_freeze.h"

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::freeze {
namespace py_freeze_detail {

// One strong reference, dropped on scope exit.
struct Ref {
  // Owned: a borrowed pointer has to go through Py_NewRef first. Null is allowed, so the result of
  // a call can be wrapped before it is tested.
  PyObject* p;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
};

std::optional<FrozenValue> freeze_at(PyObject* obj, std::size_t depth);

// The UTF-8 text of a str; a lone surrogate becomes three U+FFFD, one per
// byte of its surrogate-passing form.
std::string str_text(PyObject* s) {
  Py_ssize_t size = 0;
  // Strict UTF-8 cannot express a lone surrogate, so this call fails on one; the error is then
  // cleared and the characters are encoded by hand, where U+20AC becomes E2 82 AC. The size is
  // passed along, so a zero character inside the text is kept.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size)) return std::string(utf8, static_cast<std::size_t>(size));
  PyErr_Clear();
  std::string out;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      out += "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A str subclass freezes as the text of str(obj); a failing str() is
// reported as unraisable and stands as "<unprintable {} object>".
std::string subclass_text(PyObject* obj) {
  Ref s(PyObject_Str(obj));
  if (s.p) return str_text(s.p);
  PyErr_WriteUnraisable(obj);
  Ref name(PyType_GetName(Py_TYPE(obj)));
  // `text` points into the name object, so `name` has to live until the result string is built.
  const char* text = name.p ? PyUnicode_AsUTF8(name.p) : nullptr;
  if (!text) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return std::string("<unprintable ") + text + " object>";
}

PyObject* raise_unfreezable(PyObject* obj) {
  Ref name(PyType_GetName(Py_TYPE(obj)));
  if (!name.p) return nullptr;
  return PyErr_Format(PyExc_TypeError, "cannot freeze type '%U'", name.p);
}

// The items of a list read from its storage by index, up to the smaller of
// the length at the start and the current one.
bool freeze_list_items(PyObject* list, std::vector<FrozenValue>& out, std::size_t depth) {
  // The current length is tested on every round because freezing an item can run Python code. A
  // list of 5 cut to 3 during item 1 gives 3 items; items appended meanwhile are not visited, so
  // the loop ends.
  const Py_ssize_t start = PyList_GET_SIZE(list);
  out.reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(list); ++i) {
    Ref item(PyList_GetItemRef(list, i));
    if (!item.p) return false;
    auto v = freeze_at(item.p, depth);
    if (!v) return false;
    out.push_back(std::move(*v));
  }
  return true;
}

// Two checks catch a dict altered while it is walked: the size is compared before each step, and
// `seen` notices keys swapped at an equal size once the walk runs too long. With a start size of
// 2, a third pair raises the panic.
bool freeze_dict(PyObject* dict, FrozenDict& out, std::size_t depth) {
  const Py_ssize_t start = PyDict_GET_SIZE(dict);
  out.pairs.reserve(static_cast<std::size_t>(start));
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  for (;;) {
    if (PyDict_GET_SIZE(dict) != start) {
      bind::raise_panic("dictionary changed size during iteration");
      return false;
    }
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(dict, &pos, &k, &v)) return true;
    if (++seen > start) {
      bind::raise_panic("dictionary keys changed during iteration");
      return false;
    }
    // PyDict_Next lends its pointers, and freezing the key may run code that drops the entry, so
    // both are held before either is frozen.
    Ref key(Py_NewRef(k));
    Ref value(Py_NewRef(v));
    auto fk = freeze_at(key.p, depth);
    if (!fk) return false;
    auto fv = freeze_at(value.p, depth);
    if (!fv) return false;
    out.pairs.emplace_back(std::move(*fk), std::move(*fv));
  }
}

// "{what} iteration should be infallible: {Type}: {message}".
void panic_iteration(const char* what) {
  // Taking the exception also clears it, so PyObject_Str below runs with none pending.
  PyObject* exc = PyErr_GetRaisedException();
  std::string text = std::string(what) + " iteration should be infallible";
  if (exc) {
    Ref name(PyType_GetName(Py_TYPE(exc)));
    Ref msg(PyObject_Str(exc));
    const char* n = name.p ? PyUnicode_AsUTF8(name.p) : nullptr;
    const char* m = msg.p ? PyUnicode_AsUTF8(msg.p) : nullptr;
    PyErr_Clear();
    text += std::string(": ") + (n ? n : "?") + ": " + (m ? m : "?");
    Py_DECREF(exc);
  }
  bind::raise_panic(text);
}

// Uses the iterator protocol, so a subclass's own `__iter__` counts, unlike for lists and dicts.
// Iterator errors become a panic such as "set iteration should be infallible: RuntimeError: Set
// changed size during iteration"; errors from freezing an item pass through unchanged.
bool freeze_set(PyObject* set, std::vector<FrozenValue>& out, std::size_t depth) {
  const char* what = PyFrozenSet_Check(set) ? "frozenset" : "set";
  Ref it(PyObject_GetIter(set));
  if (!it.p) {
    panic_iteration(what);
    return false;
  }
  for (;;) {
    Ref item(PyIter_Next(it.p));
    // Null stands for both the end and an error; the pending exception tells them apart.
    if (!item.p) {
      if (!PyErr_Occurred()) return true;
      panic_iteration(what);
      return false;
    }
    auto v = freeze_at(item.p, depth);
    if (!v) return false;
    out.push_back(std::move(*v));
  }
}

// The depth test precedes the type tests, so 1000 containers may nest, and whatever arrives at
// depth 1000 gets RecursionError, even an unsupported type. Subclasses match too, and their own
// type is not recorded.
std::optional<FrozenValue> freeze_container(PyObject* obj, std::size_t depth) {
  if (depth >= kMaxFrozenDepth) {
    PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while freezing");
    return std::nullopt;
  }
  FrozenValue out;
  const std::size_t inner = depth + 1;
  if (PyList_Check(obj)) {
    if (!freeze_list_items(obj, out.v.emplace<FrozenList>().items, inner)) return std::nullopt;
  } else if (PyTuple_Check(obj)) {
    auto& items = out.v.emplace<FrozenTuple>().items;
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // A borrowed item is enough: a tuple does not change and keeps its items alive.
      auto v = freeze_at(PyTuple_GET_ITEM(obj, i), inner);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
  } else if (PyDict_Check(obj)) {
    if (!freeze_dict(obj, out.v.emplace<FrozenDict>(), inner)) return std::nullopt;
  } else if (PyAnySet_Check(obj)) {
    if (!freeze_set(obj, out.v.emplace<FrozenSet>().items, inner)) return std::nullopt;
  } else {
    raise_unfreezable(obj);
    return std::nullopt;
  }
  return out;
}

// Bool is tested before int because it is a subclass of int; True would otherwise freeze as
// Int(1). Scalars are accepted at any depth.
std::optional<FrozenValue> freeze_at(PyObject* obj, std::size_t depth) {
  if (obj == Py_None) return FrozenValue::none();
  if (PyBool_Check(obj)) return FrozenValue::boolean(obj == Py_True);
  if (PyLong_Check(obj)) {
    const long long v = PyLong_AsLongLong(obj);
    // -1 is also a valid result, hence the second test. 2**63 - 1 passes; 2**63 and anything below
    // -2**63 raise OverflowError.
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "integer too large to freeze (max i64)");
      return std::nullopt;
    }
    return FrozenValue::integer(v);
  }
  if (PyFloat_Check(obj)) return FrozenValue::real(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_Check(obj)) return FrozenValue::string(PyUnicode_CheckExact(obj) ? str_text(obj) : subclass_text(obj));
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    FrozenValue out;
    out.v.emplace<FrozenBytes>().data.assign(data, data + PyBytes_GET_SIZE(obj));
    return out;
  }
  return freeze_container(obj, depth);
}

// Thawing: children before their container.
PyObject* thaw_items(const std::vector<FrozenValue>& items, PyObject* list) {
  // Takes over `list`, which must be new and have one empty slot per item. Null is passed on, so a
  // PyList_New call can stand directly as the argument.
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = thaw_py(items[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // The slot takes over the reference to `item`, so it is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Pairs are set in order, so among equal keys the first key stays and the last value wins: 1 to
// "a", then True to "b", gives {1: "b"}. A key that cannot be hashed, such as a list, ends in
// TypeError.
PyObject* thaw_dict(const FrozenDict& d) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [k, v] : d.pairs) {
    Ref key(thaw_py(k));
    if (!key.p) break;
    Ref value(thaw_py(v));
    if (!value.p || PyDict_SetItem(dict, key.p, value.p) < 0) break;
  }
  // Every break leaves an exception pending, and that is the signal here. `thaw_py` must therefore
  // be entered with none pending, or a finished dict would be dropped.
  if (PyErr_Occurred()) Py_CLEAR(dict);
  return dict;
}

// FrozenSet does not record whether it came from a set or a frozenset, so the result is a set;
// equal items merge.
PyObject* thaw_set(const FrozenSet& s) {
  PyObject* set = PySet_New(nullptr);
  if (!set) return nullptr;
  for (const FrozenValue& v : s.items) {
    Ref item(thaw_py(v));
    if (!item.p || PySet_Add(set, item.p) < 0) {
      Py_DECREF(set);
      return nullptr;
    }
  }
  return set;
}

const bind::Signature freeze_sig("freeze", "(obj)");
const bind::Signature thaw_sig("thaw", "(data)");

PyObject* freeze_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(freeze_sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<FrozenValue> value = freeze_py(a[0]);
  if (!value) return nullptr;
  std::vector<std::uint8_t> out;
  encode_frozen(*value, out);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

PyObject* thaw_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(thaw_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* data = bind::expect_type(a[0], &PyBytes_Type, "PyBytes", "data");
  if (!data) return nullptr;
  // The span views the bytes object's own buffer without a copy; the decoded tree holds its own
  // data.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  auto value = decode_frozen(bytes);
  if (!value) {
    PyErr_SetString(PyExc_RuntimeError, value.error().display().c_str());
    return nullptr;
  }
  return thaw_py(*value);
}

// Python picks the call form from ml_flags, so the flags in the definitions must match the real
// signature: METH_FASTCALL | METH_KEYWORDS for the four parameters used here.
template <class F>
PyCFunction as_cfunction(F fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace py_freeze_detail

std::optional<FrozenValue> freeze_py(PyObject* obj) { return py_freeze_detail::freeze_at(obj, 0); }

PyObject* thaw_py(const FrozenValue& value) {
  using namespace py_freeze_detail;
  switch (value.kind()) {
    case FrozenKind::Int: return PyLong_FromLongLong(std::get<0>(value.v));
    case FrozenKind::Float: return PyFloat_FromDouble(std::get<1>(value.v));
    case FrozenKind::String: {
      const std::string& s = std::get<2>(value.v);
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case FrozenKind::Bool: return PyBool_FromLong(std::get<3>(value.v));
    case FrozenKind::None: Py_RETURN_NONE;
    case FrozenKind::List: {
      const auto& items = std::get<FrozenList>(value.v).items;
      return thaw_items(items, PyList_New(static_cast<Py_ssize_t>(items.size())));
    }
    case FrozenKind::Tuple: {
      const auto& items = std::get<FrozenTuple>(value.v).items;
      // The tuple is built by way of a list so that `thaw_items` serves both; PyList_AsTuple takes
      // references of its own, and Ref then drops the list.
      Ref list(thaw_items(items, PyList_New(static_cast<Py_ssize_t>(items.size()))));
      return list.p ? PyList_AsTuple(list.p) : nullptr;
    }
    case FrozenKind::Dict: return thaw_dict(std::get<FrozenDict>(value.v));
    case FrozenKind::Set: return thaw_set(std::get<FrozenSet>(value.v));
    case FrozenKind::Bytes: {
      const auto& data = std::get<FrozenBytes>(value.v).data;
      // An empty vector may give a null pointer; with size 0 Python returns an empty bytes object.
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
    }
    case FrozenKind::Struct:
      // `freeze_container` builds no Struct, so one that arrives here comes from bytes or trees
      // made elsewhere.
      return PyErr_Format(PyExc_TypeError, "cannot thaw struct '%s' without a struct registry",
                          std::get<FrozenStruct>(value.v).type_name.c_str());
  }
  return nullptr;
}

PyMethodDef freeze_def = {"freeze", py_freeze_detail::as_cfunction(py_freeze_detail::freeze_fn),
                          METH_FASTCALL | METH_KEYWORDS,
                          "freeze(obj)\n--\n\nSerialize a value to bytes of the compact binary encoding "
                          "(builtin: freeze(value) -> bytes)."};
PyMethodDef thaw_def = {"thaw", py_freeze_detail::as_cfunction(py_freeze_detail::thaw_fn),
                        METH_FASTCALL | METH_KEYWORDS,
                        "thaw(data)\n--\n\nRead bytes of the compact binary encoding back into a value "
                        "(builtin: thaw(bytes) -> value)."};

int register_freeze(PyObject* module) {
  if (bind::add_function(module, &freeze_def) < 0) return -1;
  return bind::add_function(module, &thaw_def);
}

PyObject* new_unbound_freeze_function(const char* name) {
  // Guarded copies of the definitions, made once: the guard's trampolines
  // are a fixed pool, and the function objects point at their definition.
  static PyMethodDef* defs[2] = {nullptr, nullptr};
  const int which = std::strcmp(name, "freeze") == 0 ? 0 : std::strcmp(name, "thaw") == 0 ? 1 : -1;
  if (which < 0) return nullptr;
  // The slot is filled after `guard_method` succeeds, so a failed attempt leaves it null and the
  // next call tries again.
  if (!defs[which]) {
    PyMethodDef* def = which == 0 ? &freeze_def : &thaw_def;
    PyCFunction guarded = bind::guard_method(def->ml_flags, def->ml_meth);
    if (!guarded) return nullptr;
    defs[which] = new PyMethodDef{def->ml_name, guarded, def->ml_flags, def->ml_doc};
  }
  return PyCFunction_NewEx(defs[which], nullptr, nullptr);
}

}  // namespace brisel::kiln::freeze
