/*
 * Keeps one set of table pointers per thread and four process-wide pointers to operation tables.
 * Each install stores its pointer with release order and the matching getter loads it with acquire
 * order, so a thread that sees the pointer also sees what was written to the table before the
 * install. Only the pointer is kept, so an installed table must outlive its last use, and a getter
 * returns null until its install has run.
 */
#include "brisel_kiln/src/vm/value/value_context.h"

#include <atomic>

#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace value_context_detail {

thread_local CurrentTables current;

std::atomic<const StructRegistryOps*> registry_ops{nullptr};
std::atomic<const StructObjectOps*> object_ops{nullptr};
std::atomic<const FunctionOps*> func_ops{nullptr};
std::atomic<const EnumOps*> enumeration_ops{nullptr};

}  // namespace value_context_detail

CurrentTables& current_tables() { return value_context_detail::current; }

void install_struct_registry_ops(const StructRegistryOps* ops) {
  value_context_detail::registry_ops.store(ops, std::memory_order_release);
}
void install_struct_object_ops(const StructObjectOps* ops) {
  value_context_detail::object_ops.store(ops, std::memory_order_release);
}
void install_function_ops(const FunctionOps* ops) {
  value_context_detail::func_ops.store(ops, std::memory_order_release);
}
void install_enum_ops(const EnumOps* ops) {
  value_context_detail::enumeration_ops.store(ops, std::memory_order_release);
}

const StructRegistryOps* struct_registry_ops() {
  return value_context_detail::registry_ops.load(std::memory_order_acquire);
}
const StructObjectOps* struct_object_ops() { return value_context_detail::object_ops.load(std::memory_order_acquire); }
const FunctionOps* function_ops() { return value_context_detail::func_ops.load(std::memory_order_acquire); }
const EnumOps* enum_ops() { return value_context_detail::enumeration_ops.load(std::memory_order_acquire); }

}  // namespace brisel::kiln::vm
