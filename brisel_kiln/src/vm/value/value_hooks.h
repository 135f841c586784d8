// Operation tables through which value conversion and release reach classes
// that other modules own: the struct registry and the BriselStruct class, the
// VM's function table and the VMFunction class, the enum registry and the
// BriselEnumVariant class. Each owner installs its table once at start-up
// (module exec); until then the corresponding branch behaves as if no such
// object or table existed (the object falls through to the object table, a
// Struct word converts to None, and so on).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;
class MethodMap;

// The struct registry of a VM (instances with counts, types by name).
struct StructRegistryOps {
  std::uint64_t (*id)(const StructRegistry&);
  std::uint64_t (*lineage)(const StructRegistry&);
  // A weak reference for the thread's registry map.
  std::weak_ptr<StructRegistry> (*share)(StructRegistry&);
  // One more count of a live handle (value_clone of a Struct word). A dead
  // handle is the fatal internal error "StructRegistry: dead handle on incref".
  void (*incref)(StructRegistry&, std::uint32_t handle);
  // One count less; a freed instance releases its fields deeply. Out of range
  // or dead handles: nothing.
  void (*release)(StructRegistry&, std::uint32_t handle);
  bool (*slot_live)(const StructRegistry&, std::uint32_t handle);
  // reuse_proxy_handle: count + 1, and the hashed flag set when asked.
  void (*reuse_proxy_handle)(StructRegistry&, std::uint32_t handle, bool hashed);
  // The newest type of that name.
  std::optional<std::uint32_t> (*find_type)(const StructRegistry&, std::string_view name);
  // instance_from_proxy: a new instance (count 1) owning the field values.
  std::uint32_t (*instance_from_proxy)(StructRegistry&, std::uint32_t type_id, std::vector<Value>&& fields,
                                       bool hashed);
  // struct_handle_to_py: a new BriselStruct reference holding its own count,
  // or null with a Python error set.
  PyObject* (*handle_to_py)(StructRegistry&, std::uint32_t handle);
  // Gives a live instance these field values (taken) in place of its
  // present ones (released); a dead handle releases the values.
  void (*set_fields)(StructRegistry&, std::uint32_t handle, std::vector<Value>&& fields);
  // The VM whose tables are `tables` goes: the registry's faces made under
  // them detach (converting with those tables) and the registry forgets them.
  void (*vm_gone)(StructRegistry&, const CurrentTables& tables);
};

// The BriselStruct Python class.
struct StructObjectOps {
  struct Snapshot {
    std::string type_name;
    std::vector<PyObject*> fields;  // new references, declaration order
    std::optional<std::uint32_t> handle;
    std::uint64_t registry_id = 0;
    bool hashed = false;
    bool face = false;  // an instance's face: its handle is not for a conversion to re-point
  };
  bool (*is_instance)(PyObject*);  // exactly or a subclass
  // False with a Python error set when the object cannot be read.
  bool (*snapshot)(PyObject*, Snapshot* out);
  // Records the handle (none: the object mirrors no instance) and registry
  // id (exclusive borrow of the object).
  void (*record_handle)(PyObject*, std::optional<std::uint32_t> handle, std::uint64_t registry_id);
  // What the face of a registry instance is made of: the type's shape
  // (make_shape's object, which the registry type keeps for its method map
  // versions), or what to make a shape of, and the instance.
  struct Parts {
    PyObject* shape = nullptr;  // borrowed; when set, the next four are not read
    std::string_view type_name;
    std::vector<std::string_view> field_names;
    const MethodMap* methods = nullptr;  // copied, one new reference per callable
    const MethodMap* static_methods = nullptr;
    std::uint32_t handle = 0;
    std::uint64_t registry_id = 0;
    std::weak_ptr<StructRegistry> registry;
  };
  // A new face (a new reference, not tracked by CPython's collector: it
  // holds no object that could lead back to it), or null with a Python
  // error set. The caller takes the instance's count.
  PyObject* (*make)(Parts&& parts);
  // The handle and registry id of an instance's face; false for any other
  // object (of any class). Reads plain words, without a borrow.
  bool (*face_handle)(PyObject*, std::uint32_t* handle, std::uint64_t* registry_id);
  // A new reference to the object's own method of that name, or null (no
  // error set) when it has none. The object is not borrowed during the call.
  PyObject* (*find_method)(PyObject*, std::string_view name);
  // Detaches a face: it keeps `values` (new references, taken over) as its
  // own fields and the hashed flag, forgets its handle (whose count the
  // caller gives up) and joins CPython's collector.
  void (*detach)(PyObject*, std::vector<PyObject*>&& values, bool hashed);
  // A new shape of the type named by type_name, field_names and the method
  // maps (copied) of `parts`, or null with a Python error set.
  PyObject* (*make_shape)(const Parts& parts);
  // The instance an object mirrors, as snapshot reads it, without the type
  // name and the fields: `out`'s handle, registry id and hashed flag set.
  // False (no error set) when the object cannot be read now; snapshot then
  // tells why.
  bool (*mirror)(PyObject*, Snapshot* out);
};

// The VM's function table and the VMFunction Python class.
struct FunctionOps {
  bool (*is_vmfunction)(PyObject*);  // exactly or a subclass
  // The object's index when it names a live entry of `table` (same owning
  // table id), else none. The entry counts as named by a word from then on.
  std::optional<std::uint32_t> (*remembered_index)(PyObject*, FunctionTable& table);
  std::size_t (*table_size)(const FunctionTable&);
  // A new VMFunction for entry `index` (< table_size); null on failure.
  PyObject* (*make_vmfunction)(FunctionTable&, std::uint32_t index);
  // The word of an object of the exact class that remembered_index would
  // give for the current table, decided without a borrow; false (nothing
  // set, no error) for anything else. May be null.
  bool (*exact_word)(PyObject*, Value*) = nullptr;
};

// The VM's enum registry and the BriselEnumVariant Python class.
struct EnumOps {
  bool (*is_variant_object)(PyObject*);  // exactly or a subclass
  void (*variant_names)(PyObject*, std::string* enum_name, std::string* variant_name);
  // The variant's qualified name ("Enum.Variant"), the name type errors show.
  std::string (*qualified_name)(PyObject*);
  // A new BriselEnumVariant, or null with a Python error set.
  PyObject* (*make_variant_object)(std::string_view enum_name, std::string_view variant_name,
                                   std::string_view qualified, std::shared_ptr<const MethodMap> methods);
  // Whether the registry knows the enum, and the recorded symbol of the variant.
  struct Lookup {
    bool enum_known = false;
    std::optional<std::uint32_t> variant_symbol;
  };
  Lookup (*find_variant)(const EnumRegistry&, std::string_view enum_name, std::string_view variant_name);
  // Registers an enum not yet known with this single variant.
  void (*register_single_variant)(EnumRegistry&, std::string_view enum_name, std::string_view variant_name,
                                  std::uint32_t symbol);
  bool (*is_enum_type_object)(PyObject*) = nullptr;  // a BriselEnumType, exactly or a subclass
};

void install_struct_registry_ops(const StructRegistryOps* ops);
void install_struct_object_ops(const StructObjectOps* ops);
void install_function_ops(const FunctionOps* ops);
void install_enum_ops(const EnumOps* ops);

const StructRegistryOps* struct_registry_ops();
const StructObjectOps* struct_object_ops();
const FunctionOps* function_ops();
const EnumOps* enum_ops();

}  // namespace brisel::kiln::vm
