// `match`: the OP_MATCH handler and the matcher of the pattern classes.
//
// A pattern's bindings are gathered first and applied only once the whole
// pattern matched, so a failed pattern binds nothing. The pattern objects
// are read through their attributes, each read its own short borrow, so
// code a literal, guard or body runs may use the same objects again.
#include <string>
#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/ir/py_nodes.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"

namespace brisel::kiln::core::registry {
namespace match_detail {

// The values must agree with the numbers ir::pattern_tag_of returns, so the order matters.
enum Tag { kWildcard, kLiteral, kVar, kOr, kTuple, kStruct, kEnum };

struct MatchNames {
  PyObject* name;
  PyObject* patterns;
  PyObject* variant;
  PyObject* fields;
  PyObject* variant_name;
  PyObject* push_scope_with_capture;
};

// Interned once per process; null with the error set when making them fails.
const MatchNames* match_names() {
  static const MatchNames* made = [] () -> const MatchNames* {
    static MatchNames n{};
    n.name = PyUnicode_InternFromString("name");
    n.patterns = PyUnicode_InternFromString("patterns");
    n.variant = PyUnicode_InternFromString("variant");
    n.fields = PyUnicode_InternFromString("fields");
    n.variant_name = PyUnicode_InternFromString("variant_name");
    n.push_scope_with_capture = PyUnicode_InternFromString("push_scope_with_capture");
    bool ok = n.name && n.patterns && n.variant && n.fields && n.variant_name && n.push_scope_with_capture;
    return ok ? &n : nullptr;
  }();
  return made;
}

// Truth of `left == right`, the left operand's comparison first.
MatchOutcome equal(PyObject* left, PyObject* right) {
  Owned eq(PyObject_RichCompare(left, right, Py_EQ));
  // A comparison that raises is an error of the whole match, not a mismatch.
  if (!eq) return MatchOutcome::Raised;
  int t = PyObject_IsTrue(eq.get());
  if (t < 0) return MatchOutcome::Raised;
  return t ? MatchOutcome::Matched : MatchOutcome::NoMatch;
}

// The items of an iterable in order; false with the error set.
bool collect(PyObject* iterable, OwnedList& out) {
  Owned it(PyObject_GetIter(iterable));
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it.get())) out.emplace_back(item);
  // PyIter_Next returns null both at the end and on failure; the error indicator separates the
  // two.
  return !PyErr_Occurred();
}

// The name the subject's type goes by: a struct's own name, else its
// Python class's __name__.
bool subject_type_name(PyObject* subject, std::string& out) {
  if (vm::is_struct_object(subject)) {
    if (auto name = vm::struct_object_type_name(subject)) {
      out = std::move(*name);
      return true;
    }
  }
  Owned name(PyType_GetName(Py_TYPE(subject)));
  if (!name) return false;
  auto text = bind::to_str(name.get(), nullptr);
  if (!text) return false;
  // Copied out because `name`, which owns the text, is released on return.
  out.assign(text->data(), text->size());
  return true;
}

// Tries the alternatives in order and stops at the first that matches or raises; for 1 | 2 against
// 2, the first gives NoMatch and the second decides. No alternatives means no match.
MatchOutcome match_or(const Registry& r, PyObject* pattern, PyObject* value, Bindings& out) {
  Owned alternatives(PyObject_GetAttr(pattern, match_names()->patterns));
  if (!alternatives) return MatchOutcome::Raised;
  Owned it(PyObject_GetIter(alternatives.get()));
  if (!it) return MatchOutcome::Raised;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Owned alternative(raw);
    // Fresh for each alternative, so nothing a failed one gathered can reach `out`.
    Bindings found;
    MatchOutcome m = match_pattern_impl(r, alternative.get(), value, found);
    if (m == MatchOutcome::NoMatch) continue;
    if (m == MatchOutcome::Matched) {
      for (auto& b : found) out.push_back(std::move(b));
    }
    return m;
  }
  return PyErr_Occurred() ? MatchOutcome::Raised : MatchOutcome::NoMatch;
}

