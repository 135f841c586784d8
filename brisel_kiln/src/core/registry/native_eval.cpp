// Running native nodes. Each kind does what its handler does for the IR
// object, in the same order, with the same Python calls where the result
// depends on them; what it saves is reading the IR, the operand tuples and
// the names' texts and hashes again on every run.
#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/core/function/call_path.h"
#include "brisel_kiln/src/core/function/function_objects.h"
#include "brisel_kiln/src/core/registry/py_registry.h"
#include "brisel_kiln/src/core/registry/bindings.h"
#include "brisel_kiln/src/core/registry/class_lookup.h"
#include "brisel_kiln/src/core/registry/globals_watch.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/native_tree.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/registry/signals.h"
#include "brisel_kiln/src/core/registry/stack_segments.h"
#include "brisel_kiln/src/core/scope/py_scope.h"
#include "brisel_kiln/src/core/scope/scope.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"

namespace brisel::kiln::core::registry {
namespace native_eval_detail {

// What a null result of a native node means when no Python error is set:
// a `return`, `break` or `continue` on its way to what ends it.
enum class Unwind : std::uint8_t { None, Return, Break, Continue };

// What a running loop keeps from its last whole turn: its value, which
// becomes the loop's when a turn ends by `break` or `continue` or the loop
// ends. `prefix` >= 0: that value is a text grown in place since (the
// assignment of grow_in_place below), whose first `prefix` characters are
// the value kept.
struct LoopKept {
  Owned* result;
  Py_ssize_t prefix = -1;
};

struct Run {
  const Registry& r;
  Unwind unwind = Unwind::None;
  Owned value;  // the returned value
  LoopKept* loop = nullptr;  // the innermost running loop's
};

// Makes `result` the run's innermost loop's kept value while the loop runs.
class LoopResult {
 public:
  LoopResult(Run& run, Owned& result) : run_(run), kept_{&result}, outer_(std::exchange(run.loop, &kept_)) {}
  LoopResult(const LoopResult&) = delete;
  LoopResult& operator=(const LoopResult&) = delete;
  ~LoopResult() { run_.loop = outer_; }

 private:
  Run& run_;
  LoopKept kept_;
  LoopKept* outer_;
};

PyObject* eval(Run& run, const NativeNode& n);
PyObject* fold_values(Run& run, const NativeNode& n, PyObject* a, PyObject* b);

// exec_stmt's record of the failing position: the deepest node with a
// start byte; control-flow signals are no failures.
void note_failure(const Registry& r, const NativeNode& n) {
  if (r.error_byte >= 0 || n.start_byte < 0 || !PyErr_Occurred()) return;
  PyObject* exc = PyErr_GetRaisedException();
  if (!is_control_flow_signal(exc)) r.error_byte = n.start_byte;
  PyErr_SetRaisedException(exc);
}

// The Scope class, read once it exists (the interpreter lock guards the
// first read).
PyTypeObject* scope_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = type_object_Scope();
  return type;
}

// The context's Scope when it is one of exactly that class.
PyObject* native_scope(const Registry& r) {
  return r.fixed_locals && Py_IS_TYPE(r.fixed_locals, scope_type()) ? r.fixed_locals : nullptr;
}

PyObject* eval_name(const Registry& r, const NativeNode& n) {
  if (PyObject* locals = native_scope(r)) {
    if (auto scope = bind::borrow<ScopeCore>(locals)) {
      if (PyObject* value = scope->get(NameKey(n.name_id), n.slot)) return Py_NewRef(value);
      scope.reset();
      PyErr_Clear();
      // Not a local: the globals, else the name error.
      Owned globals(read_globals(r));
      if (globals && PyDict_Check(globals.get())) {
        PyObject* value = nullptr;
        int found = PyDict_GetItemRef(globals.get(), n.value, &value);
        if (found > 0) return value;
        if (found < 0) return nullptr;
      }
      PyErr_Clear();
      return raise_unbound_name(r, n.value);
    }
    PyErr_Clear();
  }
  return resolve_ident_impl(r, n.text, true);
}

PyObject* eval_statements(Run& run, const NativeNode& n) {
  Owned result(Py_NewRef(Py_None));
  for (const auto& kid : n.kids) {
    result = Owned(eval(run, *kid));
    if (!result) return nullptr;
  }
  return result.release();
}

// `outcome` after the frame is popped; a failing pop replaces it.
PyObject* after_pop(const Registry& r, PyObject* outcome) {
  PyObject* exc = outcome || !PyErr_Occurred() ? nullptr : PyErr_GetRaisedException();
  if (!pop_scope_of(r)) {
    Py_XDECREF(outcome);
    Py_XDECREF(exc);
    return nullptr;
  }
  if (exc) PyErr_SetRaisedException(exc);
  return outcome;
}

PyObject* eval_block(Run& run, const NativeNode& n) {
  if (!n.scoped) return eval_statements(run, n);
  if (!push_scope_of(run.r)) return nullptr;
  return after_pop(run.r, eval_statements(run, n));
}

PyObject* eval_if(Run& run, const NativeNode& n) {
  const std::size_t pairs = (n.kids.size() - (n.has_else ? 1 : 0)) / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    Owned condition(eval(run, *n.kids[2 * i]));
    if (!condition) return nullptr;
    int taken = PyObject_IsTrue(condition.get());
    if (taken < 0) return nullptr;
    if (taken) return eval(run, *n.kids[2 * i + 1]);
  }
  if (n.has_else) return eval(run, *n.kids.back());
  Py_RETURN_NONE;
}

