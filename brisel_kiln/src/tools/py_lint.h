// The linter as Python sees it: the classes `Severity`, `Diagnostic` and
// `LintConfig`, and the module function `lint_code(source, config=None)`,
// which lints a text and returns its findings as `Diagnostic` objects in
// position order.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;

namespace brisel::kiln::tools {

PyTypeObject* type_object_Severity();
PyTypeObject* type_object_Diagnostic();
PyTypeObject* type_object_LintConfig();

extern PyMethodDef lint_code_def;

}  // namespace brisel::kiln::tools
