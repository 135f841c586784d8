// Code objects from Python objects: a `CodeObject` instance gives its own
// code (one more share, nothing copied); any other object is read attribute
// by attribute, as outside input, and gets the bounds analysis of every
// producer (vm/frame/code_object.h).
//
// Messages of the attribute reader: "CodeObject.{attr}: expected tuple, got
// {type}" (dict for slotmap) for bytecode, constants, names, varnames,
// slotmap, defaults and freevars; for bytecode items "bytecode[{i}]: expected
// tuple (op, arg), got {type}", "bytecode[{i}]: expected tuple of length >=
// 2, got length {n}" and "bytecode[{i}]: unknown VM opcode: {op}". Lenient
// fields: a `name` that is no str gives "<code>", `nlocals`/`nargs` that do
// not convert give 0, `vararg_idx` -1, `is_pure` is set only by True itself.
// The line table, patterns and type-check tables are not read.
#pragma once

#include "brisel_kiln/src/vm/frame/code_object.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

// A shared code object, or null with a Python error set.
SharedCode code_object_from_py(PyObject* obj);

// Appends the decoded instructions of a tuple of (op, arg[, ...]) tuples.
// False with a Python error set; instructions decoded before the error stay.
bool bytecode_from_tuple(PyObject* tuple, CodeObject& code);
// Appends each item through value_from_py (owned by `code`).
bool constants_from_tuple(PyObject* tuple, CodeObject& code);

// Shares a code object built from outside input after the bounds analysis
// every producer runs (complexity: the instruction count); null with
// ValueError for a record the analysis refuses.
SharedCode share_outside_code(CodeObject&& code);

}  // namespace brisel::kiln::vm
