/*
 * Exposes the tree-walking executor as a Python class and gives native callers shortcuts into it.
 * The methods share one path: bind the arguments against a signature, borrow the Registry state
 * held in the object, then run a core function or the handler found for an opcode. The registry_
 * functions at the end work on that state directly when the object is exactly a Registry. For
 * other objects, subclasses included, they go through Python attributes and methods so that
 * overrides take effect. A native call thus may behave differently from the Python method only
 * where a subclass says so.
 */
#include "brisel_kiln/src/core/registry/py_registry.h"

#include <utility>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/context/context_base.h"
#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/core/function/function_objects.h"
#include "brisel_kiln/src/core/registry/broadcasts.h"
#include "brisel_kiln/src/core/registry/dispatch_table.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/native_tree.h"
#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {
namespace py_registry_detail {

// Declared ahead of its definition because of a cycle: registry_new needs the spec, the spec needs
// the item list, and the item list names registry_new.
extern const bind::ClassSpec registry_spec;
bind::TypeCell registry_cell;

const bind::Signature new_sig("Registry.__new__", "(context)");

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  // The state is built before the object exists, so a context that cannot be used fails here with
  // no half-made instance to undo.
  auto record = build_registry(a[0]);
  if (!record) return nullptr;
  // The type passed in may be a Python subclass; its instances carry the same native state.
  PyObject* obj = bind::new_instance(type, registry_spec, std::move(*record));
  // The back pointer can be set only now that the object exists. No reference is taken for it: an
  // object owning itself would keep its own count above zero.
  if (obj) bind::state_of<Registry>(obj).self = obj;
  return obj;
}

// Answers for a method whose opcode has no handler in the dispatch table. The method still exists
// on the class and still checks its arguments first, so a bad call gives the binding error rather
// than this one.
PyObject* raise_not_built(const bind::Signature& sig) {
  PyErr_Format(PyExc_NotImplementedError, "%s() is not available in this build", sig.qualname());
  return nullptr;
}

// ---- methods over one core operation ----------------------------------------

using NodeFn = PyObject* (*)(const Registry&, PyObject*);

// (stmt): the node handed to `Core` unevaluated.
template <const bind::Signature& Sig, NodeFn Core>
PyObject* node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(Sig, args, nargs, kwnames, a)) return nullptr;
  // The borrow lives until Core returns, so it also spans any nested nodes and Python code that
  // Core runs. The other methods that pass the state on hold it in the same way.
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  return Core(*r, a[0]);
}

// (*items) or (stmt): the star tuple, or a one-item tuple of the node,
// handed to the dispatch table's handler of `Op` exactly as an Op's
// argument tuple would be.
template <const bind::Signature& Sig, OpName Op>
PyObject* op_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(Sig, args, nargs, kwnames, a)) return nullptr;
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  // Looked up on each call by the opcode fixed in the template, so the method and the executor's
  // dispatch share one handler.
  Handler handler = handler_of(Op);
  if (!handler) return raise_not_built(Sig);
  // The star tuple goes on as it is: _add(x, y) passes (x, y). _add([1, 2]) passes ([1, 2],),
  // which Operands reads as the two operands 1 and 2.
  if (Sig.has_star()) return handler(*r, a.star());
  // A handler expects a tuple even for one operand, so _neg(x) passes (x,). This tuple is owned
  // here and released once the handler is done, on success and on failure alike.
  PyObject* one = PyTuple_Pack(1, a[0]);
  if (!one) return nullptr;
  PyObject* result = handler(*r, one);
  Py_DECREF(one);
  return result;
}

// ---- methods of their own ----------------------------------------------------

PyObject* take_error_byte(PyObject* self, PyObject*) {
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  // Reading also resets the field: with 17 stored, the first call gives 17 and the next gives -1.
  // A caller that needs the offset twice must keep it.
  return PyLong_FromLongLong(std::exchange(r->error_byte, -1));
}

const bind::Signature resolve_ident_sig("Registry.resolve_ident", "(ident, check=True)");

