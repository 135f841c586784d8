// BriselStructType: the callable struct type of tree-walking mode. Calling
// it binds positional and keyword arguments to the fields, fills defaults,
// refuses types with unresolved abstract methods, checks declared field
// types while its defining context lives, and returns a new BriselStruct
// holding the type's shape (made once, shared by its objects: the state is
// not changed after it is made) and a reference to the type.
// The type serves its static members as attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/vm/value/symbols.h"

struct _typeobject;
typedef struct _typeobject PyTypeObject;
typedef int (*visitproc)(PyObject*, void*);

namespace brisel::kiln::vm {

PyTypeObject* type_object_BriselStructType();

// The native state of a BriselStructType. `defaults` may be shorter than
// `field_names` (null entries have no default); `field_types` has one entry
// per field or none. `context` is an owned weak reference to the execution
// context the type was defined in, or null.
struct StructTypeState {
  std::string name;
  std::vector<std::string> field_names;
  std::vector<PyObject*> defaults;
  std::vector<brisel::vm::TypeSpec> field_types;
  MethodMap methods;
  MethodMap static_methods;
  // Open abstract requirements: (method name, is static).
  std::set<std::pair<std::string, bool>> abstract_methods;
  PyObject* context = nullptr;
  std::vector<std::string> mro;
  // The declared bases and traits: a named annotation of either accepts
  // the type's instances.
  std::vector<std::string> extends;
  std::vector<std::string> implements;
  // Per field of a union variant: the union's type parameter the field
  // stands for, or -1 (then `field_types` holds its type). Empty otherwise.
  std::vector<std::int64_t> field_type_params;
  PyObject* init = nullptr;  // owned: the method named "init", or null
  // Owned: the BriselStructShape of the objects a call makes, or null
  // until the first call.
  mutable PyObject* shape = nullptr;

  StructTypeState() = default;
  StructTypeState(StructTypeState&& o) noexcept;
  StructTypeState& operator=(StructTypeState&&) = delete;
  ~StructTypeState();

  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// The linearisation of a new struct whose bases are the struct types bound
// in `globals` (anything with get(name, default)): [name, ...] or the message
// "Unknown base struct '{}'" / "Cannot create a consistent MRO for '{}':
// C3 linearization failed". A failing lookup counts as no struct type.
Result<std::vector<std::string>, std::string> compute_struct_mro_py(std::string_view name,
                                                                    const std::vector<std::string>& bases,
                                                                    PyObject* globals);

// "struct '{}' must implement abstract method(s): 'a', 'b'": the names
// sorted by their bytes, each once.
std::string unimplemented_abstract_message(std::string_view name, std::vector<std::string> methods);

// A new BriselStructType taking over `state`, or null with the error set.
PyObject* make_struct_type(StructTypeState&& state);

// Exactly a BriselStructType or a subclass.
bool is_struct_type(PyObject* obj);

// The static member `name` of a struct type (new reference); null without
// an error when it has none, null with the error set when the type cannot
// be read.
PyObject* struct_type_static_member(PyObject* type, std::string_view name);

// What the constructor of a struct type takes: its fields, and the number of
// them without a default. None for other objects (or one being written).
struct ConstructorArity {
  std::size_t required;
  std::size_t fields;
};
std::optional<ConstructorArity> struct_type_arity(PyObject* obj);

}  // namespace brisel::kiln::vm
