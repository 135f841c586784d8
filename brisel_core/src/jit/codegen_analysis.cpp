/*
 * Splits a trace into blocks, checks the operand stack along its paths and derives what is known
 * about each slot, all without running or changing the trace. analyze_trace is the full pass: it
 * cuts the blocks, sizes the per-block tables, then lets a Walk spread stack heights from
 * operation 0 through a queue of blocks, both writing into one TraceLayout. Slot types, check
 * points and flags are filled in once the walk has succeeded. The other functions need only the
 * trace and build their own tables, so they can be called alone. The first broken rule ends the
 * analysis with a message.
 */
#include "brisel_core/src/jit/codegen_analysis.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>

namespace brisel::jit {

using K = TraceOpKind;

// Names the same kinds at which Walk::walk returns true. The two have to change together: walk
// uses this test to refuse lists left on the stack at a block's end, and slots_stored_before_reads
// cuts its own blocks by it.
bool ends_lowered_block(TraceOpKind kind) {
  switch (kind) {
    case K::Jump: case K::Break: case K::Continue: case K::JumpIfFalse: case K::JumpIfTrue:
    case K::GuardTrue: case K::GuardFalse: case K::LoopBack: case K::Exit: case K::TailCallSelf:
      return true;
    default:
      return false;
  }
}

namespace {

// State of one stack check over the blocks. It writes reached, entry_height and exit_height
// through the layout reference, so op_block, block_first and block_last must be filled and the
// per-block vectors sized before the first enter. analyze_trace initializes it by position, which
// makes the order of the fields matter.
struct Walk {
  const Trace& trace;
  TraceLayout& layout;
  std::deque<std::uint32_t> work;
  bool exit_known = false;

  // No value means that the offset was not recorded, which the jumps in walk treat as leaving the
  // trace rather than as an error.
  std::optional<std::size_t> target_op(std::uint64_t offset) const {
    auto it = layout.offset_index.find(offset);
    if (it == layout.offset_index.end()) return std::nullopt;
    return it->second;
  }

  // The first way into a block fixes its height and queues it; later ways only have to agree. A
  // block is therefore queued at most once, and the walk ends even with loops. Example: a block
  // first entered at height 0 and then reached by a jump at height 1 gives the mismatch error.
  Result<void, std::string> enter(std::uint32_t block, std::uint64_t height, const char* mismatch) {
    if (!layout.reached[block]) {
      layout.reached[block] = true;
      layout.entry_height[block] = height;
      work.push_back(block);
    } else if (layout.entry_height[block] != height) {
      return unexpected(std::string(mismatch));
    }
    return {};
  }
  Result<void, std::string> enter_op(std::size_t op, std::uint64_t height, const char* mismatch) {
    return enter(layout.op_block[op], height, mismatch);
  }
  // All ways out share one height, fixed by whichever is walked first, just as enter does for a
  // block.
  Result<void, std::string> exit(std::uint64_t height) {
    if (!exit_known) {
      exit_known = true;
      layout.exit_height = height;
    } else if (layout.exit_height != height) {
      return unexpected(std::string("Stack height mismatch at exit"));
    }
    return {};
  }

  // Slots that hold lists (GuardList).
  std::set<std::uint64_t> list_slots;
  // Per stack value of the block being walked: it is a list.
  std::vector<bool> lists;

  Result<void, std::string> no_lists(const char* message) const {
    for (bool l : lists)
      if (l) return unexpected(std::string(message));
    return {};
  }

