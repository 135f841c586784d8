/*
 * Applies an operator or function to the elements of a target, or filters the target by it.
 * handle_broadcast reads the node's fields, evaluates the target and sends ND operators to a loop
 * that works element by element. Other operators go on with their evaluated operand to
 * apply_broadcast, which chooses between the filter rules and the map rules. Both sets of rules
 * reduce the operator to a callable or a known operator function and leave the iteration to the
 * broadcast library, trying a vector fast path first where an operator text comes with an operand.
 */
#include "brisel_kiln/src/core/registry/broadcasts.h"

#include <string>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/core/broadcast/simd.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/owned.h"
#include "brisel_kiln/src/core/registry/registry.h"

namespace brisel::kiln::core::registry {
namespace broadcasts_detail {

namespace bc = core::broadcast;

// The one-argument functions of operators that need an operand.
enum class Form : std::uint8_t { Binary, And, Or };

// `lambda x: ...` over the operator function and the operand, in a new
// namespace of its own. The texts are compiled once per process.
PyObject* operand_lambda(Form form, PyObject* op_func, PyObject* operand) {
  // Indexed by Form, so the order must match the enumerators. The last two keep Python's value
  // semantics: with operand 5, `and` turns 0 into 0 and 3 into 5.
  static const char* const kTexts[] = {
      "lambda x: __op_func__(x, __operand__)",
      "lambda x: x and __operand__",
      "lambda x: x or __operand__",
  };
  // A slot is filled on first use; a failed compilation leaves it null, so the next call tries
  // again.
  static PyObject* codes[3] = {};  // kept for the process
  auto i = static_cast<std::size_t>(form);
  if (!codes[i]) {
    codes[i] = Py_CompileString(kTexts[i], "<string>", Py_eval_input);
    if (!codes[i]) return nullptr;
  }
  // The lambda looks up its two names as globals at each call and keeps this dict alive. Sharing
  // one dict would let a later lambda replace the operand of an earlier one.
  Owned ns(PyDict_New());
  if (!ns) return nullptr;
  // `op_func` is null for And and Or, whose texts do not mention it.
  if (op_func && PyDict_SetItemString(ns.get(), "__op_func__", op_func) < 0) return nullptr;
  if (PyDict_SetItemString(ns.get(), "__operand__", operand) < 0) return nullptr;
  return PyEval_EvalCode(codes[i], ns.get(), ns.get());
}

// A callable whose `is_pure` is true has its `__name__` added to the
// context's `pure_functions`. Nothing here may stop the broadcast.
void register_purity(const Registry& r, PyObject* callable) {
  // An exception that is already pending is set aside so that the lookups start without one, and
  // is put back at the end.
  PyObject* pending = PyErr_GetRaisedException();
  // A truth test that raises returns -1 and so counts as not pure.
  if (Owned flag{PyObject_GetAttrString(callable, "is_pure")}; flag && PyObject_IsTrue(flag.get()) > 0) {
    Owned name(PyObject_GetAttrString(callable, "__name__"));
    if (name && PyUnicode_Check(name.get())) {
      if (Owned set{PyObject_GetAttrString(r.ctx, "pure_functions")}) {
        Owned added(PyObject_CallMethod(set.get(), "add", "O", name.get()));
      }
    }
  }
  // Drops whatever the lookups above raised before the saved state is restored.
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

PyObject* value_error(std::string_view head, std::string_view symbol, std::string_view tail) {
  std::string text(head);
  text.append(symbol).append(tail);
  return bind::raise_lossy(PyExc_ValueError, text);
}

// The outcome of a vector fast path: true when it decided (`out` is the
// result, or null with the error set).
bool simd_decided(const bc::SimdOutcome& outcome, PyObject*& out) {
  // Declined sends the caller on to the general path. A failure counts as decided, so it is
  // reported and not retried there.
  if (outcome.kind == bc::SimdOutcome::Kind::Declined) return false;
  out = outcome.list;
  return true;
}

// The cases are tried in order: fast path, callable, node to evaluate, then operator text.
// `operand` is null when absent, and a callable condition ignores it.
PyObject* filter(const Registry& r, PyObject* target, PyObject* op, PyObject* operand) {
  bool is_str = PyUnicode_Check(op);
  std::string_view symbol;
  if (is_str) {
    auto text = bind::to_str(op, nullptr);
    if (!text) return nullptr;
    symbol = *text;
    PyObject* out = nullptr;
    if (operand && simd_decided(bc::simd_broadcast_filter(target, symbol, operand), out)) return out;
  }
  if (PyCallable_Check(op)) return bc::broadcast_filter(target, op);
  // Neither text nor callable, so the operator is a node whose value has to be the condition.
  if (!is_str) {
    Owned value(exec_stmt(r, op));
    if (!value) return nullptr;
    if (!PyCallable_Check(value.get())) {
      PyErr_Format(PyExc_TypeError, "Invalid filter condition: %S", value.get());
      return nullptr;
    }
    return bc::broadcast_filter(target, value.get());
  }
  // The element is the left operand: with operand 3 the condition computes op(x, 3). Binary is
  // looked up before unary, so a text known to both is an error when the operand is missing.
  if (auto f = binary_operator_for(symbol)) {
    if (!operand) return filter_operand_missing_error(symbol);
    Owned condition(operand_lambda(Form::Binary, r.operators[*f], operand));
    return condition ? bc::broadcast_filter(target, condition.get()) : nullptr;
  }
  if (auto f = unary_operator_for(symbol)) return bc::broadcast_filter(target, r.operators[*f]);
  // `and` and `or` are syntax, not functions, so they need a lambda of their own.
  if (symbol == "and" || symbol == "or") {
    if (!operand) return filter_operand_missing_error(symbol);
    Owned condition(operand_lambda(symbol == "and" ? Form::And : Form::Or, nullptr, operand));
    return condition ? bc::broadcast_filter(target, condition.get()) : nullptr;
  }
  return value_error("Unknown filter operator: ", symbol, "");
}

PyObject* map_with(const Registry& r, PyObject* target, PyObject* func) {
  register_purity(r, func);
  return bc::broadcast_map(target, func);
}

// A global callable named by the operator text, or null (no error set).
PyObject* global_callable(PyObject* globals, PyObject* symbol) {
  if (!PyDict_Check(globals)) return nullptr;
  PyObject* found = nullptr;
  // A failed lookup counts as "not found", and so does a global that is not callable; the built-in
  // operators then get their turn.
  if (PyDict_GetItemRef(globals, symbol, &found) < 0) PyErr_Clear();
  if (found && !PyCallable_Check(found)) Py_CLEAR(found);
  return found;
}

// `op` and `symbol` are the same operator, as the object used for the lookup in the globals and as
// its text.
PyObject* map_symbol(const Registry& r, PyObject* target, PyObject* op, std::string_view symbol, PyObject* operand,
                     PyObject* globals) {
  if (symbol == "~~") {
    if (!operand) return value_error("ND operator '~~' requires an operand (lambda or function)", "", "");
    return broadcast_nd_recursion(r, target, operand);
  }
  if (symbol == "~>") {
    if (!operand) return value_error("ND operator '~>' requires an operand (function)", "", "");
    return broadcast_nd_map(r, target, operand);
  }
  // A global callable stored under the operator's text replaces the built-in meaning, `and` and
  // `or` included, and is applied without the operand. The two ND texts above are settled earlier
  // and cannot be replaced this way.
  if (Owned func{global_callable(globals, op)}) return map_with(r, target, func.get());
  PyObject* out = nullptr;
  // Must stay below the lookup in the globals, or the fast path would bypass a replacement.
  if (operand && simd_decided(bc::simd_broadcast_scalar(target, symbol, operand), out)) return out;
  if (auto f = binary_operator_for(symbol)) {
    if (!operand) return binary_operand_missing_error(symbol);
    return bc::broadcast_binary(target, r.operators[*f], operand, false);
  }
  if (auto f = unary_operator_for(symbol)) return bc::broadcast_map(target, r.operators[*f]);
  if (symbol == "and" || symbol == "or") {
    if (!operand) return value_error("Operator '", symbol, "' requires an operand");
    Owned func(operand_lambda(symbol == "and" ? Form::And : Form::Or, nullptr, operand));
    return func ? bc::broadcast_map(target, func.get()) : nullptr;
  }
  return value_error("Unknown broadcast operator: ", symbol, "");
}

PyObject* map(const Registry& r, PyObject* target, PyObject* op, PyObject* operand, PyObject* globals) {
  bool is_str = PyUnicode_Check(op);
  bool callable = PyCallable_Check(op);
  // Without an operand, an operator that is neither text nor callable may
  // be a boolean mask; its value is computed once, whichever rule uses it.
  Owned value;
  if (!operand && !is_str && !callable) {
    // A list or tuple is taken as the mask itself; anything else is evaluated first.
    value = Owned(PyList_Check(op) || PyTuple_Check(op) ? Py_NewRef(op) : exec_stmt(r, op));
    if (!value) return nullptr;
    int mask = bc::is_boolean_mask(value.get());
    if (mask < 0) return nullptr;
    if (mask) return bc::broadcast_mask_filter(target, value.get());
    // A sequence that is no mask ends here with an error. Other values, such as a function, go on
    // to the callable test below.
    if (PyList_Check(value.get()) || PyTuple_Check(value.get())) {
      std::string text = "Mask must be a list or tuple of booleans, got ";
      text.append(type_name_view(value.get())).append(" with non-boolean elements");
      return bind::raise_lossy(PyExc_TypeError, text);
    }
  }
  // An operand given along with a callable is not used.
  if (callable) return map_with(r, target, op);
  if (is_str) {
    auto symbol = bind::to_str(op, nullptr);
    if (!symbol) return nullptr;
    return map_symbol(r, target, op, *symbol, operand, globals);
  }
  // Still empty only when an operand was given, since that skips the mask test above.
  if (!value) {
    value = Owned(exec_stmt(r, op));
    if (!value) return nullptr;
  }
  if (!PyCallable_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "Invalid broadcast operator: %S", value.get());
    return nullptr;
  }
  return map_with(r, target, value.get());
}

// Each element is a value: it is handed over as it is (neither evaluated
// as a node nor, when None, taken for an absent operand), with the
// function node evaluated for it as the ND handlers do.
PyObject* broadcast_nd(const Registry& r, PyObject* target, PyObject* function, bool recursion) {
  register_purity(r, function);
  Owned it(PyObject_GetIter(target));
  if (!it) return nullptr;
  Owned out(PyList_New(0));
  if (!out) return nullptr;
  // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred test after the
  // loop tells them apart.
  while (Owned element{PyIter_Next(it.get())}) {
    // Evaluated again for each element, so an empty target never evaluates the function node at
    // all.
    Owned func(exec_stmt(r, function));
    if (!func) return nullptr;
    PyObject* result = recursion ? execute_nd_recursion(r, element.get(), func.get())
                                 : nd_map_step(element.get(), func.get());
    if (!bind::append_new(out.get(), result)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // A tuple target gives a tuple; other iterables give a list.
  if (PyTuple_Check(target)) return PyList_AsTuple(out.get());
  return out.release();
}

// What nd_form found: None is an ordinary operator, Failed means the Python error is set.
enum class NdForm : std::uint8_t { None, Map, Recursion, Failed };

// Whether `op` is an ND_MAP or ND_RECURSION Op; for one, `args` holds its
// argument tuple, which has a first element (the function node).
NdForm nd_form(const Registry& r, PyObject* op, Owned& args) {
  // Matched by type name, so operator texts and plain callables leave here without an attribute
  // lookup.
  if (type_name_view(op) != "Op") return NdForm::None;
  Owned ident_obj(PyObject_GetAttr(op, names()->ident));
  if (!ident_obj) return NdForm::Failed;
  auto ident = bind::to_i32(ident_obj.get(), nullptr);
  if (!ident) return NdForm::Failed;
  NdForm form = *ident == r.opcodes[OpName::ND_RECURSION] ? NdForm::Recursion
                : *ident == r.opcodes[OpName::ND_MAP]     ? NdForm::Map
                                                          : NdForm::None;
  if (form == NdForm::None) return form;
  args = Owned(PyObject_GetAttr(op, names()->args));
  if (!args || !bind::expect_tuple(args.get(), nullptr)) return NdForm::Failed;
  // Checked here because handle_broadcast reads item 0 with a macro that does no bounds check.
  if (PyTuple_GET_SIZE(args.get()) == 0) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return NdForm::Failed;
  }
  return form;
}

}  // namespace broadcasts_detail

// Sets the error and returns null, so a caller can return the result directly. For "+" the text
// reads: Binary operator '+' requires an operand.
PyObject* binary_operand_missing_error(std::string_view symbol) {
  return broadcasts_detail::value_error("Binary operator '", symbol, "' requires an operand");
}

PyObject* filter_operand_missing_error(std::string_view symbol) {
  return broadcasts_detail::value_error("Filter operator '", symbol, "' requires an operand");
}

PyObject* broadcast_nd_map(const Registry& r, PyObject* target, PyObject* function) {
  return broadcasts_detail::broadcast_nd(r, target, function, false);
}

PyObject* broadcast_nd_recursion(const Registry& r, PyObject* target, PyObject* function) {
  return broadcasts_detail::broadcast_nd(r, target, function, true);
}

PyObject* apply_broadcast(const Registry& r, PyObject* target, PyObject* op, PyObject* operand, bool is_filter) {
  // Fetched before the branch, so a context without globals fails for a filter too, although only
  // the map rules use them.
  Owned globals(PyObject_GetAttr(r.ctx, names()->globals));
  if (!globals) return nullptr;
  // An operand whose value is None counts as absent, so a binary operator then reports a missing
  // operand.
  if (operand == Py_None) operand = nullptr;
  if (is_filter) return broadcasts_detail::filter(r, target, op, operand);
  return broadcasts_detail::map(r, target, op, operand, globals.get());
}

// The fields are read and is_filter is converted before anything is evaluated, so a malformed node
// fails without side effects from its target. The target is evaluated before the operand.
PyObject* handle_broadcast(const Registry& r, PyObject* node) {
  using namespace broadcasts_detail;
  Owned target_node(PyObject_GetAttrString(node, "target"));
  if (!target_node) return nullptr;
  Owned op(PyObject_GetAttrString(node, "operator"));
  if (!op) return nullptr;
  Owned operand_node(PyObject_GetAttrString(node, "operand"));
  if (!operand_node) return nullptr;
  Owned flag(PyObject_GetAttrString(node, "is_filter"));
  if (!flag) return nullptr;
  auto is_filter = bind::to_bool(flag.get(), nullptr);
  if (!is_filter) return nullptr;
  Owned target(exec_stmt(r, target_node.get()));
  if (!target) return nullptr;

  // Declared outside the switch because the function node passed on below is borrowed from this
  // tuple.
  Owned nd_args;
  // An ND operator is finished here: its operand node is not evaluated and is_filter has no
  // effect.
  switch (nd_form(r, op.get(), nd_args)) {
    case NdForm::Failed: return nullptr;
    case NdForm::Map: return broadcast_nd_map(r, target.get(), PyTuple_GET_ITEM(nd_args.get(), 0));
    case NdForm::Recursion: return broadcast_nd_recursion(r, target.get(), PyTuple_GET_ITEM(nd_args.get(), 0));
    case NdForm::None: break;
  }
  Owned operand;
  if (operand_node.get() != Py_None) {
    operand = Owned(exec_stmt(r, operand_node.get()));
    if (!operand) return nullptr;
  }
  // `op` is handed over unevaluated; the filter and map rules decide whether it has to be run.
  return apply_broadcast(r, target.get(), op.get(), operand.get(), *is_filter);
}

}  // namespace brisel::kiln::core::registry
