// The built-in handlers of the dispatch table (dispatch_table.cpp). Each
// takes the registry and the Op's raw argument tuple, evaluates what it
// needs itself and returns a new reference, or null with the error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "brisel_kiln/src/core/registry/operator_table.h"
#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {

struct Registry;

// ---- arithmetic.cpp: unary methods and the left fold ----------------------

// The first operand evaluated, then its __neg__ / __pos__ / __invert__.
PyObject* neg_impl(const Registry& r, PyObject* args);
PyObject* pos_impl(const Registry& r, PyObject* args);
PyObject* invert_impl(const Registry& r, PyObject* args);

// Evaluates every operand; none gives `default_value` (a new reference is
// returned) or TypeError "requires at least one argument" when it is null;
// one gives that operand; more are folded to the left with `op`.
PyObject* fold_binary_op(const Registry& r, PyObject* args, Operator op, PyObject* default_value);

// fold_binary_op with the entry of the same name; ADD and SUB default to
// 0, MUL to 1, the others have no default.
PyObject* add_impl(const Registry& r, PyObject* args);
PyObject* sub_impl(const Registry& r, PyObject* args);
PyObject* mul_impl(const Registry& r, PyObject* args);
PyObject* truediv_impl(const Registry& r, PyObject* args);
PyObject* floordiv_impl(const Registry& r, PyObject* args);
PyObject* mod_impl(const Registry& r, PyObject* args);
PyObject* pow_impl(const Registry& r, PyObject* args);
PyObject* bit_or_impl(const Registry& r, PyObject* args);
PyObject* bit_xor_impl(const Registry& r, PyObject* args);
PyObject* bit_and_impl(const Registry& r, PyObject* args);
PyObject* lshift_impl(const Registry& r, PyObject* args);
PyObject* rshift_impl(const Registry& r, PyObject* args);