// One loop body; its value replaces `result` when it completes. A break or
// continue ends here whether it came as an unwind or as a signal raised by
// a node on the ordinary road.
// A turn that ended by `break` or `continue` keeps the last whole turn's
// value: a text grown in place since gives back its first characters.
BodyEnd keep_last_value(Run& run, BodyEnd end) {
  LoopKept* kept = run.loop;
  if (end == BodyEnd::Failed || !kept || kept->prefix < 0) return end;
  PyObject* cut = PyUnicode_Substring(kept->result->get(), 0, std::exchange(kept->prefix, -1));
  if (!cut) return BodyEnd::Failed;
  *kept->result = Owned(cut);
  return end;
}

BodyEnd run_body(Run& run, const NativeNode& body, Owned& result) {
  if (PyObject* value = eval(run, body)) {
    result = Owned(value);
    if (run.loop) run.loop->prefix = -1;
    return BodyEnd::Done;
  }
  if (!PyErr_Occurred()) {
    switch (run.unwind) {
      case Unwind::Break: run.unwind = Unwind::None; return keep_last_value(run, BodyEnd::Break);
      case Unwind::Continue: run.unwind = Unwind::None; return keep_last_value(run, BodyEnd::Continue);
      default: return BodyEnd::Failed;
    }
  }
  return keep_last_value(run, body_end_of_raised());
}

PyObject* eval_while(Run& run, const NativeNode& n) {
  Owned result(Py_NewRef(Py_None));
  LoopResult kept(run, result);
  for (;;) {
    Owned test(eval(run, *n.kids[0]));
    if (!test) return nullptr;
    int go = PyObject_IsTrue(test.get());
    if (go < 0) return nullptr;
    if (!go) return result.release();
    switch (run_body(run, *n.kids[1], result)) {
      case BodyEnd::Done:
      case BodyEnd::Continue: break;
      case BodyEnd::Break: return result.release();
      case BodyEnd::Failed: return nullptr;
    }
  }
}

// Binds the loop name: straight into a Scope, else through its `_set`; a
// pattern's names through `_set`.
bool bind_loop_name(const Registry& r, const NativeNode& n, PyObject* item) {
  Owned locals(locals_of(r));
  if (!locals) return false;
  if (n.args) {
    BindingList bindings;
    if (!collect_bindings(n.args, item, bindings)) return false;
    for (Binding& b : bindings) {
      Owned done(PyObject_CallMethodObjArgs(locals.get(), names()->_set, b.name.get(), b.value.get(), nullptr));
      if (!done) return false;
    }
    return true;
  }
  if (PyObject_TypeCheck(locals.get(), scope_type())) {
    ScopeDrops drops;  // released after the borrow
    auto scope = bind::borrow_mut<ScopeCore>(locals.get());
    if (!scope) return false;
    scope->assign(NameKey(n.name_id), item, drops, n.slot);
    return true;
  }
  Owned done(PyObject_CallMethodObjArgs(locals.get(), names()->_set, n.value, item, nullptr));
  return static_cast<bool>(done);
}