  // The stack effect on `lists` of operation `op`: `pops` values taken
  // (those marked in `list_operand`, counted from the top, must be lists,
  // the others numbers), then `pushes` numbers (or what the slot holds).
  Result<void, std::string> follow_lists(const TraceOp& op, std::uint64_t h) {
    // Checks and removes `count` values. ListGet passes (2, 1): a number on top, the list below
    // it. ListSet passes (3, 2): the list is the deepest of three. StoreLocal passes (1, 1), a
    // position never reached, so its value must be a number. A stack that is too short is padded
    // with numbers at the bottom to keep the indexing in range, since this runs before walk's own
    // underflow check.
    auto take = [&](std::uint64_t count, std::uint64_t list_at) -> Result<void, std::string> {
      // list_at: the position from the top (0 = top) that must be a list,
      // or count for none.
      if (lists.size() < count) lists.insert(lists.begin(), count - lists.size(), false);
      for (std::uint64_t k = 0; k < count; ++k) {
        const bool is_list = lists[lists.size() - 1 - k];
        if (is_list != (k == list_at)) {
          return unexpected(std::string(is_list ? "List value used as a number" : "List operation on a non-list"));
        }
      }
      lists.resize(lists.size() - count);
      return {};
    };
    switch (op.kind) {
      case K::LoadLocal:
        lists.push_back(list_slots.contains(op.operand));
        break;
      case K::StoreLocal:
      case K::StoreScope:
        // A list slot accepts no store at all, not even of another list, so what GuardList
        // established about it cannot change within the trace.
        if (list_slots.contains(op.operand)) return unexpected(std::string("Store into a list slot"));
        BRISEL_TRY_VOID(take(1, 1));
        break;
      case K::StoreNil:
        if (list_slots.contains(op.operand)) return unexpected(std::string("Store into a list slot"));
        break;
      case K::DupTop:
        if (!lists.empty()) lists.push_back(lists.back());
        break;
      case K::PopTop:
        if (!lists.empty()) lists.pop_back();
        break;
      case K::ListGetFloat: case K::ListGetInt:
        BRISEL_TRY_VOID(take(2, 1));
        lists.push_back(false);
        break;
      case K::ListSetFloat: case K::ListSetInt:
        BRISEL_TRY_VOID(take(3, 2));
        break;
      case K::GuardTrue: case K::GuardFalse:
        if (!lists.empty() && lists.back()) return unexpected(std::string("List value used as a number"));
        break;
      default: {
        const TraceOpInfo& info = trace_op_info(op.kind);
        std::uint64_t pops = info.pops == kPopsNumArgs ? op.operand : info.pops < 0 ? 0 : static_cast<std::uint64_t>(info.pops);
        // With `pops` as the list position no operand may be a list, because k stays below it.
        // Clamping the count to h stops an oversized argument count from growing `lists`; walk
        // reports the underflow right after.
        BRISEL_TRY_VOID(take(std::min(pops, h), pops));
        if (info.pushes > 0) lists.insert(lists.end(), static_cast<std::size_t>(info.pushes), false);
        break;
      }
    }
    return {};
  }