// Compares type names as text, then reads each listed field from the subject and binds it under
// the field's own name. Name "Shape" with variant "Circle" expects exactly "Shape.Circle". An
// empty field list makes this a test of the type alone.
MatchOutcome match_struct(PyObject* pattern, PyObject* value, Bindings& out) {
  const MatchNames& n = *match_names();
  Owned name(PyObject_GetAttr(pattern, n.name));
  if (!name) return MatchOutcome::Raised;
  Owned variant(PyObject_GetAttr(pattern, n.variant));
  if (!variant) return MatchOutcome::Raised;
  Owned fields(PyObject_GetAttr(pattern, n.fields));
  if (!fields) return MatchOutcome::Raised;

  auto base = bind::to_str(name.get(), nullptr);
  if (!base) return MatchOutcome::Raised;
  std::string expected(*base);
  if (variant.get() != Py_None) {
    auto v = bind::to_str(variant.get(), nullptr);
    if (!v) return MatchOutcome::Raised;
    expected.append(".").append(*v);
  }
  std::string actual;
  if (!subject_type_name(value, actual)) return MatchOutcome::Raised;
  if (actual != expected) return MatchOutcome::NoMatch;

  Owned it(PyObject_GetIter(fields.get()));
  if (!it) return MatchOutcome::Raised;
  Bindings found;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Owned field(raw);
    // Checked before the read: a name that is not a string would make PyObject_GetAttr fail, and
    // that error would be cleared below as a mere mismatch.
    if (!bind::to_str(field.get(), nullptr)) return MatchOutcome::Raised;
    Owned attr(PyObject_GetAttr(value, field.get()));
    if (!attr) {
      PyErr_Clear();  // a field the subject lacks is no match
      return MatchOutcome::NoMatch;
    }
    found.emplace_back(std::move(field), std::move(attr));
  }
  // The loop also ends when the iterator fails, so this must come before anything is handed to
  // `out`.
  if (PyErr_Occurred()) return MatchOutcome::Raised;
  for (auto& b : found) out.push_back(std::move(b));
  return MatchOutcome::Matched;
}

// Looks the enum up by name at each match, takes the variant from it and compares with ==. An
// unknown enum or variant raises instead of failing to match, and nothing is bound.
MatchOutcome match_enum(const Registry& r, PyObject* pattern, PyObject* value) {
  Owned enum_name(PyObject_GetAttr(pattern, names()->enum_name));
  if (!enum_name) return MatchOutcome::Raised;
  Owned variant_name(PyObject_GetAttr(pattern, match_names()->variant_name));
  if (!variant_name) return MatchOutcome::Raised;
  Owned enum_obj(resolve_ident_impl(r, enum_name.get(), true));
  if (!enum_obj) return MatchOutcome::Raised;
  Owned variant(PyObject_GetAttr(enum_obj.get(), variant_name.get()));
  if (!variant) return MatchOutcome::Raised;
  return equal(variant.get(), value);
}

// Elements [from, to) against the items from `first_item` on, in order.
MatchOutcome match_run(const Registry& r, const OwnedList& elements, const OwnedList& items, std::size_t from,
                       std::size_t to, std::size_t first_item, Bindings& out) {
  // With from 2, to 4 and first_item 5, elements 2 and 3 meet items 5 and 6. The caller must
  // ensure those items exist. Bindings made before a mismatch stay in `out`, so callers pass a
  // list they can discard.
  for (std::size_t i = from; i < to; ++i) {
    MatchOutcome m = match_pattern_impl(r, elements[i].get(), items[first_item + (i - from)].get(), out);
    if (m != MatchOutcome::Matched) return m;
  }
  return MatchOutcome::Matched;
}

}  // namespace match_detail

// Draws all items from the subject first, since the count decides whether the pattern can fit. Any
// iterable will do: the string "ab" gives the items "a" and "b".
MatchOutcome match_tuple_impl(const Registry& r, PyObject* patterns, PyObject* value, Bindings& out) {
  OwnedList items;
  {
    Owned it(PyObject_GetIter(value));
    if (!it) {
      PyErr_Clear();  // a subject that cannot be iterated is no match
      return MatchOutcome::NoMatch;
    }
    while (PyObject* item = PyIter_Next(it.get())) items.emplace_back(item);
    // An iteration that starts and then fails is an error, unlike a subject that cannot be
    // iterated at all.
    if (PyErr_Occurred()) return MatchOutcome::Raised;
  }
  OwnedList elements;
  if (!match_detail::collect(patterns, elements)) return MatchOutcome::Raised;

  const std::size_t p = elements.size();
  const std::size_t n = items.size();
  // Holds the index of the rest element; p is past the last index and so stands for no rest.
  std::size_t star = p;  // none
  for (std::size_t i = 0; i < p; ++i) {
    PyObject* e = elements[i].get();
    if (!ir::is_star_element(e)) continue;
    // Slot 1 of a rest element is the name it binds. It is checked before the test for a second
    // rest, so a bad name raises even there.
    if (!bind::to_str(PyTuple_GET_ITEM(e, 1), nullptr)) return MatchOutcome::Raised;
    if (star != p) return MatchOutcome::NoMatch;  // two rests cannot be told apart
    star = i;
  }

  Bindings found;
  if (star == p) {
    if (n != p) return MatchOutcome::NoMatch;
    MatchOutcome m = match_detail::match_run(r, elements, items, 0, p, 0, found);
    if (m != MatchOutcome::Matched) return m;
  } else {
    // p counts the rest element, so at least p - 1 items are needed. For [a, *m, b], one item
    // fails (2 < 3) and two leave the rest empty. This also keeps rest_end from falling below
    // star.
    if (n + 1 < p) return MatchOutcome::NoMatch;
    MatchOutcome m = match_detail::match_run(r, elements, items, 0, star, 0, found);
    if (m != MatchOutcome::Matched) return m;
    // The suffix takes the last items; the rest is what lies between.
    std::size_t rest_end = n - (p - 1 - star);
    // For [a, *m, b] against five items, star is 1 and rest_end is 5 - 1 = 4: b takes item 4 and
    // the rest is items 1 to 3.
    m = match_detail::match_run(r, elements, items, star + 1, p, rest_end, found);
    if (m != MatchOutcome::Matched) return m;
    // The rest is a new list whatever the subject's type, made only once the prefix and suffix
    // have matched.
    Owned rest(PyList_New(static_cast<Py_ssize_t>(rest_end - star)));
    if (!rest) return MatchOutcome::Raised;
    for (std::size_t i = star; i < rest_end; ++i) {
      // PyList_SET_ITEM takes over a reference, and `items` keeps its own, hence the new one.
      PyList_SET_ITEM(rest.get(), static_cast<Py_ssize_t>(i - star), Py_NewRef(items[i].get()));
    }
    // Recorded last: [a, *m, b] yields its bindings in the order a, b, m.
    found.emplace_back(Owned(Py_NewRef(PyTuple_GET_ITEM(elements[star].get(), 1))), std::move(rest));
  }
  // The caller's list is touched only here, after every element has matched.
  for (auto& b : found) out.push_back(std::move(b));
  return MatchOutcome::Matched;
}

