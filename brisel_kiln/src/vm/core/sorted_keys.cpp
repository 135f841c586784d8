#include "brisel_kiln/src/vm/core/sorted_keys.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"

namespace brisel::kiln::vm {
namespace sorted_keys_detail {

using brisel::vm::VMOpCode;

// builtins.sorted, read once (null when it cannot be).
PyObject* builtin_sorted() {
  static PyObject* const fn = [] {
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* f = builtins ? PyObject_GetAttrString(builtins, "sorted") : nullptr;
    Py_XDECREF(builtins);
    if (!f) PyErr_Clear();
    return f;
  }();
  return fn;
}

// The object a handle word names (borrowed), null for any other word.
PyObject* object_of(Value v) {
  if (!v.is_pyobj()) return nullptr;
  ObjectTable* table = made_object_table();
  return table ? table->peek(v.index()) : nullptr;
}

// A value whose operations run no Python code of anyone's and change
// nothing: a number, a str, a bool, None.
bool plain(PyObject* o) {
  return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyBool_Check(o);
}

bool plain_item(PyObject* o) {
  if (plain(o)) return true;
  if (!PyTuple_CheckExact(o)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
    if (!plain(PyTuple_GET_ITEM(o, i))) return false;
  }
  return true;
}

// Code of one plain parameter that only computes over its locals and
// constants: over plain values none of these opcodes calls out, reads a
// name or writes anything but a local of its own frame.
bool sorted_key_code(const CodeObject& code) {
  // One argument fills the one parameter: a default is never read.
  if (code.nargs != 1 || code.vararg_idx >= 0 || code.bytecode.empty()) return false;
  for (const Instruction& ins : code.bytecode) {
    switch (ins.opcode) {
      case VMOpCode::LoadConst: case VMOpCode::LoadLocal: case VMOpCode::StoreLocal: case VMOpCode::PopTop:
      case VMOpCode::DupTop: case VMOpCode::RotTwo: case VMOpCode::Nop: case VMOpCode::Jump:
      case VMOpCode::JumpIfFalse: case VMOpCode::JumpIfTrue: case VMOpCode::JumpIfFalseOrPop:
      case VMOpCode::JumpIfTrueOrPop: case VMOpCode::JumpIfNone: case VMOpCode::JumpIfNotNoneOrPop:
      case VMOpCode::Add: case VMOpCode::AddInt: case VMOpCode::AddFloat: case VMOpCode::Sub:
      case VMOpCode::SubInt: case VMOpCode::SubFloat: case VMOpCode::Mul: case VMOpCode::MulInt:
      case VMOpCode::MulFloat: case VMOpCode::Div: case VMOpCode::DivFloat: case VMOpCode::FloorDiv:
      case VMOpCode::Mod: case VMOpCode::Neg: case VMOpCode::Pos: case VMOpCode::Eq: case VMOpCode::Ne:
      case VMOpCode::Lt: case VMOpCode::Le: case VMOpCode::Gt: case VMOpCode::Ge: case VMOpCode::Not:
      case VMOpCode::BAnd: case VMOpCode::BOr: case VMOpCode::BXor: case VMOpCode::BNot: case VMOpCode::Is:
      case VMOpCode::IsNot: case VMOpCode::ToBool: case VMOpCode::In: case VMOpCode::NotIn:
      case VMOpCode::GetItem: case VMOpCode::BuildTuple: case VMOpCode::PushBlock: case VMOpCode::PopBlock:
      case VMOpCode::Return:
        break;
      default:
        return false;
    }
  }
  return true;
}

// The list of `items` in the order sorted gives their `keys` (both
// borrowed), with `reverse` (borrowed, may be null); null with the Python
// error set.
PyObject* order_by_keys(PyObject* sorted, PyObject* items, PyObject* keys, PyObject* reverse) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  PyObject* indexes = PyList_New(n);
  if (!indexes) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* at = PyLong_FromSsize_t(i);
    if (!at) {
      Py_DECREF(indexes);
      return nullptr;
    }
    PyList_SET_ITEM(indexes, i, at);
  }
  PyObject* by = PyObject_GetAttrString(keys, "__getitem__");
  PyObject* kwargs = by ? PyDict_New() : nullptr;
  bool ok = kwargs && PyDict_SetItemString(kwargs, "key", by) == 0 &&
            (!reverse || PyDict_SetItemString(kwargs, "reverse", reverse) == 0);
  PyObject* order = ok ? PyObject_VectorcallDict(sorted, &indexes, 1, kwargs) : nullptr;
  Py_XDECREF(kwargs);
  Py_XDECREF(by);
  Py_DECREF(indexes);
  if (!order) return nullptr;
  PyObject* out = PyList_New(n);
  for (Py_ssize_t i = 0; out && i < n; ++i) {
    const Py_ssize_t at = PyLong_AsSsize_t(PyList_GET_ITEM(order, i));
    PyList_SET_ITEM(out, i, Py_NewRef(PySequence_Fast_GET_ITEM(items, at)));
  }
  Py_DECREF(order);
  return out;
}

}  // namespace sorted_keys_detail