  // Walks one block; returns whether an operation ended it.
  Result<bool, std::string> walk(std::uint32_t block, std::uint64_t& h) {
    const std::size_t n = trace.ops.size();
    // Starting with numbers only is right because a list on the stack at a block's edge is
    // refused, so nothing about lists has to be carried from block to block.
    lists.assign(h, false);
    for (std::size_t i = layout.block_first[block]; i <= layout.block_last[block]; ++i) {
      const TraceOp& op = trace.ops[i];
      auto need = [&](std::uint64_t count, const char* message) -> Result<void, std::string> {
        if (h < count) return unexpected(std::string(message));
        return {};
      };
      // Without a GuardList in the trace no value can be marked as a list, and the tracking is
      // skipped. Otherwise it must run before the switch, which changes h and may return.
      if (!list_slots.empty()) {
        BRISEL_TRY_VOID(follow_lists(op, h));
        if (ends_lowered_block(op.kind)) BRISEL_TRY_VOID(no_lists("List value crosses a block edge"));
      }
      switch (op.kind) {
        case K::LoadConstInt: case K::LoadConstFloat: case K::LoadLocal:
          ++h;
          break;
        case K::StoreLocal: case K::StoreScope: case K::PopTop:
          BRISEL_TRY_VOID(need(1, "Stack underflow during analysis"));
          --h;
          break;
        case K::DupTop:
          BRISEL_TRY_VOID(need(1, "Stack underflow on DupTop during analysis"));
          ++h;
          break;
        case K::MinInt: case K::MaxInt:
          BRISEL_TRY_VOID(need(2, "Stack underflow during MinInt/MaxInt analysis"));
          --h;
          break;
        case K::AbsInt: case K::RoundInt: case K::IntCastInt: case K::BoolInt: case K::SqrtFloat: case K::IntToFloat:
          BRISEL_TRY_VOID(need(1, "Stack underflow during unary builtin analysis"));
          break;
        case K::IntToFloatBelow:
          BRISEL_TRY_VOID(need(2, "Stack underflow during IntToFloatBelow analysis"));
          break;
        case K::GuardInt: case K::GuardFloat: case K::GuardNameValue: case K::GuardList: case K::StoreNil:
          break;
        case K::ListGetFloat: case K::ListGetInt:
          BRISEL_TRY_VOID(need(2, "Stack underflow during list item analysis"));
          --h;
          break;
        case K::ListSetFloat: case K::ListSetInt:
          BRISEL_TRY_VOID(need(3, "Stack underflow during list item analysis"));
          h -= 3;
          break;
        case K::CallSelf:
          BRISEL_TRY_VOID(need(op.operand, "Stack underflow during CallSelf analysis"));
          // The arguments are replaced by one result: at height 5 a call with 3 arguments leaves
          // 3. The check before it keeps the unsigned subtraction from wrapping.
          h = h - op.operand + 1;
          break;
        case K::CallPure: case K::CallCompiledInt: case K::CallCompiledFloat:
          BRISEL_TRY_VOID(need(op.operand, "Stack underflow during CallPure analysis"));
          h = h - op.operand + 1;
          break;
        case K::CallBuiltinPure:
          BRISEL_TRY_VOID(need(op.operand, "Stack underflow during CallBuiltinPure analysis"));
          h = h - op.operand + 1;
          break;
        case K::TailCallSelf:
          BRISEL_TRY_VOID(need(op.operand, "Stack underflow during TailCallSelf analysis"));
          h -= op.operand;
          return true;
        case K::Fallback:
          return unexpected(std::string("Trace contains fallback operations"));
        case K::Jump:
          if (auto t = target_op(op.operand)) BRISEL_TRY_VOID(enter_op(*t, h, "Stack height mismatch at jump target"));
          else BRISEL_TRY_VOID(exit(h));
          return true;
        case K::Break: case K::Exit:
          BRISEL_TRY_VOID(exit(h));
          return true;
        case K::Continue: case K::LoopBack:
          // Operation 0 was entered at height 0 by analyze_trace, so a turn has to end with an
          // empty operand stack.
          BRISEL_TRY_VOID(enter_op(0, h, "Stack height mismatch at loop header"));
          return true;
        case K::JumpIfFalse: case K::JumpIfTrue: {
          BRISEL_TRY_VOID(need(1, "Stack underflow during conditional branch analysis"));
          // The condition is popped before either way is entered, so both see the lower height. A
          // missing next operation or an unrecorded target counts as an exit, and both ways may be
          // exits.
          --h;
          if (i + 1 < n) BRISEL_TRY_VOID(enter_op(i + 1, h, "Stack height mismatch at block entry"));
          else BRISEL_TRY_VOID(exit(h));
          if (auto t = target_op(op.operand)) BRISEL_TRY_VOID(enter_op(*t, h, "Stack height mismatch at block entry"));
          else BRISEL_TRY_VOID(exit(h));
          return true;
        }
        case K::GuardTrue: case K::GuardFalse:
          // A guard looks at its condition without popping it: the value still counts in h on the
          // way on and on the failure exit alike.
          BRISEL_TRY_VOID(need(1, "Stack underflow during guard analysis"));
          if (i + 1 < n) BRISEL_TRY_VOID(enter_op(i + 1, h, "Stack height mismatch at block entry"));
          BRISEL_TRY_VOID(exit(h));  // the guard's failure path
          return true;
        default:  // the two-operand operations, AddInt to NeFloat
          BRISEL_TRY_VOID(need(2, "Stack underflow during binary op analysis"));
          --h;
          break;
      }
    }
    return false;
  }
};

}  // namespace

namespace {

// The first operation recorded for each offset.
std::unordered_map<std::uint64_t, std::size_t> first_ops(const Trace& trace) {
  // try_emplace keeps the earliest index when an offset occurs again: offsets 10, 12, 10 map 10 to
  // operation 0. analyze_trace builds offset_index by the same rule, so jump targets agree between
  // the passes.
  std::unordered_map<std::uint64_t, std::size_t> first;
  for (std::size_t i = 0; i < trace.offsets.size() && i < trace.ops.size(); ++i) first.try_emplace(trace.offsets[i], i);
  return first;
}

// Each inner loop's head with its last backward jump, by head.
std::vector<std::pair<std::size_t, std::size_t>> inner_loops_of(const Trace& trace) {
  std::vector<std::pair<std::size_t, std::size_t>> loops;
  if (trace.kind != TraceKind::Loop) return loops;
  const auto first = first_ops(trace);
  for (std::size_t j = 0; j < trace.ops.size(); ++j) {
    if (trace.ops[j].kind != K::Jump) continue;
    auto it = first.find(trace.ops[j].operand);
    // Forward jumps and jumps out of the trace make no loop; a jump to itself does. Several
    // backward jumps to one head merge into the furthest: jumps at 9 and 14 to head 4 give (4,
    // 14). LoopBack and Continue belong to the outer loop and are not counted.
    if (it == first.end() || it->second > j) continue;
    auto same = std::find_if(loops.begin(), loops.end(), [&](const auto& l) { return l.first == it->second; });
    if (same == loops.end()) loops.emplace_back(it->second, j);
    else same->second = std::max(same->second, j);
  }
  std::sort(loops.begin(), loops.end());
  return loops;
}

}  // namespace

// For each entry of trace.slots, tells whether the turn stores the slot somewhere and no reachable
// read can come before a store in the same turn. It does not promise that every turn stores it: a
// slot stored and read in only one arm of a branch also gives true. For a function trace or an
// empty one the result is an empty vector, so callers must go by its size.
std::vector<bool> slots_stored_before_reads(const Trace& trace) {
  const std::size_t nslots = trace.slots.size();
  const std::size_t n = trace.ops.size();
  if (trace.kind != TraceKind::Loop || n == 0) return {};
  std::unordered_map<std::uint64_t, std::size_t> position;
  for (std::size_t k = 0; k < nslots; ++k) position.try_emplace(trace.slots[k], k);
  const auto first = first_ops(trace);
  auto target_of = [&](const TraceOp& op) -> std::optional<std::size_t> {
    auto it = first.find(op.operand);
    if (it == first.end()) return std::nullopt;
    return it->second;
  };
  // Blocks: the first operation, the operations after those that end one,
  // and the jump targets.
  std::vector<bool> starts(n + 1, false);
  // `starts` has one entry more than there are operations, so that marking the place after a
  // block-ending last operation stays in range.
  starts[0] = true;
  for (std::size_t i = 0; i < n; ++i) {
    const TraceOp& op = trace.ops[i];
    if (ends_lowered_block(op.kind)) starts[i + 1] = true;
    if (op.kind == K::Jump || op.kind == K::JumpIfFalse || op.kind == K::JumpIfTrue)
      if (auto t = target_of(op)) starts[*t] = true;
  }
  std::vector<std::size_t> block_of(n), first_of;
  for (std::size_t i = 0; i < n; ++i) {
    if (starts[i]) first_of.push_back(i);
    block_of[i] = first_of.size() - 1;
  }
  const std::size_t nblocks = first_of.size();
  auto last_of = [&](std::size_t b) { return b + 1 < nblocks ? first_of[b + 1] - 1 : n - 1; };
  // Stored on every way in: a must-analysis from nothing at the head.
  std::vector<std::vector<bool>> in(nblocks, std::vector<bool>(nslots, true));
  // The other blocks begin with every slot assumed stored, and each way in can only take slots
  // away. Starting them from false would lose the facts that hold around inner loops.
  in[0].assign(nslots, false);
  // What is stored at the end of the block: a store adds its slot and nothing removes one.
  auto out_of = [&](std::size_t b) {
    std::vector<bool> v = in[b];
    for (std::size_t i = first_of[b]; i <= last_of(b); ++i)
      if (trace.ops[i].kind == K::StoreLocal || trace.ops[i].kind == K::StoreNil)
        if (auto p = position.find(trace.ops[i].operand); p != position.end()) v[p->second] = true;
    return v;
  };
  auto successors = [&](std::size_t b) {
    std::vector<std::size_t> next;
    const std::size_t l = last_of(b);
    const TraceOp& op = trace.ops[l];
    switch (op.kind) {
      case K::Jump:
        if (auto t = target_of(op)) next.push_back(block_of[*t]);
        break;
      case K::JumpIfFalse: case K::JumpIfTrue:
        if (auto t = target_of(op)) next.push_back(block_of[*t]);
        if (l + 1 < n) next.push_back(block_of[l + 1]);
        break;
      case K::LoopBack: case K::Continue:
        next.push_back(0);
        break;
      case K::Break: case K::Exit: case K::TailCallSelf:
        break;
      default:  // a guard's way on, or the fall into a jump target
        if (l + 1 < n) next.push_back(block_of[l + 1]);
        break;
    }
    return next;
  };
  std::vector<bool> reached(nblocks, false);
  reached[0] = true;
  // Repeats until a full pass changes nothing. Entries of `in` go only from true to false and
  // blocks only from unreached to reached, so this ends. Unreached blocks are skipped because
  // their all-true state would say nothing real.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t b = 0; b < nblocks; ++b) {
      if (!reached[b]) continue;
      const std::vector<bool> out = out_of(b);
      for (std::size_t s : successors(b)) {
        if (s == 0) continue;  // the head is entered with nothing stored
        for (std::size_t k = 0; k < nslots; ++k) {
          if (in[s][k] && !out[k]) {
            in[s][k] = false;
            changed = true;
          }
        }
        if (!reached[s]) {
          reached[s] = true;
          changed = true;
        }
      }
    }
  }
  std::vector<bool> stored(nslots, false), covered(nslots, true);
  for (std::size_t b = 0; b < nblocks; ++b) {
    if (!reached[b]) continue;
    // Replays each reached block from its settled entry state, since the order of loads and stores
    // within the block decides whether a read is covered. The operand of another kind may equal a
    // slot number by chance, so a hit in `position` counts only together with the kind tests.
    std::vector<bool> now = in[b];
    for (std::size_t i = first_of[b]; i <= last_of(b); ++i) {
      const TraceOp& op = trace.ops[i];
      auto p = position.find(op.operand);
      if (p == position.end()) continue;
      if (op.kind == K::StoreLocal || op.kind == K::StoreNil) {
        now[p->second] = true;
        stored[p->second] = true;
      } else if ((op.kind == K::LoadLocal || op.kind == K::GuardList) && !now[p->second]) {
        covered[p->second] = false;
      }
    }
  }
  std::vector<bool> result(nslots);
  // A slot that is never read stays covered, so the store is required too; otherwise untouched
  // slots would be reported.
  for (std::size_t k = 0; k < nslots; ++k) result[k] = stored[k] && covered[k];
  return result;
}

