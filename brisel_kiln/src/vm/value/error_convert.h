// VM errors and Python exceptions at the boundary.
//
// vm_error_to_pyerr raises the Python exception of a VM error that leaves
// through a method of the VM class; payload kinds hand their raw text over
// (a TypeError payload raises TypeError with exactly that text), Exit raises
// SystemExit with its code, every other kind RuntimeError with its display
// text.
//
// vm_error_from_pyerr turns a Python exception raised inside work the VM
// handed to Python into a VMError that keeps its kind, testing the classes
// SystemExit, TypeError, NameError, ZeroDivisionError, IndexError, KeyError,
// ValueError, AttributeError in this order (subclasses match their base);
// anything else becomes RuntimeError "{qualified class name}: {message}".
//
// runtime_error_from_pyerr is the conversion of the host operations that do
// not keep the kind: RuntimeError with the exception's display text. A
// failed item read or store on a Python object is one of them
// (item_error_from_pyerr, value_of_item): a program sees RuntimeError
// "IndexError: list index out of range", not IndexError, on every road
// that reads or stores an item, the host's operations and the loops' fast
// paths alike, so a fast path changes no error's kind.
//
// KeyboardInterrupt (Ctrl-C, seen by Python code the VM called) is never a
// catchable error: both conversions make it the Interrupted signal, the VM
// class raises KeyboardInterrupt for Interrupted, and the helpers below that
// drop an exception (clear_python_error, take_python_error_*) trip SIGINT
// again for a dropped KeyboardInterrupt, so that the loops' next interrupt
// poll ends the run.
//
// All of these run with the interpreter lock held; none fails, and the
// secondary errors raised while reading an exception are dropped.
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/value/vm_error.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// Sets the interpreter's error indicator. A Return signal's word is
// released against the thread's current tables.
void vm_error_to_pyerr(VMError error);

// Takes over `exc` (a new reference to an exception object). An exception
// that carries the origin of a VM function's failure (attach_error_origin)
// gives it to the error.
VMError vm_error_from_pyerr(PyObject* exc);
// Marks the pending Python exception with where a VM function's run failed:
// `origin` is that run's error context, `function` the name of the function
// Python called. A run that calls Python code which fails so reports the
// failure at its place, below the calls that led to it.
void attach_error_origin(const LastErrorContext& origin, std::string_view function);
// Fetches the pending exception (the indicator is clear afterwards) and
// converts it; without one, RuntimeError "WeirdError: no Python exception set".
VMError vm_error_from_pending_pyerr();

// The value of a Python call's result (a new reference, taken); a null
// result, or one that cannot become a value, is the pending Python error.
brisel::Result<value::Value, VMError> value_of_result(PyObject* result);

// str() of the exception (borrowed). When str() raises, a placeholder that
// names the exception's type.
std::string py_error_message(PyObject* exc);
// The exception's qualified class name, "RuntimeError" when unreadable.
std::string py_error_type_name(PyObject* exc);
// "{qualified class name}: {message}".
std::string py_error_display(PyObject* exc);

// The pending exception as RuntimeError with its display text (the
// indicator is clear afterwards).
VMError runtime_error_from_pyerr();

// The failure of a subscript of a Python object that Python refused (the
// pending exception): RuntimeError with its display text, whatever its kind.
VMError item_error_from_pyerr();
// The value of an item read (a new reference, taken): a null result is the
// subscript's failure (item_error_from_pyerr); a result that cannot become
// a value keeps its kind (vm_error_from_pending_pyerr).
brisel::Result<value::Value, VMError> value_of_item(PyObject* item);

// The one way a pending Python exception becomes text: its display text
// ("{qualified class name}: {message}"), or `fallback` when none is
// pending; the indicator is clear afterwards.
std::string take_python_error_text(const char* fallback = "");
// PyErr_Clear that keeps Ctrl-C: a dropped KeyboardInterrupt trips SIGINT
// again (PyErr_SetInterrupt).
void clear_python_error();
// Its message alone, "" when none is pending; the indicator is clear
// afterwards.
std::string take_python_error_message();

}  // namespace brisel::kiln::vm
