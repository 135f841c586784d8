// For a tp_getattro that looks past the class: the generic lookup (class
// attributes, the instance dict) first, then the class's own table.
//
//   bind::AttrLookup look = bind::generic_attr_first(self, name);
//   if (look.settled) return look.found;
//   ... look up look.name in the instance's table ...
#pragma once

#include <string_view>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::bind {

struct AttrLookup {
  // The lookup is over: `found` is the attribute, or null with the Python
  // error set (any error but AttributeError, or a name that is not a str).
  bool settled = false;
  PyObject* found = nullptr;
  // Otherwise the AttributeError is cleared and this is the name's text,
  // valid while the name lives.
  std::string_view name;
};

AttrLookup generic_attr_first(PyObject* self, PyObject* name);

}  // namespace brisel::kiln::bind
