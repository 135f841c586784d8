// Statement execution: the kind of an IR object, the Op road (direct path,
// CALL, the dispatch table, the fallback through `internals`), Call and Ref
// nodes, and the failing position.
#include <cstring>

#include "brisel_core/src/parser/utils.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/core/registry/broadcasts.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/operands.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/registry/stack_segments.h"
#include "brisel_kiln/src/ir/py_nodes.h"

namespace brisel::kiln::core::registry {
namespace execution_detail {

enum class Kind { Value, Broadcast, Op, Call, Ref };

// The node classes, read once they exist: a type check per node is then a
// pointer comparison (the interpreter lock guards the first read).
PyTypeObject* op_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = ir::type_object_Op();
  return type;
}

PyTypeObject* ref_type() {
  static PyTypeObject* type = nullptr;
  if (!type) type = ir::type_object_Ref();
  return type;
}

// The native stack one more node must leave free: a handler's own frames
// and the interpreter code it calls (a call, a conversion, a format).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackReserve = std::size_t{1} << 20;
#else
constexpr std::size_t kStackReserve = std::size_t{256} << 10;
#endif

// By the `__name__` of the object's type, as exact text: a class of another
// module with one of these names counts, a subclass with another does not.
Kind kind_of(PyObject* node) {
  if (Py_IS_TYPE(node, op_type())) return Kind::Op;
  if (Py_IS_TYPE(node, ref_type())) return Kind::Ref;
  std::string_view name = type_name_view(node);
  switch (name.size()) {
    case 2: return name == "Op" ? Kind::Op : Kind::Value;
    case 3: return name == "Ref" ? Kind::Ref : Kind::Value;
    case 4: return name == "Call" ? Kind::Call : Kind::Value;
    case 9: return name == "Broadcast" ? Kind::Broadcast : Kind::Value;
    default: return Kind::Value;
  }
}

// Reads `attr` of `obj`; must be a tuple.
PyObject* tuple_attr(PyObject* obj, PyObject* attr) {
  Owned value(PyObject_GetAttr(obj, attr));
  if (!value) return nullptr;
  if (!bind::expect_tuple(value.get(), nullptr)) return nullptr;
  return value.release();
}

// A new dict from `kwargs.items()`, the values evaluated when `evaluate`.
PyObject* keyword_dict(const Registry& r, PyObject* kwargs, bool evaluate) {
  Owned items(PyObject_CallMethodNoArgs(kwargs, names()->items));
  if (!items) return nullptr;
  Owned it(PyObject_GetIter(items.get()));
  if (!it) return nullptr;
  Owned out(PyDict_New());
  if (!out) return nullptr;
  while (Owned item{PyIter_Next(it.get())}) {
    Owned key(PySequence_GetItem(item.get(), 0));
    if (!key) return nullptr;
    Owned raw(PySequence_GetItem(item.get(), 1));
    if (!raw) return nullptr;
    Owned value(evaluate ? exec_stmt(r, raw.get()) : raw.release());
    if (!value) return nullptr;
    if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// `internals.get(ident)`; None is an unknown operation.
PyObject* lookup_internal_handler(PyObject* internals, std::int32_t ident) {
  Owned key(PyLong_FromLong(ident));
  if (!key) return nullptr;
  Owned handler(PyObject_CallMethodOneArg(internals, names()->get, key.get()));
  if (!handler) return nullptr;
  if (handler.get() == Py_None) {
    PyErr_Format(PyExc_RuntimeError, "Unknown operation: %d", static_cast<int>(ident));
    return nullptr;
  }
  return handler.release();
}

// The fallback handler of `ident`, through op_cache while caching is on.
PyObject* fallback_handler(const Registry& r, std::int32_t ident) {
  if (r.cache_enabled) {
    if (auto cache = r.op_cache.try_borrow()) {
      auto hit = cache->find(ident);
      if (hit != cache->end()) return Py_NewRef(hit->second);
    }
  }
  PyObject* handler = lookup_internal_handler(r.internals, ident);
  if (!handler || !r.cache_enabled) return handler;
  PyObject* old = nullptr;
  if (auto cache = r.op_cache.try_borrow_mut()) {
    PyObject*& entry = (*cache)[ident];
    old = entry;
    entry = Py_NewRef(handler);
  }
  Py_XDECREF(old);  // after the borrow: its finaliser may use the registry
  return handler;
}

// `internals` road: control-flow opcodes get their operands unevaluated.
PyObject* run_fallback(const Registry& r, std::int32_t ident, PyObject* args, PyObject* kwargs) {
  Owned handler(fallback_handler(r, ident));
  if (!handler) return nullptr;
  bool raw = r.is_control_flow_op(ident);
  Owned call_args;
  if (raw) {
    call_args = Owned(Py_NewRef(args));
  } else {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    call_args = Owned(PyTuple_New(n));
    if (!call_args) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* value = exec_stmt(r, PyTuple_GET_ITEM(args, i));
      if (!value) return nullptr;
      PyTuple_SET_ITEM(call_args.get(), i, value);
    }
  }
  Owned keywords(keyword_dict(r, kwargs, !raw));
  if (!keywords) return nullptr;
  return PyObject_Call(handler.get(), call_args.get(), keywords.get());
}

// An Op's ident, args and kwargs. An object of exactly the native class is
// read from its record in one borrow (nothing can replace its fields'
// getters); any other object, or one whose record is being changed, by its
// attributes.
bool read_op(PyObject* op, std::optional<std::int32_t>& ident, Owned& args, Owned& kwargs) {
  if (Py_IS_TYPE(op, op_type())) {
    if (auto record = ir::borrow_op_record(op)) {
      ident = record->ident;
      args = Owned(Py_NewRef(record->args));
      kwargs = Owned(Py_NewRef(record->kwargs));
      return true;
    }
  }
  const Names& n = *names();
  Owned ident_obj(PyObject_GetAttr(op, n.ident));
  if (!ident_obj) return false;
  ident = bind::to_i32(ident_obj.get(), nullptr);
  if (!ident) return false;
  args = Owned(PyObject_GetAttr(op, n.args));
  if (!args) return false;
  kwargs = Owned(PyObject_GetAttr(op, n.kwargs));
  return static_cast<bool>(kwargs);
}

PyObject* exec_op(const Registry& r, PyObject* op) {
  std::optional<std::int32_t> ident;
  Owned args;
  Owned kwargs;
  if (!read_op(op, ident, args, kwargs)) return nullptr;
  if (!bind::expect_tuple(args.get(), nullptr)) return nullptr;

  const Slot* slot = r.dispatch.find(*ident);
  if (slot) {
    if (slot->direct && kwargs.get() == Py_None && PyTuple_GET_SIZE(args.get()) == 2) {
      Owned a(exec_stmt(r, PyTuple_GET_ITEM(args.get(), 0)));
      if (!a) return nullptr;
      Owned b(exec_stmt(r, PyTuple_GET_ITEM(args.get(), 1)));
      if (!b) return nullptr;
      return slot->direct(r, a.get(), b.get());
    }
    if (slot->call) return call_handler()(r, args.get(), op);
    if (slot->handler && PyTuple_GET_SIZE(args.get()) >= slot->min_args) return slot->handler(r, args.get());
  }
  return run_fallback(r, *ident, args.get(), kwargs.get());
}

PyObject* exec_call(const Registry& r, PyObject* node) {
  const Names& n = *names();
  Owned func(PyObject_GetAttr(node, n.func));
  if (!func) return nullptr;
  Owned callee(exec_stmt(r, func.get()));
  if (!callee) return nullptr;
  Owned raw_args(tuple_attr(node, n.args));
  if (!raw_args) return nullptr;
  Py_ssize_t count = PyTuple_GET_SIZE(raw_args.get());
  OwnedList values;
  values.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Owned value(exec_stmt(r, PyTuple_GET_ITEM(raw_args.get(), i)));
    if (!value) return nullptr;
    values.push_back(std::move(value));
  }
  Owned kwargs(PyObject_GetAttr(node, n.kwargs));
  if (!kwargs) return nullptr;

  bool pass_context = false;
  if (Owned flag{PyObject_GetAttr(callee.get(), n.pass_context)}) {
    pass_context = truthy_or_false(flag.get());
  } else {
    PyErr_Clear();
  }
  Py_ssize_t offset = pass_context ? 1 : 0;
  Owned call_args(PyTuple_New(count + offset));
  if (!call_args) return nullptr;
  if (pass_context) PyTuple_SET_ITEM(call_args.get(), 0, Py_NewRef(r.ctx));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyTuple_SET_ITEM(call_args.get(), i + offset, values[static_cast<std::size_t>(i)].release());
  }