// Picks the matcher by the pattern's tag; or and tuple patterns come back here for their parts.
// NoMatch leaves no error set, while Raised means one is set and the whole match must stop.
MatchOutcome match_pattern_impl(const Registry& r, PyObject* pattern, PyObject* value, Bindings& out) {
  // The matchers below use match_names() without a null test, so this check has to come first.
  if (!match_detail::match_names()) return MatchOutcome::Raised;
  switch (ir::pattern_tag_of(pattern)) {
    case match_detail::kWildcard:
      return MatchOutcome::Matched;
    case match_detail::kLiteral: {
      Owned node(PyObject_GetAttr(pattern, names()->value));
      if (!node) return MatchOutcome::Raised;
      // The literal is a node, evaluated anew each time the pattern is tried.
      Owned literal(exec_stmt(r, node.get()));
      if (!literal) return MatchOutcome::Raised;
      return match_detail::equal(literal.get(), value);
    }
    case match_detail::kVar: {
      Owned name(PyObject_GetAttr(pattern, match_detail::match_names()->name));
      if (!name) return MatchOutcome::Raised;
      if (!bind::to_str(name.get(), nullptr)) return MatchOutcome::Raised;
      // Matches any value, None included, and holds its own reference to it.
      out.emplace_back(std::move(name), Owned(Py_NewRef(value)));
      return MatchOutcome::Matched;
    }
    case match_detail::kOr: {
      // Or and tuple patterns nest, so their depth is counted. The outcome is kept in `m` so that
      // Py_LeaveRecursiveCall runs whatever it is.
      if (!enter_nested(" while matching a pattern")) return MatchOutcome::Raised;
      MatchOutcome m = match_detail::match_or(r, pattern, value, out);
      Py_LeaveRecursiveCall();
      return m;
    }
    case match_detail::kTuple: {
      Owned patterns(PyObject_GetAttr(pattern, match_detail::match_names()->patterns));
      if (!patterns) return MatchOutcome::Raised;
      if (!enter_nested(" while matching a pattern")) return MatchOutcome::Raised;
      MatchOutcome m = match_tuple_impl(r, patterns.get(), value, out);
      Py_LeaveRecursiveCall();
      return m;
    }
    case match_detail::kStruct:
      return match_detail::match_struct(pattern, value, out);
    case match_detail::kEnum:
      return match_detail::match_enum(r, pattern, value);
    default: {
      const char* type = Py_TYPE(pattern)->tp_name;
      if (PyObject* name = PyType_GetName(Py_TYPE(pattern))) {
        PyErr_Format(PyExc_RuntimeError, "Unknown pattern type: %U", name);
        Py_DECREF(name);
      } else {
        // The failed name lookup's error is dropped so that the report below is the one raised.
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unknown pattern type: %s", type);
      }
      return MatchOutcome::Raised;
    }
  }
}

