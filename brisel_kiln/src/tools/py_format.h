// The source formatter's Python face: the classes `FormatConfig` (the
// settings record, read and written under the object's borrow flag) and
// `Formatter` (a copy of settings taken at creation, formatting with
// them), and the module function `format_code(source, config=None)`. A
// formatting error becomes RuntimeError with its message.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::tools {

PyTypeObject* type_object_FormatConfig();
PyTypeObject* type_object_Formatter();
extern PyMethodDef format_code_def;

}  // namespace brisel::kiln::tools
