// The report log's module functions, `log_weird_error_py` and
// `is_weird_log_enabled`.
#pragma once

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::weird_log {

// Adds both functions to the module: 0, or -1 with the Python error set.
int register_weird_log(PyObject* module);

}  // namespace brisel::kiln::weird_log