PyObject* run_for_loop(Run& run, const NativeNode& n, PyObject* iterable) {
  Owned it(PyObject_GetIter(iterable));
  if (!it) return nullptr;
  Owned result(Py_NewRef(Py_None));
  LoopResult kept(run, result);
  while (Owned item{PyIter_Next(it.get())}) {
    if (!bind_loop_name(run.r, n, item.get())) return nullptr;
    switch (run_body(run, *n.kids[1], result)) {
      case BodyEnd::Done:
      case BodyEnd::Continue: continue;
      case BodyEnd::Break: return result.release();
      case BodyEnd::Failed: return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

// The loop without a frame: the one binding of the loop name is saved
// before and put back after.
PyObject* frameless_for(Run& run, const NativeNode& n, PyObject* iterable) {
  const Registry& r = run.r;
  Owned saved;
  {
    Owned locals(locals_of(r));
    if (!locals) return nullptr;
    saved = Owned(PyObject_GetItem(locals.get(), n.value));
    if (!saved) PyErr_Clear();
  }
  Owned outcome(run_for_loop(run, n, iterable));
  PyObject* exc = outcome || !PyErr_Occurred() ? nullptr : PyErr_GetRaisedException();
  Owned locals(locals_of(r));
  if (!locals) {
    Py_XDECREF(exc);
    return nullptr;
  }
  if (saved) {
    if (PyObject_SetItem(locals.get(), n.value, saved.get()) < 0) {
      Py_XDECREF(exc);
      return nullptr;
    }
  } else if (PyObject_DelItem(locals.get(), n.value) < 0) {
    PyErr_Clear();
  }
  if (exc) {
    PyErr_SetRaisedException(exc);
    return nullptr;
  }
  return outcome.release();
}

PyObject* eval_for(Run& run, const NativeNode& n) {
  Owned iterable(eval(run, *n.kids[0]));
  if (!iterable) return nullptr;
  if (n.frameless) return frameless_for(run, n, iterable.get());
  if (!push_scope_of(run.r)) return nullptr;
  return after_pop(run.r, run_for_loop(run, n, iterable.get()));
}

PyObject* eval_return(Run& run, const NativeNode& n) {
  Owned value(n.kids.empty() ? Py_NewRef(Py_None) : eval(run, *n.kids[0]));
  if (!value) return nullptr;
  // A deferred tail call is handed to the caller's trampoline as a value.
  if (type_name_view(value.get()) == "TailCall") return value.release();
  run.value = std::move(value);
  run.unwind = Unwind::Return;
  return nullptr;
}

// `name = name + piece` of two exact strs, where `a`, the name's value,
// is held only by its binding and by `a` itself: the text grows in place,
// as CPython's own concatenation grows a text nothing else holds, instead
// of a copy of the whole text on every turn (a loop building a text would
// take time quadratic in its length). The binding lends its reference for
// the resize and holds the grown text again before the assignment runs as
// usual; no Python code runs between. `taken` false: nothing was done.
//
// The innermost loop may hold the text too, as its last whole turn's
// value: it lends its reference as well, and remembers the text's length,
// the value it keeps should this turn end by `break` or `continue`.
PyObject* grow_in_place(const Run& run, const NativeNode& target, Owned& a, PyObject* b, bool& taken) {
  taken = false;
  PyObject* text = a.get();
  if (!PyUnicode_CheckExact(text) || !PyUnicode_CheckExact(b)) return nullptr;
  LoopKept* kept = run.loop && run.loop->result->get() == text ? run.loop : nullptr;
  if (Py_REFCNT(text) != (kept ? 3 : 2)) return nullptr;
  // What CPython grows in place: a text no dict has hashed, not interned,
  // whose characters the piece's fit (an ASCII text only ASCII ones).
  if (reinterpret_cast<PyASCIIObject*>(text)->hash != -1 || PyUnicode_CHECK_INTERNED(text)) return nullptr;
  if (PyUnicode_KIND(b) > PyUnicode_KIND(text) || (PyUnicode_IS_ASCII(text) && !PyUnicode_IS_ASCII(b))) {
    return nullptr;
  }
  const Py_ssize_t left = PyUnicode_GET_LENGTH(text);
  const Py_ssize_t right = PyUnicode_GET_LENGTH(b);
  if (right == 0 || left > PY_SSIZE_T_MAX - right) return nullptr;
  PyObject* locals = native_scope(run.r);
  if (!locals) return nullptr;
  auto scope = bind::borrow_mut<ScopeCore>(locals);
  if (!scope) {
    PyErr_Clear();
    return nullptr;
  }
  // The binding the assignment then stores into: a caller's binding that
  // the assignment would shadow keeps its text.
  const NameKey key(target.name_id);
  if (!scope->assigns_in_place(key)) return nullptr;
  PyObject** cell = scope->value_cell(key);
  if (!cell || *cell != text) return nullptr;
  taken = true;
  // The binding's reference (and the loop's) lent: `text` holds the only one.
  *cell = Py_None;
  if (kept) {
    if (kept->prefix < 0) kept->prefix = left;
    Py_DECREF(kept->result->release());
  }
  Py_DECREF(a.release());
  // Holders again of `text`, grown or (a failed resize leaves it) not.
  const auto give_back = [&] {
    *cell = text;
    if (kept) *kept->result = Owned(Py_NewRef(text));
  };
  if (PyUnicode_Resize(&text, left + right) < 0 || PyUnicode_CopyCharacters(text, left, b, 0, right) < 0) {
    give_back();
    return nullptr;
  }
  give_back();
  return Py_NewRef(text);
}

// The value a SetLocal node assigns.
PyObject* set_local_value(Run& run, const NativeNode& n) {
  const NativeNode& v = *n.kids[0];
  if (v.kind != NodeKind::Fold || v.op != Operator::add || v.kids[0]->kind != NodeKind::Name ||
      v.kids[0]->name_id != n.name_id || !run.r.operators.is_protocol(Operator::add)) {
    return eval(run, v);
  }
  // The Fold node's run, as eval() makes it, with the in-place road.
  PyObject* result = nullptr;
  if (Owned a{eval(run, *v.kids[0])}) {
    if (Owned b{eval(run, *v.kids[1])}) {
      bool taken = false;
      result = grow_in_place(run, n, a, b.get(), taken);
      if (!taken) result = fold_values(run, v, a.get(), b.get());
    }
  }
  if (!result) note_failure(run.r, v);
  return result;
}

PyObject* eval_set_local(Run& run, const NativeNode& n) {
  const Registry& r = run.r;
  Owned value(set_local_value(run, n));
  if (!value) return nullptr;
  const Names& nm = *names();
  Owned locals(locals_of(r));
  if (!locals) return nullptr;
  Owned globals(read_globals(r));
  if (!globals) return nullptr;
  std::uint64_t depth = 0;
  if (Py_IS_TYPE(locals.get(), scope_type())) {
    ScopeDrops drops;  // released after the borrow
    auto scope = bind::borrow_mut<ScopeCore>(locals.get());
    if (!scope) return nullptr;
    depth = scope->depth();
    scope->assign(NameKey(n.name_id), value.get(), drops, n.slot);
  } else {
    Owned depth_obj(PyObject_CallMethodNoArgs(locals.get(), nm.depth));
    if (!depth_obj) return nullptr;
    auto d = bind::to_u64(depth_obj.get(), nullptr);
    if (!d) return nullptr;
    depth = *d;
    Owned done(PyObject_CallMethodObjArgs(locals.get(), nm._set, n.value, value.get(), nullptr));
    if (!done) return nullptr;
  }
  // At module level every name is a global; in a function only a name
  // that already is one is written through.
  int write = 1;
  // An exact dict's containment is its own lookup.
  if (depth != 1) {
    write = PyDict_CheckExact(globals.get()) ? globals_contains(globals.get(), n.value, n.absent)
                                             : PySequence_Contains(globals.get(), n.value);
  }
  if (write < 0) return nullptr;
  if (write && PyObject_SetItem(globals.get(), n.value, value.get()) < 0) return nullptr;
  return value.release();
}

PyObject* eval_assign(Run& run, const NativeNode& n) {
  PyObject* value = eval(run, *n.kids[0]);
  if (!value) return nullptr;
  return bind_assignment(run.r, n.args, n.value, value, n.unpack);
}

PyObject* eval_literal(Run& run, const NativeNode& n) {
  if (n.kind == NodeKind::DictLit) {
    Owned dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i + 1 < n.kids.size(); i += 2) {
      Owned key(eval(run, *n.kids[i]));
      if (!key) return nullptr;
      Owned value(eval(run, *n.kids[i + 1]));
      if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  }
  if (n.kind == NodeKind::SetLit) {
    Owned set(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const auto& kid : n.kids) {
      Owned value(eval(run, *kid));
      if (!value || PySet_Add(set.get(), value.get()) < 0) return nullptr;
    }
    return set.release();
  }
  Owned list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& kid : n.kids) {
    if (!bind::append_new(list.get(), eval(run, *kid))) return nullptr;
  }
  if (n.kind == NodeKind::TupleLit) return PyList_AsTuple(list.get());
  return list.release();
}

// What the direct road calls: an executor function of exactly its class,
// or a bound struct method of exactly its class (its function called with
// the instance first). Neither has an instance dict, so a `pass_context`
// flag could only come from the class.
// A builtin function, or a builtin type (immutable), takes no flag either;
// the general road calls it with an empty dict of keywords, which CPython's
// call makes its vectorcall without keywords: the direct road makes that
// vectorcall itself, without the tuple and the dict.
enum class Direct : std::uint8_t { None, Function, Method, Builtin };

bool builtin_callee(PyObject* callee) {
  if (Py_IS_TYPE(callee, &PyCFunction_Type)) return true;
  return PyType_CheckExact(callee) &&
         !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(callee), Py_TPFLAGS_HEAPTYPE) &&
         PyVectorcall_Function(callee) != nullptr;
}

bool plain_class(PyTypeObject* type) {
  static ClassLookupMemo memo;  // the interpreter lock guards it
  return type->tp_getattro == PyObject_GenericGetAttr && class_lacks(type, names()->pass_context, memo);
}

// The road a call of `callee` may take: direct from a registry of exactly
// its class whose context runs its frames on its own Scope. A function in
// tail position may become a TailCall value, so it keeps the general road
// (a bound method never does).
Direct direct_kind(const Registry& r, PyObject* callee, bool tail) {
  // In tail position any callee but a bound method or a struct type may
  // become a TailCall value.
  if (!tail && builtin_callee(callee)) return Direct::Builtin;
  if (!r.native_frames || !r.fixed_locals || !r.self) return Direct::None;
  PyTypeObject* type = Py_TYPE(callee);
  Direct kind = Direct::None;
  if (type == function::type_object_Lambda() || type == function::type_object_Function()) {
    if (!tail) kind = Direct::Function;
  } else if (type == vm::type_object_BoundBriselMethod()) {
    kind = Direct::Method;
  }
  if (kind == Direct::None || !plain_class(type)) return Direct::None;
  if (!Py_IS_TYPE(r.self, type_object_Registry()) || !Py_IS_TYPE(r.fixed_locals, scope_type())) return Direct::None;
  return kind;
}

// The call on the direct road, with `args[1..count]` evaluated and
// args[0] free; `handled` false when it must take the general road.
PyObject* direct_call(const Registry& r, Direct kind, PyObject* callee, PyObject** args, std::size_t count,
                      bool& handled) {
  handled = false;
  if (kind == Direct::Builtin) {
    handled = true;
    return PyObject_Vectorcall(callee, args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  if (kind == Direct::Function) {
    return function::call_function_direct(callee, r, args + 1, count, handled);
  }
  auto parts = vm::bound_method_parts(callee);
  if (!parts) return nullptr;
  Owned func(parts->func);
  Owned instance(parts->instance);
  // A method that may be given a `super` object, or whose function is of
  // another class, takes the general road.
  PyTypeObject* type = Py_TYPE(func.get());
  if (type != function::type_object_Lambda() && type != function::type_object_Function()) return nullptr;
  if (instance_has_bases(instance.get())) return nullptr;
  args[0] = instance.get();
  PyObject* result = function::call_function_direct(func.get(), r, args, count + 1, handled);
  args[0] = nullptr;
  return result;
}

PyObject* eval_call(Run& run, const NativeNode& n) {
  Owned callee(eval(run, *n.kids[0]));
  if (!callee) return nullptr;
  constexpr std::size_t kInPlace = 7;
  const std::size_t count = n.kids.size() - 1;
  const Direct kind = count < kInPlace ? direct_kind(run.r, callee.get(), n.tail) : Direct::None;
  if (kind != Direct::None) {
    PyObject* args[kInPlace] = {};
    std::size_t done = 0;
    for (; done < count; ++done) {
      args[done + 1] = eval(run, *n.kids[done + 1]);
      if (!args[done + 1]) break;
    }
    PyObject* result = nullptr;
    bool handled = false;
    if (done == count) result = direct_call(run.r, kind, callee.get(), args, count, handled);
    if (done == count && !handled && !PyErr_Occurred()) {
      OwnedList values;
      values.reserve(count);
      for (std::size_t i = 1; i <= count; ++i) values.emplace_back(std::exchange(args[i], nullptr));
      result = call_with_values(run.r, callee.get(), values, nullptr, n.tail);
    }
    for (std::size_t i = 1; i <= done; ++i) Py_XDECREF(args[i]);
    return result;
  }
  OwnedList values;
  values.reserve(count);
  for (std::size_t i = 1; i < n.kids.size(); ++i) {
    Owned value(eval(run, *n.kids[i]));
    if (!value) return nullptr;
    values.push_back(std::move(value));
  }
  return call_with_values(run.r, callee.get(), values, nullptr, n.tail);
}

PyObject* eval_binary(Run& run, const NativeNode& n) {
  Owned a(eval(run, *n.kids[0]));
  if (!a) return nullptr;
  Owned b(eval(run, *n.kids[1]));
  if (!b) return nullptr;
  return n.direct(run.r, a.get(), b.get());
}

// Two small ints (one digit each) or two floats, combined without the
// protocol's dispatch; null (no error) where the protocol call must decide.
// Each result is the one the protocol gives for such operands.
PyObject* quick_fold(Operator op, PyObject* a, PyObject* b) {
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    auto* la = reinterpret_cast<PyLongObject*>(a);
    auto* lb = reinterpret_cast<PyLongObject*>(b);
    if (!PyUnstable_Long_IsCompact(la) || !PyUnstable_Long_IsCompact(lb)) return nullptr;
    const long long x = PyUnstable_Long_CompactValue(la);
    const long long y = PyUnstable_Long_CompactValue(lb);
    switch (op) {
      case Operator::add: return PyLong_FromLongLong(x + y);
      case Operator::sub: return PyLong_FromLongLong(x - y);
      case Operator::mul: return PyLong_FromLongLong(x * y);
      case Operator::floordiv: {
        if (y == 0) return nullptr;
        long long q = x / y;
        if (x % y != 0 && ((x < 0) != (y < 0))) --q;
        return PyLong_FromLongLong(q);
      }
      case Operator::mod: {
        if (y == 0) return nullptr;
        long long m = x % y;
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return PyLong_FromLongLong(m);
      }
      // Both exact in a double, so one correctly rounded division, as the
      // protocol makes it for such operands.
      case Operator::truediv:
        if (y == 0) return nullptr;
        return PyFloat_FromDouble(static_cast<double>(x) / static_cast<double>(y));
      case Operator::and_: return PyLong_FromLongLong(x & y);
      case Operator::or_: return PyLong_FromLongLong(x | y);
      case Operator::xor_: return PyLong_FromLongLong(x ^ y);
      default: return nullptr;
    }
  }
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
    const double x = PyFloat_AS_DOUBLE(a);
    const double y = PyFloat_AS_DOUBLE(b);
    switch (op) {
      case Operator::add: return PyFloat_FromDouble(x + y);
      case Operator::sub: return PyFloat_FromDouble(x - y);
      case Operator::mul: return PyFloat_FromDouble(x * y);
      case Operator::truediv:
        if (y == 0.0) return nullptr;
        return PyFloat_FromDouble(x / y);
      default: return nullptr;
    }
  }
  return nullptr;
}

// The truth of comparing two small ints or two floats; -1 where the
// comparison protocol must decide.
int quick_compare(int code, PyObject* a, PyObject* b) {
  double x = 0;
  double y = 0;
  long long i = 0;
  long long j = 0;
  bool ints = false;
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    auto* la = reinterpret_cast<PyLongObject*>(a);
    auto* lb = reinterpret_cast<PyLongObject*>(b);
    if (!PyUnstable_Long_IsCompact(la) || !PyUnstable_Long_IsCompact(lb)) return -1;
    i = PyUnstable_Long_CompactValue(la);
    j = PyUnstable_Long_CompactValue(lb);
    ints = true;
  } else if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
    x = PyFloat_AS_DOUBLE(a);
    y = PyFloat_AS_DOUBLE(b);
  } else {
    return -1;
  }
  switch (code) {
    case Py_LT: return ints ? i < j : x < y;
    case Py_LE: return ints ? i <= j : x <= y;
    case Py_GT: return ints ? i > j : x > y;
    case Py_GE: return ints ? i >= j : x >= y;
    case Py_EQ: return ints ? i == j : x == y;
    case Py_NE: return ints ? i != j : x != y;
    default: return -1;
  }
}

