// The Python class `CodeObject`: one share of a code object, with its
// constructor, read-only properties, the `is_pure` setter, pickling,
// disassembly and repr. The properties and methods take the instance's
// borrow (shared to read, exclusive to change).
//
// Pickling keeps the whole record: `__reduce__` gives the class, the twelve
// constructor arguments and a state dict with the fields the constructor
// does not take (line table, purity, complexity and the three type-check
// tables), which `__setstate__` puts back while the new object is the code
// object's only holder.
#pragma once

#include <optional>
#include <string>

#include "brisel_kiln/src/vm/frame/code_object.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_CodeObject();

// The native state of a `CodeObject` instance.
struct PyCodeState {
  SharedCode code;
};

// True when `obj` is a CodeObject (or subclass) instance.
bool is_code_object_instance(PyObject* obj);
// A new share of the instance's code, or null with a Python error set (a
// borrow conflict).
SharedCode code_of_instance(PyObject* obj);
// A new CodeObject instance holding `code`, or null with a Python error set.
PyObject* code_object_to_py(SharedCode code);

// The Python forms of the type-check descriptors, as the state dict holds
// them: (0,) Any, (1, kind) Primitive, (2, name) Named, (3, [members])
// Union, (4, kind, [params]) Container, (5, name, [params]) Generic,
// (6, count) Callable.
PyObject* type_spec_to_py(const TypeSpec& spec);
std::optional<TypeSpec> type_spec_from_py(PyObject* obj);

// The disassembly text that `CodeObject.disassemble` prints. Needs the
// interpreter lock (constants are shown through str()).
std::string disassembly_text(const CodeObject& code);

}  // namespace brisel::kiln::vm
