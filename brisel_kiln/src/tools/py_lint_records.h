// What `lint_code` needs of the lint record classes: a `Diagnostic` object
// made from a finding, and the settings a `LintConfig` holds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_tools/src/linter/diagnostic.h"
#include "brisel_tools/src/linter/settings.h"

namespace brisel::kiln::tools {

// A new `Diagnostic` holding `d`, or null with the Python error set.
PyObject* new_diagnostic_object(brisel::tools::Diagnostic&& d);

// The settings of `config`, a `LintConfig` (checked by the caller).
// False with the Python error set.
bool read_lint_config(PyObject* config, brisel::tools::LintSettings& out);

}  // namespace brisel::kiln::tools
