/*
 * Builds a trace as two parallel lists, the operations and the VM instruction offset each came
 * from, beside the slots, guards and scope names it depends on. A start call resets the
 * per-recording state, the record calls append through push, and finish rewrites some branch
 * guards into jumps, checks the result and hands it over. Jumps name their target by instruction
 * offset, not by list position, so the first operation bearing an offset is where a jump lands.
 * The stack of inner loops, the branch notes and the pending landing tie the calls together: they
 * decide what is recorded and which guards can later become jumps.
 */
#include "brisel_core/src/jit/trace_recorder.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "brisel_core/src/vm/opcode.h"

namespace brisel::jit {

namespace {

using brisel::vm::VMOpCode;
using K = TraceOpKind;

constexpr std::uint8_t byte(VMOpCode op) { return static_cast<std::uint8_t>(op); }

// The numbers the translation is written against.
static_assert(byte(VMOpCode::Add) == 1 && byte(VMOpCode::Mod) == 5 && byte(VMOpCode::Eq) == 9 &&
              byte(VMOpCode::Div) == 32 && byte(VMOpCode::LoadConst) == 39 && byte(VMOpCode::LoadLocal) == 40 &&
              byte(VMOpCode::LoadScope) == 42 && byte(VMOpCode::Jump) == 48 && byte(VMOpCode::ForRangeInt) == 57 &&
              byte(VMOpCode::Call) == 59 && byte(VMOpCode::Return) == 63 && byte(VMOpCode::Halt) == 86 &&
              byte(VMOpCode::SetupExcept) == 90 && byte(VMOpCode::ClearException) == 97 &&
              byte(VMOpCode::AddInt) == 101 && byte(VMOpCode::DivFloat) == 107);

}  // namespace

void TraceRecorder::start_loop(std::uint64_t loop_start, std::uint64_t local_count) {
  current.emplace();
  current->kind = TraceKind::Loop;
  current->loop_start = loop_start;
  // Counted from zero because each recorded step back to this loop's head adds one; a function
  // trace has no such step and starts at one.
  current->iterations = 0;
  current->local_count = local_count;
  recording = true;
  guarded_slots.assign(local_count, false);
  name_slots.clear();
  object_names.clear();
  written_names.clear();
  inner_loops.clear();
  branches.clear();
  function_body.reset();
  loop_body.reset();
  began_locals.clear();
  landing.reset();
  skipped = 0;
  // Scope names get slots above the frame's locals so that the two never share one: with 3 locals
  // in slots 0 to 2, the first new name takes slot 3.
  next_slot = local_count;
  nil_slots.assign(local_count, false);
  pending_nil = false;
  refused = false;
}

void TraceRecorder::start_function(std::string name, std::uint64_t local_count, std::uint64_t param_count) {
  current.emplace();
  current->kind = TraceKind::Function;
  current->function_name = std::move(name);
  current->param_count = param_count;
  current->iterations = 1;
  current->local_count = local_count;
  // Without a header, record_opcode treats a jump to its own offset or earlier as a closing jump
  // and leaves it out, and turns a for-range step into a fallback. A header left from an earlier
  // loop recording would change both decisions.
  loop_header.reset();
  loop_exit.reset();
  recording = true;
  guarded_slots.assign(local_count, false);
  name_slots.clear();
  object_names.clear();
  written_names.clear();
  inner_loops.clear();
  branches.clear();
  loop_body.reset();
  began_locals.clear();
  landing.reset();
  skipped = 0;
  next_slot = local_count;
  nil_slots.assign(local_count, false);
  pending_nil = false;
  refused = false;
}

void TraceRecorder::push(TraceOp op, std::uint64_t offset) {
  if (!current) return;
  // An inner loop was just left, and jumps to its exit are already in the trace. If the exit
  // instruction itself records nothing, no operation would bear that offset, so the jumps are
  // moved to this one: with the exit at 20 and the first operation after it at 22, operand 20
  // becomes 22.
  if (landing) {
    if (*landing != offset) {
      for (TraceOp& j : current->ops)
        if ((j.kind == K::Jump || j.kind == K::JumpIfFalse || j.kind == K::JumpIfTrue) && j.operand == *landing)
          j.operand = offset;
    }
    landing.reset();
  }
  refused = refused || op.kind == K::Fallback;
  // The two lists must grow together, since the joins and the landing check index both with the
  // same position.
  current->ops.push_back(std::move(op));
  current->offsets.push_back(offset);
}

void TraceRecorder::touch_slot(std::uint64_t slot) {
  if (!current) return;
  auto& slots = current->slots;
  if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
}

void TraceRecorder::record_load_list(std::uint64_t slot, std::uint64_t offset) {
  if (!current) return;
  touch_slot(slot);
  current->int_only = false;
  // The flag is shared with the Int and float guards of LoadLocal, so a slot gets one guard in a
  // recording, whichever load comes first. A slot outside the frame's locals has no flag and is
  // loaded without a guard.
  if (slot < guarded_slots.size() && !guarded_slots[slot]) {
    guarded_slots[slot] = true;
    push(TraceOp::with_operand(K::GuardList, slot), offset);
  }
  push(TraceOp::with_operand(K::LoadLocal, slot), offset);
}

void TraceRecorder::record_list_item(bool store, bool is_int, std::uint64_t offset) {
  if (!current) return;
  current->int_only = false;
  const K kind = is_int ? (store ? K::ListSetInt : K::ListGetInt) : (store ? K::ListSetFloat : K::ListGetFloat);
  push(TraceOp::plain(kind), offset);
}

void TraceRecorder::record_sqrt(std::string_view receiver, std::uint64_t offset) {
  if (!current) return;
  current->int_only = false;
  // The guard is kept once per name, so a second call through the same receiver adds just the
  // SqrtFloat.
  record_name_guard(std::string(receiver) + ".sqrt", 0);
  push(TraceOp::plain(K::SqrtFloat), offset);
}

bool TraceRecorder::record_division(bool floor, bool left_int, bool right_int, std::uint64_t offset) {
  if (!current) return false;
  if (current->ops.size() >= max_ops) {
    abandon();
    return false;
  }
  if (floor) {
    if (left_int && right_int) push(TraceOp::plain(K::FloorDivInt), offset);
    else record_fallback(byte(VMOpCode::FloorDiv), offset);
    return true;
  }
  current->int_only = false;
  // The right operand is on top of the stack, so the left one has to be converted beneath it. For
  // 7 / 2 the trace holds IntToFloatBelow, IntToFloat and DivFloat, giving 3.5; for 7.0 / 2 the
  // first is left out.
  if (left_int) push(TraceOp::plain(K::IntToFloatBelow), offset);
  if (right_int) push(TraceOp::plain(K::IntToFloat), offset);
  push(TraceOp::plain(K::DivFloat), offset);
  return true;
}

bool TraceRecorder::record_mixed_float(std::uint8_t opcode, bool left_int, std::uint64_t offset) {
  if (!current) return false;
  // Two operations are needed, the conversion and the arithmetic, so the test keeps room for both.
  // At a limit of 10000, a trace of 9998 still takes the pair and one of 9999 is abandoned before
  // a conversion is added without its operator.
  if (current->ops.size() + 1 >= max_ops) {
    abandon();
    return false;
  }
  current->int_only = false;
  push(TraceOp::plain(left_int ? K::IntToFloatBelow : K::IntToFloat), offset);
  // Passing false for is_int selects the float form, which fits now that both operands are floats.
  return record_opcode(opcode, 0, false, offset);
}

void TraceRecorder::record_const_int(std::int64_t value, std::uint64_t offset) {
  push(TraceOp::const_int(value), offset);
}

void TraceRecorder::record_const_float(double value, std::uint64_t offset) {
  if (!current) return;
  current->int_only = false;
  push(TraceOp::const_float(value), offset);
}

void TraceRecorder::record_fallback(std::uint8_t opcode, std::uint64_t offset) {
  if (!current) return;
  // The push also marks the trace as refused, so a single fallback settles that it will not be
  // compiled, though the operations after it are still accepted.
  current->int_only = false;
  push(TraceOp::fallback(opcode), offset);
}

void TraceRecorder::record_branch_guard(bool a, bool b, std::uint64_t offset) {
  if (!current) return;
  // With a as taken and b as if_false, equality means the condition was false: a JumpIfFalse that
  // jumped, or a JumpIfTrue that did not. The guard leaves the condition on the stack, hence the
  // PopTop after it.
  push(TraceOp::plain(a == b ? K::GuardFalse : K::GuardTrue), offset);
  push(TraceOp::plain(K::PopTop), offset);
}

void TraceRecorder::record_branch(bool taken, bool if_false, std::uint64_t index, std::uint64_t target,
                                  std::optional<std::uint64_t> untaken_jump) {
  if (!current) return;
  // The offset is the instruction the frame continues after, less one.
  const std::uint64_t offset = taken ? (target == 0 ? 0 : target - 1) : index;
  // The note must be made before the guard is pushed, while the list's size is still the index the
  // guard will get. The joins rely on its PopTop sitting right after it.
  branches.push_back(BranchNote{current->ops.size(), index, target, taken, if_false, untaken_jump});
  record_branch_guard(taken, if_false, offset);
}

namespace {

// The guards of a for-range head's counter and stop slots (once each), the
// loads and the test.
void push_range_test(TraceRecorder& rec, std::uint32_t arg, std::uint64_t offset) {
  Trace& t = *rec.current;
  // The argument packs the counter slot in the top 8 bits, the stop slot in the next 8, the
  // direction in bit 15 and the distance to the exit in the low 15. So 0x02038005 is counter 2,
  // stop 3, a GtInt test for counting down, and an exit 5 instructions on.
  const std::uint64_t i = arg >> 24;
  const std::uint64_t stop = (arg >> 16) & 0xFF;
  for (const std::uint64_t s : {i, stop}) {
    // The trace's slot list serves as the record of what has been seen: a slot already in it gets
    // no further guard here.
    if (std::find(t.slots.begin(), t.slots.end(), s) == t.slots.end()) {
      t.slots.push_back(s);
      rec.push(TraceOp::with_operand(K::GuardInt, s), offset);
    }
  }
  rec.push(TraceOp::with_operand(K::LoadLocal, i), offset);
  rec.push(TraceOp::with_operand(K::LoadLocal, stop), offset);
  rec.push(TraceOp::plain((arg & 0x8000) ? K::GtInt : K::LtInt), offset);
}

}  // namespace

void TraceRecorder::record_inner_range_head(std::uint32_t arg, bool enters, std::uint64_t offset) {
  if (!current) return;
  // During a later turn of an inner loop (the instruction hook has kept
  // the closed loop open: the test is inside it) nothing is recorded.
  if (!inner_loops.empty() && inner_loops.back().closed) return;
  for (const InnerLoop& l : inner_loops)
    if (l.head == offset) return;
  push_range_test(*this, arg, offset);
  if (!enters) {
    // The loop was passed over, so the trace holds nothing of its body; the guard covers a later
    // run in which the loop would be entered.
    push(TraceOp::plain(K::GuardFalse), offset);
    push(TraceOp::plain(K::PopTop), offset);
    return;
  }
  // The exit is counted from the head: a head at 10 with a distance of 6 gives 16. JumpIfFalse
  // takes the condition off the stack itself, so no PopTop follows as it does after a guard.
  const std::uint64_t exit = offset + (arg & 0x7FFF);
  push(TraceOp::with_operand(K::JumpIfFalse, exit), offset);
  inner_loops.push_back(InnerLoop{offset, exit, false});
}

// Takes loops off the stack until one contains the offset, so several nested loops can end at one
// instruction. A loop covers its head up to, but not including, its exit: with head 10 and exit
// 20, offset 15 is inside, 20 sets the landing, and 25 means the loop was left some other way.
// That is a Leave for a closed loop, while an open one is dropped and its enclosing loop is looked
// at next.
InnerStep TraceRecorder::inner_loop_step(std::uint64_t offset) {
  while (!inner_loops.empty()) {
    const InnerLoop l = inner_loops.back();
    if (offset >= l.head && offset < l.exit) {
      if (!l.closed) return InnerStep::Record;
      // The count runs over the whole recording, not per loop, so many short inner loops use up
      // the same allowance as one long one.
      return ++skipped > max_skipped ? InnerStep::Leave : InnerStep::Skip;
    }
    inner_loops.pop_back();
    if (offset == l.exit) landing = l.exit;
    else if (l.closed) return InnerStep::Leave;
  }
  return InnerStep::Record;
}

void TraceRecorder::record_pop_block(std::uint64_t start, bool saved) {
  // Only frame locals are tracked here; slots given to scope names lie past the end of this list.
  if (!current) return;
  // Restored values are not known to the trace.
  for (std::uint64_t s = start; s < nil_slots.size(); ++s) nil_slots[s] = !saved;
}

bool TraceRecorder::record_nil_load(std::uint64_t slot) {
  if (!current || slot >= nil_slots.size() || !nil_slots[slot]) return false;
  // Nothing is pushed for the load, so the store paired with it has to go through
  // record_store_nil; a plain StoreLocal would take a value that no operation had put on the
  // stack.
  pending_nil = true;
  return true;
}

void TraceRecorder::record_store_nil(std::uint64_t slot, std::uint64_t offset) {
  pending_nil = false;
  if (!current) return;
  touch_slot(slot);
  // The copy is nil as well, so a later load of it can be handled the same way until record_opcode
  // stores another value there.
  if (slot < nil_slots.size()) nil_slots[slot] = true;
  push(TraceOp::with_operand(K::StoreNil, slot), offset);
}

void TraceRecorder::record_name_guard(std::string_view name, std::uint64_t value) {
  if (!current) return;
  auto& guards = current->name_guards;
  if (std::any_of(guards.begin(), guards.end(), [&](const NameGuard& g) { return g.name == name; })) return;
  guards.push_back(NameGuard{std::string(name), value});
}

bool TraceRecorder::record_load_var(std::string_view name, std::int64_t value, std::uint64_t offset) {
  if (!current) return false;
  const bool written = written_names.find(name) != written_names.end();
  std::uint64_t slot;
  // In `x = x + 1` with 3 locals, the load gives x slot 3 and makes it an input with the value
  // seen, and the store then reuses slot 3. A name that is stored first already has its slot when
  // it is read, so it never becomes an input.
  if (auto it = name_slots.find(name); it != name_slots.end()) {
    slot = it->second;
  } else {
    slot = next_slot++;
    name_slots.emplace(std::string(name), slot);
    touch_slot(slot);
    if (!written) current->scope_inputs.push_back(ScopeInput{std::string(name), value, slot});
  }
  push(TraceOp::with_operand(K::LoadLocal, slot), offset);
  current->int_only = false;
  return true;
}

std::pair<bool, std::uint64_t> TraceRecorder::record_store_var(std::string_view name, std::uint64_t offset,
                                                               bool has_slot, std::uint64_t explicit_slot) {
  if (!current) return {false, 0};
  if (written_names.find(name) == written_names.end()) written_names.emplace(name);
  std::uint64_t slot;
  auto it = name_slots.find(name);
  if (has_slot) {
    slot = explicit_slot;
    if (it == name_slots.end()) name_slots.emplace(std::string(name), slot);
  } else if (it != name_slots.end()) {
    slot = it->second;
  } else {
    slot = next_slot++;
    name_slots.emplace(std::string(name), slot);
  }
  touch_slot(slot);
  auto& stores = current->scope_stores;
  // Repeated stores to one name keep a single entry, while each of them still records its own
  // StoreLocal.
  if (std::none_of(stores.begin(), stores.end(), [&](const ScopeStore& s) { return s.name == name; })) {
    stores.push_back(ScopeStore{std::string(name), slot});
  }
  push(TraceOp::with_operand(K::StoreLocal, slot), offset);
  return {true, slot};
}

bool TraceRecorder::record_call(std::string_view name, std::uint64_t arg_count, bool is_pure, std::uint64_t offset) {
  if (!current) return false;
  // The self call is tested first and leaves int_only as it was, so a recursion on integers can
  // still qualify for join_function_returns. Both other kinds of call clear the flag.
  if (current->function_name && *current->function_name == name) {
    // The call gives what the traced call gives: an integer in a trace
    // that is integers only.
    push(TraceOp::with_operand(K::CallSelf, arg_count), offset);
    return true;
  }
  if (is_pure) {
    push(TraceOp::call_pure(std::string(name), arg_count), offset);
  } else {
    push(TraceOp::fallback(byte(VMOpCode::Call)), offset);
  }
  current->int_only = false;
  return true;
}

bool TraceRecorder::record_opcode(std::uint8_t opcode, std::uint32_t arg, bool is_int, std::uint64_t offset) {
  if (!current) return false;
  if (current->ops.size() >= max_ops) {
    abandon();
    return false;
  }
  Trace& t = *current;
  // Operations from one instruction all get its offset, so a jump to that instruction lands on the
  // first of them, such as a guard ahead of its load.
  auto op = [&](K kind) { push(TraceOp::plain(kind), offset); };
  // The integer form, or the float form with int_only cleared.
  auto typed = [&](K int_form, K float_form) {
    if (is_int) {
      op(int_form);
    } else {
      t.int_only = false;
      op(float_form);
    }
  };
  switch (static_cast<VMOpCode>(opcode)) {
    case VMOpCode::Add: typed(K::AddInt, K::AddFloat); break;
    case VMOpCode::Sub: typed(K::SubInt, K::SubFloat); break;
    case VMOpCode::Mul: typed(K::MulInt, K::MulFloat); break;
    case VMOpCode::Mod: op(K::ModInt); break;
    // True division: DivInt (never compiled) for an Int divisor.
    case VMOpCode::Div: typed(K::DivInt, K::DivFloat); break;
    case VMOpCode::DivFloat: t.int_only = false; op(K::DivFloat); break;
    case VMOpCode::Eq: typed(K::EqInt, K::EqFloat); break;
    case VMOpCode::Ne: typed(K::NeInt, K::NeFloat); break;
    case VMOpCode::Lt: typed(K::LtInt, K::LtFloat); break;
    case VMOpCode::Le: typed(K::LeInt, K::LeFloat); break;
    case VMOpCode::Gt: typed(K::GtInt, K::GtFloat); break;
    case VMOpCode::Ge: typed(K::GeInt, K::GeFloat); break;
    case VMOpCode::Neg: {
      // A constant negated (`x % -3`, `-2.5 * x`): the constant the
      // instruction before pushed, negated in its op.
      if (!t.ops.empty() && t.offsets.back() + 1 == offset) {
        // The neighbouring offset shows that the constant came from the instruction just before.
        // For `x % -3`, the 3 pushed at offset 7 becomes -3 when Neg runs at 8, and nothing new is
        // appended.
        TraceOp& last = t.ops.back();
        constexpr std::int64_t kPayloadMin = -(std::int64_t{1} << 46);
        // The lowest payload is left out because its negation, 2^46, is one past the top of a
        // two's complement range that starts at -2^46. It goes on to the multiplication by -1
        // below.
        if (last.kind == K::LoadConstInt && last.value != kPayloadMin) {
          last.value = -last.value;
          break;
        }
        if (last.kind == K::LoadConstFloat) {
          last.float_value = -last.float_value;
          break;
        }
      }
      // Any other value times -1 (exact: the product of an Int leaves the
      // payload exactly where the negation does, and -0.0 and 0.0 trade
      // places as they do under negation).
      if (is_int) {
        push(TraceOp::const_int(-1), offset);
        op(K::MulInt);
      } else {
        t.int_only = false;
        push(TraceOp::const_float(-1.0), offset);
        op(K::MulFloat);
      }
      break;
    }
    case VMOpCode::AddInt: op(K::AddInt); break;
    case VMOpCode::SubInt: op(K::SubInt); break;
    case VMOpCode::MulInt: op(K::MulInt); break;
    case VMOpCode::AddFloat: t.int_only = false; op(K::AddFloat); break;
    case VMOpCode::SubFloat: t.int_only = false; op(K::SubFloat); break;
    case VMOpCode::MulFloat: t.int_only = false; op(K::MulFloat); break;
    case VMOpCode::LoadLocal:
      touch_slot(arg);
      // Only the first load of a frame local in a recording adds a type guard, placed before the
      // load so that the type is tested before the value is used.
      if (arg < guarded_slots.size() && !guarded_slots[arg]) {
        guarded_slots[arg] = true;
        if (is_int) {
          push(TraceOp::with_operand(K::GuardInt, arg), offset);
        } else {
          t.int_only = false;
          push(TraceOp::with_operand(K::GuardFloat, arg), offset);
        }
      }
      push(TraceOp::with_operand(K::LoadLocal, arg), offset);
      break;
    case VMOpCode::StoreLocal:
      touch_slot(arg);
      // The slot now holds a real value, so a later load must be recorded as a load and no longer
      // as nil.
      if (arg < nil_slots.size()) nil_slots[arg] = false;
      push(TraceOp::with_operand(K::StoreLocal, arg), offset);
      break;
    case VMOpCode::PopTop: op(K::PopTop); break;
    case VMOpCode::DupTop: op(K::DupTop); break;
    case VMOpCode::Jump: {
      // The closing jumps of the loop being recorded are left out.
      const bool backward = loop_header && loop_exit ? arg <= *loop_header : arg <= offset;
      if (backward) break;
      push(TraceOp::with_operand(K::Jump, arg), offset);
      // The back edge of a while loop inside the recorded one.
      if (loop_header && arg <= offset) close_inner_while(arg, offset);
      break;
    }
    case VMOpCode::ForRangeInt: {
      push_range_test(*this, arg, offset);
      // This is the recorded loop's own test, and its body is being recorded, so it is guarded as
      // true; an inner loop's test becomes a jump to its exit instead.
      op(K::GuardTrue);
      op(K::PopTop);
      break;
    }
    case VMOpCode::ForRangeStep: {
      // The counter's increment, then the jump back of its own loop.
      const auto step_counter = [&] {
        // The argument packs the counter slot in the top 8 bits, a signed step in the next 8 and
        // the head's offset in the low 16. So 0x02FF000A adds -1 to slot 2 and goes back to 10;
        // without the signed cast the step would be 255.
        const std::uint64_t i = arg >> 24;
        touch_slot(i);
        push(TraceOp::with_operand(K::LoadLocal, i), offset);
        push(TraceOp::const_int(static_cast<std::int8_t>((arg >> 16) & 0xFF)), offset);
        op(K::AddInt);
        push(TraceOp::with_operand(K::StoreLocal, i), offset);
      };
      // The step of an inner loop goes back to its own head; any other
      // (inside a recorded function) would go back to the trace's head, not
      // to its own loop's: such a trace is never compiled.
      if (loop_header && (arg & 0xFFFF) != *loop_header && !inner_loops.empty() &&
          inner_loops.back().head == (arg & 0xFFFF) && !inner_loops.back().closed) {
        step_counter();
        push(TraceOp::with_operand(K::Jump, inner_loops.back().head), offset);
        // The loop stays on the stack as closed, which is how inner_loop_step knows to skip its
        // later turns until the exit is reached.
        inner_loops.back().closed = true;
        join_breaks(inner_loops.back().head, inner_loops.back().exit);
        break;
      }
      if (!loop_header || (arg & 0xFFFF) != *loop_header) {
        record_fallback(opcode, offset);
        break;
      }
      step_counter();
      op(K::LoopBack);
      // One LoopBack is one recorded turn, so the count and the back edges agree.
      ++t.iterations;
      break;
    }
    case VMOpCode::Return:
    case VMOpCode::Break:
    case VMOpCode::Continue:
    case VMOpCode::Halt:
      // Inside an inner loop the trace's exit is not where these go.
      if (!inner_loops.empty()) record_fallback(opcode, offset);
      else op(K::Exit);
      break;
    case VMOpCode::SetupExcept:
    case VMOpCode::SetupFinally:
    case VMOpCode::PopHandler:
    case VMOpCode::Raise:
    case VMOpCode::ResumeUnwind:
    case VMOpCode::ClearException:
      abandon();
      return false;
    // Recorded by their own opcode hooks, or of no effect on a trace.
    case VMOpCode::Nop:
    case VMOpCode::LoadConst:
    case VMOpCode::LoadScope:
    case VMOpCode::StoreScope:
    case VMOpCode::LoadGlobal:
    case VMOpCode::RotTwo:
    case VMOpCode::JumpIfFalse:
    case VMOpCode::JumpIfTrue:
    case VMOpCode::Call:
    case VMOpCode::PushBlock:
    case VMOpCode::PopBlock:
      break;
    case VMOpCode::GetAttr:
    case VMOpCode::SetAttr:
    case VMOpCode::GetItem:
    case VMOpCode::SetItem:
    case VMOpCode::Broadcast:
    case VMOpCode::GetIter:
    case VMOpCode::ForIter:
    case VMOpCode::CallKw:
    case VMOpCode::TailCall:
    case VMOpCode::BuildList:
    case VMOpCode::BuildTuple:
    case VMOpCode::BuildDict:
      record_fallback(opcode, offset);
      break;
    default:
      push(TraceOp::fallback(opcode), offset);
      break;
  }
  return true;
}

void TraceRecorder::join_breaks(std::uint64_t head, std::uint64_t exit) {
  Trace& t = *current;
  // A `break`: a guard inside the loop whose way not taken is a jump to the
  // exit. It becomes the conditional jump it was, to the way taken, with
  // the jump to the exit as its other way.
  for (const BranchNote& b : branches) {
    // An absent untaken_jump compares unequal to the exit, so a branch whose other way is not a
    // jump is passed over here as well.
    if (!b.taken || b.untaken_jump != exit || b.index < head || b.index >= exit) continue;
    if (b.op + 1 >= t.ops.size() || t.ops[b.op + 1].kind != K::PopTop) continue;
    // Two operations replace two, so the positions in the other notes stay valid. For a
    // JumpIfFalse at 12 to 14 over a break at 13 with the exit at 20, the guard becomes
    // JumpIfFalse 14 at offset 12 and the PopTop becomes Jump 20 at offset 13: a false condition
    // skips the break, a true one falls into it.
    t.ops[b.op] = TraceOp::with_operand(b.if_false ? K::JumpIfFalse : K::JumpIfTrue, b.target);
    // The guard bore the offset just before the target; as a jump it takes its real instruction,
    // so that other jumps to that instruction can find it.
    t.offsets[b.op] = b.index;
    t.ops[b.op + 1] = TraceOp::with_operand(K::Jump, exit);
    t.offsets[b.op + 1] = b.index + 1;
  }
}

void TraceRecorder::close_inner_while(std::uint64_t head, std::uint64_t back_edge) {
  // A while loop has no head instruction that announces it, so it is known only at its back edge,
  // when its first turn is already recorded. It therefore enters the stack closed, and the
  // instructions that follow are skipped until its exit.
  inner_loops.push_back(InnerLoop{head, back_edge + 1, true});
  const std::uint64_t exit = back_edge + 1;
  Trace& t = *current;
  join_breaks(head, exit);
  // The loop's test: a guard of its first turn, at or after the head, that
  // stayed in the loop and would have left it for the instruction after the
  // back edge. It becomes the jump to the exit (JumpIfFalse pops the
  // condition as the guard's PopTop did).
  for (std::size_t n = 0; n < branches.size(); ++n) {
    // Copied, not referenced, because the note is erased below while its position is still needed
    // to shift the others.
    const BranchNote b = branches[n];
    if (b.taken || b.index < head || b.index >= back_edge || b.target != exit) continue;
    if (b.op + 1 >= t.ops.size() || t.ops[b.op + 1].kind != K::PopTop) return;
    // With the head at 18 and the back edge at 30, a test at 20 that stayed in the loop changes
    // from GuardTrue and PopTop to one JumpIfFalse 31. Its offset needs no change, since a branch
    // not taken already bears its own index.
    t.ops[b.op] = TraceOp::with_operand(b.if_false ? K::JumpIfFalse : K::JumpIfTrue, back_edge + 1);
    t.ops.erase(t.ops.begin() + static_cast<std::ptrdiff_t>(b.op + 1));
    t.offsets.erase(t.offsets.begin() + static_cast<std::ptrdiff_t>(b.op + 1));
    branches.erase(branches.begin() + static_cast<std::ptrdiff_t>(n));
    // One operation has gone, so notes of later guards move down by one; otherwise the joins at
    // the finish would look at the wrong operations.
    for (BranchNote& later : branches)
      if (later.op > b.op) --later.op;
    return;
  }
}

bool trace_jumps_land(const Trace& t) {
  std::unordered_map<std::uint64_t, std::size_t> first;
  // An existing entry is kept, so each offset maps to its earliest operation, where a jump to that
  // instruction has to land.
  for (std::size_t i = 0; i < t.offsets.size(); ++i) first.try_emplace(t.offsets[i], i);
  for (std::size_t i = 0; i < t.ops.size() && i < t.offsets.size(); ++i) {
    const TraceOp& op = t.ops[i];
    if (op.kind != K::Jump && op.kind != K::JumpIfFalse && op.kind != K::JumpIfTrue) continue;
    auto it = first.find(op.operand);
    if (it == first.end()) return false;
    // Finding the offset is not enough: the operation may stand on the wrong side of the jump in
    // the list. A target equal to the jump's own offset counts as going back.
    if (op.operand > t.offsets[i] ? it->second <= i : it->second > i) return false;
  }
  return true;
}

namespace {

// The ops of the way from instruction `from` of `body` to its Return, when
// it runs straight there on Ints: loads of parameters the trace guards as
// Ints (the compiled code tests those at its entry), Int constants, + - *,
// block ends; their offsets in `offsets`. Nothing for any other way.
std::optional<std::vector<TraceOp>> straight_return(const CalleeSummary& body, const Trace& t, std::uint64_t from,
                                                    std::vector<std::uint64_t>& offsets) {
  constexpr std::uint64_t kMaxWay = 16;
  std::vector<TraceOp> ops;
  // Counts the values this way has put on the stack itself. Below one, an operator would have
  // consumed something from outside the way; at the Return exactly one must be left, the result.
  // `return n` gives LoadLocal and Exit, with a depth of 1 at the Return.
  std::int64_t depth = 0;
  for (std::uint64_t i = from; i < body.bytecode.size() && i < from + kMaxWay; ++i) {
    const brisel::vm::Instruction ins = body.bytecode[i];
    TraceOp op;
    switch (ins.opcode) {
      case VMOpCode::LoadLocal:
        // One missing guard refuses the whole way. Offsets already added stay in the caller's
        // list, which the caller drops along with the failed join.
        if (ins.arg >= body.param_count || std::none_of(t.ops.begin(), t.ops.end(), [&](const TraceOp& g) {
              return g.kind == K::GuardInt && g.operand == ins.arg;
            }))
          return std::nullopt;
        op = TraceOp::with_operand(K::LoadLocal, ins.arg);
        ++depth;
        break;
      case VMOpCode::LoadConst:
        if (ins.arg >= body.constants.size() || body.constants[ins.arg].kind != CalleeConstant::Kind::Int)
          return std::nullopt;
        op = TraceOp::const_int(body.constants[ins.arg].value);
        ++depth;
        break;
      case VMOpCode::Add: case VMOpCode::AddInt: op = TraceOp::plain(K::AddInt); --depth; break;
      case VMOpCode::Sub: case VMOpCode::SubInt: op = TraceOp::plain(K::SubInt); --depth; break;
      case VMOpCode::Mul: case VMOpCode::MulInt: op = TraceOp::plain(K::MulInt); --depth; break;
      // Skips the depth test too, so a block end ahead of the first load does not refuse the way.
      case VMOpCode::PopBlock: continue;
      case VMOpCode::Return:
        if (depth != 1) return std::nullopt;
        ops.push_back(TraceOp::plain(K::Exit));
        offsets.push_back(i);
        return ops;
      default:
        return std::nullopt;
    }
    if (depth < 1) return std::nullopt;
    ops.push_back(std::move(op));
    offsets.push_back(i);
  }
  return std::nullopt;
}

}  // namespace

void TraceRecorder::join_function_returns() {
  Trace& t = *current;
  if (!function_body || !t.int_only || t.ops.size() != t.offsets.size()) return;
  // The operand stack's depth before each op (the recorded ops run in a
  // line: a trace with jumps of its own is left as it is).
  std::vector<std::int64_t> depth(t.ops.size() + 1, 0);
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const TraceOp& op = t.ops[i];
    if (op.kind == K::Jump || op.kind == K::JumpIfFalse || op.kind == K::JumpIfTrue || op.kind == K::LoopBack ||
        op.kind == K::Break || op.kind == K::Continue)
      return;
    const TraceOpInfo& info = trace_op_info(op.kind);
    // An operation's pop count is a fixed number, its own operand (an argument count), or nothing
    // when it just reads the top.
    const std::int64_t pops = info.pops == kPopsNumArgs ? static_cast<std::int64_t>(op.operand)
                              : info.pops == kReadsTop  ? 0
                                                        : info.pops;
    const std::int64_t pushes = info.pushes == kReadsTop ? 0 : info.pushes;
    depth[i + 1] = depth[i] - pops + pushes;
  }
  // The offsets of the recorded ops but the branch guards' (whose jumps
  // take their instruction's offset instead).
  std::unordered_set<std::uint64_t> recorded;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    const bool guard = std::any_of(branches.begin(), branches.end(), [&](const BranchNote& b) {
      return i == b.op || (i == b.op + 1 && t.ops[i].kind == K::PopTop);
    });
    if (!guard) recorded.insert(t.offsets[i]);
  }
  // One branch to rewrite: the position of its guard, how its jump decides, and the translated way
  // not taken with the offsets its operations will bear.
  struct Join {
    std::size_t op;
    std::uint64_t index;
    bool if_false;
    bool taken;
    std::vector<TraceOp> way;
    std::vector<std::uint64_t> offsets;
  };
  std::vector<Join> joins;
  for (const BranchNote& b : branches) {
    // The guard and its PopTop, at the statement level, the recorded way
    // going on after them.
    if (b.op + 2 >= t.ops.size() || t.ops[b.op + 1].kind != K::PopTop || depth[b.op] != 1) continue;
    if (t.ops[b.op].kind != K::GuardTrue && t.ops[b.op].kind != K::GuardFalse) continue;
    Join j{b.op, b.index, b.if_false, b.taken, {}, {}};
    // The way not taken begins after the branch when it jumped, and at its target when it did not:
    // a branch at 3 with target 8 that fell through is translated from 8.
    auto way = straight_return(*function_body, t, b.taken ? b.index + 1 : b.target, j.offsets);
    if (!way) continue;
    // The translated way's offsets are its own, and a taken guard's jump
    // finds the recorded way by the offset of its first op.
    bool apart = std::none_of(j.offsets.begin(), j.offsets.end(), [&](std::uint64_t o) { return recorded.count(o) != 0; });
    apart = apart && recorded.count(b.index) == 0;
    if (b.taken)
      for (std::size_t k = 0; apart && k < b.op; ++k) apart = t.offsets[k] != t.offsets[b.op + 2];
    if (!apart) continue;
    // Claims these offsets for the joins that follow. When two branches lead to the same return,
    // the first gets the translated way and the second keeps its guard.
    for (const std::uint64_t o : j.offsets) recorded.insert(o);
    recorded.insert(b.index);
    j.index = b.index;
    j.way = std::move(*way);
    joins.push_back(std::move(j));
  }
  if (joins.empty()) return;
  const bool appends = std::any_of(joins.begin(), joins.end(), [](const Join& j) { return !j.taken; });
  // Ways of branches not taken are appended after the trace. Without a closing Exit, the recorded
  // way would run on into them.
  if (appends && t.ops.back().kind != K::Exit) return;
  std::vector<TraceOp> ops;
  std::vector<std::uint64_t> offsets;
  std::vector<TraceOp> tail;
  std::vector<std::uint64_t> tail_offsets;
  std::size_t next = 0;
  for (std::size_t i = 0; i < t.ops.size(); ++i) {
    // One forward pass is enough, because notes are added as guards are recorded and the joins
    // therefore come in rising order of position.
    if (next < joins.size() && joins[next].op == i) {
      Join& j = joins[next++];
      // The conditional jump goes where the condition sends it: to the
      // recorded way when the jump was taken, else to the translated one
      // (after the trace's end).
      const std::uint64_t target = j.taken ? t.offsets[i + 2] : j.offsets.front();
      ops.push_back(TraceOp::with_operand(j.if_false ? K::JumpIfFalse : K::JumpIfTrue, target));
      offsets.push_back(j.index);
      auto& to = j.taken ? ops : tail;
      auto& to_offsets = j.taken ? offsets : tail_offsets;
      to.insert(to.end(), j.way.begin(), j.way.end());
      to_offsets.insert(to_offsets.end(), j.offsets.begin(), j.offsets.end());
      ++i;  // the guard's PopTop: the jump pops the condition
      continue;
    }
    ops.push_back(std::move(t.ops[i]));
    offsets.push_back(t.offsets[i]);
  }
  ops.insert(ops.end(), tail.begin(), tail.end());
  offsets.insert(offsets.end(), tail_offsets.begin(), tail_offsets.end());
  t.ops = std::move(ops);
  t.offsets = std::move(offsets);
}

