// if, while, for, blocks, return, break and continue.
#include <optional>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/core/registry/bindings.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/registry/signals.h"
#include "brisel_kiln/src/core/scope/py_scope.h"
#include "brisel_kiln/src/core/scope/scope.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::core::registry {
namespace control_flow_detail {

// The `ident` of an Op node; none for anything else or when it cannot be
// read (the error is dropped: the scope tests only look).
std::optional<std::int32_t> op_ident(PyObject* node) {
  // The exact native class takes the short path through its record. If the record cannot be
  // borrowed, control falls through to the name test and the attribute read below.
  if (Py_IS_TYPE(node, ir::type_object_Op())) {
    if (auto record = ir::borrow_op_record(node)) return record->ident;
  }
  // The test goes by type name, so another class called Op is accepted here too and its `ident` is
  // read as an attribute.
  if (type_name_view(node) != "Op") return std::nullopt;
  Owned ident(PyObject_GetAttr(node, names()->ident));
  if (!ident) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto v = bind::to_i32(ident.get(), nullptr);
  if (!v) PyErr_Clear();
  return v;
}

// Such a target binds exactly one name, which loop_target_name can read once before the loop. Any
// other kind goes through collect_bindings for each item.
bool is_simple_loop_target(PyObject* target) {
  std::string_view name = type_name_view(target);
  return name == "Ref" || name == "Lvalue";
}

// The statements in order; the last value (None for none) or the first error.
PyObject* run_statements(const Registry& r, PyObject* statements) {
  Owned result(Py_NewRef(Py_None));
  Py_ssize_t n = PyTuple_GET_SIZE(statements);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The previous value is released only once the next statement has finished. A null covers loop
    // and return signals as well as errors, so the remaining statements are skipped in either
    // case.
    result = Owned(exec_stmt(r, PyTuple_GET_ITEM(statements, i)));
    if (!result) return nullptr;
  }
  return result.release();
}

// An if branch's body: a block's statements run in the enclosing frame.
PyObject* exec_branch(const Registry& r, PyObject* node) {
  if (Py_IS_TYPE(node, ir::type_object_Op())) {
    // The exact class's operands are read from its record, as its getter
    // would give them.
    Owned statements;
    if (auto record = ir::borrow_op_record(node)) {
      // Only a block is unpacked here. Going through exec_stmt would reach block_impl, which may
      // push a frame, and names bound in the branch would then go away with that frame.
      if (record->ident != r.opcodes[OpName::OP_BLOCK]) return exec_stmt(r, node);
      // The new reference keeps the operands alive after the record's borrow ends with this `if`,
      // so no borrow of the node is open while its statements run.
      statements = Owned(Py_NewRef(record->args));
    }
    if (statements) {
      if (!bind::expect_tuple(statements.get(), nullptr)) return nullptr;
      return run_statements(r, statements.get());
    }
  }
  // Reached for nodes that are not exactly the native Op, or whose record could not be borrowed.
  // The same decision is made again through attributes.
  auto ident = op_ident(node);
  if (!ident || *ident != r.opcodes[OpName::OP_BLOCK]) return exec_stmt(r, node);
  Owned args(PyObject_GetAttr(node, names()->args));
  if (!args) return nullptr;
  if (!bind::expect_tuple(args.get(), nullptr)) return nullptr;
  return run_statements(r, args.get());
}

// `outcome` (null with the error set) after the frame is popped; a failing
// pop replaces it.
PyObject* after_pop(const Registry& r, PyObject* outcome) {
  // The pending exception is set aside so that the pop runs with a clean error state. This
  // includes break, continue and return signals, which must survive the pop to reach their loop or
  // caller.
  PyObject* exc = outcome ? nullptr : PyErr_GetRaisedException();
  if (!pop_scope_of(r)) {
    Py_XDECREF(outcome);
    Py_XDECREF(exc);
    return nullptr;
  }
  if (exc) PyErr_SetRaisedException(exc);
  return outcome;
}

