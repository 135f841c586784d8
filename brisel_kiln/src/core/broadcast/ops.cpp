/*
 * Applies Python callables across lists, tuples and other iterables: mapping, filtering by a
 * predicate or a boolean mask, and binary operators. broadcast_binary pairs a sequence operand
 * with the target item by item, and binds any other operand into a one-argument lambda that goes
 * through the map or the filter. broadcast_map descends into nested iterables, while
 * broadcast_filter and map_over_target look at one level only. Results are collected in a list,
 * which finish can turn into a tuple, and a failure at any step drops the partial list and leaves
 * the Python error set.
 */
#include "brisel_kiln/src/core/broadcast/ops.h"

#include <initializer_list>

#include "brisel_kiln/src/bind/ref.h"

namespace brisel::kiln::core::broadcast {
namespace ops_detail {

using bind::Ref;

bool is_sequence(PyObject* obj) { return PyList_Check(obj) || PyTuple_Check(obj); }

// 1 when the name of obj's type is one of `names`, 0 when not, -1 on error.
int type_name_in(PyObject* obj, std::initializer_list<const char*> names) {
  // The match is on the bare type name, so an unrelated class called "int" counts, while a
  // subclass of int with another name does not.
  Ref name(PyType_GetName(Py_TYPE(obj)));
  if (!name) return -1;
  for (const char* n : names) {
    if (PyUnicode_CompareWithASCIIString(name.get(), n) == 0) return 1;
  }
  return 0;
}

// The exact types are settled without fetching a name. Unlike has_map_scalar_name, this counts
// bytes as a scalar and None as none, so map_over_target asks None for an iterator before it calls
// the function on it.
int has_nd_scalar_name(PyObject* obj) {
  if (PyLong_CheckExact(obj) || PyUnicode_CheckExact(obj) || PyBool_Check(obj) || PyBytes_CheckExact(obj) ||
      PyFloat_CheckExact(obj)) {
    return 1;
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || obj == Py_None) return 0;
  return type_name_in(obj, {"int", "str", "bool", "bytes", "float"});
}

// Raises `type` with the message, the {} filled with the names of the types
// of `a` (and `b`).
PyObject* raise_with_type_names(PyObject* type, const char* format, PyObject* a, PyObject* b = nullptr) {
  Ref na(PyType_GetName(Py_TYPE(a)));
  if (!na) return nullptr;
  if (!b) return PyErr_Format(type, format, na.get());
  Ref nb(PyType_GetName(Py_TYPE(b)));
  if (!nb) return nullptr;
  return PyErr_Format(type, format, na.get(), nb.get());
}

// The recursion into nested collections, bounded by the interpreter's
// recursion limit, and by its guard of the C stack (which a raised limit
// does not lift).
thread_local int broadcast_depth = 0;

// Covers one nesting level and must be tested right after construction: false means the entry was
// refused with the error set. The destructor undoes only a completed entry, so an early return in
// the constructor leaves both counters balanced.
class DepthGuard {
 public:
  DepthGuard() {
    if (broadcast_depth >= Py_GetRecursionLimit()) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in broadcast");
      return;
    }
    if (Py_EnterRecursiveCall(" in broadcast") != 0) return;
    ++broadcast_depth;
    entered_ = true;
  }
  ~DepthGuard() {
    if (!entered_) return;
    --broadcast_depth;
    Py_LeaveRecursiveCall();
  }
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};

// An iterator over obj. Null with *not_iterable set when obj has none (the
// interpreter's TypeError is discarded); null with the error set when
// asking for it failed otherwise.
PyObject* iterator_of(PyObject* obj, bool* not_iterable) {
  *not_iterable = false;
  PyObject* it = PyObject_GetIter(obj);
  if (!it && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    *not_iterable = true;
  }
  return it;
}

// Calls visit(borrowed item) for every item the iterator gives; false when
// visit or the iteration failed.
template <class Visit>
bool for_each_item(PyObject* iterator, Visit&& visit) {
  while (PyObject* raw = PyIter_Next(iterator)) {
    Ref item(raw);
    if (!visit(item.get())) return false;
  }
  // PyIter_Next gives null both at the end and on an error; only the error indicator tells them
  // apart.
  return !PyErr_Occurred();
}

// Items of an exact list (re-reading its size, as the list's own iterator
// does, since the callbacks may change it) or of an exact tuple.
template <class Visit>
bool for_each_exact(PyObject* seq, Visit&& visit) {
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      // The item is held during the visit, because the callback may remove it from the list and
      // with it the last reference.
      Ref item(Py_NewRef(PyList_GET_ITEM(seq, i)));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) {
    if (!visit(PyTuple_GET_ITEM(seq, i))) return false;
  }
  return true;
}

