/*
 * Keeps the per-thread state around a VM run: owning shares of the globals and the type method
 * table, depth counters and a stop flag, beside the raw pointers in CurrentTables. The raw type
 * method pointer only mirrors the owning share, so both change together in store_type_methods.
 * Contexts are entered by saving the old pointers before the new ones go in. At thread end
 * slots_destroyed turns the accessors of the shares into fallbacks that no longer touch them.
 */
#include "brisel_kiln/src/vm/value/run_context.h"

#include <utility>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace run_context_detail {

// Trivially destructible, so it stays readable while and after the shares
// below are destroyed at thread end.
thread_local bool slots_destroyed = false;
thread_local std::size_t nd_depth = 0;
thread_local bool nd_exceeded = false;
thread_local const std::atomic<bool>* broadcast_stop = nullptr;

struct Shares {
  std::shared_ptr<Globals> globals;
  std::shared_ptr<TypeMethodTable> type_methods;

  ~Shares() {
    slots_destroyed = true;
    current_tables().type_methods = nullptr;
    // Released after the flag is set: a Globals whose values reach back
    // into these slots sees them as gone.
    std::shared_ptr<Globals> g = std::move(globals);
    // Locals die in reverse order, so the method table's share drops before the one of the
    // globals.
    std::shared_ptr<TypeMethodTable> t = std::move(type_methods);
  }
};

thread_local Shares shares;

void store_type_methods(std::shared_ptr<TypeMethodTable> table) {
  // The raw pointer moves to the new table first, so whatever runs while the old share drops no
  // longer finds the old table through it.
  current_tables().type_methods = table.get();
  std::swap(shares.type_methods, table);  // the old share drops here
}

}  // namespace run_context_detail

void set_current_globals(std::shared_ptr<Globals> globals) {
  if (run_context_detail::slots_destroyed) {
    globals.reset();
    value::note_fatal_error("set_current_globals: the thread's run context is already destroyed");
    return;
  }
  std::swap(run_context_detail::shares.globals, globals);  // the previous share drops here
}

std::shared_ptr<Globals> take_current_globals() {
  if (run_context_detail::slots_destroyed) return nullptr;
  return std::exchange(run_context_detail::shares.globals, nullptr);
}

bool has_current_globals() {
  return !run_context_detail::slots_destroyed && run_context_detail::shares.globals != nullptr;
}

std::shared_ptr<TypeMethodTable> current_type_methods() {
  // A fresh table that is stored nowhere: callers still get a non-null result, but entries put
  // into it are not seen by the next call.
  if (run_context_detail::slots_destroyed) return std::make_shared<TypeMethodTable>();
  if (!run_context_detail::shares.type_methods)
    run_context_detail::store_type_methods(std::make_shared<TypeMethodTable>());
  return run_context_detail::shares.type_methods;
}

ValueContext enter_value_context(ValueContext ctx) {
  CurrentTables& tables = current_tables();
  ValueContext previous;
  // Makes the table if the thread had none, so the returned context carries a non-null share.
  previous.type_methods = current_type_methods();
  previous.functions = tables.functions;
  previous.structs = tables.structs;
  previous.symbols = tables.symbols;
  previous.enums = tables.enums;
  previous.struct_types = tables.struct_types;
  previous.struct_types_of = tables.struct_types_of;
  if (ctx.functions) tables.functions = ctx.functions;
  // The type index and the registry it belongs to follow `structs` even when they are null, so an
  // index never stays behind with another registry.
  if (ctx.structs) {
    tables.structs = ctx.structs;
    tables.struct_types = ctx.struct_types;
    tables.struct_types_of = ctx.struct_types_of;
  }
  if (ctx.symbols) tables.symbols = ctx.symbols;
  if (ctx.enums) tables.enums = ctx.enums;
  if (!run_context_detail::slots_destroyed) run_context_detail::store_type_methods(std::move(ctx.type_methods));
  return previous;
}

void release_value_in_context(Value v) {
  StructRegistry* registry = current_tables().structs;
  if (registry && v.is_struct()) {
    // A Struct word returns here even without ops, and so never falls through to value_release.
    if (const StructRegistryOps* ops = struct_registry_ops()) ops->release(*registry, v.index());
    return;
  }
  value_release(v);
}

VmRunScope::VmRunScope(StructRegistry* structs, FunctionTable* functions, SymbolTable* symbols, EnumRegistry* enums,
                       const StructTypeIndex* struct_types) {
  enter_vm_nesting();
  CurrentTables& tables = current_tables();
  // Saved before the writes below, which, unlike enter_value_context, install null pointers too.
  saved_symbols_ = tables.symbols;
  saved_enums_ = tables.enums;
  tables.structs = structs;
  tables.struct_types = struct_types;
  tables.struct_types_of = structs;
  tables.functions = functions;
  tables.symbols = symbols;
  tables.enums = enums;
}

VmRunScope::~VmRunScope() {
  CurrentTables& tables = current_tables();
  tables.symbols = saved_symbols_;
  tables.enums = saved_enums_;
  leave_vm_nesting();
}

std::uint32_t vm_nesting_depth() { return current_tables().depth; }
void enter_vm_nesting() { ++current_tables().depth; }
void leave_vm_nesting() {
  std::uint32_t& depth = current_tables().depth;
  // The depth is unsigned: a decrement at 0 would wrap to 4294967295.
  if (depth > 0) --depth;
}

std::size_t nd_recursion_depth() { return run_context_detail::nd_depth; }

// With a limit of 300, a guard made at depth 299 is admitted and raises it to 300; the next one is
// refused and its destructor leaves the 300 alone.
NdRecursionGuard::NdRecursionGuard() : admitted_(run_context_detail::nd_depth < kMaxNdRecursionDepth) {
  if (admitted_) ++run_context_detail::nd_depth;
}

NdRecursionGuard::~NdRecursionGuard() {
  if (admitted_ && run_context_detail::nd_depth > 0) --run_context_detail::nd_depth;
}

bool nd_depth_exceeded() { return run_context_detail::nd_exceeded; }
void set_nd_depth_exceeded(bool exceeded) { run_context_detail::nd_exceeded = exceeded; }

const std::atomic<bool>* broadcast_stop_flag() { return run_context_detail::broadcast_stop; }
const std::atomic<bool>* set_broadcast_stop_flag(const std::atomic<bool>* flag) {
  // The flag is borrowed, so it must outlive its stay here; the caller puts the returned one back
  // to end a nested use.
  return std::exchange(run_context_detail::broadcast_stop, flag);
}

}  // namespace brisel::kiln::vm