std::optional<Trace> TraceRecorder::finish() {
  // The joins come first because they read the branch notes and the bodies that are cleared just
  // below.
  if (current && current->kind == TraceKind::Function) join_function_returns();
  if (current && current->kind == TraceKind::Loop) {
    join_loop_branches();
    join_short_circuits();
  }
  function_body.reset();
  loop_body.reset();
  began_locals.clear();
  recording = false;
  inner_loops.clear();
  branches.clear();
  landing.reset();
  // Leaves current empty, so record calls made after this have no effect, even if the checks below
  // reject the trace.
  std::optional<Trace> out = std::exchange(current, std::nullopt);
  if (!out) return std::nullopt;
  if (out->kind == TraceKind::Loop && !trace_jumps_land(*out)) return std::nullopt;
  for (const NameGuard& g : out->name_guards) {
    // The guard speaks for the name's value on entry, and a store in the trace could change it
    // under the code that relies on it. The set of written names is cleared by the next start, not
    // here, so it is still complete.
    if (written_names.find(g.name) != written_names.end()) return std::nullopt;
  }
  if (!out->function_slots.empty()) {
    for (const TraceOp& op : out->ops) {
      if (op.kind != K::StoreLocal) continue;
      for (const FunctionSlot& f : out->function_slots) {
        // The trace counts on the function in that slot staying there, so one StoreLocal to it
        // drops the whole trace.
        if (f.slot == op.operand) return std::nullopt;
      }
    }
  }
  return out;
}

// The slot and name tables are left as they are, since the next start call resets them, and the
// retry counts outlive the recording.
void TraceRecorder::abandon() {
  function_body.reset();
  loop_body.reset();
  began_locals.clear();
  recording = false;
  inner_loops.clear();
  branches.clear();
  landing.reset();
  current.reset();
}

// Goes further than abandon: the retry counts, the loop header and exit, and the operation and
// skip limits return to their defaults too.
void TraceRecorder::reset() { *this = TraceRecorder{}; }

void mark_trace_tail_calls(std::vector<TraceOp>& ops) {
  // Adding to i instead of subtracting from the unsigned size keeps an empty list from wrapping
  // round.
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].kind != K::CallSelf) continue;
    std::size_t j = i + 1;
    while (j < ops.size() && (ops[j].kind == K::DupTop || ops[j].kind == K::PopTop)) ++j;
    // CallSelf, DupTop, PopTop, Exit qualifies, as the result goes out unchanged. The operation is
    // replaced in place with the same argument count, so positions do not shift.
    if (j < ops.size() && ops[j].kind == K::Exit) ops[i] = TraceOp::with_operand(K::TailCallSelf, ops[i].operand);
  }
}

}  // namespace brisel::jit
