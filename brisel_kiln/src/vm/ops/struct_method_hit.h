// The hit of a method call site's hint, inline for the interpreter loops:
// the function-table entry a CallMethod on a struct instance enters when
// the code's method hint for the name still names it (the instance's type
// by its registry's hint id, the method map's version, the entry's code
// and closure). Everything else is struct_method_entry's (ops/objects.h),
// which also makes the hints.
#pragma once

#include <atomic>
#include <cstdint>

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {

__attribute__((always_inline)) inline const FunctionEntry* struct_method_hit(const StructRegistry* reg,
                                                                             const FunctionTable* table,
                                                                             Value receiver, const CodeObject& code,
                                                                             std::uint32_t name_index) {
  if (!reg || !table || !code.method_hints) return nullptr;
  const StructInstance* inst = reg->instance(receiver.index());
  if (!inst) return nullptr;
  const std::uint64_t h = code.method_hints[name_index].load(std::memory_order_relaxed);
  if ((h >> kFieldHintShift) != reg->hint_key(inst->type_id)) return nullptr;
  const StructType* type = reg->type(inst->type_id);
  const std::uint32_t s = static_cast<std::uint32_t>(h & ((std::uint64_t{1} << kFieldHintShift) - 1));
  if (!type || !holds_index(type->method_slots, s)) return nullptr;
  const StructType::MethodSlot& slot = type->method_slots[s];
  if (slot.methods_version != type->methods.version() || slot.table != table || slot.table_id != table->id ||
      !holds_index(table->entries, slot.index))
    return nullptr;
  const FunctionEntry* entry = table->entries.data() + slot.index;
  if (entry->code.get() != slot.code || static_cast<const void*>(entry->closure.get()) != slot.closure) return nullptr;
  return entry;
}

}  // namespace brisel::kiln::vm
