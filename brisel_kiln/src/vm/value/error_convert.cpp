/*
 * Carries failures across the border between VM errors and Python exceptions. Inbound, the pending
 * exception is fetched, which clears the interpreter's error indicator, and is then either sorted
 * by class into a VMError or flattened to text; outbound, the indicator is set from a VMError. The
 * place of a failed VM function travels on the exception object itself: attach_error_origin stores
 * it as an attribute, and origin_of reads it back during the inbound conversion. The indicator is
 * the state shared by all of this, so the helpers that read an exception clear whatever secondary
 * error their own Python calls leave there.
 */
#include "brisel_kiln/src/vm/value/error_convert.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/memory_reserve.h"
#include "brisel_kiln/src/vm/value/run_context.h"

namespace brisel::kiln::vm {
namespace error_convert_detail {

// The UTF-8 text of a str; lone surrogates become U+FFFD.
std::string str_text(PyObject* s) {
  Py_ssize_t size = 0;
  // The buffer belongs to s, so it is copied; passing the size keeps text after an embedded NUL
  // byte.
  if (const char* data = PyUnicode_AsUTF8AndSize(s, &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "replace");
  // A second failure gives an empty string, so callers need no error path of their own.
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// SystemExit's code as i32; 0 for anything that is not an integer in range.
std::int32_t exit_code_of(PyObject* exc) {
  PyObject* code = PyObject_GetAttrString(exc, "code");
  if (!code) {
    PyErr_Clear();
    return 0;
  }
  int overflow = 0;
  // A non-integer gives -1 with an exception set, while an integer too large for long gives -1
  // with only overflow set. A real exit code of -1 has neither and passes through, which is why
  // the test below asks PyErr_Occurred as well.
  long n = code == Py_None ? 0 : PyLong_AsLongAndOverflow(code, &overflow);
  Py_DECREF(code);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  // Where long has 64 bits, a code such as 2**40 does not overflow the read and is stopped only by
  // this range test, giving 0.
  if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) return 0;
  return static_cast<std::int32_t>(n);
}

}  // namespace error_convert_detail

std::string py_error_type_name(PyObject* exc) {
  PyObject* name = PyType_GetQualName(Py_TYPE(exc));
  if (!name) {
    PyErr_Clear();
    return "RuntimeError";
  }
  std::string out = PyUnicode_Check(name) ? error_convert_detail::str_text(name) : std::string("RuntimeError");
  Py_DECREF(name);
  return out;
}

std::string py_error_message(PyObject* exc) {
  PyObject* s = PyObject_Str(exc);
  if (!s) {
    // str() may run Python code, and Ctrl-C can arrive while it does, so the interrupt has to
    // survive the clearing here.
    clear_python_error();
    return "<unprintable " + py_error_type_name(exc) + " object: str() failed>";
  }
  std::string out = error_convert_detail::str_text(s);
  Py_DECREF(s);
  return out;
}

std::string py_error_display(PyObject* exc) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_MemoryError)) {
    // Memory is short: the program's handlers get the reserve, and the
    // class's name is not read (a failed read would name RuntimeError).
    give_up_memory_reserve();
    // Only the exact class takes this short way; a subclass of MemoryError also gives up the
    // reserve, but its own name is read below.
    if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError))) return "MemoryError: " + py_error_message(exc);
  }
  return py_error_type_name(exc) + ": " + py_error_message(exc);
}

namespace error_convert_detail {

// The attribute a VM function's failure is marked with on its way through
// Python code: (start byte, ((name, call start byte), ...)), outermost call
// first.
constexpr const char* kOriginAttribute = "_brisel_origin";

std::shared_ptr<const LastErrorContext> origin_of(PyObject* exc) {
  PyObject* mark = nullptr;
  // The result is 1 when found, 0 when absent and -1 on an error; mark holds a reference only for
  // 1, so nothing needs releasing here.
  if (PyObject_GetOptionalAttrString(exc, kOriginAttribute, &mark) <= 0) {
    PyErr_Clear();
    return nullptr;
  }
  auto out = std::make_shared<LastErrorContext>();
  PyObject* calls = nullptr;
  unsigned long start = 0;
  // Python code can set this attribute to anything, so each level's shape is tested before its
  // items are read. A negative or non-integer position shows up as a pending exception, and the
  // bound is tested before narrowing to 32 bits.
  bool ok = PyTuple_Check(mark) && PyTuple_GET_SIZE(mark) == 2;
  if (ok) {
    start = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(mark, 0));
    calls = PyTuple_GET_ITEM(mark, 1);
    ok = !PyErr_Occurred() && start <= 0xFFFFFFFFul && PyTuple_Check(calls);
  }
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(calls); ++i) {
    PyObject* call = PyTuple_GET_ITEM(calls, i);
    ok = PyTuple_Check(call) && PyTuple_GET_SIZE(call) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(call, 0));
    if (!ok) break;
    Py_ssize_t n = 0;
    const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(call, 0), &n);
    const unsigned long at = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(call, 1));
    ok = name && !PyErr_Occurred() && at <= 0xFFFFFFFFul;
    if (ok)
      out->call_stack.push_back(CallInfo{call_name_text(std::string_view(name, static_cast<std::size_t>(n))),
                                         static_cast<std::uint32_t>(at)});
  }
  // calls and its entries are borrowed from mark, so mark has to outlive the loop.
  Py_DECREF(mark);
  // One malformed entry discards the whole origin, including the entries already collected.
  if (!ok) {
    PyErr_Clear();
    return nullptr;
  }
  out->start_byte = static_cast<std::uint32_t>(start);
  return out;
}

}  // namespace error_convert_detail

