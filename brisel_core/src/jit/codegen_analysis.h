// The checks and tables the code generator builds before it emits anything
// for a trace: where basic blocks start, the operand-stack height at every
// block entry and at the trace's exits (a first-in first-out walk from the
// head), and the type of every slot, fixed by its last type guard. The walk
// also follows which stack values are lists: one may only be the list
// operand of a list operation, and none crosses a block edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/jit/backend/function_builder.h"
#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

struct TraceLayout {
  // Bytecode offset -> index of the first operation recorded for it.
  std::unordered_map<std::uint64_t, std::size_t> offset_index;
  // Blocks: first and last operation index (inclusive), in order.
  std::vector<std::size_t> block_first, block_last;
  std::vector<std::uint32_t> op_block;  // per operation
  std::vector<bool> reached;            // per block
  std::vector<std::uint64_t> entry_height;  // per reached block
  std::uint64_t exit_height = 0;  // 0 when the trace has no exit
  // Per entry of the trace's `slots`, in its order: the type, and whether
  // the slot holds a list (GuardList): its word is the list object itself,
  // read and written back unchanged.
  std::vector<backend::Type> slot_types;
  std::vector<bool> slot_is_list;
  std::vector<bool> slot_written_first;  // slot_written_first (loop traces)
  // Per entry of `slots`: stored before its reads (slots_stored_before_reads)
  // but not written first, so that whether it has been stored yet is known
  // only as the code runs: it holds a mark until then (unstored_mark,
  // codegen_emit.h), and the exits write it back only once it has been
  // stored.
  std::vector<bool> slot_flagged;
  std::size_t flag_count = 0;
  // Per entry of `slots`: the trace sets it nil (StoreNil), so that the
  // code keeps a nil flag for it after the slots: 1 while it holds
  // nil, when the exits write nil for it.
  std::vector<bool> slot_nil_flagged;
  std::size_t nil_flag_count = 0;
  // Per operation (empty without StoreNil): a LoadLocal whose slot may
  // hold nil there, which leaves the trace when it does.
  std::vector<bool> load_may_be_nil;
  // A loop trace's inner loops (inner_loop_heads), and per block the one
  // whose head is the last check point before the block: 0 for the trace's
  // own head, k for loop_heads[k - 1]. A failing guard hands back the slots
  // as they were there, and the interpreter goes on from there.
  std::vector<std::size_t> loop_heads;
  std::vector<std::uint32_t> block_checkpoint;
};

Result<TraceLayout, std::string> analyze_trace(const Trace& trace);

// Whether a loop trace's turn stores `slot` before it reads it and before
// any way out of the turn but a failing guard: the value the slot holds on
// entry is never used, so the slot may hold anything then (a loop body's
// block slot is nil as the loop begins). A failure in the first turn hands
// such a slot back untouched.
bool slot_written_first(const Trace& trace, std::uint64_t slot);

// Per entry of a loop trace's `slots`: the slot is stored on every way from
// the trace's head to each of its reads (and stored at all), so that the
// value it holds on entry is never used and it needs no type then. A list
// slot never is. Empty for function traces.
std::vector<bool> slots_stored_before_reads(const Trace& trace);

// Per operation: a LoadLocal of a slot that a StoreNil before it, on some
// way from the trace's head, left nil (no StoreLocal in between).
std::vector<bool> loads_after_store_nil(const Trace& trace);

// The heads of the loops inside a loop trace: the operations its backward
// jumps go to (the first one recorded for their target), in trace order.
std::vector<std::size_t> inner_loop_heads(const Trace& trace);

// The callees of the trace's CallCompiledInt and CallCompiledFloat
// operations, each once, in order of first call; callee k's code address
// lies in the array's word callee_word_slot(trace, k), past every slot of
// the trace (its locals, the slots it touches, its scope inputs).
std::vector<std::string> compiled_callees(const Trace& trace);
// The words of the area a compiled call hands its callee: the JIT state
// calls no callee that touches a slot past them.
inline constexpr std::uint64_t kCalleeAreaWords = 32;
std::uint64_t callee_word_slot(const Trace& trace, std::size_t k);

// Whether control never goes on to the next operation after `kind` inside
// its block (the block-ending operations of the lowering).
bool ends_lowered_block(TraceOpKind kind);

}  // namespace brisel::jit
