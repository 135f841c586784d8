// The built-in handlers of the dispatch table (dispatch_table.cpp). Each
// takes the registry and the Op's raw argument tuple, evaluates what it
// needs itself and returns a new reference, or null with the error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_kiln/src/core/registry/operator_table.h"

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

// ---- try_raise.cpp: OP_TRY and OP_RAISE -----------------------------------

PyObject* try_impl(const Registry& r, PyObject* args);
PyObject* raise_impl(const Registry& r, PyObject* args);  // always null

// ---- literals.cpp: collection literals and f-strings ----------------------

PyObject* list_literal_impl(const Registry& r, PyObject* args);
PyObject* tuple_literal_impl(const Registry& r, PyObject* args);
PyObject* set_literal_impl(const Registry& r, PyObject* args);
PyObject* dict_literal_impl(const Registry& r, PyObject* args);  // (key, value) pairs
PyObject* fstring_impl(const Registry& r, PyObject* args);

}  // namespace brisel::kiln::core::registry