namespace match_detail {

// Binds every pair with `scope._set(name, value)`; false at the first failure.
bool bind_all(PyObject* scope, const Bindings& bindings) {
  // Binds in the order gathered; names set before a failure stay set.
  for (const auto& [name, value] : bindings) {
    Owned done(PyObject_CallMethodObjArgs(scope, names()->_set, name.get(), value.get(), nullptr));
    if (!done) return false;
  }
  return true;
}

// The guard's truth in a frame of its own that sees the bindings: 1, 0, or
// -1 with the error set. The frame is popped on every path once pushed; a
// failing pop's error wins.
int guard_holds(const Registry& r, PyObject* scope, PyObject* guard, const Bindings& bindings) {
  Owned capture(PyDict_New());
  if (!capture) return -1;
  // Pushed before binding, so that the names are made for the guard and not in the frame the match
  // runs in.
  Owned pushed(PyObject_CallMethodOneArg(r.ctx, match_names()->push_scope_with_capture, capture.get()));
  if (!pushed) return -1;
  // Stays -1 when binding or the guard's evaluation fails, so both take the error path below.
  int truth = -1;
  if (bind_all(scope, bindings)) {
    Owned value(exec_stmt(r, guard));
    if (value) truth = PyObject_IsTrue(value.get());
  }
  // The guard's error is set aside because pop_scope must not be called with an exception pending.
  PyObject* pending = truth < 0 ? PyErr_GetRaisedException() : nullptr;
  Owned popped(PyObject_CallMethodNoArgs(r.ctx, names()->pop_scope));
  if (!popped) {
    // PyErr_GetRaisedException gave this reference to us, so it is dropped here;
    // PyErr_SetRaisedException below takes it over instead.
    Py_XDECREF(pending);
    return -1;
  }
  if (pending) PyErr_SetRaisedException(pending);
  return truth;
}

// BriselRuntimeError("No matching pattern"), or RuntimeError when the
// package's class cannot be had.
PyObject* raise_no_match() {
  Owned module(PyImport_ImportModule("brisel.exc"));
  Owned cls(module ? PyObject_GetAttrString(module.get(), "BriselRuntimeError") : nullptr);
  // A failed import and a missing attribute both end here, and their own error is replaced.
  if (!cls) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "No matching pattern");
    return nullptr;
  }
  Owned text(PyUnicode_FromString("No matching pattern"));
  if (!text) return nullptr;
  Owned error(PyObject_CallOneArg(cls.get(), text.get()));
  if (!error) return nullptr;
  // The type is taken from the object made, so that type and value agree whatever calling the
  // class returned.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

}  // namespace match_detail

// Tries the cases in order and runs the body of the first whose pattern matches and whose guard,
// if there is one, holds. The cases operand is iterated as it stands, not evaluated.
PyObject* match_impl(const Registry& r, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "match requires 2 arguments: value_expr, cases");
    return nullptr;
  }
  if (!match_detail::match_names()) return nullptr;
  // Evaluated once, and the same object is tested against every case.
  Owned subject(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!subject) return nullptr;
  Owned scope(PyObject_GetAttr(r.ctx, names()->locals));
  if (!scope) return nullptr;
  Owned cases(PyObject_GetIter(PyTuple_GET_ITEM(args, 1)));
  if (!cases) return nullptr;
  while (PyObject* raw = PyIter_Next(cases.get())) {
    Owned c(raw);
    if (!bind::expect_tuple(c.get(), nullptr)) return nullptr;
    // Shapes are checked as cases are reached, so a malformed case after the chosen one goes
    // unnoticed.
    if (PyTuple_GET_SIZE(c.get()) < 3) {
      PyErr_SetString(PyExc_TypeError, "Each case must be a (pattern, guard, body) tuple");
      return nullptr;
    }
    // New for each case, so bindings from a case whose guard was false are dropped.
    Bindings bindings;
    MatchOutcome m = match_pattern_impl(r, PyTuple_GET_ITEM(c.get(), 0), subject.get(), bindings);
    if (m == MatchOutcome::Raised) return nullptr;
    if (m == MatchOutcome::NoMatch) continue;
    PyObject* guard = PyTuple_GET_ITEM(c.get(), 1);
    if (guard != Py_None) {
      int holds = match_detail::guard_holds(r, scope.get(), guard, bindings);
      if (holds < 0) return nullptr;
      if (!holds) continue;
    }
    // The guard's frame has been popped, so the names are bound again, this time in the current
    // frame, where the body runs.
    if (!match_detail::bind_all(scope.get(), bindings)) return nullptr;
    Owned value(exec_stmt(r, PyTuple_GET_ITEM(c.get(), 2)));
    if (!value) return nullptr;
    // The body's value is also stored as the context's result, and failing to store it fails the
    // match.
    if (PyObject_SetAttr(r.ctx, names()->result, value.get()) < 0) return nullptr;
    return value.release();
  }
  // Tells a failing case iterator from one that ran out; only the latter, an empty list of cases
  // included, means no match.
  if (PyErr_Occurred()) return nullptr;
  return match_detail::raise_no_match();
}

}  // namespace brisel::kiln::core::registry
