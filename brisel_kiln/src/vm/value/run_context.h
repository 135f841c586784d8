// The run context of a thread: which VM's tables the values in flight on
// this thread refer to, the standalone globals a VMFunction call runs with,
// the VM nesting depth and the ND recursion depth.
//
// The four table pointers live in the thread's CurrentTables
// (vm/value/value_context.h); this file adds the shares and counters around them
// and the save/restore discipline of a VM entry. Every slot is per thread,
// starts empty and is released when the thread ends; nothing here locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"

namespace brisel::kiln::vm {

using value::Value;

class Globals;

// --- current Globals -------------------------------------------------------

// Makes `globals` (may be null: the slot becomes absent) the thread's
// current Globals, releasing the share held before. After the thread's
// slots have been destroyed the share is released and the fault noted.
void set_current_globals(std::shared_ptr<Globals> globals);
// Removes the share from the slot; the slot is absent afterwards.
std::shared_ptr<Globals> take_current_globals();
bool has_current_globals();

// --- value context ---------------------------------------------------------

// The four table pointers and a share of the type method table. Null
// pointers mean "leave this slot as it is" when entered.
struct ValueContext {
  std::shared_ptr<TypeMethodTable> type_methods;
  FunctionTable* functions = nullptr;
  StructRegistry* structs = nullptr;
  SymbolTable* symbols = nullptr;
  EnumRegistry* enums = nullptr;
  // Entered with `structs`: the type index that goes with it (CurrentTables).
  const StructTypeIndex* struct_types = nullptr;
  const StructRegistry* struct_types_of = nullptr;
};

// The thread's type method table, made empty on first use.
std::shared_ptr<TypeMethodTable> current_type_methods();

// Installs `ctx` (non-null pointers only, the type method table always) and
// returns what the thread had before; storing the returned context back the
// same way restores the thread.
ValueContext enter_value_context(ValueContext ctx);

// Releases one reference of `v` against the thread's current struct
// registry: a Struct word's count drops in the registry (a freed instance
// releases what it holds); other words go through value_release. Without a
// registry every word goes through value_release.
void release_value_in_context(Value v);

// --- VM entries --------------------------------------------------------------

// The save/restore discipline of one VM run, for the lifetime of the object:
// the nesting depth rises, the pointers name the running VM's tables; on
// the way out the symbol table and enum registry pointers are restored and
// the depth falls (never below 0). The function table, struct registry and
// struct type index pointers keep naming the VM that ran, so that its
// result can be converted and released after the run.
class VmRunScope {
 public:
  VmRunScope(StructRegistry* structs, FunctionTable* functions, SymbolTable* symbols, EnumRegistry* enums,
             const StructTypeIndex* struct_types);
  ~VmRunScope();
  VmRunScope(const VmRunScope&) = delete;
  VmRunScope& operator=(const VmRunScope&) = delete;

 private:
  SymbolTable* saved_symbols_;
  EnumRegistry* saved_enums_;
};

std::uint32_t vm_nesting_depth();
void enter_vm_nesting();
// Falls by one, stopping at 0.
void leave_vm_nesting();

// --- ND recursion depth ------------------------------------------------------

inline constexpr std::size_t kMaxNdRecursionDepth = 300;

std::size_t nd_recursion_depth();
// Counts one ND recursion call in for its lifetime, unless the limit is
// already reached: then `admitted()` is false and nothing is counted.
class NdRecursionGuard {
 public:
  NdRecursionGuard();
  ~NdRecursionGuard();
  NdRecursionGuard(const NdRecursionGuard&) = delete;
  NdRecursionGuard& operator=(const NdRecursionGuard&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};

// Set where the limit was hit, so the error is recognised after it has
// crossed Python; cleared by the callers that consume it.
bool nd_depth_exceeded();
void set_nd_depth_exceeded(bool exceeded);

// --- the stop of a parallel broadcast ----------------------------------------

// The flag of the broadcast whose element this thread runs (null when none):
// set when the program is interrupted (Ctrl-C reaches only the waiting main
// thread), and read by the interrupt poll of every VM that runs on this
// thread, so that each element stops at its next poll.
const std::atomic<bool>* broadcast_stop_flag();
// Installs `flag` and gives back the one installed before.
const std::atomic<bool>* set_broadcast_stop_flag(const std::atomic<bool>* flag);

}  // namespace brisel::kiln::vm