// One loop body; its value replaces `result` when it completes.
BodyEnd run_body(const Registry& r, PyObject* body, Owned& result) {
  // `result` is left alone when the body does not complete, so a loop whose bodies gave 1 and 2
  // and whose third body breaks has the value 2.
  if (PyObject* value = exec_stmt(r, body)) {
    result = Owned(value);
    return BodyEnd::Done;
  }
  return body_end_of_raised();
}

// Binds a simple loop variable: straight into a Scope, else through _set.
bool bind_loop_name(PyObject* locals, PyObject* name, PyObject* item) {
  if (PyObject_TypeCheck(locals, type_object_Scope())) {
    auto text = bind::to_str(name, nullptr);
    if (!text) return false;
    ScopeDrops drops;  // released after the borrow
    // Declared after `drops`, so it is destroyed first: the borrow ends before the replaced values
    // are released, and a finalizer that touches this scope does not find it still borrowed.
    auto scope = bind::borrow_mut<ScopeCore>(locals);
    if (!scope) return false;
    scope->assign(*text, item, drops);
    return true;
  }
  Owned done(PyObject_CallMethodObjArgs(locals, names()->_set, name, item, nullptr));
  return static_cast<bool>(done);
}

// A non-null `simple_name` selects the single-name path and `target` is then not looked at. The
// locals are fetched again for every item instead of being held across bodies.
bool bind_loop_item(const Registry& r, PyObject* target, PyObject* simple_name, PyObject* item) {
  Owned locals(locals_of(r));
  if (!locals) return false;
  if (simple_name) return bind_loop_name(locals.get(), simple_name, item);
  BindingList bindings;
  // All bindings are collected before the first `_set`, so an item that does not fit the target
  // fails without binding some of its names.
  if (!collect_bindings(target, item, bindings)) return false;
  for (Binding& b : bindings) {
    Owned done(PyObject_CallMethodObjArgs(locals.get(), names()->_set, b.name.get(), b.value.get(), nullptr));
    if (!done) return false;
  }
  return true;
}

// Pushes no frame and restores nothing itself: for_impl wraps it in a frame, frameless_for in a
// save and restore. An empty iterable gives None.
PyObject* run_for_loop(const Registry& r, PyObject* iterable, PyObject* target, PyObject* body) {
  Owned it(PyObject_GetIter(iterable));
  if (!it) return nullptr;
  Owned simple_name;
  if (is_simple_loop_target(target)) {
    simple_name = Owned(loop_target_name(target));
    if (!simple_name) return nullptr;
  }
  Owned result(Py_NewRef(Py_None));
  while (Owned item{PyIter_Next(it.get())}) {
    if (!bind_loop_item(r, target, simple_name.get(), item.get())) return nullptr;
    switch (run_body(r, body, result)) {
      case BodyEnd::Done:
      // Inside the switch, `continue` applies to the enclosing while, so both outcomes go on to
      // the next item.
      case BodyEnd::Continue: continue;
      case BodyEnd::Break: return result.release();
      case BodyEnd::Failed: return nullptr;
    }
  }
  // PyIter_Next returns null both at the end and on failure; only the pending error tells the two
  // apart.
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

// The loop without a frame: the one binding of the loop name is saved
// before and put back after (a Scope refuses the deletion of a name that
// was unbound, which then keeps the last item).
PyObject* frameless_for(const Registry& r, PyObject* iterable, PyObject* target, PyObject* body) {
  Owned name(loop_target_name(target));
  if (!name) return nullptr;
  Owned saved;
  {
    Owned locals(locals_of(r));
    if (!locals) return nullptr;
    // A null `saved` means the name had no binding, and selects deletion after the loop. With x
    // bound to 5, a loop of x over 1 and 2 leaves x at 5 again.
    saved = Owned(PyObject_GetItem(locals.get(), name.get()));
    if (!saved) PyErr_Clear();
  }
  Owned outcome(run_for_loop(r, iterable, target, body));
  // The restore also has to happen when the loop ends by an error or by a return signal, so the
  // exception is parked here and raised again at the end. If the restore fails, its own error
  // replaces the parked one.
  PyObject* exc = outcome ? nullptr : PyErr_GetRaisedException();
  Owned locals(locals_of(r));
  if (!locals) {
    Py_XDECREF(exc);
    return nullptr;
  }
  if (saved) {
    if (PyObject_SetItem(locals.get(), name.get(), saved.get()) < 0) {
      Py_XDECREF(exc);
      return nullptr;
    }
  } else if (PyObject_DelItem(locals.get(), name.get()) < 0) {
    PyErr_Clear();
  }
  if (exc) {
    PyErr_SetRaisedException(exc);
    return nullptr;
  }
  return outcome.release();
}

}  // namespace control_flow_detail