// A Fold node's operation on its evaluated operands.
PyObject* fold_values(Run& run, const NativeNode& n, PyObject* a, PyObject* b) {
  if (run.r.operators.is_protocol(n.op)) {
    if (PyObject* quick = quick_fold(n.op, a, b)) return quick;
    if (PyErr_Occurred()) return nullptr;
  }
  return run.r.operators.binary(n.op, a, b);
}

PyObject* eval_fold(Run& run, const NativeNode& n) {
  Owned a(eval(run, *n.kids[0]));
  if (!a) return nullptr;
  Owned b(eval(run, *n.kids[1]));
  if (!b) return nullptr;
  return fold_values(run, n, a.get(), b.get());
}

PyObject* eval_compare(Run& run, const NativeNode& n) {
  Owned a(eval(run, *n.kids[0]));
  if (!a) return nullptr;
  Owned b(eval(run, *n.kids[1]));
  if (!b) return nullptr;
  int t = quick_compare(n.compare, a.get(), b.get());
  if (t < 0) {
    Owned cmp(PyObject_RichCompare(a.get(), b.get(), n.compare));
    if (!cmp) return nullptr;
    t = PyObject_IsTrue(cmp.get());
    if (t < 0) return nullptr;
  }
  return Py_NewRef(t ? Py_True : Py_False);
}

