// The broadcast host operation of the standalone host.
#include "brisel_kiln/src/vm/host/vm_host.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "brisel_kiln/src/core/broadcast/class_hooks.h"
#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/core/broadcast/simd.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"

namespace brisel::kiln::vm {
namespace standalone_broadcast_detail {

namespace bc = core::broadcast;

// VMFunction objects called from inside the broadcast find the host's
// globals as the thread's current Globals; the slot is emptied afterwards
// on every path.
class CurrentGlobalsScope {
 public:
  explicit CurrentGlobalsScope(const std::shared_ptr<Globals>& globals) { set_current_globals(globals); }
  ~CurrentGlobalsScope() { set_current_globals(nullptr); }
  CurrentGlobalsScope(const CurrentGlobalsScope&) = delete;
  CurrentGlobalsScope& operator=(const CurrentGlobalsScope&) = delete;
};

// The broadcast calls report failure as null with a Python error pending; this turns that error
// into a VMError, while a non-null result passes through with its reference.
HostResult<PyObject*> finish(PyObject* result) {
  if (!result) return brisel::unexpected(runtime_error_from_pyerr());
  return result;
}

HostResult<PyObject*> map_or_filter(PyObject* target, PyObject* fn, bool is_filter) {
  return finish(is_filter ? bc::broadcast_filter(target, fn) : bc::broadcast_map(target, fn));
}

// `op` may be an object of another type than str, so its `str()` goes into the message: an op of 5
// ends the text with "mode: 5".
HostResult<PyObject*> unsupported(PyObject* op) {
  PyObject* text = PyObject_Str(op);
  if (!text) return brisel::unexpected(runtime_error_from_pyerr());
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  // `utf8` points into `text`, so the message has to be built before `text` is dropped.
  std::string message = "Unsupported broadcast operation in standalone mode: ";
  if (utf8) message.append(utf8, static_cast<std::size_t>(len));
  Py_DECREF(text);
  if (!utf8) return brisel::unexpected(runtime_error_from_pyerr());
  return brisel::unexpected(VMError::runtime_error(std::move(message)));
}

// The results are attribute names of Python's `operator` module, hence "not_", as `not` is a
// keyword. An empty view means that the token has no unary form.
std::string_view unary_function_name(std::string_view token) {
  if (token == "+") return "pos";
  if (token == "-") return "neg";
  if (token == "~") return "invert";
  if (token == "abs") return "abs";
  if (token == "not") return "not_";
  return {};
}

// fn = lambda x: x and/or __operand__, evaluated in a globals dict of its own.
PyObject* logical_function(std::string_view token, PyObject* operand) {
  // `operator.and_` and `operator.or_` are bitwise, so the logical operators need a function of
  // their own. It yields one of the two values, not a bool: with operand 5, "and" gives 0 for x =
  // 0 and 5 for x = 3, while "or" gives 5 for x = 0 and 3 for x = 3.
  PyObject* globals = PyDict_New();
  if (!globals) return nullptr;
  PyObject* fn = nullptr;
  if (PyDict_SetItemString(globals, "__operand__", operand) == 0 &&
      PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0) {
    const char* text = token == "and" ? "lambda x: x and __operand__" : "lambda x: x or __operand__";
    fn = PyRun_String(text, Py_eval_input, globals, globals);
  }
  // A function keeps its own reference to its globals, so the dict and the operand in it live as
  // long as the lambda does.
  Py_DECREF(globals);
  return fn;
}

// A null `operand` selects the unary form, in which `name` is called with the element alone;
// otherwise it is called with element and operand.
HostResult<PyObject*> operator_function_broadcast(PyObject* target, std::string_view name, PyObject* operand,
                                                  bool is_filter) {
  PyObject* module = PyImport_ImportModule("operator");
  if (!module) return brisel::unexpected(runtime_error_from_pyerr());
  // A string_view need not end in a null byte, which the C call needs, hence the temporary string.
  PyObject* fn = PyObject_GetAttrString(module, std::string(name).c_str());
  Py_DECREF(module);
  if (!fn) return brisel::unexpected(runtime_error_from_pyerr());
  // `finish` reads the pending error here, before `fn` is dropped below.
  HostResult<PyObject*> r = operand ? finish(bc::broadcast_binary(target, fn, operand, is_filter))
                                    : map_or_filter(target, fn, is_filter);
  Py_DECREF(fn);
  return r;
}

// With an operand the routes are tried from fast to general: vector path, `operator` function,
// and/or lambda, unary function. Without one only the unary table is left, so "-" becomes
// `operator.neg` while "*" is unsupported.
HostResult<PyObject*> token_broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter,
                                      PyObject* spare) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(op, &len);
  if (!utf8) return brisel::unexpected(runtime_error_from_pyerr());
  // The view points into the UTF-8 text held by `op`, so it is valid only while `op` lives.
  std::string_view token(utf8, static_cast<std::size_t>(len));
  if (operand) {
    bc::SimdOutcome fast = is_filter ? bc::simd_broadcast_filter(target, token, operand)
                                     : bc::simd_broadcast_scalar(target, token, operand, spare);
    // Done carries the finished list and Failed a pending Python error; another outcome falls
    // through to the slower routes.
    if (fast.kind == bc::SimdOutcome::Kind::Done) return fast.list;
    if (fast.kind == bc::SimdOutcome::Kind::Failed) return brisel::unexpected(runtime_error_from_pyerr());
    std::string_view name = bc::operator_function_name(token);
    if (!name.empty()) return operator_function_broadcast(target, name, operand, is_filter);
    if (token == "and" || token == "or") {
      PyObject* fn = logical_function(token, operand);
      if (!fn) return brisel::unexpected(runtime_error_from_pyerr());
      HostResult<PyObject*> r = map_or_filter(target, fn, is_filter);
      Py_DECREF(fn);
      return r;
    }
    // One-character tokens, "abs" and "not" are unary: the operand is not used.
    if (token.size() != 1 && token != "abs" && token != "not") return unsupported(op);
  }
  std::string_view unary = unary_function_name(token);
  if (unary.empty()) return unsupported(op);
  return operator_function_broadcast(target, unary, nullptr, is_filter);
}

