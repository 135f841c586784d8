// A scalar of the configuration file as a Python value.
#pragma once

#include <toml++/toml.h>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::config {

// The Python value of a TOML string, integer, float or boolean: the strings
// "True" and "False" (exactly) become booleans, other strings stay str.
// Dates, times, arrays and tables have none. A new reference; null for
// nothing (no error set) and null with the error set when the object could
// not be made: callers skip an entry only when no error is set.
PyObject* toml_scalar_to_python(const toml::node& value);

}  // namespace brisel::kiln::config