// Whether one of the direct statements may bind a name.
bool block_needs_scope(const Registry& r, PyObject* statements) {
  // Only the direct statements are looked at. An `if` does not count even when its branches
  // assign, and those names then land in the frame around the block.
  const RegistryOpCodes& o = r.opcodes;
  Py_ssize_t n = PyTuple_GET_SIZE(statements);
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto ident = control_flow_detail::op_ident(PyTuple_GET_ITEM(statements, i));
    if (!ident) continue;
    if (*ident == o[OpName::SET_LOCALS] || *ident == o[OpName::OP_FOR] || *ident == o[OpName::OP_WHILE] ||
        *ident == o[OpName::OP_BLOCK]) {
      return true;
    }
  }
  return false;
}

// Chooses between the two forms of for_impl. A body that is a single assignment or loop counts by
// itself, a block counts by its direct statements, and anything unreadable counts as needing no
// frame.
bool loop_body_needs_scope(const Registry& r, PyObject* body) {
  auto ident = control_flow_detail::op_ident(body);
  if (!ident) return false;
  const RegistryOpCodes& o = r.opcodes;
  if (*ident == o[OpName::SET_LOCALS] || *ident == o[OpName::OP_FOR] || *ident == o[OpName::OP_WHILE]) return true;
  if (*ident != o[OpName::OP_BLOCK]) return false;
  Owned args(PyObject_GetAttr(body, names()->args));
  if (!args) {
    PyErr_Clear();
    return false;
  }
  return PyTuple_Check(args.get()) && block_needs_scope(r, args.get());
}

// Returns a new reference. The conversion to text is only a check, so that a name that is not a
// string fails before the loop starts.
PyObject* loop_target_name(PyObject* target) {
  std::string_view kind = type_name_view(target);
  Owned name(PyObject_GetAttr(target, kind == "Ref" ? names()->ident : names()->value));
  if (!name) return nullptr;
  if (!bind::to_str(name.get(), nullptr)) return nullptr;
  return name.release();
}

PyObject* if_impl(const Registry& r, PyObject* args) {
  using namespace control_flow_detail;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "if requires at least 1 argument: branches");
    return nullptr;
  }
  PyObject* else_block = n >= 2 ? PyTuple_GET_ITEM(args, 1) : Py_None;
  PyObject* branches = PyTuple_GET_ITEM(args, 0);
  if (PyTuple_CheckExact(branches)) {
    // The same walk over a tuple, by index (nothing can change a tuple).
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(branches); ++i) {
      PyObject* branch = PyTuple_GET_ITEM(branches, i);
      if (!bind::expect_tuple(branch, nullptr)) return nullptr;
      if (PyTuple_GET_SIZE(branch) < 2) {
        PyErr_SetString(PyExc_TypeError, "Each branch must be a (condition, block) tuple");
        return nullptr;
      }
      Owned condition(exec_stmt(r, PyTuple_GET_ITEM(branch, 0)));
      if (!condition) return nullptr;
      int taken = PyObject_IsTrue(condition.get());
      if (taken < 0) return nullptr;
      // The first true condition decides, and the conditions after it are never evaluated. The
      // branch's value becomes the value of the `if`.
      if (taken) return exec_branch(r, PyTuple_GET_ITEM(branch, 1));
    }
    if (else_block != Py_None) return exec_branch(r, else_block);
    Py_RETURN_NONE;
  }
  // Any other iterable is walked by the iterator protocol, with `branch` owning each item while
  // its condition and block run.
  Owned it(PyObject_GetIter(branches));
  if (!it) return nullptr;
  while (Owned branch{PyIter_Next(it.get())}) {
    if (!bind::expect_tuple(branch.get(), nullptr)) return nullptr;
    if (PyTuple_GET_SIZE(branch.get()) < 2) {
      PyErr_SetString(PyExc_TypeError, "Each branch must be a (condition, block) tuple");
      return nullptr;
    }
    Owned condition(exec_stmt(r, PyTuple_GET_ITEM(branch.get(), 0)));
    if (!condition) return nullptr;
    int taken = PyObject_IsTrue(condition.get());
    if (taken < 0) return nullptr;
    if (taken) return exec_branch(r, PyTuple_GET_ITEM(branch.get(), 1));
  }
  if (PyErr_Occurred()) return nullptr;
  if (else_block != Py_None) return exec_branch(r, else_block);
  Py_RETURN_NONE;
}

