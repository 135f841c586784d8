// The copy and drop of a value word as the interpreter loops make them:
// value_clone and release_owned_value, with the count of a struct
// word changed inline through the VM's registry (no table of operations
// between, no call when the count stays above zero) and an object handle's
// copy counted inline in the object table.
#pragma once

#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"

namespace brisel::kiln::vm {

// An object handle's count goes up inline too (the table's common case).
__attribute__((always_inline)) inline void loop_clone(Value v, StructRegistry* registry) {
  if (!value_is_counted(v)) return;
  if (v.is_pyobj()) {
    ObjectTable* const table = made_object_table();
    if (__builtin_expect(table != nullptr && table->try_clone(v.index()), 1)) return;
    value_clone_counted(v);
  } else if (v.is_struct() && registry) {
    struct_incref_inline(*registry, v.index());
  } else {
    value_clone_counted(v);
  }
}

// A struct word without a registry cannot be interpreted and is left
// alone, as release_owned_value leaves it. The loops run with the
// interpreter lock held, so a freed handle's object is dropped at once.
__attribute__((always_inline)) inline void loop_release(Value v, StructRegistry* registry) {
  if (!value_is_counted(v)) return;
  if (!v.is_struct()) value_release_counted_holding_lock(v);
  else if (registry) struct_release_inline(*registry, v.index());
}

}  // namespace brisel::kiln::vm