// Appends a new reference (taken over) to the list; false on failure.
bool append_new(PyObject* list, PyObject* item) {
  // A null item stands for a call that failed with its error set, so callers can pass a call's
  // result straight in.
  if (!item) return false;
  int rc = PyList_Append(list, item);
  // PyList_Append takes a reference of its own, so this one is dropped on success and on failure
  // alike.
  Py_DECREF(item);
  return rc == 0;
}

PyObject* finish(Ref& list, bool as_tuple) {
  if (!as_tuple) return list.release();
  return PyList_AsTuple(list.get());
}

PyObject* call2(PyObject* func, PyObject* a, PyObject* b) {
  PyObject* args[2] = {a, b};
  return PyObject_Vectorcall(func, args, 2, nullptr);
}

PyObject* call_prepared(PyObject* func, PyObject* element) {
  Ref arg(prepare_broadcast_arg(func, element));
  if (!arg) return nullptr;
  return PyObject_CallOneArg(func, arg.get());
}

// [target] when the truth of result is true, else []; result taken over.
PyObject* keep_if(PyObject* result, PyObject* target) {
  Ref r(result);
  if (!r) return nullptr;
  int truth = PyObject_IsTrue(r.get());
  if (truth < 0) return nullptr;
  PyObject* out = PyList_New(truth ? 1 : 0);
  // PyList_SET_ITEM takes over the reference it is given, hence the new one for the borrowed
  // target.
  if (out && truth) PyList_SET_ITEM(out, 0, Py_NewRef(target));
  return out;
}

// The one-argument function x -> op_func(x, operand), made from Python
// source text so that it is an ordinary Python function.
PyObject* make_scalar_lambda(PyObject* op_func, PyObject* operand) {
  Ref ns(PyDict_New());
  if (!ns) return nullptr;
  // The lambda looks both names up as globals, and this dict becomes its globals, so the operator
  // and the operand live as long as the function does.
  if (PyDict_SetItemString(ns.get(), "__op_func__", op_func) < 0 ||
      PyDict_SetItemString(ns.get(), "__operand__", operand) < 0) {
    return nullptr;
  }
  int has_builtins = PyDict_ContainsString(ns.get(), "__builtins__");
  if (has_builtins < 0) return nullptr;
  if (!has_builtins) {
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItemString(ns.get(), "__builtins__", builtins.get()) < 0) return nullptr;
  }
  Ref code(Py_CompileString("lambda x: __op_func__(x, __operand__)", "<string>", Py_eval_input));
  if (!code) return nullptr;
  // Evaluating the expression only creates the function. The element is the left argument: with a
  // subtracting op_func and the operand 2, the element 5 gives 5 - 2.
  return PyEval_EvalCode(code.get(), ns.get(), ns.get());
}

PyObject* binary_elementwise(PyObject* target, PyObject* op_func, PyObject* operand, bool is_filter) {
  if (!is_sequence(target)) {
    return raise_with_type_names(PyExc_TypeError, "Cannot broadcast %U with %U", target, operand);
  }
  Py_ssize_t n = PyObject_Size(target);
  if (n < 0) return nullptr;
  bool as_tuple = PyTuple_Check(target);
  if (n > 0) {
    Ref first(PySequence_GetItem(target, 0));
    if (!first) return nullptr;
    // The first item alone decides. If it is a sequence, each row is combined with the whole
    // operand: [[1, 2], [3, 4]] plus [10, 20] gives [[11, 22], [13, 24]]. A later row that is no
    // sequence then raises the TypeError above in its own recursion.
    if (is_sequence(first.get())) {
      DepthGuard depth;
      if (!depth) return nullptr;
      Ref out(PyList_New(0));
      Ref it(PyObject_GetIter(target));
      if (!out || !it) return nullptr;
      bool ok = for_each_item(it.get(), [&](PyObject* row) {
        return append_new(out.get(), broadcast_binary(row, op_func, operand, is_filter));
      });
      if (!ok) return nullptr;
      return finish(out, as_tuple);
    }
  }
  Py_ssize_t m = PyObject_Size(operand);
  if (m < 0) return nullptr;
  // Checked before op_func is called for the first time, so a mismatch raises without any of its
  // side effects.
  if (n != m) return PyErr_Format(PyExc_ValueError, "Broadcast size mismatch: %zd vs %zd", n, m);
  Ref out(PyList_New(0));
  Ref ti(PyObject_GetIter(target));
  Ref oi(PyObject_GetIter(operand));
  if (!out || !ti || !oi) return nullptr;
  // op_func may resize either list while this runs, so the loop stops at whichever iterator ends
  // first. The error check after it separates a normal end from a failed iteration.
  while (true) {
    Ref a(PyIter_Next(ti.get()));
    if (!a) break;
    Ref b(PyIter_Next(oi.get()));
    if (!b) break;
    if (!append_new(out.get(), call2(op_func, a.get(), b.get()))) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return finish(out, as_tuple);
}

}  // namespace ops_detail