PyObject* resolve_ident(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(resolve_ident_sig, args, nargs, kwnames, a)) return nullptr;
  // Used for its type check alone; the lookup below receives the original object, not a converted
  // string.
  if (!bind::to_str(a[0], "ident")) return nullptr;
  bool check = true;
  // given tells an omitted argument from a passed one, so the default above holds unless the
  // caller supplies a value.
  if (a.given(1)) {
    auto v = bind::to_bool(a[1], "check");
    if (!v) return nullptr;
    check = *v;
  }
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  PyObject* value = resolve_ident_impl(*r, a[0], check);
  // Null has two meanings here. With an error set it is a failure and goes to the caller as null;
  // without one the name was not found, and Python must receive None, since a null result needs an
  // exception.
  if (!value && !PyErr_Occurred()) Py_RETURN_NONE;
  return value;
}

// Empties op_cache; the handlers are dropped after the cell is free again.
void empty_cache(const Registry& r) {
  std::unordered_map<std::int32_t, PyObject*> dropped;
  // The borrow ends with this statement, leaving the entries in the local map. If the cell is
  // already in use, nothing is swapped and the cache keeps its entries without an error.
  if (auto cache = r.op_cache.try_borrow_mut()) dropped.swap(*cache);
  // Dropping the last reference to a handler can run Python code that comes back to this registry,
  // which is why no borrow of op_cache may be open here.
  for (auto& [ident, handler] : dropped) Py_DECREF(handler);
}

PyObject* clear_cache(PyObject* self, PyObject*) {
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  empty_cache(*r);
  Py_RETURN_NONE;
}

const bind::Signature enable_cache_sig("Registry.enable_cache", "(enabled=True)");

// Only `enable_cache(False)` does anything (it empties the cache); turning
// caching on or off is the `cache_enabled` attribute's business.
PyObject* enable_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(enable_cache_sig, args, nargs, kwnames, a)) return nullptr;
  bool enabled = true;
  if (a.given(0)) {
    auto v = bind::to_bool(a[0], "enabled");
    if (!v) return nullptr;
    enabled = *v;
  }
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  if (!enabled) empty_cache(*r);
  Py_RETURN_NONE;
}

PyObject* pop(PyObject* self, PyObject*) {
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  Handler handler = handler_of(OpName::POP);
  // The handler takes an argument tuple like the others; a call without operands is passed as an
  // empty one.
  PyObject* empty = PyTuple_New(0);
  if (!empty) return nullptr;
  PyObject* result = handler(*r, empty);
  Py_DECREF(empty);
  return result;
}

// ---- properties ------------------------------------------------------------

PyObject* get_ctx(PyObject* self) {
  auto r = bind::borrow<Registry>(self);
  // A getter must return a reference the caller owns, while the registry keeps its own. When the
  // borrow fails, null passes that error on.
  return r ? Py_NewRef(r->ctx) : nullptr;
}

PyObject* get_internals(PyObject* self) {
  auto r = bind::borrow<Registry>(self);
  // This is the registry's own dict and not a copy, so an edit made through the property changes
  // what the registry holds.
  return r ? Py_NewRef(r->internals) : nullptr;
}

PyObject* get_cache_enabled(PyObject* self) {
  auto r = bind::borrow<Registry>(self);
  return r ? PyBool_FromLong(r->cache_enabled) : nullptr;
}

int set_cache_enabled(PyObject* self, PyObject* value) {
  // The value is converted before the mutable borrow is taken, so a rejected value leaves the flag
  // as it was and no borrow is open during the conversion.
  auto v = bind::to_bool(value, "cache_enabled");
  if (!v) return -1;
  auto r = bind::borrow_mut<Registry>(self);
  if (!r) return -1;
  // Only the flag changes. Turning caching off leaves existing entries in op_cache until
  // clear_cache or enable_cache(False) empties it.
  r->cache_enabled = *v;
  return 0;
}

// ---- the method table ------------------------------------------------------

