// Attribute access: the VM answers for struct instances, struct type objects
// and enum types itself; every other value goes to the host. Slices for the
// slice form of item access.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "brisel_tools/src/suggest.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {
namespace attributes_detail {

std::optional<std::string> attribute_hint(std::string_view name, std::span<const std::string> candidates) {
  return brisel::tools::did_you_mean_other(name, candidates);
}

// A PyObj value for a new reference (taken over), or a RuntimeError.
HostResult<Value> table_value_of(PyObject* obj) {
  auto handle = object_table().insert(obj);
  if (!handle) {
    // A failed insert leaves the reference with this function, so it is dropped here; on success
    // the table's handle owns it.
    Py_DECREF(obj);
    return unexpected(VMError::runtime_error(handle.error().message));
  }
  return Value::pyobj(*handle);
}

// Names are tried as field, then method, then static method, so a field hides a method of the same
// name. The handle is only read here; get_attr releases the caller's reference afterwards.
HostResult<Value> struct_get_attr(VM& vm, std::uint32_t handle, std::string_view name) {
  StructRegistry& reg = *vm.struct_registry;
  const auto snap = reg.snapshot_instance(handle);
  if (!snap) return unexpected(VMError::runtime_error("invalid struct instance index " + std::to_string(handle)));
  const StructType* type = reg.type(snap->type_id);
  if (!type) return unexpected(VMError::runtime_error("invalid struct type index " + std::to_string(snap->type_id)));
  // The type gives the field's position, but the instance's own field count bounds it; a position
  // past the end falls through to the methods instead of reading out of range.
  if (auto i = type->field_index(name); i && *i < snap->fields.size()) {
    const Value v = snap->fields[*i];
    // The instance keeps its reference and the result needs one of its own, since get_attr
    // releases the instance right after this returns.
    value_clone(v);
    return v;
  }
  if (PyObject* method = type->methods.find(name)) {
    const Value self = Value::struct_handle(handle);
    PyObject* instance = value_to_py(self);
    if (!instance) return unexpected(vm_error_from_pending_pyerr());
    // The origin carries the struct handle and registry id, which let unwrap_bound_method pass the
    // VM's own instance as receiver when the registry matches and the handle is still live. The
    // owner stays empty because only a super proxy sets it.
    PyObject* bound = make_bound_method(method, instance, BoundMethodOrigin{std::nullopt, handle, vm.struct_registry_id});
    Py_DECREF(instance);
    if (!bound) return unexpected(runtime_error_from_pyerr());
    return table_value_of(bound);
  }
  if (PyObject* fn = type->static_methods.find(name)) {
    // The lookup lends its reference while table_value_of takes one over, so without this count a
    // failed insert would drop the type's own.
    Py_INCREF(fn);
    return table_value_of(fn);
  }
  return unexpected(VMError::runtime_error(struct_attribute_error(*type, name)));
}

HostResult<Value> enum_variant(const EnumType& e, std::string_view name) {
  for (const auto& [variant, symbol] : e.variants) {
    if (variant == name) return Value::symbol(symbol);
  }
  return unexpected(VMError::runtime_error("enum '" + e.name + "' has no variant '" + std::string(name) + "'"));
}

// The VM's own answer for a Python object, or none to ask the host.
std::optional<HostResult<Value>> py_get_attr(VM& vm, PyObject* obj, std::string_view name) {
  // A struct type object is answered here for good: a name that is not a static method is an
  // error, and the host is not asked. Fields and instance methods are therefore not readable
  // through the type.
  if (auto it = vm.struct_type_index.find(obj); it != vm.struct_type_index.end()) {
    const StructType* type = vm.struct_registry ? vm.struct_registry->type(it->second) : nullptr;
    if (!type) return unexpected(VMError::runtime_error("invalid struct type index " + std::to_string(it->second)));
    PyObject* fn = type->static_methods.find(name);
    if (!fn) return unexpected(VMError::runtime_error(struct_attribute_error(*type, name)));
    auto v = value_from_py(fn);
    if (!v) return unexpected(vm_error_from_pending_pyerr());
    return *v;
  }
  if (!vm.enum_registry) return std::nullopt;
  std::optional<std::uint32_t> enum_id;
  // An enum type met for the first time is registered and its id kept in enum_type_index, so later
  // reads of the same object skip the record lookup. An object that is neither leaves enum_id
  // empty and goes to the host.
  if (auto it = vm.enum_type_index.find(obj); it != vm.enum_type_index.end()) {
    enum_id = it->second;
  } else if (auto record = enum_type_record(obj)) {
    auto id = register_enum(*vm.enum_registry, record->name, record->variants, vm.symbol_table);
    if (!id) return unexpected(VMError::runtime_error(id.error()));
    vm.enum_type_index.emplace(obj, *id);
    enum_id = *id;
  }
  if (!enum_id) return std::nullopt;
  if (*enum_id >= vm.enum_registry->enums.size()) {
    return unexpected(VMError::runtime_error("invalid enum index " + std::to_string(*enum_id)));
  }
  return enum_variant(vm.enum_registry->enums[*enum_id], name);
}

}  // namespace attributes_detail

using namespace attributes_detail;

// Fields, methods and static methods are all offered as candidates for the hint, whichever kind of
// access failed. Both reads and writes of struct attributes use this text.
std::string struct_attribute_error(const StructType& type, std::string_view name) {
  std::vector<std::string> candidates;
  candidates.reserve(type.fields.size() + type.methods.size() + type.static_methods.size());
  for (const auto& f : type.fields) candidates.push_back(f.name);
  for (const auto& [n, fn] : type.methods.entries()) candidates.push_back(n);
  for (const auto& [n, fn] : type.static_methods.entries()) candidates.push_back(n);
  std::string out = "'" + type.name + "' has no attribute '" + std::string(name) + "'";
  if (auto hint = attribute_hint(name, candidates)) out += ". " + *hint;
  return out;
}

