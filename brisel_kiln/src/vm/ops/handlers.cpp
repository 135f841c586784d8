/*
 * Turns VM errors into control flow inside a frame, and converts between raised values, error
 * records and the objects an except clause sees. A raised value first becomes a VMError; the
 * handler search then either records it as the frame's pending exception or parks it as a pending
 * unwind for a finally block, cuts the stacks and moves the frame's ip. Matching and loading
 * afterwards read only the newest pending exception, so they depend on the search having pushed
 * it. Python failures met during these conversions are cleared and replaced by fallbacks.
 */
#include "brisel_kiln/src/vm/ops/handlers.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <string>
#include <utility>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {
namespace handlers_detail {

using constants::ExceptionKind;

// Cuts the operand stack and the block stack back to the handler's heights.
// A module-level block's list of the names bound before it goes with the
// block, as its PopBlock would take it (else every error a module-level
// handler caught kept one list for the rest of the run).
void cut_stacks(VM& vm, Frame& frame, const Handler& h, StructRegistry* registry) {
  // Each value is released before its slot is popped, since the stack entry is the reference being
  // given up. Values at or below the handler's depth stay.
  while (frame.stack.size() > h.stack_depth) {
    release_owned_value(frame.stack.back(), registry);
    frame.stack.pop_back();
  }
  while (frame.blocks.size() > h.block_depth) {
    // The block's loop_head has to be read before drop_top_block removes the block. Only a block
    // without a loop head takes an entry of block_globals with it.
    if (frame.blocks.back().loop_head == LoopBlock::kNoLoopHead && !vm.block_globals.empty()) vm.block_globals.pop_back();
    drop_top_block(frame, registry);
  }
}

// Kinds without a case of their own become RuntimeError, and MemoryLimitExceeded appears under
// Python's name MemoryError.
ExceptionKind builtin_kind_of(VMErrorKind k) {
  switch (k) {
    case VMErrorKind::NameError: return ExceptionKind::NameError;
    case VMErrorKind::AttributeError: return ExceptionKind::AttributeError;
    case VMErrorKind::TypeError: return ExceptionKind::TypeError;
    case VMErrorKind::ValueError: return ExceptionKind::ValueError;
    case VMErrorKind::IndexError: return ExceptionKind::IndexError;
    case VMErrorKind::KeyError: return ExceptionKind::KeyError;
    case VMErrorKind::ZeroDivisionError: return ExceptionKind::ZeroDivisionError;
    case VMErrorKind::MemoryLimitExceeded: return ExceptionKind::MemoryError;
    default: return ExceptionKind::RuntimeError;
  }
}

// str() of a Python object as text; empty when it fails. A str is read as
// it is: str() runs Python's signal handlers, and a Ctrl-C raised there
// while an except clause tests its class would make the clause miss.
std::string str_of(PyObject* obj) {
  PyObject* s = obj && PyUnicode_CheckExact(obj) ? Py_NewRef(obj) : obj ? PyObject_Str(obj) : nullptr;
  if (!s) {
    clear_python_error();
    return std::string();
  }
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = c ? std::string(c, static_cast<std::size_t>(n)) : std::string();
  // A str holding lone surrogates has no UTF-8 form; the encoding error is cleared and the text is
  // empty.
  if (!c) clear_python_error();
  Py_DECREF(s);
  return out;
}

std::string value_to_str(Value v) {
  PyObject* obj = value_to_py(v);
  std::string out = str_of(obj);
  Py_XDECREF(obj);
  return out;
}

// Builds the record from the struct's type name and its first field, which serves as the message.
// Without a registry or a known type the name stays RuntimeError, and with no fields the message
// stays empty. The value is only read here; the caller releases it afterwards.
VMError error_from_struct(Value v, StructRegistry* registry) {
  ExceptionInfo info;
  info.type_name = "RuntimeError";
  const StructType* type = nullptr;
  if (registry) {
    if (auto id = registry->type_id_of(v.index())) type = registry->type(*id);
    if (type) info.type_name = type->name;
    if (const StructInstance* inst = registry->instance(v.index()); inst && !inst->fields.empty())
      info.message = value_to_str(inst->fields.front());
    const StructType* named = nullptr;
    if (auto id = registry->find_type_by_name(info.type_name)) named = registry->type(*id);
    if (named && !named->mro.empty()) info.mro = named->mro;
  }
  // Matching goes by the names in the mro, so this fallback lets a clause naming the type itself
  // or Exception still catch it.
  if (info.mro.empty()) info.mro = {info.type_name, "Exception"};
  return VMError::user_exception(std::move(info));
}

}  // namespace handlers_detail

bool is_catchable(const VMError& error) {
  switch (error.kind()) {
    case VMErrorKind::StackUnderflow:
    case VMErrorKind::FrameOverflow:
    case VMErrorKind::Interrupted:
    case VMErrorKind::Exit:
    case VMErrorKind::Return:
    case VMErrorKind::Break:
    case VMErrorKind::Continue:
      return false;
    default:
      return true;
  }
}

ExceptionInfo exception_info_from_error(const VMError& error) {
  if (error.is(VMErrorKind::UserException) && error.exception()) return *error.exception();
  if (!is_catchable(error)) return constants::make_exception_by_name("RuntimeError", error.debug());
  return constants::make_builtin_exception(handlers_detail::builtin_kind_of(error.kind()), error.text());
}