PyObject* eval_not(Run& run, const NativeNode& n) {
  Owned value(eval(run, *n.kids[0]));
  if (!value) return nullptr;
  int t = PyObject_IsTrue(value.get());
  if (t < 0) return nullptr;
  return PyBool_FromLong(!t);
}

PyObject* eval_logic(Run& run, const NativeNode& n) {
  for (const auto& kid : n.kids) {
    Owned value(eval(run, *kid));
    if (!value) return nullptr;
    int t = PyObject_IsTrue(value.get());
    if (t < 0) return nullptr;
    if ((t != 0) == n.stop) return PyBool_FromLong(n.stop);
  }
  return PyBool_FromLong(!n.stop);
}

// Every operand evaluated, then the first two compared.
PyObject* eval_identity(Run& run, const NativeNode& n) {
  OwnedList values;
  values.reserve(n.kids.size());
  for (const auto& kid : n.kids) {
    Owned value(eval(run, *kid));
    if (!value) return nullptr;
    values.push_back(std::move(value));
  }
  return PyBool_FromLong((values[0].get() == values[1].get()) != n.stop);
}

// The first `count` operands evaluated in order.
template <std::size_t N>
bool eval_all(Run& run, const NativeNode& n, Owned (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = Owned(eval(run, *n.kids[i]));
    if (!out[i]) return false;
  }
  return true;
}