std::vector<std::size_t> inner_loop_heads(const Trace& trace) {
  std::vector<std::size_t> heads;
  for (const auto& l : inner_loops_of(trace)) heads.push_back(l.first);
  return heads;
}

// Each name appears once, in the order of its first call.
std::vector<std::string> compiled_callees(const Trace& trace) {
  std::vector<std::string> out;
  for (const TraceOp& op : trace.ops)
    if ((op.kind == K::CallCompiledInt || op.kind == K::CallCompiledFloat) &&
        std::find(out.begin(), out.end(), op.name) == out.end())
      out.push_back(op.name);
  return out;
}

// Gives the k-th number above every slot the trace uses, so the result cannot collide with a
// local, a listed slot or a scope input. Example: local_count 3, slots 0 and 5 and a scope input
// in slot 4 give base 6, so k = 1 yields 7.
std::uint64_t callee_word_slot(const Trace& trace, std::size_t k) {
  std::uint64_t base = trace.local_count;
  for (std::uint64_t s : trace.slots) base = std::max(base, s + 1);
  for (const ScopeInput& in : trace.scope_inputs) base = std::max(base, in.slot + 1);
  return base + k;
}

// A stricter test than slots_stored_before_reads: the store must lie on the straight run from the
// trace's first operation, before any read of the slot, branch, exit or CallSelf. Guards do not
// end the scan. When an inner loop starts at operation 0 nothing is scanned and the answer is
// false.
bool slot_written_first(const Trace& trace, std::uint64_t slot) {
  if (trace.kind != TraceKind::Loop) return false;
  // An inner loop's head is a check point: every slot must hold its value
  // there, so a store after it does not count.
  const std::vector<std::size_t> heads = inner_loop_heads(trace);
  const std::size_t stop = heads.empty() ? trace.ops.size() : heads.front();
  for (std::size_t i = 0; i < stop; ++i) {
    const TraceOp& op = trace.ops[i];
    switch (op.kind) {
      case K::StoreLocal: case K::StoreNil:
        if (op.operand == slot) return true;
        break;
      case K::LoadLocal: case K::GuardList:
        if (op.operand == slot) return false;
        break;
      case K::Jump: case K::JumpIfFalse: case K::JumpIfTrue: case K::Break: case K::Continue: case K::LoopBack:
      case K::Exit: case K::TailCallSelf: case K::CallSelf:
        return false;
      default:
        break;
    }
  }
  return false;
}

