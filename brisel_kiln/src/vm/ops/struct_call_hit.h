// The common construction of a struct at a call site, inline for the
// interpreter loops: the struct type a callee word names and the instance
// made from the arguments where they lie, when the type takes them as they
// stand (no defaults, keywords, field checks that could fail, initialiser
// or abstract methods). Everything else is call_struct_type's
// (ops/objects.h), which gives the same result or the same error.
//
// The callee's type is found without the object table's lock: the loops
// run attached to the interpreter and hold the callee's handle, so the
// entry's object cannot change under them (ObjectTable::peek_attached);
// the type index's own hints answer for the object (struct_type_index.h),
// and any change of the index moves its stamp, so a shadowed or rebound
// type name never finds a stale type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/object_table.h"

namespace brisel::kiln::vm {

// The struct type id the word `callee` (held by the caller) names, or null.
__attribute__((always_inline)) inline const std::uint32_t* struct_callee_hit(const VM& vm, Value callee) {
  if (!callee.is_pyobj() || vm.struct_type_index.empty()) return nullptr;
  ObjectTable* table = made_object_table();
  if (__builtin_expect(table == nullptr, 0)) return nullptr;
#ifdef Py_GIL_DISABLED
  PyObject* obj = table->peek(callee.index());
#else
  PyObject* obj = table->peek_attached(callee.index());
#endif
  return obj ? vm.struct_type_index.lookup(obj) : nullptr;
}

// typed_value_is_exact of each word for its field's kind, here without a
// call: Int 0, Float 1, Bool 3, Nil 4.
__attribute__((always_inline)) inline bool exact_kinds_hold(const std::uint8_t* kinds, const Value* args,
                                                            std::size_t argc) {
  for (std::size_t i = 0; i < argc; ++i) {
    const Value v = args[i];
    bool ok;
    switch (kinds[i]) {
      case StructType::kAnyFieldValue: ok = true; break;
      case 1: ok = v.is_float(); break;
      case 0: ok = v.is_int(); break;
      case 3: ok = v.is_bool(); break;
      case 4: ok = v.is_nil(); break;
      default: ok = false; break;
    }
    if (!ok) return false;
  }
  return true;
}

// The instance of type `type_id` made of the argc words at `args` (taken
// on success), or false with nothing done.
__attribute__((always_inline)) inline bool construct_struct_hit(StructRegistry* reg, std::uint32_t type_id,
                                                                const Value* args, std::size_t argc, Value* out) {
  const StructType* t = reg ? reg->type(type_id) : nullptr;
  // A registered type is frozen, its kinds one per field; an unfrozen one
  // has none, so only a call without arguments could match them.
  if (!t || argc != t->exact_field_kinds.size() || (argc == 0 && !t->fields.empty()) ||
      !t->abstract_methods.empty() || t->init_method())
    return false;
  const std::uint8_t uniform = t->uniform_field_kind;
  if (uniform == 1) {
    for (std::size_t i = 0; i < argc; ++i) {
      if (!args[i].is_float()) return false;
    }
  } else if (uniform != StructType::kAnyFieldValue) {
    if (!exact_kinds_hold(t->exact_field_kinds.data(), args, argc)) return false;
  }
  // Out of memory: the general path reports it.
  const auto made = reg->try_create_instance_from(type_id, args, argc);
  if (!made) return false;
  *out = Value::struct_handle(*made);
  return true;
}

}  // namespace brisel::kiln::vm