// The direct path: `a.__add__(b)` and its kin, no reflected method.
PyObject* direct_add(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_sub(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_mul(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_truediv(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_lt(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_gt(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_le(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_ge(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_eq(const Registry& r, PyObject* a, PyObject* b);
PyObject* direct_ne(const Registry& r, PyObject* a, PyObject* b);

// ---- logical.cpp: truth, `??`, membership, identity, comparisons ----------

PyObject* bool_not_impl(const Registry& r, PyObject* args);  // the first operand node
PyObject* bool_or_impl(const Registry& r, PyObject* args);
PyObject* bool_and_impl(const Registry& r, PyObject* args);
PyObject* null_coalesce_impl(const Registry& r, PyObject* args);
PyObject* in_impl(const Registry& r, PyObject* args);
PyObject* not_in_impl(const Registry& r, PyObject* args);
PyObject* is_impl(const Registry& r, PyObject* args);
PyObject* is_not_impl(const Registry& r, PyObject* args);
PyObject* lt_impl(const Registry& r, PyObject* args);
PyObject* le_impl(const Registry& r, PyObject* args);
PyObject* gt_impl(const Registry& r, PyObject* args);
PyObject* ge_impl(const Registry& r, PyObject* args);
PyObject* eq_impl(const Registry& r, PyObject* args);
PyObject* ne_impl(const Registry& r, PyObject* args);

// ---- access.cpp: attributes, items, slices --------------------------------

PyObject* getattr_impl(const Registry& r, PyObject* args);
PyObject* getitem_impl(const Registry& r, PyObject* args);
PyObject* setattr_impl(const Registry& r, PyObject* args);
PyObject* setitem_impl(const Registry& r, PyObject* args);
PyObject* slice_impl(const Registry& r, PyObject* args);

// ---- stack.cpp: the value stack --------------------------------------------

PyObject* push_impl(const Registry& r, PyObject* args);       // None
PyObject* push_peek_impl(const Registry& r, PyObject* args);  // the value
PyObject* pop_impl(const Registry& r, PyObject* args);

// ---- introspection.cpp -----------------------------------------------------

PyObject* exc_info_impl(const Registry& r, PyObject* args);
PyObject* type_of_impl(const Registry& r, PyObject* args);  // of the first operand
PyObject* globals_impl(const Registry& r, PyObject* args);
PyObject* locals_impl(const Registry& r, PyObject* args);

// The language's name of `value`'s type, as an interned str.
PyObject* type_name_of(PyObject* value);

// ---- control_flow.cpp: structured control flow ----------------------------
// Blocks and loops push a scope frame only when a direct statement may bind
// a name; break, continue and return travel as the brisel.nodes signals.

PyObject* if_impl(const Registry& r, PyObject* args);
PyObject* while_impl(const Registry& r, PyObject* args);
PyObject* for_impl(const Registry& r, PyObject* args);
PyObject* block_impl(const Registry& r, PyObject* args);
PyObject* return_impl(const Registry& r, PyObject* args);
PyObject* break_impl(const Registry& r, PyObject* args);     // args unread
PyObject* continue_impl(const Registry& r, PyObject* args);  // args unread

// ---- assignment.cpp: SET_LOCALS ---------------------------------------------

PyObject* set_locals_impl(const Registry& r, PyObject* args);
// Its binding of the evaluated value (a reference it takes) to `target`;
// `value_node` is what gave it (a lambda is bound let-rec).
PyObject* bind_assignment(const Registry& r, PyObject* target, PyObject* value_node, PyObject* value,
                          bool single_unpack);

// ---- try_raise.cpp: OP_TRY and OP_RAISE -----------------------------------

PyObject* try_impl(const Registry& r, PyObject* args);
PyObject* raise_impl(const Registry& r, PyObject* args);  // always null

// ---- literals.cpp: collection literals and f-strings ----------------------

PyObject* list_literal_impl(const Registry& r, PyObject* args);
PyObject* tuple_literal_impl(const Registry& r, PyObject* args);
PyObject* set_literal_impl(const Registry& r, PyObject* args);
PyObject* dict_literal_impl(const Registry& r, PyObject* args);  // (key, value) pairs
PyObject* fstring_impl(const Registry& r, PyObject* args);

// Whether a block's statements (or a loop's body) may bind a name, so that
// they run in a frame of their own (control_flow.cpp).
bool block_needs_scope(const Registry& r, PyObject* statements);
bool loop_body_needs_scope(const Registry& r, PyObject* body);

// ---- calls.cpp: CALL and CHECK_RETURN ---------------------------------------

// The callee and its arguments evaluated; a tail call (the Op's `tail` with
// the context's `tco_enabled`) becomes a TailCall value; a bound struct
// method gets its `super` object through the context's `_pending_super`
// (reset after the call, also a failing one); a struct type's new instance
// runs its `init` and is the call's value.
PyObject* call_impl(const Registry& r, PyObject* args, PyObject* op);
// The same call once the callee and its arguments are evaluated (`values`
// are taken); `keywords` a dict of evaluated keywords, or null for none.
PyObject* call_with_values(const Registry& r, PyObject* callee, OwnedList& values, PyObject* keywords, bool tail);
// The SuperProxy over the methods after the method's owner (or after the
// instance's own type) along its resolution order; null without an error
// (`made` false) when there is none.
PyObject* build_method_super(const Registry& r, PyObject* method, bool& made);
// Whether `instance` is a struct instance whose type extends another (only
// then may a method of it be given a `super` object); false without an
// error otherwise.
bool instance_has_bases(PyObject* instance);
// Runs the `init` of the instance's struct type (with `super` over its
// bases) and returns the instance.
PyObject* run_struct_init(const Registry& r, PyObject* instance);
// Argument 0 evaluated and checked against the annotation text argument 1.
PyObject* check_return_impl(const Registry& r, PyObject* args);

// ---- nd.cpp: ND_EMPTY_TOPOS, ND_MAP, ND_RECURSION --------------------------

// brisel.nd.NDTopos.instance(); the arguments are not read.
PyObject* nd_empty_topos_impl(const Registry& r, PyObject* args);
// (data, function): the function node is evaluated before the data node; an
// absent operand (the None object) gives the other operand's value, or the
// empty topos when both are absent.
PyObject* nd_map_impl(const Registry& r, PyObject* args);
// (seed, function), both evaluated, then execute_nd_recursion.
PyObject* nd_recursion_impl(const Registry& r, PyObject* args);

// The `~~` of a function from a seed, on the context's scheduler (built from
// its nd_workers, nd_mode and nd_memoize on first use, then cached in its
// nd_scheduler).
PyObject* execute_nd_recursion(const Registry& r, PyObject* seed, PyObject* function);
// The `~>` step: the arity check, then map_over_target.
PyObject* nd_map_step(PyObject* data, PyObject* function);
// True when `function` takes `expected` parameters or does not tell (only
// Functions, Lambdas and VMFunctions tell); else false with the package's
// BriselTypeError "{op_text} expects a function with {n} parameters ...".
bool check_nd_lambda_arity(PyObject* function, Py_ssize_t expected, const char* op_text);

// ---- match.cpp: OP_MATCH and the pattern matcher ----------------------------

enum class MatchOutcome { NoMatch, Matched, Raised };
// (name str, value) in the order the pattern makes them; where a name
// occurs twice the later pair wins when they are applied.
using Bindings = std::vector<std::pair<Owned, Owned>>;

// `pattern` (one of the seven pattern classes) against `value`; a match
// appends its bindings to `out`, anything else leaves `out` as it was.
MatchOutcome match_pattern_impl(const Registry& r, PyObject* pattern, PyObject* value, Bindings& out);
// A tuple pattern's elements (patterns and at most one ("*", name) rest)
// against the items of any iterable `value`.
MatchOutcome match_tuple_impl(const Registry& r, PyObject* patterns, PyObject* value, Bindings& out);
// (value_expr, cases): the first case whose pattern matches and whose guard
// holds binds its names in the current scope and gives its body's value.
PyObject* match_impl(const Registry& r, PyObject* args);

// ---- definitions.cpp: OP_STRUCT, TRAIT_DEF, ENUM_DEF, UNION_DEF -------------

PyObject* struct_impl(const Registry& r, PyObject* args);
PyObject* trait_def_impl(const Registry& r, PyObject* args);
PyObject* enum_def_impl(const Registry& r, PyObject* args);
PyObject* union_def_impl(const Registry& r, PyObject* args);

}  // namespace brisel::kiln::core::registry