  if (kwargs.get() != Py_None) {
    Py_ssize_t size = PyObject_Length(kwargs.get());
    if (size < 0) return nullptr;
    if (size > 0) {
      Owned keywords(keyword_dict(r, kwargs.get(), true));
      if (!keywords) return nullptr;
      return PyObject_Call(callee.get(), call_args.get(), keywords.get());
    }
  }
  return PyObject_Call(callee.get(), call_args.get(), nullptr);
}

PyObject* exec_ref(const Registry& r, PyObject* node) {
  if (Py_IS_TYPE(node, ref_type())) {
    if (auto ref = ir::borrow_ref_name(node)) return resolve_ident_impl(r, ref.name(), true);
  }
  Owned ident(PyObject_GetAttr(node, names()->ident));
  if (!ident) return nullptr;
  if (!bind::to_str(ident.get(), nullptr)) return nullptr;
  return resolve_ident_impl(r, ident.get(), true);
}

// The deepest failing node with a start byte wins: the innermost finishes
// first and a stored offset is never overwritten. Control-flow signals are
// not failures.
void note_failure(const Registry& r, PyObject* node) {
  if (r.error_byte >= 0) return;
  PyObject* exc = PyErr_GetRaisedException();
  if (exc && !is_control_flow_signal(exc)) {
    if (Py_IS_TYPE(node, op_type())) {
      if (auto record = ir::borrow_op_record(node)) {
        if (record->start_byte >= 0) r.error_byte = record->start_byte;
        PyErr_SetRaisedException(exc);
        return;
      }
    }
    if (Owned start{PyObject_GetAttr(node, names()->start_byte)}) {
      long long v = PyLong_Check(start.get()) ? PyLong_AsLongLong(start.get()) : -1;
      if (v >= 0) r.error_byte = v;
    }
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

}  // namespace execution_detail

std::string_view type_name_view(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    PyObject* ht_name = reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(ht_name, &size);
    if (!text) {
      PyErr_Clear();
      return {};
    }
    return std::string_view(text, static_cast<std::size_t>(size));
  }
  const char* dot = std::strrchr(t->tp_name, '.');
  return dot ? dot + 1 : t->tp_name;
}

