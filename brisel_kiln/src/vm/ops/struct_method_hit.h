// The hit of a method call site's cache, inline for the interpreter loops:
// the function-table entry a CallMethod on a struct instance enters when
// the code's record for the name (CodeObject::method_sites) was made for
// the instance's type, under the same count of method map changes and for
// the VM's table. Everything else is struct_method_entry's (ops/objects.h),
// which also makes the records.
//
// Three compares of words a record holds (a fourth for the name's second
// record; the slow path reads the others), and no read of the type: a type's key (StructRegistry::hint_key)
// is its registry's own and moves when a reclaimed type slot is used again;
// a type's method map (and so what a name runs on it, after its fields,
// which never change) only moves with method_map_changes; and a table never
// replaces an entry.
#pragma once

#include <atomic>
#include <cstdint>

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {

// Whether the record holds: then `*entry` is the entry to enter (a bool
// and the entry apart, so that a hit tests no pointer).
__attribute__((always_inline)) inline bool struct_method_hit(const StructRegistry* reg, const FunctionTable* table,
                                                             Value receiver, const CodeObject& code,
                                                             std::uint32_t name_index, const FunctionEntry** entry) {
  if (!reg || !table || !code.method_sites) return false;
  const StructInstance* inst = reg->instance(receiver.index());
  if (!inst) return false;
  const CodeObject::MethodSite* site =
      code.method_sites.get() + CodeObject::kMethodSiteRecords * std::size_t{name_index};
  const std::uint64_t key = reg->hint_key(inst->type_id);
  if (key != site->key && key != (++site)->key) return false;
  if (site->changes != method_map_changes.load(std::memory_order_relaxed) || site->table_id != table->id)
    return false;
  *entry = table->entries.data() + site->entry;
  return true;
}

}  // namespace brisel::kiln::vm
