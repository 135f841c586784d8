// The panic exception of the binding layer.
//
// Internal failures that are not result values of an operation (an object
// used from a thread it is bound to, a borrow conflict on a native object
// read inside another object's operation, an impossible case) end the call
// with `PanicException`: a subclass of BaseException whose `__module__` is
// "brisel._kiln". Being a BaseException, a plain `except Exception` in user
// code does not swallow it. It is not a module attribute (the module's class
// list is fixed); it is created once per process on first use and lives
// until the process ends.
#pragma once

#include <string_view>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::bind {

// The exception type (borrowed), or null with a Python error set.
PyObject* panic_type();

// Sets the panic exception with `message` as its single argument. Always
// returns null, so `return raise_panic("...");` ends a binding function.
PyObject* raise_panic(std::string_view message);

// Same, for functions that report failure with -1.
int raise_panic_int(std::string_view message);

}  // namespace brisel::kiln::bind