bool enter_nested(const char* where) {
  // The interpreter's count stops it in the usual place; the stack test
  // covers builds and threads whose frames are larger than it assumes.
  if (Py_EnterRecursiveCall(where)) return false;
  if (brisel::parser::stack_too_deep(execution_detail::kStackReserve)) {
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
  }
  return true;
}

PyObject* exec_stmt(const Registry& r, PyObject* node) {
  using namespace execution_detail;
  PyObject* result = nullptr;
  Kind kind = kind_of(node);
  if (kind == Kind::Value) return Py_NewRef(node);
  if (kind == Kind::Ref) {
    result = exec_ref(r, node);
    if (!result) note_failure(r, node);
    return result;
  }
  // Every nested node is one more native frame: near the end of the
  // running stack the node goes on a fresh segment, and past the segments'
  // budget the evaluation fails with RecursionError.
  if (needs_fresh_segment()) return exec_on_fresh_segment(r, node);
  switch (kind) {
    case Kind::Value:
    case Kind::Ref: break;
    case Kind::Broadcast: result = handle_broadcast(r, node); break;
    case Kind::Op: result = exec_op(r, node); break;
    case Kind::Call: result = exec_call(r, node); break;
  }
  if (!result) note_failure(r, node);
  return result;
}

}  // namespace brisel::kiln::core::registry