#define BRISEL_SIG(var, name, params) const bind::Signature var("Registry." name, params);
// These are objects at namespace scope because op_method and node_method take them as template
// arguments by reference. The parameter text also steers op_method: a star parameter is passed
// through as the handler's whole argument tuple, while "(stmt)" is wrapped in a one-item tuple.
// Changing one form to the other therefore changes what the handler sees for the same call.
BRISEL_SIG(exec_stmt_sig, "exec_stmt", "(stmt)")
BRISEL_SIG(resolve_stmt_sig, "resolve_stmt", "(stmt)")
BRISEL_SIG(neg_sig, "_neg", "(stmt)")
BRISEL_SIG(pos_sig, "_pos", "(stmt)")
BRISEL_SIG(inv_sig, "_inv", "(stmt)")
BRISEL_SIG(add_sig, "_add", "(*items)")
BRISEL_SIG(sub_sig, "_sub", "(*items)")
BRISEL_SIG(mul_sig, "_mul", "(*items)")
BRISEL_SIG(truediv_sig, "_truediv", "(*items)")
BRISEL_SIG(floordiv_sig, "_floordiv", "(*items)")
BRISEL_SIG(mod_sig, "_mod", "(*items)")
BRISEL_SIG(pow_sig, "_pow", "(*items)")
BRISEL_SIG(bool_not_sig, "_bool_not", "(stmt)")
BRISEL_SIG(bool_or_sig, "_bool_or", "(*items)")
BRISEL_SIG(bool_and_sig, "_bool_and", "(*items)")
BRISEL_SIG(null_coalesce_sig, "_null_coalesce", "(*items)")
BRISEL_SIG(lt_sig, "_lt", "(*items)")
BRISEL_SIG(le_sig, "_le", "(*items)")
BRISEL_SIG(gt_sig, "_gt", "(*items)")
BRISEL_SIG(ge_sig, "_ge", "(*items)")
BRISEL_SIG(eq_sig, "_eq", "(*items)")
BRISEL_SIG(ne_sig, "_ne", "(*items)")
BRISEL_SIG(in_sig, "_in", "(*items)")
BRISEL_SIG(not_in_sig, "_not_in", "(*items)")
BRISEL_SIG(is_sig, "_is", "(*items)")
BRISEL_SIG(is_not_sig, "_is_not", "(*items)")
BRISEL_SIG(bit_or_sig, "_bit_or", "(*items)")
BRISEL_SIG(bit_xor_sig, "_bit_xor", "(*items)")
BRISEL_SIG(bit_and_sig, "_bit_and", "(*items)")
BRISEL_SIG(lshift_sig, "_lshift", "(*items)")
BRISEL_SIG(rshift_sig, "_rshift", "(*items)")
BRISEL_SIG(push_sig, "_push", "(stmt)")
BRISEL_SIG(push_peek_sig, "_push_peek", "(stmt)")
BRISEL_SIG(list_literal_sig, "_list_literal", "(*items)")
BRISEL_SIG(tuple_literal_sig, "_tuple_literal", "(*items)")
BRISEL_SIG(set_literal_sig, "_set_literal", "(*items)")
BRISEL_SIG(dict_literal_sig, "_dict_literal", "(*pairs)")
BRISEL_SIG(fstring_sig, "_fstring", "(*parts)")
BRISEL_SIG(getattr_sig, "_getattr", "(*args)")
BRISEL_SIG(getitem_sig, "_getitem", "(*args)")
BRISEL_SIG(setattr_sig, "_setattr", "(*args)")
BRISEL_SIG(setitem_sig, "_setitem", "(*args)")
BRISEL_SIG(slice_sig, "_slice", "(*args)")
BRISEL_SIG(set_locals_sig, "_set_locals", "(*args)")
BRISEL_SIG(for_sig, "_for", "(*args)")
BRISEL_SIG(while_sig, "_while", "(*args)")
BRISEL_SIG(block_sig, "_block", "(*args)")
BRISEL_SIG(if_sig, "_if", "(*args)")
BRISEL_SIG(return_sig, "_return", "(*args)")
BRISEL_SIG(break_sig, "_break", "(*args)")
BRISEL_SIG(continue_sig, "_continue", "(*args)")
BRISEL_SIG(match_pattern_sig, "_match_pattern", "(pattern, value)")
BRISEL_SIG(lambda_sig, "_lambda", "(*args)")
BRISEL_SIG(handle_broadcast_sig, "_handle_broadcast", "(node)")
BRISEL_SIG(broadcast_map_helper_sig, "_broadcast_map_helper", "(target, func)")
BRISEL_SIG(apply_broadcast_sig, "_apply_broadcast", "(target, operator, operand=None, is_filter=False)")
BRISEL_SIG(nd_recursion_sig, "execute_nd_recursion_py", "(seed, nd_lambda)")
BRISEL_SIG(nd_map_sig, "execute_nd_map_py", "(data, func)")
#undef BRISEL_SIG

// ---- broadcasts and ND work (the VM's Python-backed host calls these) --------

PyObject* broadcast_map_helper(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(broadcast_map_helper_sig, args, nargs, kwnames, a)) return nullptr;
  // The mapping itself does not need the registry, but the call still fails when its state cannot
  // be borrowed, as the other methods do.
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  return broadcast::broadcast_map(a[0], a[1]);
}