using namespace sorted_keys_detail;

std::optional<HostResult<Value>> sorted_by_function_keys(VM& vm, const Host& host, Value callee, Value items,
                                                         std::span<const Value> keyword_values, Value names) {
  // The debugger, tracing and profiling would see the nested runs.
  if (vm.trace_enabled || vm.profile_enabled || vm.debug_callback || !vm.debug_breakpoints.empty() || vm.step_mode)
    return std::nullopt;
  PyObject* sorted = builtin_sorted();
  if (!sorted || object_of(callee) != sorted) return std::nullopt;
  PyObject* names_obj = object_of(names);
  if (!names_obj || !PyTuple_CheckExact(names_obj) ||
      PyTuple_GET_SIZE(names_obj) != static_cast<Py_ssize_t>(keyword_values.size())) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> key_index;
  std::optional<Value> reverse;
  for (std::size_t i = 0; i < keyword_values.size(); ++i) {
    PyObject* name = PyTuple_GET_ITEM(names_obj, static_cast<Py_ssize_t>(i));
    if (!PyUnicode_CheckExact(name)) return std::nullopt;
    if (PyUnicode_CompareWithASCIIString(name, "key") == 0 && !key_index && keyword_values[i].is_vmfunc()) {
      key_index = keyword_values[i].index();
    } else if (PyUnicode_CompareWithASCIIString(name, "reverse") == 0 && !reverse &&
               (keyword_values[i].is_bool() || keyword_values[i].is_int())) {
      reverse = keyword_values[i];
    } else {
      return std::nullopt;
    }
  }
  FunctionTable* table = vm.function_table.get();
  if (!key_index || !table || *key_index >= table->entries.size()) return std::nullopt;
  const FunctionEntry& entry = table->entries[*key_index];
  if (!entry.code || !sorted_key_code(*entry.code)) return std::nullopt;
  PyObject* seq = object_of(items);
  if (!seq || !(PyList_CheckExact(seq) || PyTuple_CheckExact(seq))) return std::nullopt;
  // The list or tuple itself, one more count held while it is read.
  PyObject* held = PySequence_Fast(seq, "");
  if (!held) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(held);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!plain_item(PySequence_Fast_GET_ITEM(held, i))) {
      Py_DECREF(held);
      return std::nullopt;
    }
  }
  PyObject* reverse_obj = nullptr;
  if (reverse) {
    reverse_obj = value_to_py(*reverse);
    if (!reverse_obj) {
      PyErr_Clear();
      Py_DECREF(held);
      return std::nullopt;
    }
  }
  auto give_up = [&](PyObject* keys) {
    Py_XDECREF(keys);
    Py_XDECREF(reverse_obj);
    Py_DECREF(held);
  };
  PyObject* keys = PyList_New(n);
  if (!keys) {
    PyErr_Clear();
    give_up(nullptr);
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    HostResult<PyObject*> key = call_function_index(vm, host, *key_index, PySequence_Fast_GET_ITEM(held, i));
    if (!key) {
      give_up(keys);
      if (key.error().is(VMErrorKind::Interrupted)) {
        // What the general road's call reports, the signal taken once.
        for (Value v : keyword_values) release_owned_value(v);
        release_owned_value(callee);
        release_owned_value(items);
        release_owned_value(names);
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return HostResult<Value>(unexpected(vm_error_from_pending_pyerr()));
      }
      PyErr_Clear();
      return std::nullopt;
    }
    PyList_SET_ITEM(keys, i, *key);
  }
  PyObject* out = order_by_keys(sorted, held, keys, reverse_obj);
  give_up(keys);
  if (!out) {
    PyErr_Clear();
    return std::nullopt;
  }
  for (Value v : keyword_values) release_owned_value(v);
  release_owned_value(callee);
  release_owned_value(items);
  release_owned_value(names);
  return HostResult<Value>(value_of_result(out));
}

}  // namespace brisel::kiln::vm
