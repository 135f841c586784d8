// The record of one recording: what the trace recorder hands to the JIT
// state, the inliner, the code generator and the persistent trace cache.
// Fields 1 to 13 are in the order of the stored form; `scope_stores` comes
// after them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brisel_core/src/jit/trace_op.h"

namespace brisel::jit {

enum class TraceKind : std::uint8_t { Loop = 0, Function = 1 };

// A scope name the trace reads before it writes it: its integer value when
// first read and the trace slot it was given.
struct ScopeInput {
  std::string name;
  std::int64_t value = 0;
  std::uint64_t slot = 0;
  friend bool operator==(const ScopeInput&, const ScopeInput&) = default;
};

// A scope name whose value (a raw value word) must be unchanged for the
// compiled trace to hold.
struct NameGuard {
  std::string name;
  std::uint64_t value = 0;
  friend bool operator==(const NameGuard&, const NameGuard&) = default;
};

// A local slot that held a function value (raw word) when the trace loaded it.
struct FunctionSlot {
  std::uint64_t slot = 0;
  std::uint64_t value = 0;
  friend bool operator==(const FunctionSlot&, const FunctionSlot&) = default;
};

// A scope name the trace stores to, with the trace slot that holds its
// value. Compiled code writes only the slot: whoever runs it must write each
// of these back to the scope (as StoreScope would) after the run, or refuse
// a trace that has any, or the stores are lost.
struct ScopeStore {
  std::string name;
  std::uint64_t slot = 0;
  friend bool operator==(const ScopeStore&, const ScopeStore&) = default;
};

struct Trace {
  TraceKind kind = TraceKind::Loop;                 // 1
  std::uint64_t loop_start = 0;                     // 2: 0 for function traces
  std::optional<std::string> function_name;         // 3: absent for loop traces
  std::uint64_t param_count = 0;                    // 4: 0 for loop traces
  std::vector<TraceOp> ops;                         // 5
  std::vector<std::uint64_t> offsets;               // 6: per op, its instruction's offset
  std::vector<std::uint64_t> slots;                 // 7: every slot touched, once, by first use
  std::uint64_t local_count = 0;                    // 8: slots below it are frame locals
  bool int_only = true;                             // 9
  std::uint32_t iterations = 0;                     // 10
  std::vector<ScopeInput> scope_inputs;             // 11
  std::vector<NameGuard> name_guards;               // 12: unique by name
  std::vector<FunctionSlot> function_slots;         // 13
  std::vector<ScopeStore> scope_stores;             // by first store, unique by name

  friend bool operator==(const Trace&, const Trace&) = default;
};

}  // namespace brisel::jit