PyObject* apply_broadcast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(apply_broadcast_sig, args, nargs, kwnames, a)) return nullptr;
  bool is_filter = false;
  if (a.given(3)) {
    auto v = bind::to_bool(a[3], "is_filter");
    if (!v) return nullptr;
    is_filter = *v;
  }
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  // An omitted operand becomes None, so apply_broadcast cannot tell it from an explicit None.
  return apply_broadcast(*r, a[0], a[1], a.get(2, Py_None), is_filter);
}

PyObject* nd_recursion_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(nd_recursion_sig, args, nargs, kwnames, a)) return nullptr;
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  // Unlike the ND map below, recursion is given the registry state along with the seed and the
  // function.
  return execute_nd_recursion(*r, a[0], a[1]);
}

PyObject* nd_map_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(nd_map_sig, args, nargs, kwnames, a)) return nullptr;
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  // The step works from the data and the function alone; the registry is borrowed as a check and
  // held during the call.
  return nd_map_step(a[0], a[1]);
}

// ---- pattern matching and lambdas ------------------------------------------

PyObject* match_pattern_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(match_pattern_sig, args, nargs, kwnames, a)) return nullptr;
  auto r = bind::borrow<Registry>(self);
  if (!r) return nullptr;
  // Bindings are gathered here first and copied to a dict only after the whole pattern has
  // matched, so a failed match exposes none of them.
  Bindings bindings;
  switch (match_pattern_impl(*r, a[0], a[1], bindings)) {
    case MatchOutcome::Raised: return nullptr;
    // None is the sign of no match. A pattern that matches without binding a name gives an empty
    // dict, which is also false in Python, so callers must compare with None instead of testing
    // truth.
    case MatchOutcome::NoMatch: Py_RETURN_NONE;
    case MatchOutcome::Matched: break;
  }
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  for (const auto& [name, value] : bindings) {
    // The dict takes references of its own, so the bindings can release theirs on return. If a
    // name occurs twice, the later value replaces the earlier one.
    if (PyDict_SetItem(out, name.get(), value.get()) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

// (params, body, ...): a Lambda over this registry object. No thread check
// or borrow of its own: making the Lambda reads the registry's `ctx`, which
// takes them.
PyObject* lambda_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(lambda_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* items = a.star();
  // The signature accepts any number of arguments, so the minimum is checked by hand before items
  // 0 and 1 are read. Arguments after the second are ignored.
  if (PyTuple_GET_SIZE(items) < 2) {
    PyErr_SetString(PyExc_TypeError, "lambda requires 2 arguments: params, body");
    return nullptr;
  }
  PyTypeObject* lambda_type = function::type_object_Lambda();
  if (!lambda_type) return nullptr;
  // The order changes on the way: the method receives (params, body), while the Lambda type is
  // called with (body, registry, params). Passing self rather than the native state lets a
  // subclass instance reach the Lambda as itself.
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(lambda_type), PyTuple_GET_ITEM(items, 1), self,
                                      PyTuple_GET_ITEM(items, 0), nullptr);
}

using N = OpName;

// In the class's declaration order.
const bind::ClassItem registry_items[] = {
    bind::method("exec_stmt", node_method<exec_stmt_sig, exec_compiled>, exec_stmt_sig,
                 "Execute a statement (main dispatch function)"),
    bind::method("resolve_stmt", node_method<resolve_stmt_sig, exec_compiled>, resolve_stmt_sig,
                 "Execute a statement (the same as exec_stmt)."),
    bind::method("take_error_byte", take_error_byte,
                 "Read and clear the byte offset of the deepest failing node (-1 if none)."),
    bind::method("resolve_ident", resolve_ident, resolve_ident_sig,
                 "The value bound to a name; None for a missing name when check is false."),
    bind::method("clear_cache", clear_cache, "Empty the operation cache."),
    bind::method("enable_cache", enable_cache, enable_cache_sig,
                 "With False, empty the operation cache (cache_enabled is left as it is)."),
    bind::method("_neg", op_method<neg_sig, N::NEG>, neg_sig, "The evaluated value's __neg__()."),
    bind::method("_pos", op_method<pos_sig, N::POS>, pos_sig, "The evaluated value's __pos__()."),
    bind::method("_inv", op_method<inv_sig, N::BNOT>, inv_sig, "The evaluated value's __invert__()."),
    bind::method("_add", op_method<add_sig, N::ADD>, add_sig, "Left fold with operator.add (0 for none)."),
    bind::method("_sub", op_method<sub_sig, N::SUB>, sub_sig, "Left fold with operator.sub (0 for none)."),
    bind::method("_mul", op_method<mul_sig, N::MUL>, mul_sig, "Left fold with operator.mul (1 for none)."),
    bind::method("_truediv", op_method<truediv_sig, N::TRUEDIV>, truediv_sig, "Left fold with operator.truediv."),
    bind::method("_floordiv", op_method<floordiv_sig, N::FLOORDIV>, floordiv_sig,
                 "Left fold with operator.floordiv."),
    bind::method("_mod", op_method<mod_sig, N::MOD>, mod_sig, "Left fold with operator.mod."),
    bind::method("_pow", op_method<pow_sig, N::POW>, pow_sig, "Left fold with operator.pow."),
    bind::method("_bool_not", op_method<bool_not_sig, N::NOT>, bool_not_sig, "Logical not of the operand."),
    bind::method("_bool_or", op_method<bool_or_sig, N::OR>, bool_or_sig, "Short-circuit or, as a bool."),
    bind::method("_bool_and", op_method<bool_and_sig, N::AND>, bool_and_sig, "Short-circuit and, as a bool."),
    bind::method("_null_coalesce", op_method<null_coalesce_sig, N::NULL_COALESCE>, null_coalesce_sig,
                 "The first operand unless it is None, else the second."),
    bind::method("_lt", op_method<lt_sig, N::LT>, lt_sig, "Chained <."),
    bind::method("_le", op_method<le_sig, N::LE>, le_sig, "Chained <=."),
    bind::method("_gt", op_method<gt_sig, N::GT>, gt_sig, "Chained >."),
    bind::method("_ge", op_method<ge_sig, N::GE>, ge_sig, "Chained >=."),
    bind::method("_eq", op_method<eq_sig, N::EQ>, eq_sig, "Chained ==."),
    bind::method("_ne", op_method<ne_sig, N::NE>, ne_sig, "Chained !=."),
    bind::method("_in", op_method<in_sig, N::IN>, in_sig, "Operand 0 in operand 1."),
    bind::method("_not_in", op_method<not_in_sig, N::NOT_IN>, not_in_sig, "Operand 0 not in operand 1."),
    bind::method("_is", op_method<is_sig, N::IS>, is_sig, "Operand 0 is operand 1."),
    bind::method("_is_not", op_method<is_not_sig, N::IS_NOT>, is_not_sig, "Operand 0 is not operand 1."),
    bind::method("_bit_or", op_method<bit_or_sig, N::BOR>, bit_or_sig, "Left fold with operator.or_."),
    bind::method("_bit_xor", op_method<bit_xor_sig, N::BXOR>, bit_xor_sig, "Left fold with operator.xor."),
    bind::method("_bit_and", op_method<bit_and_sig, N::BAND>, bit_and_sig, "Left fold with operator.and_."),
    bind::method("_lshift", op_method<lshift_sig, N::LSHIFT>, lshift_sig, "Left fold with operator.lshift."),
    bind::method("_rshift", op_method<rshift_sig, N::RSHIFT>, rshift_sig, "Left fold with operator.rshift."),
    bind::method("_push", op_method<push_sig, N::PUSH>, push_sig, "Push the evaluated value."),
    bind::method("_push_peek", op_method<push_peek_sig, N::PUSH_PEEK>, push_peek_sig,
                 "Push the evaluated value and return it."),
    bind::method("_pop", pop, "Remove and return the top of the value stack."),
    bind::method("_list_literal", op_method<list_literal_sig, N::LIST_LITERAL>, list_literal_sig, "A list."),
    bind::method("_tuple_literal", op_method<tuple_literal_sig, N::TUPLE_LITERAL>, tuple_literal_sig, "A tuple."),
    bind::method("_set_literal", op_method<set_literal_sig, N::SET_LITERAL>, set_literal_sig, "A set."),
    bind::method("_dict_literal", op_method<dict_literal_sig, N::DICT_LITERAL>, dict_literal_sig, "A dict."),
    bind::method("_fstring", op_method<fstring_sig, N::FSTRING>, fstring_sig, "A formatted string."),
    bind::method("_getattr", op_method<getattr_sig, N::GETATTR>, getattr_sig, "Attribute read."),
    bind::method("_getitem", op_method<getitem_sig, N::GETITEM>, getitem_sig, "Item read."),
    bind::method("_setattr", op_method<setattr_sig, N::SETATTR>, setattr_sig, "Attribute write."),
    bind::method("_setitem", op_method<setitem_sig, N::SETITEM>, setitem_sig, "Item write."),
    bind::method("_slice", op_method<slice_sig, N::SLICE>, slice_sig, "A slice object."),
    bind::method("_set_locals", op_method<set_locals_sig, N::SET_LOCALS>, set_locals_sig,
                 "Set local variables: set_locals((names,), value)"),
    bind::method("_for", op_method<for_sig, N::OP_FOR>, for_sig, "A for loop."),
    bind::method("_while", op_method<while_sig, N::OP_WHILE>, while_sig, "A while loop."),
    bind::method("_block", op_method<block_sig, N::OP_BLOCK>, block_sig, "A block."),
    bind::method("_if", op_method<if_sig, N::OP_IF>, if_sig, "An if chain."),
    bind::method("_return", op_method<return_sig, N::OP_RETURN>, return_sig, "A return."),
    bind::method("_break", op_method<break_sig, N::OP_BREAK>, break_sig, "A break."),
    bind::method("_continue", op_method<continue_sig, N::OP_CONTINUE>, continue_sig, "A continue."),
    bind::method("_match_pattern", match_pattern_method, match_pattern_sig,
                 "The bindings of a pattern match, or None."),
    bind::method("_lambda", lambda_method, lambda_sig, "A new Lambda."),
    bind::method("_handle_broadcast", node_method<handle_broadcast_sig, handle_broadcast>, handle_broadcast_sig,
                 "A broadcast node's result."),
    bind::method("_broadcast_map_helper", broadcast_map_helper, broadcast_map_helper_sig,
                 "A function mapped over a collection."),
    bind::method("_apply_broadcast", apply_broadcast_method, apply_broadcast_sig,
                 "A broadcast of an operator over a collection."),
    bind::method("execute_nd_recursion_py", nd_recursion_method, nd_recursion_sig,
                 "ND recursion from a seed."),
    bind::method("execute_nd_map_py", nd_map_method, nd_map_sig, "ND map over data."),
    bind::getter("ctx", get_ctx, "Execution context (brisel.context.Context)"),
    bind::getter("internals", get_internals,
                 "Internal operations map (Python dict, exposed to allow Python subclass to modify)"),
    bind::getter("cache_enabled", get_cache_enabled, "Cache enabled flag"),
    bind::setter("cache_enabled", set_cache_enabled),
    bind::slot(Py_tp_new, registry_new),
    bind::traverse_slot<Registry>(),
    bind::clear_slot<Registry>(),
};

// Because the class can be subclassed, the functions below test for the exact type before they
// touch the state: a subclass may have replaced exec_stmt or ctx.
const bind::ClassSpec registry_spec = {
    .name = "Registry",
    .constructor = &new_sig,
    .doc = "The tree-walking executor of IR operation nodes, bound to one context.",
    .subclassable = true,
    .thread_bound = "_kiln::core::registry::Registry",
    .layout = bind::layout_of<Registry>(),
    .declared_items = registry_items,
};

}  // namespace py_registry_detail