PyObject* while_impl(const Registry& r, PyObject* args) {
  using namespace control_flow_detail;
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "while requires 2 arguments: condition, block");
    return nullptr;
  }
  PyObject* condition = PyTuple_GET_ITEM(args, 0);
  PyObject* body = PyTuple_GET_ITEM(args, 1);
  Owned result(Py_NewRef(Py_None));
  for (;;) {
    // The condition node is executed anew before every pass, outside run_body, so a signal raised
    // in it leaves this function as an error and does not end the loop normally.
    Owned test(exec_stmt(r, condition));
    if (!test) return nullptr;
    int go = PyObject_IsTrue(test.get());
    if (go < 0) return nullptr;
    if (!go) return result.release();
    switch (run_body(r, body, result)) {
      case BodyEnd::Done:
      // This `break` leaves only the switch, and the outer loop goes back to the condition.
      case BodyEnd::Continue: break;
      case BodyEnd::Break: return result.release();
      case BodyEnd::Failed: return nullptr;
    }
  }
}

PyObject* for_impl(const Registry& r, PyObject* args) {
  using namespace control_flow_detail;
  if (PyTuple_GET_SIZE(args) < 3) {
    PyErr_SetString(PyExc_TypeError, "for requires 3 arguments: identifier, iterable, block");
    return nullptr;
  }
  PyObject* target = PyTuple_GET_ITEM(args, 0);
  PyObject* body = PyTuple_GET_ITEM(args, 2);
  // Evaluated before any frame is pushed, so the iterable sees the enclosing names and a failure
  // here has nothing to pop.
  Owned iterable(exec_stmt(r, PyTuple_GET_ITEM(args, 1)));
  if (!iterable) return nullptr;
  // With a simple target, a body that is just a call runs without a frame, while a body that
  // assigns gets one. That frame is pushed once for the whole loop, not per item.
  if (is_simple_loop_target(target) && !loop_body_needs_scope(r, body)) {
    return frameless_for(r, iterable.get(), target, body);
  }
  if (!push_scope_of(r)) return nullptr;
  return after_pop(r, run_for_loop(r, iterable.get(), target, body));
}

PyObject* block_impl(const Registry& r, PyObject* args) {
  using namespace control_flow_detail;
  if (!block_needs_scope(r, args)) return run_statements(r, args);
  if (!push_scope_of(r)) return nullptr;
  // The statements run while the argument is being evaluated, so after_pop pops the frame after
  // the last of them, on success and on failure alike.
  return after_pop(r, run_statements(r, args));
}

PyObject* return_impl(const Registry& r, PyObject* args) {
  Owned value(PyTuple_GET_SIZE(args) >= 1 ? exec_stmt(r, PyTuple_GET_ITEM(args, 0)) : Py_NewRef(Py_None));
  if (!value) return nullptr;
  // A deferred tail call is handed to the caller's trampoline as a value.
  if (type_name_view(value.get()) == "TailCall") return value.release();
  // The signal travels as a raised exception, so the statements and loops in between stop and pop
  // their frames on the way out.
  return raise_signal(Signal::Return, value.get());
}

// Carries no value: run_body turns the signal into BodyEnd::Break, and the loop returns the value
// of its last completed body.
PyObject* break_impl(const Registry&, PyObject*) { return raise_signal(Signal::Break, nullptr); }

PyObject* continue_impl(const Registry&, PyObject*) {
  return raise_signal(Signal::Continue, nullptr);
}

}  // namespace brisel::kiln::core::registry