std::string attribute_error_with_suggestion(PyObject* obj, std::string_view name, std::string_view message) {
  PyObject* listing = PyObject_Dir(obj);
  if (!listing) {
    // The caller is already reporting `message`; an exception left pending from the listing would
    // surface in some later, unrelated call.
    PyErr_Clear();
    return std::string(message);
  }
  std::vector<std::string> names;
  if (PyList_Check(listing)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing); ++i) {
      PyObject* item = PyList_GET_ITEM(listing, i);
      if (!PyUnicode_Check(item)) continue;
      Py_ssize_t len = 0;
      const char* s = PyUnicode_AsUTF8AndSize(item, &len);
      // A name that has no UTF-8 form, such as one with a lone surrogate, is passed over and its
      // exception cleared.
      if (!s) {
        PyErr_Clear();
        continue;
      }
      // The bytes belong to the string object, so they are copied before the listing is released.
      names.emplace_back(s, static_cast<std::size_t>(len));
    }
  }
  Py_DECREF(listing);
  auto hint = attribute_hint(name, names);
  if (!hint) return std::string(message);
  constexpr std::string_view kPrefix = "AttributeError: ";
  std::string_view rest = message;
  // The prefix is removed here and put back below, so it appears once either way: "AttributeError:
  // no x" and "no x" both become "AttributeError: no x. " plus the hint. Without a hint the
  // message is returned as it came, prefix or not.
  if (rest.size() > 15 && rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  return std::string(kPrefix) + std::string(rest) + ". " + *hint;
}

// Consumes `object`: each path releases it once, after the last use of its word.
HostResult<Value> get_attr(VM& vm, const Host& host, Value object, std::string_view name) {
  StructRegistry* registry = vm.struct_registry.get();
  if (object.is_struct() && registry) {
    auto r = struct_get_attr(vm, object.index(), name);
    release_owned_value(object, registry);
    return r;
  }
  PyObject* obj = value_to_py(object);
  if (!obj) {
    release_owned_value(object, registry);
    return unexpected(vm_error_from_pending_pyerr());
  }
  std::optional<HostResult<Value>> own = py_get_attr(vm, obj, name);
  Py_DECREF(obj);
  // An error from py_get_attr counts as an answer too; only an empty optional reaches the host.
  // The host receives the original word, still held at this point.
  HostResult<Value> r = own ? std::move(*own) : host.getattr(object, name);
  release_owned_value(object, registry);
  return r;
}

// Consumes `object` and `value` on every path. In the struct branch a successful store moves the
// reference to `value` into the field, so only failures release it there.
HostResult<void> set_attr(VM& vm, const Host& host, Value object, std::string_view name, Value value) {
  StructRegistry* registry = vm.struct_registry.get();
  if (object.is_struct() && registry) {
    auto fail = [&](std::string text) -> HostResult<void> {
      release_owned_value(value, registry);
      release_owned_value(object, registry);
      return unexpected(VMError::runtime_error(std::move(text)));
    };
    const std::uint32_t handle = object.index();
    StructInstance* inst = registry->instance(handle);
    if (!inst) return fail("invalid struct instance index " + std::to_string(handle));
    const StructType* type = registry->type(inst->type_id);
    if (!type) return fail("invalid struct type index " + std::to_string(inst->type_id));
    // A changed field would change the hash, and a dict or set holding the instance could no
    // longer find it.
    if (inst->hashed) return fail("cannot mutate '" + type->name + "' after it has been hashed (used as dict/set key)");
    const auto i = type->field_index(name);
    if (!i || *i >= inst->fields.size()) return fail(struct_attribute_error(*type, name));
    // The new value is in place before the old one is released, because a release can run a
    // finalizer that reads this field. Storing the same value again is also sound, as `value`
    // carries its own reference.
    const Value old = inst->fields[*i];
    inst->fields[*i] = value;
    release_owned_value(old, registry);
    release_owned_value(object, registry);
    return {};
  }
  auto r = host.setattr(object, name, value);
  release_owned_value(object, registry);
  release_owned_value(value, registry);
  return r;
}

// Consumes all four operands. Item access takes a single key, so bounds 1, 5 and 2 become one
// slice(1, 5, 2) object.
HostResult<Value> get_slice(const Host& host, Value object, Value start, Value stop, Value step) {
  StructRegistry* registry = current_tables().structs;
  auto release_all = [&] {
    for (Value v : {object, start, stop, step}) release_owned_value(v, registry);
  };
  PyObject* a = value_to_py(start);
  PyObject* b = value_to_py(stop);
  PyObject* c = value_to_py(step);
  PyObject* slice = a && b && c ? PySlice_New(a, b, c) : nullptr;
  // PySlice_New takes its own references to the bounds, so these go whether or not it succeeded;
  // any of them may be null after a failed conversion.
  Py_XDECREF(a);
  Py_XDECREF(b);
  Py_XDECREF(c);
  if (!slice) {
    release_all();
    return unexpected(vm_error_from_pending_pyerr());
  }
  auto key = table_value_of(slice);
  if (!key) {
    release_all();
    return key;
  }
  auto r = host.getitem(object, *key);
  release_all();
  // The key's handle was made here, apart from the operands, and has to outlive the getitem call
  // that reads it.
  release_owned_value(*key, registry);
  return r;
}

}  // namespace brisel::kiln::vm
