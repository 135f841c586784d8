// Whether a class lacks an attribute, remembered under the class's version
// tag: CPython gives a class a new tag whenever it or a base changes, and
// never gives a tag twice, so while the tag is the one remembered the
// answer holds. A class without a tag is looked up every time.
//
//   static ClassLookupMemo memo;             // one per question asked
//   if (class_lacks(type, name, memo)) ...   // under the interpreter lock
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::core::registry {

struct ClassLookupMemo {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;  // 0: nothing remembered
  bool lacks = false;
};

inline bool class_lacks(PyTypeObject* type, PyObject* name, ClassLookupMemo& memo) {
  if (memo.version != 0 && memo.type == type && type->tp_version_tag == memo.version) return memo.lacks;
  const bool lacks = _PyType_Lookup(type, name) == nullptr;
  // The lookup gives the class a tag when it can.
  memo = ClassLookupMemo{type, type->tp_version_tag, lacks};
  return lacks;
}

}  // namespace brisel::kiln::core::registry