using namespace ops_detail;

// Here None is an atom and bytes is not, so broadcast_map walks into bytes and calls the function
// on its integers: b"ab" is mapped as 97 and 98.
int has_map_scalar_name(PyObject* obj) {
  if (PyLong_CheckExact(obj) || PyUnicode_CheckExact(obj) || PyBool_Check(obj) || PyFloat_CheckExact(obj) ||
      obj == Py_None) {
    return 1;
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return 0;
  return type_name_in(obj, {"int", "str", "bool", "float", "NoneType"});
}

PyObject* broadcast_map(PyObject* target, PyObject* func) {
  if (!PyCallable_Check(func)) {
    PyErr_SetString(PyExc_TypeError, "Broadcast operator must be callable");
    return nullptr;
  }
  int atom = has_map_scalar_name(target);
  if (atom < 0) return nullptr;
  // Strings have to stop here: iterating "a" gives "a" again, so descending into them would not
  // end before the depth limit.
  if (atom) return PyObject_CallOneArg(func, target);

  DepthGuard depth;
  if (!depth) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  // Each item is mapped by a full recursive call, so the nesting is kept: (1, [2, 3]) gives (f(1),
  // [f(2), f(3)]).
  auto map_item = [&](PyObject* item) { return append_new(out.get(), broadcast_map(item, func)); };
  if (PyList_CheckExact(target) || PyTuple_CheckExact(target)) {
    if (!for_each_exact(target, map_item)) return nullptr;
    return finish(out, PyTuple_CheckExact(target));
  }
  bool not_iterable = false;
  Ref it(iterator_of(target, &not_iterable));
  // An object that cannot be iterated is a leaf, and the call goes through the argument
  // preparation, which may copy a struct.
  if (!it) return not_iterable ? call_prepared(func, target) : nullptr;
  if (!for_each_item(it.get(), map_item)) return nullptr;
  // Any other iterable comes back as a plain list, subclasses of list and tuple included.
  return out.release();
}

PyObject* broadcast_filter(PyObject* target, PyObject* condition) {
  if (!PyCallable_Check(condition)) {
    PyErr_SetString(PyExc_TypeError, "Filter condition must be callable");
    return nullptr;
  }
  int atom = has_map_scalar_name(target);
  if (atom < 0) return nullptr;
  // A lone atom gives a list of one or no element: with the condition x > 3, 5 gives [5] and 2
  // gives [].
  if (atom) return keep_if(PyObject_CallOneArg(condition, target), target);

  Ref out(PyList_New(0));
  if (!out) return nullptr;
  auto select = [&](PyObject* item) {
    // An item is tested whole, even when it is itself a list. The condition may receive a copy of
    // it, but the original item is what goes into the result.
    Ref r(call_prepared(condition, item));
    if (!r) return false;
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0) return false;
    return !truth || PyList_Append(out.get(), item) == 0;
  };
  if (PyList_CheckExact(target) || PyTuple_CheckExact(target)) {
    if (!for_each_exact(target, select)) return nullptr;
  } else {
    bool not_iterable = false;
    Ref it(iterator_of(target, &not_iterable));
    if (!it) return not_iterable ? keep_if(call_prepared(condition, target), target) : nullptr;
    if (!for_each_item(it.get(), select)) return nullptr;
  }
  return finish(out, PyTuple_Check(target));
}

