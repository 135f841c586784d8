// Giving back the reference a VM holder owns, whatever the kind of word:
// PyObj handles, big integers and complex numbers through value_release,
// struct handles through the struct registry current on this thread (their
// fields are released deeply when the instance dies). Without a current
// registry a struct word cannot be interpreted and is left alone.
#pragma once

#include <span>

#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {

inline void release_struct_word(StructRegistry* registry, Value v) {
  const StructRegistryOps* ops = struct_registry_ops();
  if (registry && ops) ops->release(*registry, v.index());
}

// Struct words through `registry` (may be null), the rest through value_release.
__attribute__((always_inline)) inline void release_owned_value(Value v, StructRegistry* registry) {
  if (!value_is_counted(v)) return;
  if (v.is_struct()) release_struct_word(registry, v);
  else value_release_counted(v);
}

// The thread's tables are read only for a word that holds a reference.
inline void release_owned_value(Value v) {
  if (value_is_counted(v)) release_owned_value(v, current_tables().structs);
}

inline void release_owned_values(std::span<const Value> values, StructRegistry* registry) {
  for (Value v : values) release_owned_value(v, registry);
}

}  // namespace brisel::kiln::vm