void attach_error_origin(const LastErrorContext& origin, std::string_view function) {
  // The exception is taken out of the indicator while the mark is built, so that the calls below
  // can report their own failures without mixing them up with it.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  const Py_ssize_t n = static_cast<Py_ssize_t>(origin.call_stack.size());
  // One slot more than the origin's stack, for the called function. With function "f", start byte
  // 75 and a stack holding ("g", 40), the mark becomes (75, (("f", 0), ("g", 40))).
  PyObject* calls = PyTuple_New(n + 1);
  bool ok = calls != nullptr;
  auto entry = [](std::string_view name, std::uint32_t at) {
    return Py_BuildValue("(s#k)", name.data(), static_cast<Py_ssize_t>(name.size()), static_cast<unsigned long>(at));
  };
  // The called function's own entry: its caller's position is filled in by
  // the run that receives the failure.
  if (ok) ok = (PyTuple_SET_ITEM(calls, 0, entry(function, 0)), PyTuple_GET_ITEM(calls, 0) != nullptr);
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    const CallInfo& c = origin.call_stack[static_cast<std::size_t>(i)];
    PyObject* item = entry(c.name, c.start_byte);
    // The tuple takes over item, even when it is null; a tuple with empty slots can still be
    // released.
    PyTuple_SET_ITEM(calls, i + 1, item);
    ok = item != nullptr;
  }
  PyObject* mark = ok ? Py_BuildValue("(kN)", static_cast<unsigned long>(origin.start_byte), calls) : nullptr;
  if (!mark) Py_XDECREF(calls);
  // A mark that cannot be made or set leaves the error as it is.
  if (!mark || PyObject_SetAttrString(exc, error_convert_detail::kOriginAttribute, mark) < 0) PyErr_Clear();
  Py_XDECREF(mark);
  // Gives the reference back to the indicator, so the caller finds the same exception pending
  // whether or not it was marked.
  PyErr_SetRaisedException(exc);
}

VMError vm_error_from_pyerr(PyObject* exc) {
  struct Row {
    PyObject* cls;
    VMErrorKind kind;
  };
  // The first match wins: UnicodeDecodeError becomes ValueError and UnboundLocalError becomes
  // NameError, each with its bare message. OverflowError matches no row and becomes RuntimeError
  // with the text "OverflowError: ...".
  const Row rows[] = {
      {PyExc_TypeError, VMErrorKind::TypeError},
      {PyExc_NameError, VMErrorKind::NameError},
      {PyExc_ZeroDivisionError, VMErrorKind::ZeroDivisionError},
      {PyExc_IndexError, VMErrorKind::IndexError},
      {PyExc_KeyError, VMErrorKind::KeyError},
      {PyExc_ValueError, VMErrorKind::ValueError},
      {PyExc_AttributeError, VMErrorKind::AttributeError},
  };
  VMError out = VMError::runtime_error({});
  if (PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) {
    out = VMError::exit(error_convert_detail::exit_code_of(exc));
  } else if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt)) {
    // Ctrl-C seen by Python code the program called: the run's interruption,
    // which no handler of the program catches.
    out = VMError::interrupted();
  } else if (PyErr_GivenExceptionMatches(exc, PyExc_MemoryError)) {
    out = VMError::runtime_error(py_error_display(exc));
  } else {
    bool matched = false;
    for (const Row& row : rows) {
      if (PyErr_GivenExceptionMatches(exc, row.cls)) {
        out = VMError::with_text(row.kind, py_error_message(exc));
        matched = true;
        break;
      }
    }
    if (!matched) {
      // A RuntimeError that already tells its kind (a VM function's failure
      // handed on by a call from Python, at any depth) keeps one prefix.
      std::string message = py_error_message(exc);
      // An exact RuntimeError with the message "RuntimeError: boom" keeps that text instead of
      // becoming "RuntimeError: RuntimeError: boom". A subclass fails the exact type test and gets
      // its own name in front.
      if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) && message.starts_with("RuntimeError: "))
        out = VMError::runtime_error(std::move(message));
      else
        out = VMError::runtime_error(py_error_display(exc));
    }
    // Exit, interruption and MemoryError take the branches above and carry no origin. The mark is
    // read from exc, so this has to come before the release below.
    out.set_origin(error_convert_detail::origin_of(exc));
  }
  Py_DECREF(exc);
  return out;
}