// Can return null, so the callers below test the result before comparing an object's type with it.
PyTypeObject* type_object_Registry() {
  return bind::get_type_object(py_registry_detail::registry_cell, py_registry_detail::registry_spec);
}

PyObject* registry_exec_stmt(PyObject* registry, PyObject* node) {
  PyTypeObject* type = type_object_Registry();
  const Names* n = names();
  if (!type || !n) return nullptr;
  // Py_IS_TYPE is false for subclasses, so their own exec_stmt is called. The direct route below
  // runs the native exec_stmt, whereas the Python method of that name is bound to exec_compiled.
  if (!Py_IS_TYPE(registry, type)) return PyObject_CallMethodOneArg(registry, n->exec_stmt, node);
  auto r = bind::borrow<Registry>(registry);
  if (!r) return nullptr;
  return exec_stmt(*r, node);
}

PyObject* registry_run_body(PyObject* registry, PyObject* body, bool& returned) {
  // Cleared before the first exit, so the caller does not read a stale value after a failure. It
  // also stays false when the body runs through a Python exec_stmt, which has no way to report
  // through this flag.
  returned = false;
  PyTypeObject* type = type_object_Registry();
  const Names* n = names();
  if (!type || !n) return nullptr;
  if (!Py_IS_TYPE(registry, type)) return PyObject_CallMethodOneArg(registry, n->exec_stmt, body);
  auto r = bind::borrow<Registry>(registry);
  if (!r) return nullptr;
  return run_compiled_body(*r, body, returned);
}