// Fills the whole layout or returns the first error. The order matters: blocks before the walk,
// list slots before the first block is walked, and inner loops before the check points. An empty
// trace is refused at once, so the code below may rely on operation 0 and block 0.
Result<TraceLayout, std::string> analyze_trace(const Trace& trace) {
  const std::size_t n = trace.ops.size();
  if (n == 0) return unexpected(std::string("Trace has no operations"));
  TraceLayout layout;
  for (std::size_t i = 0; i < trace.offsets.size() && i < n; ++i) layout.offset_index.try_emplace(trace.offsets[i], i);

  // An ordered set gives the blocks in trace order without duplicates, each ending just before the
  // next start. Starts 0, 4 and 7 in a trace of 10 operations give the blocks 0-3, 4-6 and 7-9.
  std::set<std::size_t> starts{0};
  for (std::size_t i = 0; i < n; ++i) {
    const TraceOp& op = trace.ops[i];
    switch (op.kind) {
      case K::Break: case K::Continue: case K::LoopBack: case K::Exit: case K::GuardTrue: case K::GuardFalse:
        if (i + 1 < n) starts.insert(i + 1);
        break;
      case K::Jump: case K::JumpIfFalse: case K::JumpIfTrue: {
        auto it = layout.offset_index.find(op.operand);
        if (it != layout.offset_index.end()) starts.insert(it->second);
        if (i + 1 < n) starts.insert(i + 1);
        break;
      }
      default:
        break;
    }
  }
  layout.op_block.resize(n);
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    auto next = std::next(it);
    std::size_t last = next == starts.end() ? n - 1 : *next - 1;
    auto block = static_cast<std::uint32_t>(layout.block_first.size());
    layout.block_first.push_back(*it);
    layout.block_last.push_back(last);
    for (std::size_t i = *it; i <= last; ++i) layout.op_block[i] = block;
  }
  const std::size_t blocks = layout.block_first.size();
  layout.reached.assign(blocks, false);
  layout.entry_height.assign(blocks, 0);

  Walk w{trace, layout, {}, false, {}, {}};
  for (const TraceOp& op : trace.ops)
    if (op.kind == K::GuardList) w.list_slots.insert(op.operand);
  // slot_types can only say integer or float, so a slot guarded both as a list and as a number has
  // no consistent description and is refused.
  for (const TraceOp& op : trace.ops) {
    if ((op.kind == K::GuardInt || op.kind == K::GuardFloat) && w.list_slots.contains(op.operand))
      return unexpected(std::string("A list slot with a number guard"));
  }
  BRISEL_TRY_VOID(w.enter_op(0, 0, "Stack height mismatch at loop header"));
  while (!w.work.empty()) {
    std::uint32_t block = w.work.front();
    w.work.pop_front();
    std::uint64_t h = layout.entry_height[block];
    BRISEL_TRY(ended, w.walk(block, h));
    // h was passed by reference and now holds the height at the block's end. A block that simply
    // runs out continues into the next one by number, and the last block leaves the trace.
    if (!ended) {
      BRISEL_TRY_VOID(w.no_lists("List value crosses a block edge"));
      if (block + 1 < blocks) BRISEL_TRY_VOID(w.enter(block + 1, h, "Stack height mismatch at fallthrough"));
      else BRISEL_TRY_VOID(w.exit(h));
    }
  }

  // A slot is a float when its last type guard says so.
  std::unordered_map<std::uint64_t, backend::Type> guarded;
  // Later guards overwrite earlier ones, and a slot without a number guard becomes I64 below.
  for (const TraceOp& op : trace.ops) {
    if (op.kind == K::GuardInt) guarded[op.operand] = backend::Type::I64;
    else if (op.kind == K::GuardFloat) guarded[op.operand] = backend::Type::F64;
  }
  // The check point of each block: the last inner loop head at or before
  // its first operation, but none inside a loop that has ended by then (the
  // block follows that loop's exit, reached from its head alone).
  const auto inner = inner_loops_of(trace);
  for (const auto& l : inner) layout.loop_heads.push_back(l.first);
  layout.block_checkpoint.assign(blocks, 0);
  // The value is the position in loop_heads plus one, with 0 for none. Example: loops (2, 20) and
  // (5, 12). A block starting at 13 gets 2, since the outer loop still runs and head 5 is the last
  // one passed. A block starting at 21 gets 1: loop 5 lies inside loop 2, which ended at 20, so
  // head 5 is passed over.
  for (std::size_t b = 0; b < blocks && !inner.empty(); ++b) {
    const std::size_t f = layout.block_first[b];
    for (std::size_t k = 0; k < inner.size(); ++k) {
      if (inner[k].first > f) break;
      const bool inside_ended = std::any_of(inner.begin(), inner.end(), [&](const auto& m) {
        return m.first < inner[k].first && m.second >= inner[k].second && m.second < f;
      });
      if (!inside_ended) layout.block_checkpoint[b] = static_cast<std::uint32_t>(k + 1);
    }
  }
  for (std::uint64_t slot : trace.slots) {
    auto it = guarded.find(slot);
    layout.slot_types.push_back(it == guarded.end() ? backend::Type::I64 : it->second);
    layout.slot_is_list.push_back(w.list_slots.contains(slot));
    layout.slot_written_first.push_back(trace.kind == TraceKind::Loop && slot_written_first(trace, slot));
  }
  const std::vector<bool> stored_first = slots_stored_before_reads(trace);
  layout.slot_flagged.assign(trace.slots.size(), false);
  // Flags the slots that only the flow analysis can vouch for. A slot stored in both arms of a
  // branch and read afterwards is flagged, while one stored on the straight run at the start is
  // already slot_written_first. For a function trace stored_first is empty and no flag is set.
  for (std::size_t k = 0; k < stored_first.size(); ++k) {
    if (stored_first[k] && !layout.slot_written_first[k] && !layout.slot_is_list[k]) {
      layout.slot_flagged[k] = true;
      ++layout.flag_count;
    }
  }
  layout.slot_nil_flagged.assign(trace.slots.size(), false);
  for (const TraceOp& op : trace.ops) {
    if (op.kind != K::StoreNil) continue;
    auto at = std::find(trace.slots.begin(), trace.slots.end(), op.operand);
    if (at == trace.slots.end()) return unexpected(std::string("StoreNil of a slot the trace does not list"));
    const auto k = static_cast<std::size_t>(at - trace.slots.begin());
    // Several StoreNil of one slot share one flag, so nil_flag_count counts slots, not operations.
    if (!layout.slot_nil_flagged[k]) {
      layout.slot_nil_flagged[k] = true;
      ++layout.nil_flag_count;
    }
  }
  if (layout.nil_flag_count > 0) layout.load_may_be_nil = loads_after_store_nil(trace);
  return layout;
}