VMError vm_error_from_pending_pyerr() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return VMError::runtime_error("WeirdError: no Python exception set");
  return vm_error_from_pyerr(exc);
}

brisel::Result<value::Value, VMError> value_of_result(PyObject* result) {
  if (!result) return brisel::unexpected(vm_error_from_pending_pyerr());
  // The reference is given up here even if the conversion fails, so result must not be released
  // again on the error path.
  auto v = value_from_py_taking(result);
  if (!v) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *v;
}

brisel::Result<value::Value, VMError> value_of_item(PyObject* item) {
  if (!item) return brisel::unexpected(item_error_from_pyerr());
  auto v = value_from_py_taking(item);
  if (!v) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *v;
}

VMError item_error_from_pyerr() { return runtime_error_from_pyerr(); }

// SystemExit gets no special treatment here, unlike in vm_error_from_pyerr: sys.exit(3) becomes
// RuntimeError "SystemExit: 3". An origin mark on the exception is not read either.
VMError runtime_error_from_pyerr() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return VMError::runtime_error("WeirdError: no Python exception set");
  if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt)) {
    Py_DECREF(exc);
    return VMError::interrupted();
  }
  std::string text = py_error_display(exc);
  Py_DECREF(exc);
  return VMError::runtime_error(std::move(text));
}

void vm_error_to_pyerr(VMError error) {
  PyObject* cls = PyExc_RuntimeError;
  switch (error.kind()) {
    case VMErrorKind::NameError: cls = PyExc_NameError; break;
    case VMErrorKind::AttributeError: cls = PyExc_AttributeError; break;
    case VMErrorKind::TypeError: cls = PyExc_TypeError; break;
    case VMErrorKind::ValueError: cls = PyExc_ValueError; break;
    case VMErrorKind::IndexError: cls = PyExc_IndexError; break;
    case VMErrorKind::KeyError: cls = PyExc_KeyError; break;
    case VMErrorKind::ZeroDivisionError: cls = PyExc_ZeroDivisionError; break;
    // This kind does not survive a round trip: vm_error_from_pyerr turns MemoryError into a
    // RuntimeError whose text starts with the class name.
    case VMErrorKind::MemoryLimitExceeded: cls = PyExc_MemoryError; break;
    case VMErrorKind::RuntimeError: break;
    case VMErrorKind::Exit: {
      PyObject* code = PyLong_FromLong(error.exit_code());
      // The error raised by the failed allocation stays pending in place of SystemExit.
      if (!code) return;
      PyErr_SetObject(PyExc_SystemExit, code);
      Py_DECREF(code);
      return;
    }
    case VMErrorKind::Interrupted: PyErr_SetNone(PyExc_KeyboardInterrupt); return;
    case VMErrorKind::Return: release_value_in_context(error.returned()); [[fallthrough]];
    default: {
      std::string text = error.display();
      PyErr_SetString(PyExc_RuntimeError, text.c_str());
      return;
    }
  }
  // Payload kinds: the raw text (it may hold NUL bytes, so not SetString).
  const std::string& text = error.text();
  // Invalid UTF-8 is replaced instead of raising UnicodeDecodeError, which would hide the error
  // being reported. If the string cannot be made at all, that failure is what stays pending.
  PyObject* arg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!arg) return;
  PyErr_SetObject(cls, arg);
  Py_DECREF(arg);
}

namespace {
// A KeyboardInterrupt about to be dropped: SIGINT tripped again.
void keep_interrupt(PyObject* exc) {
  // This only marks the signal as arrived and leaves the error indicator alone, so the callers
  // still return with it clear.
  if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
}
}  // namespace

void clear_python_error() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  keep_interrupt(exc);
  Py_DECREF(exc);
}

// fallback must not be null, as it is turned into a std::string.
std::string take_python_error_text(const char* fallback) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return fallback;
  keep_interrupt(exc);
  std::string out = py_error_display(exc);
  Py_DECREF(exc);
  return out;
}

// An exception with an empty message also gives "", so the result does not tell whether one was
// pending.
std::string take_python_error_message() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return std::string();
  keep_interrupt(exc);
  std::string out = py_error_message(exc);
  Py_DECREF(exc);
  return out;
}

}  // namespace brisel::kiln::vm