PyObject* registry_context(PyObject* registry) {
  PyTypeObject* type = type_object_Registry();
  // names() is tested here so that the member reads that follow do not go through a null pointer.
  if (!type || !names()) return nullptr;
  if (!Py_IS_TYPE(registry, type)) return PyObject_GetAttr(registry, names()->ctx);
  auto r = bind::borrow<Registry>(registry);
  return r ? Py_NewRef(r->ctx) : nullptr;
}

PyObject* registry_locals(PyObject* registry) {
  PyTypeObject* type = type_object_Registry();
  if (!type || !names()) return nullptr;
  if (!Py_IS_TYPE(registry, type)) {
    // Without the exact type the locals are reached in two attribute reads, ctx and then locals.
    // The holder releases the context whether or not the second read succeeds.
    Owned ctx(PyObject_GetAttr(registry, names()->ctx));
    return ctx ? PyObject_GetAttr(ctx.get(), names()->locals) : nullptr;
  }
  auto r = bind::borrow<Registry>(registry);
  return r ? locals_of(*r) : nullptr;
}

namespace py_registry_detail {

// The Scope the frame methods of `ctx` may be run on directly; null when
// they must be called.
PyObject* native_frame_scope(PyObject* registry, PyObject* ctx, PyObject* captured) {
  PyTypeObject* type = type_object_Registry();
  // Without an exact Registry and a real dict to capture into, the caller falls back to the
  // context's own method, which can deal with other kinds of object.
  if (!type || !Py_IS_TYPE(registry, type) || !PyDict_Check(captured)) return nullptr;
  auto r = bind::borrow<Registry>(registry);
  if (!r) {
    // Null means "call the method instead" here, not failure, so the borrow's error must not stay
    // set while that call runs.
    PyErr_Clear();
    return nullptr;
  }
  // The scope stands in for ctx only if ctx is the very context this registry was bound to; a
  // different context has frames of its own.
  if (!r->native_frames || !r->fixed_locals || r->ctx != ctx) return nullptr;
  // The new reference keeps the scope alive after the borrow ends on return, so the frame is
  // pushed or popped with the registry free.
  return Py_NewRef(r->fixed_locals);
}

}  // namespace py_registry_detail