PyObject* eval_access(Run& run, const NativeNode& n) {
  if (n.kind == NodeKind::GetItem || n.kind == NodeKind::GetAttr) {
    Owned v[2];
    if (!eval_all(run, n, v)) return nullptr;
    if (n.kind == NodeKind::GetItem) return PyObject_GetItem(v[0].get(), v[1].get());
    if (!bind::to_str(v[1].get(), nullptr)) return nullptr;
    return PyObject_GetAttr(v[0].get(), v[1].get());
  }
  Owned v[3];
  if (!eval_all(run, n, v)) return nullptr;
  if (n.kind == NodeKind::SetItem) {
    if (PyObject_SetItem(v[0].get(), v[1].get(), v[2].get()) < 0) return nullptr;
  } else {
    if (!bind::to_str(v[1].get(), nullptr)) return nullptr;
    if (PyObject_SetAttr(v[0].get(), v[1].get(), v[2].get()) < 0) return nullptr;
  }
  return v[2].release();
}

PyObject* eval_node(Run& run, const NativeNode& n) {
  switch (n.kind) {
    case NodeKind::Binary: return eval_binary(run, n);
    case NodeKind::Fold: return eval_fold(run, n);
    case NodeKind::Compare: return eval_compare(run, n);
    case NodeKind::Not: return eval_not(run, n);
    case NodeKind::Logic: return eval_logic(run, n);
    case NodeKind::Identity: return eval_identity(run, n);
    case NodeKind::GetItem:
    case NodeKind::GetAttr:
    case NodeKind::SetItem:
    case NodeKind::SetAttr: return eval_access(run, n);
    case NodeKind::Call: return eval_call(run, n);
    case NodeKind::If: return eval_if(run, n);
    case NodeKind::Block: return eval_block(run, n);
    case NodeKind::While: return eval_while(run, n);
    case NodeKind::For: return eval_for(run, n);
    case NodeKind::Return: return eval_return(run, n);
    case NodeKind::Break: run.unwind = Unwind::Break; return nullptr;
    case NodeKind::Continue: run.unwind = Unwind::Continue; return nullptr;
    case NodeKind::SetLocal: return eval_set_local(run, n);
    case NodeKind::Assign: return eval_assign(run, n);
    case NodeKind::ListLit:
    case NodeKind::TupleLit:
    case NodeKind::SetLit:
    case NodeKind::DictLit: return eval_literal(run, n);
    case NodeKind::Handler: return n.handler(run.r, n.args);
    case NodeKind::Const:
    case NodeKind::Name:
    case NodeKind::Generic: break;
  }
  return nullptr;
}

