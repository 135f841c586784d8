// The package's exceptions for pragma failures: BriselPragmaError and
// BriselWeirdError of `brisel.exc`, looked up anew on every failure.
#pragma once

#include <string_view>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::pragma {

// A new BriselPragmaError with `message`, or null with the error of the
// import, the lookup or the call set (the caller tells the two apart).
PyObject* pragma_error(std::string_view message);

// Raises the BriselPragmaError; when it cannot be made, the error that
// prevented it is raised instead. Returns null.
PyObject* raise_pragma_error(std::string_view message);

// Raises the BriselPragmaError; when it cannot be made, ends the call with
// the panic exception. Returns null.
PyObject* raise_pragma_error_or_panic(std::string_view message);

// Raises BriselWeirdError with `message`, or the panic exception when it
// cannot be made. Returns null.
PyObject* raise_weird_error(std::string_view message);

}  // namespace brisel::kiln::pragma
