// The branches of a loop trace whose other way its recorded turn did not
// take. A failing guard hands the whole turn back to the interpreter, so a
// branch that goes the other way every other turn (`if k % 2 == 0 { a = a +
// x } else { a = a - x }`) sends every other turn through the interpreter,
// and the loop's next entry pays the entry's tests and copies again. Where
// the way not taken is a few statements on Int locals, it is translated from
// the loop's own instructions and laid beside the recorded way, the guard
// becoming the conditional jump it was.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "brisel_core/src/jit/codegen_analysis.h"
#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::jit {

namespace {

using K = TraceOpKind;
using brisel::vm::VMOpCode;
constexpr std::uint8_t kBeganInt = TraceRecorder::kBeganInt;

struct Way {
  std::vector<TraceOp> ops;
  std::vector<std::uint64_t> offsets;
  bool leaves_value = false;
};

// Instructions [from, to) of `body` as statements on the Int locals
// `int_slots`: loads and stores of those locals, Int constants, + - * %, and
// the value an `if` leaves for its join to drop (a store's copy, or the nil
// of a missing else, which no op may take but that drop). Nothing for any
// other way.
std::optional<Way> int_statements(const CalleeSummary& body, const std::set<std::uint64_t>& int_slots,
                                  std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t kMaxWay = 32;
  if (to < from || to - from > kMaxWay || to > body.bytecode.size()) return std::nullopt;
  Way way;
  // Per stack value: an Int (false) or a constant of another kind (true).
  std::vector<bool> stack;
  const auto take = [&](std::size_t n) {
    if (stack.size() < n) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (stack.back()) return false;
      stack.pop_back();
    }
    return true;
  };
  for (std::uint64_t i = from; i < to; ++i) {
    const brisel::vm::Instruction ins = body.bytecode[i];
    TraceOp op;
    switch (ins.opcode) {
      case VMOpCode::Nop:
        continue;
      case VMOpCode::LoadLocal:
        if (!int_slots.contains(ins.arg)) return std::nullopt;
        op = TraceOp::with_operand(K::LoadLocal, ins.arg);
        stack.push_back(false);
        break;
      case VMOpCode::StoreLocal:
        if (!int_slots.contains(ins.arg) || !take(1)) return std::nullopt;
        op = TraceOp::with_operand(K::StoreLocal, ins.arg);
        break;
      case VMOpCode::DupTop:
        if (stack.empty()) return std::nullopt;
        op = TraceOp::plain(K::DupTop);
        stack.push_back(stack.back());
        break;
      case VMOpCode::LoadConst: {
        if (ins.arg >= body.constants.size()) return std::nullopt;
        const CalleeConstant& c = body.constants[ins.arg];
        if (c.kind == CalleeConstant::Kind::Float) return std::nullopt;
        // Read as the recorder reads a constant of another kind.
        op = TraceOp::const_int(c.kind == CalleeConstant::Kind::Int ? c.value : 0);
        stack.push_back(c.kind != CalleeConstant::Kind::Int);
        break;
      }
      case VMOpCode::Add: case VMOpCode::AddInt: op = TraceOp::plain(K::AddInt); break;
      case VMOpCode::Sub: case VMOpCode::SubInt: op = TraceOp::plain(K::SubInt); break;
      case VMOpCode::Mul: case VMOpCode::MulInt: op = TraceOp::plain(K::MulInt); break;
      case VMOpCode::Mod: op = TraceOp::plain(K::ModInt); break;
      default:
        return std::nullopt;
    }
    if (op.kind == K::AddInt || op.kind == K::SubInt || op.kind == K::MulInt || op.kind == K::ModInt) {
      if (!take(2)) return std::nullopt;
      stack.push_back(false);
    }
    way.ops.push_back(std::move(op));
    way.offsets.push_back(i);
  }
  // A statement's way leaves nothing, an `if`'s its one value.
  if (stack.size() > 1) return std::nullopt;
  way.leaves_value = stack.size() == 1;
  return way;
}