PyObject* registry_push_capture(PyObject* registry, PyObject* ctx, PyObject* captured) {
  if (Owned scope{py_registry_detail::native_frame_scope(registry, ctx, captured)}) {
    return context::push_frame_with_capture(scope.get(), captured);
  }
  return PyObject_CallMethodOneArg(ctx, names()->push_scope_with_capture, captured);
}

PyObject* registry_pop_sync(PyObject* registry, PyObject* ctx, PyObject* captured) {
  // The route is chosen afresh rather than remembered from the push, by the same test with the
  // same kind of arguments.
  if (Owned scope{py_registry_detail::native_frame_scope(registry, ctx, captured)}) {
    return context::pop_frame_with_sync(scope.get(), captured);
  }
  return PyObject_CallMethodOneArg(ctx, names()->pop_scope_with_sync, captured);
}

PyObject* registry_capture(PyObject* registry) {
  PyTypeObject* type = type_object_Registry();
  if (!type || !names()) return nullptr;
  Owned ctx;
  if (Py_IS_TYPE(registry, type)) {
    auto r = bind::borrow<Registry>(registry);
    if (!r) return nullptr;
    // Capture depends on a flag of its own, native_capture, and not on the native_frames flag that
    // push and pop use.
    if (r->native_capture && r->fixed_locals) return context::capture_frames(r->fixed_locals);
    // A reference is taken so that the context outlives the borrow, which ends with this block;
    // the Python capture method below then runs with the registry no longer borrowed.
    ctx = Owned(Py_NewRef(r->ctx));
  } else {
    ctx = Owned(PyObject_GetAttr(registry, names()->ctx));
    if (!ctx) return nullptr;
  }
  return PyObject_CallMethodNoArgs(ctx.get(), names()->capture_scope);
}

}  // namespace brisel::kiln::core::registry