// Handlers are popped as they are tried, so an error raised inside a handler's body meets the next
// one out. On false for an uncatchable error, the frame's handlers have all been used up.
bool handle_exception(VM& vm, Frame& frame, const VMError& error) {
  StructRegistry* registry = vm.struct_registry.get();
  if (frame.handlers.empty()) return false;
  Handler h;
  if (is_catchable(error)) {
    h = frame.handlers.back();
    frame.handlers.pop_back();
    if (!h.is_finally) {
      frame.pending_exceptions.push_back(exception_info_from_error(error));
      frame.hot_caller = false;
      handlers_detail::cut_stacks(vm, frame, h, registry);
      frame.ip = h.target;
      return true;
    }
  } else {
    bool found = false;
    // With a finally handler below an except handler, a Return pops the except one, then stops at
    // the finally one and runs it before leaving the frame.
    while (!frame.handlers.empty()) {
      h = frame.handlers.back();
      frame.handlers.pop_back();
      if (h.is_finally) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  PendingUnwind p;
  switch (error.kind()) {
    case VMErrorKind::Return: p.kind = PendingUnwind::Kind::Return; break;
    case VMErrorKind::Break: p.kind = PendingUnwind::Kind::Break; break;
    case VMErrorKind::Continue: p.kind = PendingUnwind::Kind::Continue; break;
    case VMErrorKind::StackUnderflow:
    case VMErrorKind::FrameOverflow:
    case VMErrorKind::Interrupted:
    case VMErrorKind::Exit:
      p.kind = PendingUnwind::Kind::Signal;
      p.signal = std::make_unique<VMError>(error);
      break;
    default:
      p = PendingUnwind::with_exception(exception_info_from_error(error));
      break;
  }
  frame.pending_unwind = std::move(p);
  frame.hot_caller = false;
  handlers_detail::cut_stacks(vm, frame, h, registry);
  // Pushed after the cut, which would otherwise release the returned value along with the operands
  // above the handler's depth.
  if (error.is(VMErrorKind::Return)) frame.stack.push_back(error.returned());
  frame.ip = h.target;
  return true;
}

VMError error_from_raised_value(Value v, StructRegistry* registry) {
  if (v.is_struct()) {
    VMError e = handlers_detail::error_from_struct(v, registry);
    // Released only now, because building the error reads the instance's name and fields.
    release_owned_value(v, registry);
    return e;
  }
  PyObject* obj = value_to_py(v);
  std::string message = handlers_detail::str_of(obj);
  std::string tname;
  if (obj) {
    PyObject* n = PyType_GetName(Py_TYPE(obj));
    tname = handlers_detail::str_of(n);
    Py_XDECREF(n);
    if (!n) clear_python_error();
  }
  Py_XDECREF(obj);
  release_owned_value(v, registry);
  const constants::ExceptionKind kind = constants::exception_kind_from_name(tname);
  // Raising the string "x" gives the type name str, which is no builtin exception, so the result
  // is a RuntimeError with the message "x".
  if (kind == constants::ExceptionKind::NotBuiltin) return VMError::runtime_error(std::move(message));
  VMError e = vm_error_from_name(tname, message);
  // A builtin exception that came back as a plain RuntimeError is rebuilt as a user exception of
  // its own kind, so that clauses naming it still match. This is why the message was not moved
  // into the call above.
  if (e.is(VMErrorKind::RuntimeError) && tname != "RuntimeError")
    return VMError::user_exception(constants::make_builtin_exception(kind, std::move(message)));
  return e;
}

bool exception_matches(const Frame& frame, Value constant) {
  const std::string wanted = handlers_detail::value_to_str(constant);
  if (frame.pending_exceptions.empty()) return false;
  const auto& mro = frame.pending_exceptions.back().mro;
  // Whole names are compared, so a base class matches only if the mro lists it.
  return std::find(mro.begin(), mro.end(), wanted) != mro.end();
}

Value load_exception(const Frame& frame, bool three_items) {
  const ExceptionInfo* cur = frame.pending_exceptions.empty() ? nullptr : &frame.pending_exceptions.back();
  PyObject* out = nullptr;
  if (!three_items) {
    if (!cur) return Value::nil();
    out = PyUnicode_FromStringAndSize(cur->message.data(), static_cast<Py_ssize_t>(cur->message.size()));
  } else if (!cur) {
    out = PyTuple_Pack(3, Py_None, Py_None, Py_None);
  } else {
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* cls = nullptr;
    if (builtins) {
      // A result of 0 means the name is absent, with no error set, as for a user-defined type;
      // RuntimeError then stands in as the class.
      if (PyObject_GetOptionalAttrString(builtins, cur->type_name.c_str(), &cls) <= 0) clear_python_error();
      if (!cls && PyObject_GetOptionalAttrString(builtins, "RuntimeError", &cls) <= 0) clear_python_error();
      Py_DECREF(builtins);
    }
    if (!cls) {
      clear_python_error();
      cls = Py_NewRef(PyExc_RuntimeError);
    }
    // The message is the sole argument. A class that needs more, such as UnicodeDecodeError with
    // its five, fails to construct, and None takes the instance's place.
    PyObject* inst = PyObject_CallFunction(cls, "s#", cur->message.data(), static_cast<Py_ssize_t>(cur->message.size()));
    if (!inst) {
      clear_python_error();
      inst = Py_NewRef(Py_None);
    }
    // PyTuple_Pack takes references of its own, so both locals are dropped whether or not it
    // succeeds.
    out = PyTuple_Pack(3, cls, inst, Py_None);
    Py_DECREF(cls);
    Py_DECREF(inst);
  }
  if (!out) {
    clear_python_error();
    return Value::nil();
  }
  auto v = value_from_py_taking(out);
  if (!v) {
    clear_python_error();
    return Value::nil();
  }
  return *v;
}

}  // namespace brisel::kiln::vm