// Whether what the entry asks of the trace's slots after a join (`now`)
// holds of the frame as the recorded turn began where it differs from what
// it asked before (`before`, a prefix: the slots a join adds come after):
// a join that lays a loop inside the turn makes a slot stored in it no
// longer written first, so that the entry tests its type, which it must
// then have had.
bool entry_still_met(const Trace& t, const std::vector<std::pair<bool, bool>>& before,
                     const std::vector<std::pair<bool, bool>>& now, const std::vector<std::uint8_t>& began) {
  for (std::size_t k = 0; k < before.size() && k < now.size(); ++k) {
    if (before[k] == now[k]) continue;
    const std::uint64_t slot = t.slots[k];
    if (slot >= t.local_count || slot >= began.size()) return false;
    std::uint8_t kind = TraceRecorder::kBeganInt;
    for (const TraceOp& op : t.ops) {
      if (op.operand != slot) continue;
      if (op.kind == K::GuardInt) kind = TraceRecorder::kBeganInt;
      else if (op.kind == K::GuardFloat) kind = TraceRecorder::kBeganFloat;
      else if (op.kind == K::GuardList || op.kind == K::StoreNil) return false;
    }
    if (began[slot] != kind) return false;
  }
  return true;
}

// Per slot of the trace: whether its turn stores it before any read (the
// entry then does not test it) and before its reads on every way. A join
// that changed either would change what the entry asks of the frame.
std::vector<std::pair<bool, bool>> entry_needs(const Trace& t) {
  const std::vector<bool> stored = slots_stored_before_reads(t);
  std::vector<std::pair<bool, bool>> out;
  for (std::size_t k = 0; k < t.slots.size(); ++k)
    out.emplace_back(slot_written_first(t, t.slots[k]), k < stored.size() && stored[k]);
  return out;
}

// The operand-stack depth before the op at `at`, counted along the ops (a
// turn's statements leave nothing on it, so the loops inside the trace do
// not change it where a statement begins).
std::int64_t depth_before(const Trace& t, std::size_t at) {
  std::int64_t depth = 0;
  for (std::size_t i = 0; i < at; ++i) {
    const TraceOpInfo& info = trace_op_info(t.ops[i].kind);
    const std::int64_t pops = info.pops == kPopsNumArgs ? static_cast<std::int64_t>(t.ops[i].operand)
                              : info.pops == kReadsTop  ? 0
                                                        : info.pops;
    depth += (info.pushes == kReadsTop ? 0 : info.pushes) - pops;
  }
  return depth;
}

// The frame locals a way may read and store as Ints: those the trace types
// by an Int guard and by no other, never set nil, and those it does not
// touch that held an Int as the recorded turn began (`began_int`), which a
// join guards.
std::set<std::uint64_t> int_locals(const Trace& t, const std::vector<std::uint8_t>& began_int) {
  std::set<std::uint64_t> ints, other;
  for (const TraceOp& op : t.ops) {
    if (op.kind == K::GuardInt && op.operand < t.local_count) ints.insert(op.operand);
    else if (op.kind == K::GuardFloat || op.kind == K::GuardList || op.kind == K::StoreNil) other.insert(op.operand);
  }
  for (const std::uint64_t s : other) ints.erase(s);
  for (std::uint64_t s = 0; s < began_int.size() && s < t.local_count; ++s)
    if (began_int[s] == kBeganInt && std::find(t.slots.begin(), t.slots.end(), s) == t.slots.end()) ints.insert(s);
  return ints;
}

bool first_with_offset(const Trace& t, std::size_t at) {
  for (std::size_t k = 0; k < at; ++k)
    if (t.offsets[k] == t.offsets[at]) return false;
  return true;
}

}  // namespace

