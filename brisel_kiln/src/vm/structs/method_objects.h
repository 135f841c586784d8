// The Python classes that carry struct and enum methods across to Python:
// BriselMethod, an unbound descriptor that binds the function it wraps when
// read through an instance, and BoundBriselMethod, a function bound to an
// instance. A bound method also records the VM struct handle its instance
// stands for and, when it came from a super proxy, the struct type that
// defines the method; the VM reads both when it calls one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_BriselMethod();
PyTypeObject* type_object_BoundBriselMethod();

// Where a bound method's instance comes from. The handle is copied: the
// bound method takes no count on the VM instance.
struct BoundMethodOrigin {
  std::optional<std::string> owner_name;  // set only through a super proxy
  std::optional<std::uint32_t> handle;
  std::uint64_t registry_id = 0;
};

// A new BoundBriselMethod holding references to `func` and `instance`
// (borrowed here), or null with a Python error set.
PyObject* make_bound_method(PyObject* func, PyObject* instance, BoundMethodOrigin origin = {});

// The origin recorded in a BoundBriselMethod; none for other objects.
std::optional<BoundMethodOrigin> bound_method_origin(PyObject* obj);

// The function and instance of a BoundBriselMethod (new references) with its
// origin; none (no error set) for other objects.
struct BoundMethodParts {
  PyObject* func = nullptr;
  PyObject* instance = nullptr;
  BoundMethodOrigin origin;
};
std::optional<BoundMethodParts> bound_method_parts(PyObject* obj);

}  // namespace brisel::kiln::vm