// The kind of `op` decides the route, and the order of the tests matters: callables come first,
// then boolean masks, then operator texts. A callable is given no operand, even when one was
// passed.
HostResult<PyObject*> broadcast(PyObject* target, PyObject* op, PyObject* operand, bool is_filter, PyObject* spare) {
  int callable = PyCallable_Check(op);
  if (is_filter) {
    if (callable) return finish(bc::broadcast_filter(target, op));
    int mask = bc::is_boolean_mask(op);
    // `is_boolean_mask` has three answers: negative is a Python error, zero is no mask, positive
    // is a mask.
    if (mask < 0) return brisel::unexpected(runtime_error_from_pyerr());
    if (mask) return finish(bc::broadcast_mask_filter(target, op));
  }
  // A mask filters even when the caller asked for a map, provided there is no operand. A list such
  // as [1, 2] gets the mask error here; with an operand it would reach `unsupported` instead.
  if (!operand && !callable) {
    int mask = bc::is_boolean_mask(op);
    if (mask < 0) return brisel::unexpected(runtime_error_from_pyerr());
    if (mask) return finish(bc::broadcast_mask_filter(target, op));
    if (PyList_Check(op) || PyTuple_Check(op)) {
      return brisel::unexpected(
          VMError::type_error("Mask must be a list or tuple of booleans, got list with non-boolean elements"));
    }
  }
  // Only maps get here with a callable, since the filter case has returned above.
  if (callable) return finish(bc::broadcast_map(target, op));
  if (!PyUnicode_Check(op)) return unsupported(op);
  return token_broadcast(target, op, operand, is_filter, spare);
}

// The memo lasts for one call, so separate copies have no memo in common.
PyObject* deep_copy_struct(PyObject* obj) {
  StructCopyMemo memo;
  return deep_copy_struct_object(obj, memo);
}

// The broadcast core is given the address of this table, so it needs static storage.
const bc::BroadcastClassOps kBroadcastClasses{&type_object_VMFunction, &type_object_BriselStruct, &deep_copy_struct};

}  // namespace standalone_broadcast_detail

void install_broadcast_classes() { core::broadcast::install_broadcast_class_ops(&standalone_broadcast_detail::kBroadcastClasses); }

HostResult<PyObject*> standalone_broadcast(VMHost& host, PyObject* target, PyObject* op, PyObject* operand,
                                           bool is_filter, PyObject* spare) {
  // The scope has to be a named local: it then covers the whole broadcast, including the
  // conversion of its errors, and ends after the result is built.
  standalone_broadcast_detail::CurrentGlobalsScope current(host.globals);
  return standalone_broadcast_detail::broadcast(target, op, operand, is_filter, spare);
}

}  // namespace brisel::kiln::vm