bool TraceRecorder::join_loop_branch(Trace& t, const BranchNote& b, const std::set<std::uint64_t>& int_slots,
                                    std::vector<std::pair<std::size_t, std::int64_t>>& moves) const {
  const auto& code = loop_body->bytecode;
  const std::uint64_t I = b.index;
  const std::uint64_t T = b.target;
  if (b.op + 2 >= t.ops.size() || t.ops[b.op + 1].kind != K::PopTop) return false;
  if (t.ops[b.op].kind != K::GuardTrue && t.ops[b.op].kind != K::GuardFalse) return false;
  if (T <= I + 1 || T > code.size() || depth_before(t, b.op) != 1) return false;
  // `if c { A } else { B }` is: c, the conditional jump to B, A, a jump
  // over B to the join; without an else the conditional jump goes to the
  // join.
  const bool has_else = T - 1 > I && code[T - 1].opcode == VMOpCode::Jump && code[T - 1].arg > T - 1;
  const std::uint64_t join = has_else ? code[T - 1].arg : T;
  if (join >= *loop_exit || join <= I) return false;
  const std::uint64_t then_to = has_else ? T - 1 : T;
  // The recorded way's ops lie between the guard and the first op at or
  // after the join, which the trace goes on with.
  const std::uint64_t lo = b.taken ? T : I + 1;
  const std::uint64_t hi = b.taken ? join : T;
  std::size_t rest = b.op + 2;
  while (rest < t.ops.size() && t.offsets[rest] < join) {
    if (t.offsets[rest] < lo || t.offsets[rest] >= hi) return false;
    ++rest;
  }
  if (rest >= t.ops.size() || !first_with_offset(t, rest) || !first_with_offset(t, b.op + 2)) return false;
  // `if c { break }` as the turn of a while loop inside the recorded one
  // broke: the way not taken goes on with the loop's turn, to its back
  // edge, and then to its head, whose ops the trace holds before the guard.
  std::optional<std::size_t> head_op;
  std::uint64_t way_to = join;
  if (!b.taken && has_else) {
    const brisel::vm::Instruction back = code[join - 1];
    if (back.opcode == VMOpCode::Jump && back.arg <= I && back.arg > *loop_header) {
      for (std::size_t k = 0; k < b.op && !head_op; ++k)
        if (t.offsets[k] == back.arg) head_op = k;
      if (!head_op) return false;
      way_to = join - 1;
    }
  }
  auto way = b.taken ? int_statements(*loop_body, int_slots, I + 1, then_to)
                     : int_statements(*loop_body, int_slots, T, way_to);
  if (way && head_op) {
    if (way->leaves_value) return false;
    way->ops.push_back(TraceOp::with_operand(K::Jump, t.offsets[*head_op]));
    way->offsets.push_back(join - 1);
    way->leaves_value = false;
  }
  // A value the way leaves is the `if`'s, which its join drops (a nil read
  // as an Int must go no further).
  if (!way || (way->leaves_value && code[join].opcode != VMOpCode::PopTop)) return false;
  // Its instructions have no ops of their own in the trace, nor has the
  // conditional jump but the guard and its PopTop it replaces.
  for (std::size_t k = 0; k < t.offsets.size(); ++k) {
    const std::uint64_t o = t.offsets[k];
    if (k == b.op || k == b.op + 1) continue;
    if (o == I || std::find(way->offsets.begin(), way->offsets.end(), o) != way->offsets.end()) return false;
  }
  const K jump = b.if_false ? K::JumpIfFalse : K::JumpIfTrue;
  const auto at = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
  if (b.taken) {
    // c, the jump to the recorded way, the way not taken, the jump over
    // the recorded way (with an else), the recorded way, the rest.
    if (has_else) {
      way->ops.push_back(TraceOp::with_operand(K::Jump, t.offsets[rest]));
      way->offsets.push_back(T - 1);
    }
    t.ops[b.op] = TraceOp::with_operand(jump, t.offsets[b.op + 2]);
    t.offsets[b.op] = I;
    t.ops.erase(t.ops.begin() + at(b.op + 1));
    t.offsets.erase(t.offsets.begin() + at(b.op + 1));
    t.ops.insert(t.ops.begin() + at(b.op + 1), way->ops.begin(), way->ops.end());
    t.offsets.insert(t.offsets.begin() + at(b.op + 1), way->offsets.begin(), way->offsets.end());
    return true;
  }
  // The laid loop's test, a guard of its recorded turn that stayed in it,
  // becomes the jump to its exit (the rest), as at a recorded back edge.
  std::optional<std::size_t> test_op;
  if (head_op) {
    for (const BranchNote& n : branches) {
      if (n.taken || n.index < code[join - 1].arg || n.index >= I || n.target != join) continue;
      std::size_t k = n.op;
      for (const auto& [pos, d] : moves)
        if (k >= pos) k = static_cast<std::size_t>(static_cast<std::int64_t>(k) + d);
      if (k < *head_op || k + 1 >= b.op || t.ops[k + 1].kind != K::PopTop) continue;
      if (t.ops[k].kind != K::GuardTrue && t.ops[k].kind != K::GuardFalse) continue;
      test_op = k;
      t.ops[k] = TraceOp::with_operand(n.if_false ? K::JumpIfFalse : K::JumpIfTrue, t.offsets[rest]);
      t.offsets[k] = n.index;
      break;
    }
  }
  // c, the jump to the way not taken, the recorded way (ending with its
  // jump over the way not taken, with an else), the way not taken, the
  // rest.
  if (has_else && (rest == b.op + 2 || t.ops[rest - 1].kind != K::Jump || t.ops[rest - 1].operand != t.offsets[rest]))
    return false;
  t.ops[b.op] = TraceOp::with_operand(jump, way->ops.empty() ? t.offsets[rest] : way->offsets.front());
  t.offsets[b.op] = I;
  t.ops.insert(t.ops.begin() + at(rest), way->ops.begin(), way->ops.end());
  t.offsets.insert(t.offsets.begin() + at(rest), way->offsets.begin(), way->offsets.end());
  t.ops.erase(t.ops.begin() + at(b.op + 1));
  t.offsets.erase(t.offsets.begin() + at(b.op + 1));
  if (test_op) {
    // The jump pops the condition as the guard's PopTop did.
    t.ops.erase(t.ops.begin() + at(*test_op + 1));
    t.offsets.erase(t.offsets.begin() + at(*test_op + 1));
    moves.emplace_back(*test_op + 1, -1);
  }
  return true;
}