int is_boolean_mask(PyObject* obj) {
  if (!is_sequence(obj)) return 0;
  Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) return -1;
  // An empty sequence passes as a mask, so an empty target can be filtered by it.
  if (n == 0) return 1;
  Ref it(PyObject_GetIter(obj));
  if (!it) return -1;
  bool all_bool = true;
  bool ok = for_each_item(it.get(), [&](PyObject* item) {
    all_bool = PyBool_Check(item);
    return all_bool;
  });
  // Must come before the look at ok: stopping at the first item that is not a bool also makes ok
  // false, though no error is set.
  if (!all_bool) return 0;
  return ok ? 1 : -1;
}

PyObject* broadcast_mask_filter(PyObject* target, PyObject* mask) {
  int is_mask = is_boolean_mask(mask);
  if (is_mask < 0) return nullptr;
  if (!is_mask) {
    PyErr_SetString(PyExc_TypeError, "Mask must be a list or tuple of booleans");
    return nullptr;
  }
  Ref items;
  if (is_sequence(target)) {
    items.reset(Py_NewRef(target));
  } else {
    bool not_iterable = false;
    Ref it(iterator_of(target, &not_iterable));
    if (!it) {
      if (!not_iterable) return nullptr;
      return raise_with_type_names(PyExc_TypeError, "Cannot filter %U with boolean mask", target);
    }
    // An iterable without a known length is drained into a list first, so that its size can be
    // compared with the mask's before anything is selected.
    items.reset(PySequence_List(it.get()));
    if (!items) return nullptr;
  }
  Py_ssize_t n = PyObject_Size(items.get());
  if (n < 0) return nullptr;
  Py_ssize_t m = PyObject_Size(mask);
  if (m < 0) return nullptr;
  if (n != m) {
    return PyErr_Format(PyExc_ValueError, "Mask size mismatch: target has %zd elements, mask has %zd", n, m);
  }
  Ref out(PyList_New(0));
  Ref ti(PyObject_GetIter(items.get()));
  Ref mi(PyObject_GetIter(mask));
  if (!out || !ti || !mi) return nullptr;
  while (true) {
    Ref t(PyIter_Next(ti.get()));
    if (!t) break;
    Ref flag(PyIter_Next(mi.get()));
    if (!flag) break;
    int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) return nullptr;
    if (truth && PyList_Append(out.get(), t.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return finish(out, PyTuple_Check(target));
}

PyObject* broadcast_binary(PyObject* target, PyObject* op_func, PyObject* operand, bool is_filter) {
  // Only lists and tuples are paired up; a string operand is bound whole, like a number.
  if (is_sequence(operand)) return binary_elementwise(target, op_func, operand, is_filter);
  Ref lambda(make_scalar_lambda(op_func, operand));
  if (!lambda) return nullptr;
  return is_filter ? broadcast_filter(target, lambda.get()) : broadcast_map(target, lambda.get());
}

PyObject* map_over_target(PyObject* target, PyObject* func) {
  int atom = has_nd_scalar_name(target);
  if (atom < 0) return nullptr;
  if (atom) return PyObject_CallOneArg(func, target);
  bool not_iterable = false;
  Ref it(iterator_of(target, &not_iterable));
  if (!it) return not_iterable ? call_prepared(func, target) : nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  // Items are not descended into: a nested list reaches func as one argument.
  bool ok = for_each_item(it.get(), [&](PyObject* item) { return append_new(out.get(), call_prepared(func, item)); });
  if (!ok) return nullptr;
  // Apart from exact tuples only a type named "tuple" gives a tuple back, so a named tuple comes
  // out as a list.
  int is_tuple = PyTuple_CheckExact(target) ? 1 : type_name_in(target, {"tuple"});
  if (is_tuple < 0) return nullptr;
  return finish(out, is_tuple == 1);
}

// The names are those of Python's operator module, hence the underscore in "and_" and "or_". An
// unknown text gives an empty view; the others point at string literals and stay valid for the
// whole run.
std::string_view operator_function_name(std::string_view text) {
  struct Entry {
    std::string_view text, name;
  };
  static constexpr Entry kOperators[] = {
      {"+", "add"}, {"-", "sub"},  {"*", "mul"},     {"/", "truediv"}, {"//", "floordiv"}, {"%", "mod"},
      {"**", "pow"}, {"<", "lt"},  {"<=", "le"},     {">", "gt"},      {">=", "ge"},       {"==", "eq"},
      {"!=", "ne"}, {"&", "and_"}, {"|", "or_"},     {"^", "xor"},     {"<<", "lshift"},   {">>", "rshift"},
  };
  for (const Entry& e : kOperators) {
    if (e.text == text) return e.name;
  }
  return {};
}

}  // namespace brisel::kiln::core::broadcast