struct SegmentWork {
  Run* run;
  const NativeNode* node;
  PyObject* result = nullptr;
};

void eval_on_segment(void* arg) {
  auto* work = static_cast<SegmentWork*>(arg);
  work->result = eval(*work->run, *work->node);
}

PyObject* eval(Run& run, const NativeNode& n) {
  switch (n.kind) {
    case NodeKind::Const: return Py_NewRef(n.value);
    case NodeKind::Name: {
      PyObject* result = eval_name(run.r, n);
      if (!result) note_failure(run.r, n);
      return result;
    }
    case NodeKind::Generic: return exec_stmt(run.r, n.source);
    default: break;
  }
  // Only calls nest without bound (a compiled tree is at most a few
  // hundred nodes deep, its run starts with the reserve left, and a
  // Generic node checks for itself): near the end of the running stack a
  // call goes on a fresh segment.
  if (n.kind == NodeKind::Call && needs_fresh_segment()) {
    SegmentWork work{&run, &n};
    if (!run_on_fresh_segment(eval_on_segment, &work)) return nullptr;
    return work.result;
  }
  PyObject* result = eval_node(run, n);
  // An if branch's block has no position of its own.
  if (!result && !n.branch) note_failure(run.r, n);
  return result;
}

// What an unwind that reached the root becomes: the signal the handlers
// raise (a `return` when the caller does not take the value).
PyObject* finish(Run& run, PyObject* result, bool take_return, bool& returned) {
  returned = false;
  if (result) return result;
  if (PyErr_Occurred()) return nullptr;
  switch (run.unwind) {
    case Unwind::Return:
      if (take_return) {
        returned = true;
        return run.value.release();
      }
      return raise_signal(Signal::Return, run.value.get());
    case Unwind::Break: return raise_signal(Signal::Break, nullptr);
    case Unwind::Continue: return raise_signal(Signal::Continue, nullptr);
    case Unwind::None: break;
  }
  PyErr_SetString(PyExc_SystemError, "a native node failed without an error");
  return nullptr;
}

}  // namespace native_eval_detail