void TraceRecorder::join_loop_branches() {
  Trace& t = *current;
  if (!loop_body || !loop_header || !loop_exit || refused || t.ops.empty() || t.ops.size() != t.offsets.size())
    return;
  const std::set<std::uint64_t> int_slots = int_locals(t, began_locals);
  if (int_slots.empty() || !analyze_trace(t)) return;
  const auto needs = entry_needs(t);  // the slots the joins add come after
  // From the last branch back: a join moves only the ops after its guard.
  std::vector<BranchNote> notes = branches;
  std::sort(notes.begin(), notes.end(), [](const BranchNote& a, const BranchNote& b) { return a.op > b.op; });
  // How the joins so far moved the ops after a position (the guards of the
  // locals their ways brought in, the PopTops of loop tests made jumps), in
  // order, each in the positions of its time.
  std::vector<std::pair<std::size_t, std::int64_t>> moves;
  for (BranchNote b : notes) {
    for (const auto& [pos, d] : moves)
      if (b.op >= pos) b.op = static_cast<std::size_t>(static_cast<std::int64_t>(b.op) + d);
    Trace trial = t;
    std::vector<std::pair<std::size_t, std::int64_t>> trial_moves = moves;
    if (!join_loop_branch(trial, b, int_slots, trial_moves)) continue;
    // The locals the way brought in are guarded at the head, the others
    // keep what the entry asks of them.
    std::size_t added = 0;
    for (std::size_t k = 0; k < trial.ops.size(); ++k) {
      const K kind = trial.ops[k].kind;
      const std::uint64_t slot = trial.ops[k].operand;
      if ((kind != K::LoadLocal && kind != K::StoreLocal) ||
          std::find(trial.slots.begin(), trial.slots.end(), slot) != trial.slots.end())
        continue;
      trial.slots.push_back(slot);
      trial.ops.insert(trial.ops.begin(), TraceOp::with_operand(K::GuardInt, slot));
      trial.offsets.insert(trial.offsets.begin(), trial.offsets.front());
      ++added;
      ++k;
    }
    if (!trace_jumps_land(trial) || !entry_still_met(trial, needs, entry_needs(trial), began_locals) ||
        !analyze_trace(trial))
      continue;
    t = std::move(trial);
    moves = std::move(trial_moves);
    if (added != 0) moves.emplace_back(0, static_cast<std::int64_t>(added));
  }
}