// Marks each LoadLocal that some path can reach with its slot still nil from a StoreNil. A
// StoreLocal on the way clears the slot. Joining paths are united, so one nil path is enough to
// mark the load.
std::vector<bool> loads_after_store_nil(const Trace& trace) {
  const std::size_t n = trace.ops.size();
  std::vector<bool> out(n, false);
  std::unordered_map<std::uint64_t, std::size_t> position;
  for (const TraceOp& op : trace.ops)
    if (op.kind == K::StoreNil) position.try_emplace(op.operand, position.size());
  // `position` numbers just the slots that some StoreNil names, densely from 0, which keeps the
  // per-operation vectors short. Without any, no load is marked.
  if (position.empty() || n == 0) return out;
  const auto first = first_ops(trace);
  // Per operation: the slots that may hold nil before it (a may-analysis
  // over operations; the trace's head is entered with none).
  std::vector<std::vector<bool>> in(n, std::vector<bool>(position.size(), false));
  std::vector<bool> seen(n, false);
  std::deque<std::size_t> work{0};
  seen[0] = true;
  auto flow = [&](std::size_t to, const std::vector<bool>& v) {
    if (to >= n) return;
    // An operation is queued on its first visit even when no slot is nil, or the walk would stop
    // there; later it is queued again only if a new slot was added. Slots are only ever added, so
    // loops settle.
    bool changed = !seen[to];
    seen[to] = true;
    for (std::size_t k = 0; k < v.size(); ++k)
      if (v[k] && !in[to][k]) in[to][k] = changed = true;
    if (changed) work.push_back(to);
  };
  while (!work.empty()) {
    const std::size_t i = work.front();
    work.pop_front();
    const TraceOp& op = trace.ops[i];
    std::vector<bool> v = in[i];
    if (auto p = position.find(op.operand); p != position.end()) {
      if (op.kind == K::StoreLocal) v[p->second] = false;
      else if (op.kind == K::StoreNil) v[p->second] = true;
    }
    auto target = [&]() -> std::optional<std::size_t> {
      auto it = first.find(op.operand);
      if (it == first.end()) return std::nullopt;
      return it->second;
    };
    switch (op.kind) {
      case K::Jump:
        if (auto t = target()) flow(*t, v);
        break;
      case K::JumpIfFalse: case K::JumpIfTrue:
        if (auto t = target()) flow(*t, v);
        flow(i + 1, v);
        break;
      case K::LoopBack: case K::Continue:
        flow(0, v);  // the next turn (only the trace's entry has none nil)
        break;
      case K::Break: case K::Exit: case K::TailCallSelf:
        break;
      default:
        flow(i + 1, v);
        break;
    }
  }
  // Loads are marked only after the flow has settled, because a later turn can still add a nil
  // slot to an operation already visited.
  for (std::size_t i = 0; i < n; ++i) {
    const TraceOp& op = trace.ops[i];
    if (op.kind != K::LoadLocal) continue;
    if (auto p = position.find(op.operand); p != position.end()) out[i] = in[i][p->second];
  }
  return out;
}

}  // namespace brisel::jit