using namespace native_eval_detail;

namespace native_eval_detail {

PyObject* run_body(const Registry& r, NativeBody& body, bool& returned) {
  BodyHold hold(&body);
  Run run{r, Unwind::None, Owned()};
  PyObject* result = eval(run, *body.root);
  return finish(run, result, true, returned);
}

// A function body through its cached form, or a module statement compiled
// for this run.
PyObject* enter(const Registry& r, PyObject* node, bool as_body, bool& returned) {
  returned = false;
  if (as_body) {
    NativeBody* body = native_body_of(r, node);
    if (!body) return nullptr;
    return run_body(r, *body, returned);
  }
  NativeBody* body = compile_native_body(r, node);
  if (!body) return nullptr;
  BodyHold hold(body);
  Run run{r, Unwind::None, Owned()};
  PyObject* result = eval(run, *body->root);
  return finish(run, result, false, returned);
}

struct EntryWork {
  const Registry* r;
  PyObject* node;
  bool as_body;
  bool returned = false;
  PyObject* result = nullptr;
};

void enter_on_segment(void* arg) {
  auto* work = static_cast<EntryWork*>(arg);
  work->result = enter(*work->r, work->node, work->as_body, work->returned);
}

// Compiling and running recurse on the native stack: with less than the
// reserve left (a thread of a small stack, a deep caller), both go to a
// fresh segment.
PyObject* enter_checked(const Registry& r, PyObject* node, bool as_body, bool& returned) {
  if (!needs_fresh_segment()) return enter(r, node, as_body, returned);
  EntryWork work{&r, node, as_body};
  if (!run_on_fresh_segment(enter_on_segment, &work)) return nullptr;
  returned = work.returned;
  return work.result;
}

}  // namespace native_eval_detail

PyObject* run_compiled_body(const Registry& r, PyObject* body, bool& returned) {
  return enter_checked(r, body, true, returned);
}

PyObject* exec_compiled(const Registry& r, PyObject* node) {
  bool returned = false;
  return enter_checked(r, node, false, returned);
}

}  // namespace brisel::kiln::core::registry