void TraceRecorder::join_short_circuits() {
  Trace& t = *current;
  if (!loop_body || refused || t.ops.size() != t.offsets.size()) return;
  const auto& code = loop_body->bytecode;
  for (std::size_t i = 0; i + 1 < t.ops.size(); ++i) {
    const K kind = t.ops[i].kind;
    const std::uint64_t at = t.offsets[i];
    if ((kind != K::GuardTrue && kind != K::GuardFalse) || t.ops[i + 1].kind != K::PopTop || t.offsets[i + 1] != at ||
        at >= code.size())
      continue;
    // `and` went on past a true left side, `or` past a false one; the other
    // truth decides, and the test after the right side takes it.
    const bool is_and = code[at].opcode == VMOpCode::JumpIfFalseOrPop;
    if (is_and ? kind != K::GuardTrue : code[at].opcode != VMOpCode::JumpIfTrueOrPop || kind != K::GuardFalse) continue;
    const std::uint64_t test_at = code[at].arg;
    if (test_at + 1 >= code.size()) continue;
    const VMOpCode test = code[test_at].opcode;
    if (test != VMOpCode::JumpIfFalse && test != VMOpCode::JumpIfTrue) continue;
    const bool decides = !is_and;
    const std::uint64_t target = (test == VMOpCode::JumpIfTrue) == decides ? code[test_at].arg : test_at + 1;
    Trace trial = t;
    trial.ops[i] = TraceOp::with_operand(is_and ? K::JumpIfFalse : K::JumpIfTrue, target);
    trial.ops.erase(trial.ops.begin() + static_cast<std::ptrdiff_t>(i + 1));
    trial.offsets.erase(trial.offsets.begin() + static_cast<std::ptrdiff_t>(i + 1));
    if (target > at && trace_jumps_land(trial) && analyze_trace(trial)) t = std::move(trial);
  }
}

bool TraceRecorder::break_joins_later(std::uint64_t index) const {
  if (!current || !loop_body || !loop_header || index == 0 || index + 1 >= loop_body->bytecode.size()) return false;
  const auto& code = loop_body->bytecode;
  const brisel::vm::Instruction cond = code[index - 1];
  const std::uint64_t exit = code[index].arg;
  if ((cond.opcode != VMOpCode::JumpIfFalse && cond.opcode != VMOpCode::JumpIfTrue) || cond.arg != index + 1 ||
      exit <= index + 1 || exit > code.size())
    return false;
  const brisel::vm::Instruction back = code[exit - 1];
  if (back.opcode != VMOpCode::Jump || back.arg >= index || back.arg <= *loop_header) return false;
  auto way = int_statements(*loop_body, int_locals(*current, began_locals), index + 1, exit - 1);
  return way && !way->leaves_value;
}

}  // namespace brisel::jit
