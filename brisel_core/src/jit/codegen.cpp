#include "brisel_core/src/jit/codegen.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/jit/codegen_emit.h"
#include "brisel_core/src/jit/runtime_entry.h"
#include "brisel_core/src/value/word.h"

namespace brisel::jit {

using backend::Block;
using backend::Cmp;
using backend::Type;
using backend::Value;

namespace {

// Calls deeper than this refuse at once: the interpreter takes the call.
constexpr std::int64_t kMaxDepth = 10000;
constexpr std::uint64_t kMaxSlot = (std::uint64_t{1} << 27) - 1;
// Turns of a loop trace (heads of its own and its inner loops passed)
// before it leaves as a failed guard at a head would: the interpreter runs
// that turn, with its interrupt poll and the hand-over of the interpreter
// lock, and enters the code again at the next. Few enough that a long
// loop hands over within milliseconds, many enough that the way out and
// back costs nothing measurable.
constexpr std::int64_t kPollTurns = std::int64_t{1} << 18;
// The Int payload: every Int of a trace lies inside it.
constexpr std::int64_t kPayloadMin = -(std::int64_t{1} << 46);
constexpr std::int64_t kPayloadMax = (std::int64_t{1} << 46) - 1;

bool is_list_store(TraceOpKind kind) { return kind == TraceOpKind::ListSetFloat || kind == TraceOpKind::ListSetInt; }

bool has_op(const Trace& trace, TraceOpKind kind) {
  for (const TraceOp& op : trace.ops)
    if (op.kind == kind) return true;
  return false;
}

bool guarded_slot(const Trace& trace, std::uint64_t slot) {
  for (const TraceOp& op : trace.ops)
    if ((op.kind == TraceOpKind::GuardInt || op.kind == TraceOpKind::GuardFloat) && op.operand == slot) return true;
  return false;
}

Result<backend::Import, std::string> declare(backend::FunctionBuilder& b, const char* name,
                                             std::initializer_list<Type> params, std::optional<Type> result) {
  auto r = b.declare_import(name, params, result);
  if (!r) return unexpected(fmt::format("Failed to declare external function: {}", r.error()));
  return *r;
}

// Per block: whether its one way in is falling through from the block
// before it (the path past a guard, a conditional jump or a split).
std::vector<bool> fallthrough_only_blocks(const Trace& trace, const TraceLayout& layout) {
  const std::size_t nblocks = layout.block_first.size();
  std::vector<std::uint32_t> preds(nblocks, 0);
  std::vector<bool> falls_in(nblocks, false);
  if (nblocks == 0) return {};
  preds[layout.op_block[0]] += 1;  // the entry
  auto to_offset = [&](std::uint64_t offset) {
    auto it = layout.offset_index.find(offset);
    if (it != layout.offset_index.end()) preds[layout.op_block[it->second]] += 1;
  };
  for (std::size_t k = 0; k < nblocks; ++k) {
    if (!layout.reached[k]) continue;
    const TraceOp& last = trace.ops[layout.block_last[k]];
    bool falls = true;
    switch (last.kind) {
      case TraceOpKind::Jump: to_offset(last.operand); falls = false; break;
      case TraceOpKind::JumpIfFalse: case TraceOpKind::JumpIfTrue: to_offset(last.operand); break;
      case TraceOpKind::LoopBack: case TraceOpKind::Continue: case TraceOpKind::TailCallSelf:
        preds[layout.op_block[0]] += 1;
        falls = false;
        break;
      case TraceOpKind::Break: case TraceOpKind::Exit: falls = false; break;
      default: break;
    }
    if (falls && k + 1 < nblocks) {
      preds[k + 1] += 1;
      falls_in[k + 1] = true;
    }
  }
  std::vector<bool> out(nblocks, false);
  for (std::size_t k = 1; k < nblocks; ++k)
    out[k] = layout.reached[k] && layout.reached[k - 1] && falls_in[k] && preds[k] == 1 && k != layout.op_block[0];
  return out;
}

// Per block: its predecessors, -1 standing for the function's entry.
std::vector<std::vector<std::int64_t>> block_preds(const Trace& trace, const TraceLayout& layout) {
  const std::size_t nblocks = layout.block_first.size();
  std::vector<std::vector<std::int64_t>> preds(nblocks);
  if (nblocks == 0) return preds;
  preds[layout.op_block[0]].push_back(-1);
  for (std::size_t k = 0; k < nblocks; ++k) {
    if (!layout.reached[k]) continue;
    const auto from = static_cast<std::int64_t>(k);
    auto to_offset = [&](std::uint64_t offset) {
      auto it = layout.offset_index.find(offset);
      if (it != layout.offset_index.end()) preds[layout.op_block[it->second]].push_back(from);
    };
    const TraceOp& last = trace.ops[layout.block_last[k]];
    bool falls = true;
    switch (last.kind) {
      case TraceOpKind::Jump: to_offset(last.operand); falls = false; break;
      case TraceOpKind::JumpIfFalse: case TraceOpKind::JumpIfTrue: to_offset(last.operand); break;
      case TraceOpKind::LoopBack: case TraceOpKind::Continue: case TraceOpKind::TailCallSelf:
        preds[layout.op_block[0]].push_back(from);
        falls = false;
        break;
      case TraceOpKind::Break: case TraceOpKind::Exit: falls = false; break;
      default: break;
    }
    if (falls && k + 1 < nblocks) preds[k + 1].push_back(from);
  }
  return preds;
}

// dominates[a][b] for the reached blocks.
std::vector<std::vector<bool>> block_dominators(const TraceLayout& layout, const std::vector<std::vector<std::int64_t>>& preds) {
  const std::size_t n = layout.block_first.size();
  std::vector<std::vector<bool>> dom(n, std::vector<bool>(n, true));  // dom[b][a]: a dominates b
  const std::size_t head = n == 0 ? 0 : layout.op_block[0];
  for (std::size_t b = 0; b < n; ++b)
    if (b == head || !layout.reached[b]) dom[b].assign(n, false);
  if (n > 0) dom[head][head] = true;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t b = 0; b < n; ++b) {
      if (b == head || !layout.reached[b]) continue;
      std::vector<bool> meet(n, true);
      for (std::int64_t p : preds[b]) {
        if (p < 0 || !layout.reached[static_cast<std::size_t>(p)]) continue;
        for (std::size_t a = 0; a < n; ++a) meet[a] = meet[a] && dom[static_cast<std::size_t>(p)][a];
      }
      meet[b] = true;
      if (meet != dom[b]) {
        dom[b] = meet;
        changed = true;
      }
    }
  }
  std::vector<std::vector<bool>> out(n, std::vector<bool>(n, false));
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t a = 0; a < n; ++a) out[a][b] = dom[b][a];
  return out;
}

// The definition each slot entry holds as each reached block begins: a
// block takes a slot as a parameter only where its ways in bring different
// definitions (a slot once found to need one keeps it, so the walk ends).
// The nil flags follow the slots as entries of their own (nil_of gives
// their places after the slots): a StoreLocal or a StoreNil defines its
// slot's nil flag, so that a loop which never stores a slot passes its flag
// by as well.
std::vector<std::vector<Emitter::Def>> slot_definitions(const Trace& trace, const TraceLayout& layout,
                                                         const std::vector<std::vector<std::int64_t>>& preds,
                                                         const std::vector<std::int32_t>& nil_of, std::size_t nflags) {
  using Def = Emitter::Def;
  const std::size_t nblocks = layout.block_first.size(), nvars = trace.slots.size();
  const std::size_t nslots = nvars + nflags;
  std::unordered_map<std::uint64_t, std::size_t> position;
  for (std::size_t s = 0; s < nvars; ++s) position.try_emplace(trace.slots[s], s);
  // The last definition of each slot inside each block.
  std::vector<std::vector<Def>> own(nblocks, std::vector<Def>(nslots));
  for (std::size_t k = 0; k < nblocks; ++k) {
    for (std::size_t i = layout.block_first[k]; i <= layout.block_last[k]; ++i) {
      const TraceOp& op = trace.ops[i];
      if (op.kind == TraceOpKind::StoreLocal || op.kind == TraceOpKind::StoreNil) {
        auto p = position.find(op.operand);
        if (p == position.end()) continue;
        if (op.kind == TraceOpKind::StoreLocal) {
          own[k][p->second] = Def{Def::Op, i};
        }
        if (nil_of[p->second] >= 0) own[k][nvars + static_cast<std::size_t>(nil_of[p->second])] = Def{Def::Op, i};
      } else if (op.kind == TraceOpKind::TailCallSelf) {
        for (std::size_t s = 0; s < nvars; ++s)
          if (trace.slots[s] < trace.param_count && trace.slots[s] < op.operand) own[k][s] = Def{Def::Op, i};
      }
    }
  }
  std::vector<std::vector<Def>> in(nblocks, std::vector<Def>(nslots));
  auto out = [&](std::size_t k, std::size_t s) { return own[k][s].kind != Def::Top ? own[k][s] : in[k][s]; };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t k = 0; k < nblocks; ++k) {
      if (!layout.reached[k]) continue;
      for (std::size_t s = 0; s < nslots; ++s) {
        Def now = in[k][s];
        // The block's own parameter stays; another block's parameter is a
        // definition like any other, which a later way in may contradict.
        if (now == Def{Def::Param, k}) continue;
        Def meet;
        bool differ = false;
        for (std::int64_t p : preds[k]) {
          Def d = p < 0 ? Def{Def::Entry, 0} : layout.reached[static_cast<std::size_t>(p)] ? out(static_cast<std::size_t>(p), s) : Def{};
          if (d.kind == Def::Top) continue;
          if (meet.kind == Def::Top) meet = d;
          else if (!(meet == d)) differ = true;
        }
        if (differ) meet = Def{Def::Param, k};
        if (!(meet == now)) {
          in[k][s] = meet;
          changed = true;
        }
      }
    }
  }
  for (std::size_t k = 0; k < nblocks; ++k)
    for (std::size_t s = 0; s < nslots; ++s)
      if (layout.reached[k] && in[k][s].kind == Def::Top) in[k][s] = Def{Def::Param, k};
  return in;
}

// Per block and slot entry: a floor of the slot's parameter, when every way
// in brings either a constant stored right before (the start of a range)
// or the parameter itself plus a constant that is not negative (its step).
std::vector<std::vector<std::optional<std::int64_t>>> parameter_floors(
    const Trace& trace, const TraceLayout& layout, const std::vector<std::vector<std::int64_t>>& preds,
    const std::vector<std::vector<Emitter::Def>>& in) {
  using Def = Emitter::Def;
  const std::size_t nblocks = layout.block_first.size(), nslots = trace.slots.size();
  std::vector<std::vector<std::optional<std::int64_t>>> floors(nblocks, std::vector<std::optional<std::int64_t>>(nslots));
  auto last_store = [&](std::size_t k, std::uint64_t slot) -> std::optional<std::size_t> {
    std::optional<std::size_t> at;
    for (std::size_t i = layout.block_first[k]; i <= layout.block_last[k]; ++i) {
      const TraceOp& op = trace.ops[i];
      if (op.kind == TraceOpKind::TailCallSelf) return std::nullopt;  // not a plain store
      if (op.kind == TraceOpKind::StoreLocal && op.operand == slot) at = i;
    }
    return at;
  };
  for (std::size_t k = 0; k < nblocks; ++k) {
    if (!layout.reached[k]) continue;
    for (std::size_t s = 0; s < nslots; ++s) {
      if (!(in[k][s] == Def{Def::Param, k}) || layout.slot_types[s] != backend::Type::I64 || layout.slot_is_list[s]) continue;
      const std::uint64_t slot = trace.slots[s];
      std::optional<std::int64_t> floor;
      bool fits = !preds[k].empty();
      for (std::int64_t p : preds[k]) {
        if (p < 0 || !layout.reached[static_cast<std::size_t>(p)]) {
          fits = fits && p >= 0;
          continue;
        }
        const auto pk = static_cast<std::size_t>(p);
        const std::optional<std::size_t> at = last_store(pk, slot);
        if (!at || *at == 0 || layout.op_block[*at - 1] != pk) {
          fits = false;
          break;
        }
        const TraceOp& before = trace.ops[*at - 1];
        if (before.kind == TraceOpKind::LoadConstInt) {
          const std::int64_t v = std::min(before.value, kPayloadMax);
          floor = floor ? std::min(*floor, v) : v;
          continue;
        }
        // LoadLocal(slot) LoadConstInt(c >= 0) AddInt, reading the parameter.
        const std::size_t i = *at;
        const bool step = i >= 3 && before.kind == TraceOpKind::AddInt && trace.ops[i - 2].kind == TraceOpKind::LoadConstInt &&
                          trace.ops[i - 2].value >= 0 && trace.ops[i - 3].kind == TraceOpKind::LoadLocal &&
                          trace.ops[i - 3].operand == slot && layout.op_block[i - 3] == pk && in[pk][s] == Def{Def::Param, k};
        bool stored_before = false;
        for (std::size_t j = layout.block_first[pk]; step && j < i - 3; ++j)
          if (trace.ops[j].kind == TraceOpKind::StoreLocal && trace.ops[j].operand == slot) stored_before = true;
        if (!step || stored_before) {
          fits = false;
          break;
        }
      }
      if (fits && floor) floors[k][s] = floor;
    }
  }
  return floors;
}

}  // namespace

Value Emitter::box_int(Value v) {
  // A value known not to be negative is its own payload.
  const Bounds k = bounds_of(v);
  Value payload = k.lo >= 0 && k.hi <= kPayloadMax ? v : b.ishr(b.ishl(v, 17), 17);
  return b.ior(payload, b.iconst(static_cast<std::int64_t>(kIntTagWord)));
}

Value Emitter::unbox_int_inline(Value word) { return b.isar(b.ishl(word, 17), 17); }

Value Emitter::box(Value v) {
  if (v.type != Type::F64) return box_int(v);
  // A NaN the hardware made (0x7FF8... or 0xFFF8...) has every boxing bit
  // set and would read as a boxed word: the one NaN of the value world.
  return b.f64_to_bits_or(v, static_cast<std::int64_t>(brisel::value::kCanonicalNan));
}

Value Emitter::slot_word(std::size_t k, Value v) { return layout.slot_is_list[k] ? v : box(v); }

// Stored values are payload Ints (never -2^63) and floats of the value world
// or of the hardware: the world's one NaN and the quiet NaNs arithmetic
// makes, never a signalling NaN of another payload.
constexpr std::int64_t kUnstoredInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kUnstoredFloatBits = 0x7FF0000000000002;
static_assert(static_cast<std::uint64_t>(kUnstoredFloatBits) != brisel::value::kCanonicalNan);

Value Emitter::unstored_mark(Type type) {
  return type == Type::F64 ? b.bits_to_f64(b.iconst(kUnstoredFloatBits)) : b.iconst(kUnstoredInt);
}

Value Emitter::is_unstored(Value v) {
  if (v.type == Type::F64) return b.icmp(Cmp::Eq, b.f64_to_bits(v), b.iconst(kUnstoredFloatBits));
  return b.icmp(Cmp::Eq, v, b.iconst(kUnstoredInt));
}

std::vector<Value> Emitter::exit_slots(const std::vector<Value>& values) const {
  std::vector<Value> args;
  for (std::size_t s : written_back) args.push_back(values[s]);
  args.insert(args.end(), values.begin() + static_cast<std::ptrdiff_t>(trace.slots.size()), values.end());
  return args;
}

std::vector<Value> Emitter::exit_args() {
  std::vector<Value> args = exit_slots(slots);
  for (Value& v : stack) v = payload(v);
  for (Value v : stack) args.push_back(is_function ? box(v) : v);
  return args;
}

std::optional<Value> Emitter::def_value(const Def& d, std::size_t slot) const {
  switch (d.kind) {
    case Def::Entry: return entry_values[slot];
    case Def::Param: return param_values[d.at][slot];
    case Def::Op: {
      auto it = def_values.find({d.at, slot});
      if (it == def_values.end()) return std::nullopt;
      return it->second;
    }
    case Def::Top: case Def::Frame: break;
  }
  return std::nullopt;
}

Result<std::vector<Value>, std::string> Emitter::args_for(std::size_t k, const std::vector<Value>& slot_values) {
  if (k < inherits.size() && inherits[k]) return std::vector<Value>{};
  std::vector<Value> args;
  const std::size_t nslots = slot_values.size();
  for (std::size_t s = 0; s < nslots; ++s) {
    const Def& d = in_def[k][s];
    if (d.kind == Def::Frame) continue;
    if (d.kind == Def::Param && d.at == k) {
      args.push_back(slot_values[s]);
      continue;
    }
    const std::optional<Value> want = def_value(d, s);
    if (!want || want->id != slot_values[s].id) return unexpected(std::string("Slot value mismatch at block entry"));
  }
  // A block's stack parameters are payload values.
  for (Value& v : stack) v = payload(v);
  args.insert(args.end(), stack.begin(), stack.end());
  return args;
}

std::vector<Value> Emitter::failure_args() {
  std::vector<Value> handed = checkpoint > 0 ? checkpoint_slots[checkpoint] : turn_start.empty() ? slots : turn_start;
  if (checkpoint > 0 && checkpoint < stored_after_checkpoint.size())
    for (std::size_t s = 0; s < stored_after_checkpoint[checkpoint].size(); ++s)
      if (stored_after_checkpoint[checkpoint][s]) {
        handed[s] = slots[s];
        if (const std::int32_t w = widened_place(s); w >= 0) {
          const std::size_t at = trace.slots.size() + static_cast<std::size_t>(w);
          handed[at] = slots[at];
        }
      }
  std::vector<Value> args = exit_slots(handed);
  if (layout.exit_height > 0) {
    Value zero = b.iconst(0);
    args.insert(args.end(), layout.exit_height, zero);
  }
  if (undo_counted) args.push_back(b.iconst(undo_now));
  return args;
}

void Emitter::fail_if(Cmp cmp, Value a, Value bv) {
  // A callee's operations emitted in place leave through the caller's exit.
  if (outer) {
    outer->fail_if(cmp, a, bv);
    return;
  }
  // Values computed before the test flow into the next block by dominance,
  // so it needs no parameters: the slots and the stack keep their types,
  // floats included.
  Block next = b.new_block({});
  std::vector<Value> fargs = failure_args();
  b.branch(cmp, a, bv, failure_block(), fargs, next, {});
  b.switch_to(next);
}

void Emitter::fail_if_word(Cmp cmp, Value address, std::int32_t offset, Value bv) {
  if (outer) {
    outer->fail_if_word(cmp, address, offset, bv);
    return;
  }
  Block next = b.new_block({});
  std::vector<Value> fargs = failure_args();
  b.branch_load(cmp, address, offset, bv, failure_block(), fargs, next, {});
  b.switch_to(next);
}

void Emitter::fail_when_counted_down(Value area) {
  Block next = b.new_block({});
  std::vector<Value> fargs = failure_args();
  b.branch_count_down(area, 0, failure_block(), fargs, next, {});
  b.switch_to(next);
}

void Emitter::check_int_range(Value r) {
  // r fits the 47-bit payload exactly when sign-extending its low 47 bits
  // gives r back.
  fail_if(Cmp::Ne, unbox_int_inline(r), r);
}

Emitter::Bounds Emitter::bounds_of(Value v) const {
  if (auto k = b.constant_of(v)) return {*k, *k};
  auto it = bounds.find(v.id);
  Bounds out = it == bounds.end() ? Bounds{kPayloadMin, kPayloadMax} : it->second;
  for (const Learnt& l : learnt) {
    if (l.value != v.id || !dominates[l.block][current_block]) continue;
    out.lo = std::max(out.lo, l.bounds.lo);
    out.hi = std::min(out.hi, l.bounds.hi);
  }
  return out;
}

void Emitter::learn(Value cond, bool holds, std::uint32_t block) {
  auto it = compares.find(cond.id);
  if (it == compares.end()) return;
  Cmp cmp = it->second.cmp;
  Value a = it->second.a, bv = it->second.b;
  if (!holds) {
    static constexpr Cmp negated[] = {Cmp::Ne, Cmp::Eq, Cmp::Ge, Cmp::Gt, Cmp::Le, Cmp::Lt, Cmp::Uge, Cmp::Ult};
    cmp = negated[static_cast<unsigned>(cmp)];
  }
  // As x < y or x <= y (or both ways for Eq).
  if (cmp == Cmp::Gt || cmp == Cmp::Ge) {
    std::swap(a, bv);
    cmp = cmp == Cmp::Gt ? Cmp::Lt : Cmp::Le;
  }
  if (cmp != Cmp::Lt && cmp != Cmp::Le && cmp != Cmp::Eq) return;
  Bounds x = bounds_of(a), y = bounds_of(bv);
  const std::int64_t gap = cmp == Cmp::Lt ? 1 : 0;
  if (cmp == Cmp::Eq) {
    x.lo = y.lo = std::max(x.lo, y.lo);
    x.hi = y.hi = std::min(x.hi, y.hi);
  } else {
    x.hi = std::min(x.hi, y.hi - gap);
    y.lo = std::max(y.lo, x.lo + gap);
  }
  if (!b.constant_of(a)) learnt.push_back(Learnt{block, a.id, x});
  if (!b.constant_of(bv)) learnt.push_back(Learnt{block, bv.id, y});
}

Value Emitter::payload(Value v) {
  if (v.type != Type::I64) return v;
  auto it = wide.find(v.id);
  if (it == wide.end()) return v;
  if (auto t = wide_tested.find(v.id); t != wide_tested.end() && dominates[t->second][current_block]) return v;
  check_int_range(v);
  wide_tested.insert_or_assign(v.id, current_block);
  return v;
}

bool Emitter::takes_wide_operands(TraceOpKind kind) {
  switch (kind) {
    case TraceOpKind::AddInt: case TraceOpKind::SubInt: case TraceOpKind::MulInt: case TraceOpKind::ModInt:
    case TraceOpKind::LtInt: case TraceOpKind::LeInt: case TraceOpKind::GtInt: case TraceOpKind::GeInt:
    case TraceOpKind::EqInt: case TraceOpKind::NeInt: case TraceOpKind::BoolInt:
    case TraceOpKind::DupTop: case TraceOpKind::PopTop: case TraceOpKind::StoreScope:
    case TraceOpKind::JumpIfFalse: case TraceOpKind::JumpIfTrue: case TraceOpKind::GuardTrue: case TraceOpKind::GuardFalse:
    case TraceOpKind::ListGetFloat: case TraceOpKind::ListSetFloat:
    case TraceOpKind::ListGetInt: case TraceOpKind::ListSetInt:
    case TraceOpKind::IntToFloat: case TraceOpKind::IntToFloatBelow:
      return true;
    default:
      return false;
  }
}

Value Emitter::add_or_sub(bool add, Value a, Value bv) {
  // Wide values lie within +-2^61, so that neither the sum of two of them
  // nor the sums of their bounds overflow 64 bits.
  constexpr std::int64_t kWideMax = std::int64_t{1} << 61;
  Bounds x = bounds_of(a), y = bounds_of(bv);
  Bounds z = add ? Bounds{x.lo + y.lo, x.hi + y.hi} : Bounds{x.lo - y.hi, x.hi - y.lo};
  if (z.lo < -kWideMax || z.hi > kWideMax) {
    a = payload(a);
    bv = payload(bv);
    auto clamp = [](Bounds k) { return Bounds{std::max(k.lo, kPayloadMin), std::min(k.hi, kPayloadMax)}; };
    x = clamp(x);
    y = clamp(y);
    z = add ? Bounds{x.lo + y.lo, x.hi + y.hi} : Bounds{x.lo - y.hi, x.hi - y.lo};
  }
  Value r = add ? b.iadd(a, bv) : b.isub(a, bv);
  if (z.lo < kPayloadMin || z.hi > kPayloadMax) {
    if (z.lo >= -kWideMax && z.hi <= kWideMax) {
      wide.emplace(r.id, current_block);
    } else {
      check_int_range(r);
      z = {std::max(z.lo, kPayloadMin), std::min(z.hi, kPayloadMax)};
    }
  }
  bounds[r.id] = z;
  return r;
}

namespace {

// Per check point c (the head's, then the inner loops'), by slot entry:
// `after`, the slot (not a list, without a nil flag) is stored after c's
// head, and its every read in a block of c follows such a store in the
// same block or in one that dominates the read's; `stored`, a block of c
// stores it at all.
struct CheckpointStores {
  std::vector<std::vector<bool>> after, stored;
};
CheckpointStores slots_stored_after_checkpoints(const Trace& trace, const TraceLayout& layout,
                                                const std::vector<std::vector<bool>>& dom) {
  const std::size_t nslots = trace.slots.size(), nblocks = layout.block_first.size();
  CheckpointStores out{std::vector<std::vector<bool>>(layout.loop_heads.size() + 1, std::vector<bool>(nslots, false)),
                       std::vector<std::vector<bool>>(layout.loop_heads.size() + 1, std::vector<bool>(nslots, true))};
  if (layout.block_checkpoint.size() != nblocks) return out;
  std::unordered_map<std::uint64_t, std::size_t> position;
  for (std::size_t s = 0; s < nslots; ++s) position.try_emplace(trace.slots[s], s);
  for (std::size_t c = 0; c <= layout.loop_heads.size(); ++c) {
    const std::size_t head = layout.op_block[c == 0 ? 0 : layout.loop_heads[c - 1]];
    // The stores after the head, by slot entry: (block, operation).
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> stores(nslots);
    out.stored[c].assign(nslots, false);
    for (std::size_t k = 0; k < nblocks; ++k) {
      if (!layout.reached[k] || layout.block_checkpoint[k] != c) continue;
      for (std::size_t i = layout.block_first[k]; i <= layout.block_last[k]; ++i) {
        const TraceOp& op = trace.ops[i];
        if (op.kind != TraceOpKind::StoreLocal && op.kind != TraceOpKind::StoreNil) continue;
        auto p = position.find(op.operand);
        if (p == position.end()) continue;
        out.stored[c][p->second] = true;
        if (op.kind == TraceOpKind::StoreLocal && dom[head][k]) stores[p->second].emplace_back(k, i);
      }
    }
    std::vector<bool> ok(nslots, false);
    for (std::size_t s = 0; s < nslots; ++s) ok[s] = !stores[s].empty() && !layout.slot_is_list[s] && !layout.slot_nil_flagged[s];
    for (std::size_t k = 0; k < nblocks; ++k) {
      if (!layout.reached[k] || layout.block_checkpoint[k] != c) continue;
      for (std::size_t i = layout.block_first[k]; i <= layout.block_last[k]; ++i) {
        const TraceOp& op = trace.ops[i];
        if (op.kind != TraceOpKind::LoadLocal && op.kind != TraceOpKind::GuardList && op.kind != TraceOpKind::StoreNil) continue;
        auto p = position.find(op.operand);
        if (p == position.end() || !ok[p->second]) continue;
        const bool follows = std::any_of(stores[p->second].begin(), stores[p->second].end(), [&](const auto& st) {
          return st.first == k ? st.second < i : dom[st.first][k];
        });
        if (!follows) ok[p->second] = false;
      }
    }
    out.after[c] = std::move(ok);
  }
  return out;
}

// Numbers the list stores by the count of stores since the last check point
// (codegen_emit.h, undo_entry), when every way into each block brings one
// count; else the entries stay numbered by operation.
void count_list_stores(Emitter& e, const std::vector<std::vector<std::int64_t>>& preds) {
  const TraceLayout& layout = e.layout;
  const std::size_t nblocks = layout.block_first.size();
  std::vector<bool> head(nblocks, false);
  head[layout.op_block[0]] = true;
  for (std::size_t h : layout.loop_heads) head[layout.op_block[h]] = true;
  std::vector<std::optional<std::uint32_t>> at_end(nblocks);
  std::vector<std::uint32_t> at_start(nblocks, 0);
  std::unordered_map<std::size_t, std::uint32_t> entry;
  std::uint32_t most = 0;
  for (std::size_t k = 0; k < nblocks; ++k) {
    if (!layout.reached[k]) continue;
    std::optional<std::uint32_t> in;
    if (head[k]) in = 0;
    for (std::size_t p = 0; !head[k] && p < preds[k].size(); ++p) {
      const std::int64_t from = preds[k][p];
      if (from >= 0 && !layout.reached[static_cast<std::size_t>(from)]) continue;
      // Only blocks already numbered, each with one count.
      if (from < 0 || !at_end[static_cast<std::size_t>(from)]) return;
      const std::uint32_t n = *at_end[static_cast<std::size_t>(from)];
      if (in && *in != n) return;
      in = n;
    }
    std::uint32_t n = in.value_or(0);
    at_start[k] = n;
    for (std::size_t i = layout.block_first[k]; i <= layout.block_last[k]; ++i)
      if (is_list_store(e.trace.ops[i].kind)) entry[i] = n++;
    at_end[k] = n;
    most = std::max(most, n);
  }
  e.undo_entry = std::move(entry);
  e.undo_count = most;
  e.undo_at_block = std::move(at_start);
  e.undo_counted = true;
}

}  // namespace

namespace {

// generate_trace with the slot entries of `widen` (empty: none) kept as
// widened floats (Emitter::widen_of); `float_stored_in_int` (if given)
// learns the Int slots that a float is stored in.
Result<void, std::string> generate(backend::FunctionBuilder& b, const Trace& trace, bool is_function,
                                   std::uint64_t memo_id, std::span<const CalleeBody> callees,
                                   const std::vector<bool>& widen, std::vector<bool>* float_stored_in_int) {
  BRISEL_TRY(layout, analyze_trace(trace));
  for (std::size_t i = 0; i < widen.size() && i < layout.slot_types.size(); ++i)
    if (widen[i]) layout.slot_types[i] = Type::F64;
  Emitter e{b, trace, layout, is_function, memo_id};
  e.callee_bodies = callees;
  e.nil_of.assign(trace.slots.size(), -1);
  if (float_stored_in_int) {
    float_stored_in_int->assign(trace.slots.size(), false);
    e.float_stored_in_int = float_stored_in_int;
  }
  for (std::size_t i = 0; i < trace.slots.size(); ++i) {
    // Slots are addressed with 32-bit displacements from the array.
    if (trace.slots[i] > kMaxSlot) return unexpected(fmt::format("Slot number too large: {}", trace.slots[i]));
    e.slot_index.try_emplace(trace.slots[i], i);
  }

  // The runtime entry points the trace needs.
  if (has_op(trace, TraceOpKind::CallSelf)) {
    if (trace.int_only) {
      BRISEL_TRY(imp, declare(b, kUnboxIntName, {Type::I64}, Type::I64));
      e.unbox_int = imp;
    } else {
      BRISEL_TRY(imp, declare(b, kUnboxFloatName, {Type::I64}, Type::F64));
      e.unbox_float = imp;
    }
    if (is_function && trace.param_count == 1) {
      BRISEL_TRY(lookup, declare(b, kMemoLookupName, {Type::I64, Type::I64}, Type::I64));
      BRISEL_TRY(store, declare(b, kMemoStoreName, {Type::I64, Type::I64, Type::I64}, std::nullopt));
      e.memo_lookup = lookup;
      e.memo_store = store;
      e.memoised = true;
    }
  }

  const bool has_lists = std::find(layout.slot_is_list.begin(), layout.slot_is_list.end(), true) != layout.slot_is_list.end();
  if (has_lists) {
    if (is_function) return unexpected(std::string("List operations in a function trace"));
    BRISEL_TRY(imp, declare(b, kFloatTypeName, {}, std::nullopt));
    e.float_type = imp;
    if (has_op(trace, TraceOpKind::ListGetInt) || has_op(trace, TraceOpKind::ListSetInt)) {
      BRISEL_TRY(int_type, declare(b, kIntTypeName, {}, std::nullopt));
      e.int_type = int_type;
    }
    if (has_op(trace, TraceOpKind::ListSetInt)) {
      BRISEL_TRY(run, declare(b, kSmallIntRunName, {}, std::nullopt));
      e.small_int_run = run;
    }
    for (std::size_t i = 0; i < trace.ops.size(); ++i)
      if (is_list_store(trace.ops[i].kind)) e.undo_entry.emplace(i, e.undo_count++);
  }

  const std::size_t nblocks = layout.block_first.size();
  // The nil flags' places after the slots. A slot stored before its reads
  // but perhaps not yet (TraceLayout::slot_flagged) keeps no flag: it holds
  // a mark no stored value can equal until its first store, so that the
  // loops carry nothing more for it and only the exits test it.
  std::size_t nflags = 0;
  for (std::size_t i = 0; i < trace.slots.size(); ++i)
    if (layout.slot_nil_flagged[i]) e.nil_of[i] = static_cast<std::int32_t>(nflags++);
  // A widened slot's Int entry follows the nil flags, defined where the
  // slot is stored as they are.
  std::vector<std::int32_t> flag_places = e.nil_of;
  if (!widen.empty()) {
    e.widen_of.assign(trace.slots.size(), -1);
    for (std::size_t i = 0; i < trace.slots.size() && i < widen.size(); ++i)
      if (widen[i]) flag_places[i] = e.widen_of[i] = static_cast<std::int32_t>(nflags++);
  }
  const std::size_t nentries = trace.slots.size() + nflags;
  e.inherits = fallthrough_only_blocks(trace, layout);
  const auto preds = block_preds(trace, layout);
  e.dominates = block_dominators(layout, preds);
  e.in_def = slot_definitions(trace, layout, preds, flag_places, nflags);
  e.param_values.assign(nblocks, std::vector<Value>(nentries));
  e.frame_pos.assign(trace.slots.size(), -1);
  e.frame_stale.assign(trace.slots.size(), false);
  if (!is_function) {
    CheckpointStores cs = slots_stored_after_checkpoints(trace, layout, e.dominates);
    // A slot whose value each check point hands back as it is at the
    // failure (stored there only before its reads, or not at all) lives in
    // the frame: its stores write it there, the exits read it there, and
    // no block takes it as a parameter.
    for (std::size_t s = 0; s < trace.slots.size(); ++s) {
      bool fits = !layout.slot_is_list[s] && !layout.slot_nil_flagged[s] && !layout.slot_written_first[s] &&
                  e.widened_place(s) < 0;
      bool stored = false;
      for (std::size_t c = 0; fits && c < cs.after.size(); ++c) {
        fits = !cs.stored[c][s] || cs.after[c][s];
        stored = stored || cs.stored[c][s];
      }
      if (!fits || !stored) continue;
      e.frame_pos[s] = static_cast<std::int32_t>(e.frame_count++);
      for (std::size_t k = 0; k < nblocks; ++k)
        if (e.in_def[k][s].kind == Emitter::Def::Param) e.in_def[k][s].kind = Emitter::Def::Frame;
    }
    e.stored_after_checkpoint = std::move(cs.after);
  }
  const auto floors = parameter_floors(trace, layout, preds, e.in_def);
  if (e.undo_count > 0) count_list_stores(e, preds);
  for (std::size_t k = 0; k < nblocks; ++k) {
    std::vector<Type> types;
    if (!e.inherits[k] && layout.reached[k]) {
      for (std::size_t s = 0; s < nentries; ++s)
        if (e.in_def[k][s] == Emitter::Def{Emitter::Def::Param, k})
          types.push_back(s < trace.slots.size() ? layout.slot_types[s] : Type::I64);
      types.insert(types.end(), layout.entry_height[k], Type::I64);
    }
    e.blocks.push_back(b.new_block(types));
    std::vector<Value> params = b.block_params(e.blocks.back());
    std::size_t at = 0;
    for (std::size_t s = 0; s < nentries && !e.inherits[k] && layout.reached[k]; ++s)
      if (e.in_def[k][s] == Emitter::Def{Emitter::Def::Param, k}) e.param_values[k][s] = params[at++];
  }
  // A slot the trace never stores still holds its entry word in the array:
  // it is not written back, and the exits do not take it (its value, boxed
  // again, would be the same number, but a Bool or nil in an integer slot
  // would come back an Int).
  const bool tail_calls = has_op(trace, TraceOpKind::TailCallSelf);
  for (std::size_t i = 0; i < trace.slots.size(); ++i) {
    const std::uint64_t slot = trace.slots[i];
    bool stored = tail_calls && slot < trace.param_count;
    for (const TraceOp& op : trace.ops)
      if ((op.kind == TraceOpKind::StoreLocal || op.kind == TraceOpKind::StoreNil) && op.operand == slot) stored = true;
    if (stored && e.frame_pos[i] < 0) e.written_back.push_back(i);
  }
  std::vector<Type> exit_types;
  for (std::size_t i : e.written_back) exit_types.push_back(layout.slot_types[i]);
  exit_types.insert(exit_types.end(), nflags + layout.exit_height, Type::I64);
  e.normal_exit = b.new_block(exit_types);
  // The failure exits take the count of list stores to undo after them.
  if (e.undo_counted) exit_types.push_back(Type::I64);
  e.failure_exit = b.new_block(exit_types);
  e.failure_exits.push_back(e.failure_exit);
  for (std::size_t c = 0; c < layout.loop_heads.size(); ++c) e.failure_exits.push_back(b.new_block(exit_types));
  for (Block f : e.failure_exits) b.set_cold(f);
  e.checkpoint_slots.resize(e.failure_exits.size());
  // The blocks that begin at an inner loop's head, by check point.
  std::vector<std::uint32_t> head_checkpoint(nblocks, 0);
  for (std::size_t c = 0; c < layout.loop_heads.size(); ++c)
    head_checkpoint[layout.op_block[layout.loop_heads[c]]] = static_cast<std::uint32_t>(c + 1);
  Block refuse = b.new_block({});
  b.set_cold(refuse);
  Block body = b.new_block({});

  // Entry: refuse too deep a call before touching the array, then read and
  // unbox every slot.
  e.values = b.values_param();
  e.depth = b.depth_param();
  b.branch(Cmp::Gt, e.depth, b.iconst(kMaxDepth), refuse, {}, body, {});
  b.switch_to(body);
  // The words read for the parameter tests, read again by no one.
  std::unordered_map<std::size_t, Value> tested_words;
  if (is_function) {
    // The code trusts its slot types: a caller may pass a parameter of
    // another type than the recorded call had, which refuses the call
    // before anything is written.
    for (std::size_t i = 0; i < trace.slots.size(); ++i) {
      const std::uint64_t slot = trace.slots[i];
      if (slot >= trace.param_count || !guarded_slot(trace, slot)) continue;
      Value word = b.load(e.values, static_cast<std::int32_t>(slot * 8));
      tested_words.emplace(i, word);
      Block next = b.new_block({});
      if (layout.slot_types[i] == Type::F64) {
        const auto box_mask = static_cast<std::int64_t>(brisel::value::kBoxMask);
        b.branch(Cmp::Eq, b.iand(word, b.iconst(box_mask)), b.iconst(box_mask), refuse, {}, next, {});
      } else {
        b.branch(Cmp::Ne, b.ishr(word, brisel::value::kTagShift),
                 b.iconst(static_cast<std::int64_t>(kIntTagWord >> brisel::value::kTagShift)), refuse, {}, next, {});
      }
      b.switch_to(next);
    }
  }
  if (e.undo_count > 0) e.undo = b.stack_area(2 * e.undo_count);
  if (!is_function) {
    e.poll_turns = b.stack_area(1);
    b.store(*e.poll_turns, 0, b.iconst(kPollTurns));
  }
  if (std::find(layout.slot_written_first.begin(), layout.slot_written_first.end(), true) != layout.slot_written_first.end()) {
    e.later_turn = b.stack_area(1);
    b.store(*e.later_turn, 0, b.iconst(0));
  }
  for (std::size_t i = 0; i < trace.slots.size(); ++i) {
    if (layout.slot_flagged[i]) {
      e.slots.push_back(e.unstored_mark(layout.slot_types[i]));
      continue;
    }
    auto tested = tested_words.find(i);
    Value word = tested != tested_words.end() ? tested->second : b.load(e.values, static_cast<std::int32_t>(trace.slots[i] * 8));
    if (layout.slot_is_list[i]) {
      e.slots.push_back(word);
      for (const std::int32_t field : {kListSizeOffset, kListItemsOffset})
        e.entry_list_fields.emplace(std::make_pair(word.id, field), b.load(word, field));
    }
    else e.slots.push_back(layout.slot_types[i] == Type::F64 ? b.bits_to_f64(word) : e.unbox_int_inline(word));
  }
  for (std::size_t f = 0; f < nflags; ++f) e.slots.push_back(b.iconst(0));
  for (std::size_t i = 0; i < e.widen_of.size(); ++i)
    if (e.widen_of[i] >= 0) e.slots[trace.slots.size() + static_cast<std::size_t>(e.widen_of[i])] = b.iconst(kNotWidenedInt);
  e.entry_values = e.slots;
  if (e.frame_count > 0) {
    e.frame = b.stack_area(e.frame_count);
    for (std::size_t s = 0; s < trace.slots.size(); ++s)
      if (e.frame_pos[s] >= 0) b.store(e.frame, e.frame_pos[s] * 8, e.slots[s]);
  }
  if (!is_function) b.set_hoist_point();
  {
    BRISEL_TRY(args, e.args_for(layout.op_block[0], e.slots));
    b.jump(e.blocks[layout.op_block[0]], args);
  }

  for (std::size_t k = 0; k < nblocks; ++k) {
    if (!layout.reached[k]) continue;
    b.switch_to(e.blocks[k]);
    e.current_block = static_cast<std::uint32_t>(k);
    if (!e.inherits[k]) {
      std::vector<Value> params = b.block_params(e.blocks[k]);
      std::size_t at = 0;
      for (std::size_t s = 0; s < nentries; ++s) {
        const Emitter::Def& d = e.in_def[k][s];
        if (s < trace.slots.size()) e.frame_stale[s] = d.kind == Emitter::Def::Frame;
        if (d.kind == Emitter::Def::Frame) continue;  // read from the frame where it is read
        if (d.kind == Emitter::Def::Param && d.at == k) {
          e.slots[s] = params[at++];
          if (s < trace.slots.size() && floors[k][s]) e.bounds[e.slots[s].id] = Emitter::Bounds{*floors[k][s], kPayloadMax};
          continue;
        }
        // The definition dominates the block: it has been lowered.
        const bool dominated = d.kind == Emitter::Def::Entry ||
                               (d.kind == Emitter::Def::Param && e.dominates[d.at][k]) ||
                               (d.kind == Emitter::Def::Op && e.dominates[layout.op_block[d.at]][k]);
        const std::optional<Value> v = e.def_value(d, s);
        if (!dominated || !v) return unexpected(std::string("Slot definition does not reach its block"));
        e.slots[s] = *v;
      }
      e.stack.assign(params.begin() + static_cast<std::ptrdiff_t>(at), params.end());
    }
    // Every later block is reached through the first one, so its
    // parameters are usable in all of them.
    e.checkpoint = layout.block_checkpoint.empty() ? 0 : layout.block_checkpoint[k];
    if (!is_function && (k == layout.op_block[0] || head_checkpoint[k] != 0)) {
      if (head_checkpoint[k] != 0) e.checkpoint_slots[head_checkpoint[k]] = e.slots;
      else e.turn_start = e.slots;
      // The list stores to undo on a failure are those since the check
      // point.
      if (e.undo_count > 0 && !e.undo_counted) {
        Value zero = b.iconst(0);
        for (std::uint32_t u = 0; u < e.undo_count; ++u) b.store(e.undo, static_cast<std::int32_t>(u * 16), zero);
      }
    }
    if (e.undo_counted) e.undo_now = e.undo_at_block[k];
    if (e.poll_turns && (k == layout.op_block[0] || head_checkpoint[k] != 0)) {
      // At a head the check point's slots are the current ones: leaving
      // here hands the interpreter the turn about to begin.
      e.fail_when_counted_down(*e.poll_turns);
    }
    bool ended = false;
    for (std::size_t i = layout.block_first[k]; i <= layout.block_last[k] && !ended; ++i) {
      BRISEL_TRY_VOID(e.lower(i));
      ended = ends_lowered_block(trace.ops[i].kind);
    }
    if (ended) continue;
    if (k + 1 < nblocks) {
      if (e.stack.size() != layout.entry_height[k + 1]) return unexpected(std::string("Stack height mismatch at fallthrough"));
      BRISEL_TRY(args, e.args_for(k + 1));
      b.jump(e.blocks[k + 1], args);
    } else {
      if (e.stack.size() != layout.exit_height) return unexpected(std::string("Stack height mismatch at exit"));
      b.jump(e.normal_exit, e.exit_args());
    }
  }

  // Writes the slots back from an exit's parameters; a flagged slot only
  // once it has been stored, as its mark tells (else the array keeps what
  // it held on entry),
  // and the slots written first not at all when `first_turn`.
  // An exit's parameters: the written-back slots, then the nil flags.
  const std::size_t nexit = e.written_back.size();
  // A widened slot gives back the Int its entry holds, if any.
  auto word_of = [&](const std::vector<Value>& params, std::size_t i, Value v) {
    Value word = e.slot_word(i, v);
    if (const std::int32_t w = e.widened_place(i); w >= 0) {
      Value n = params[nexit + static_cast<std::size_t>(w)];
      word = b.select(Cmp::Eq, n, b.iconst(kNotWidenedInt), word, e.box_int(n));
    }
    return word;
  };
  auto write_back = [&](const std::vector<Value>& params, bool first_turn) {
    for (std::size_t i = 0; i < trace.slots.size(); ++i) {
      if (e.frame_pos[i] < 0) continue;
      const auto at = static_cast<std::int32_t>(trace.slots[i] * 8);
      Value v = layout.slot_types[i] == Type::F64 ? b.load_f64(e.frame, e.frame_pos[i] * 8) : b.load(e.frame, e.frame_pos[i] * 8);
      if (!layout.slot_flagged[i]) {
        b.store(e.values, at, e.slot_word(i, v));
        continue;
      }
      Block store = b.new_block({}), next = b.new_block({});
      b.branch(Cmp::Ne, e.is_unstored(v), b.iconst(0), next, {}, store, {});
      b.switch_to(store);
      b.store(e.values, at, e.slot_word(i, v));
      b.jump(next, {});
      b.switch_to(next);
    }
    for (std::size_t j = 0; j < nexit; ++j) {
      const std::size_t i = e.written_back[j];
      if (first_turn && layout.slot_written_first[i]) continue;
      const auto at = static_cast<std::int32_t>(trace.slots[i] * 8);
      std::optional<Block> after_nil;
      if (e.nil_of[i] >= 0) {
        // A slot set nil gives nil back.
        Block nil = b.new_block({}), value = b.new_block({});
        after_nil = b.new_block({});
        b.branch(Cmp::Ne, params[nexit + static_cast<std::size_t>(e.nil_of[i])], b.iconst(0), nil, {},
                 value, {});
        b.switch_to(nil);
        b.store(e.values, at, b.iconst(static_cast<std::int64_t>(brisel::value::kNilWord)));
        b.jump(*after_nil, {});
        b.switch_to(value);
      }
      if (!layout.slot_flagged[i]) {
        b.store(e.values, at, word_of(params, i, params[j]));
        if (after_nil) {
          b.jump(*after_nil, {});
          b.switch_to(*after_nil);
        }
        continue;
      }
      Block store = b.new_block({}), next = b.new_block({});
      b.branch(Cmp::Ne, e.is_unstored(params[j]), b.iconst(0), next, {}, store, {});
      b.switch_to(store);
      b.store(e.values, at, word_of(params, i, params[j]));
      b.jump(next, {});
      b.switch_to(next);
      if (after_nil) {
        b.jump(*after_nil, {});
        b.switch_to(*after_nil);
      }
    }
  };

  // A loop trace's exits leave the loop heads the run passed in their word
  // (runtime_entry.h).
  std::optional<backend::Import> heads_word;
  if (e.poll_turns) {
    BRISEL_TRY(imp, declare(b, kLoopHeadsName, {}, std::nullopt));
    heads_word = imp;
  }
  auto report_turns = [&] {
    if (heads_word) b.store(b.import_word(*heads_word), 0, b.isub(b.iconst(kPollTurns), b.load(*e.poll_turns, 0)));
  };

  // Normal exit: write the slots back; a function returns its top value.
  b.switch_to(e.normal_exit);
  {
    std::vector<Value> params = b.block_params(e.normal_exit);
    write_back(params, false);
    report_turns();
    if (!is_function) b.ret(b.iconst(0));
    else if (layout.exit_height == 0) b.ret(b.iconst(static_cast<std::int64_t>(kIntTagWord)));
    else b.ret(params.back());  // boxed on the way in (exit_args)
  }
  // Failure exits: put the list items back, write the slots back, all ones
  // (less the check point's number).
  auto undo_list_stores = [&](const std::vector<Value>& params) {
    for (std::uint32_t u = e.undo_count; u-- > 0;) {
      Block put_back = b.new_block({}), next = b.new_block({});
      if (e.undo_counted) {
        b.branch(Cmp::Gt, params.back(), b.iconst(u), put_back, {}, next, {});
      } else {
        b.branch(Cmp::Ne, b.load(e.undo, static_cast<std::int32_t>(u * 16)), b.iconst(0), put_back, {}, next, {});
      }
      b.switch_to(put_back);
      // A float's number, or a list's item (whose address less the same
      // 16 bytes the entry holds).
      Value object = b.load(e.undo, static_cast<std::int32_t>(u * 16));
      b.store(object, kFloatValueOffset, b.load(e.undo, static_cast<std::int32_t>(u * 16 + 8)));
      b.jump(next, {});
      b.switch_to(next);
    }
  };
  for (std::size_t c = 1; c < e.failure_exits.size(); ++c) {
    // Every slot written first has been written before an inner loop's
    // head (slot_written_first).
    b.switch_to(e.failure_exits[c]);
    std::vector<Value> params = b.block_params(e.failure_exits[c]);
    undo_list_stores(params);
    write_back(params, false);
    report_turns();
    b.ret(b.iconst(kFailedWord - static_cast<std::int64_t>(c)));
  }
  b.switch_to(e.failure_exit);
  {
    std::vector<Value> params = b.block_params(e.failure_exit);
    undo_list_stores(params);
    if (e.later_turn) {
      // In the first turn the array still holds what the slots written
      // first held on entry, which their registers cannot give back.
      Block first = b.new_block({}), later = b.new_block({});
      b.branch(Cmp::Eq, b.load(*e.later_turn, 0), b.iconst(0), first, {}, later, {});
      b.switch_to(first);
      write_back(params, true);
      report_turns();
      b.ret(b.iconst(kFailedWord));
      b.switch_to(later);
    }
    write_back(params, false);
    report_turns();
    b.ret(b.iconst(kFailedWord));
  }
  // The refusals of the entry, out of the way of the body.
  b.switch_to(refuse);
  b.ret(b.iconst(kFailedWord));
  return {};
}

// The slot entries a loop trace's code may keep as widened floats: an Int
// slot that a float is stored in, stored on every way before its reads (its
// entry value is never used, so it needs no Int then), no list and never
// set nil.
std::vector<bool> widenable_slots(const Trace& trace, const std::vector<bool>& float_stored) {
  std::vector<bool> widen(trace.slots.size(), false);
  auto layout = analyze_trace(trace);
  if (!layout) return widen;
  const std::vector<bool> stored_first = slots_stored_before_reads(trace);
  for (std::size_t i = 0; i < widen.size() && i < float_stored.size() && i < stored_first.size(); ++i)
    widen[i] = float_stored[i] && stored_first[i] && !layout->slot_is_list[i] && !layout->slot_nil_flagged[i] &&
               layout->slot_types[i] == Type::I64;
  return widen;
}

}  // namespace

Result<void, std::string> generate_trace(backend::FunctionBuilder& b, const Trace& trace, bool is_function,
                                         std::uint64_t memo_id, std::span<const CalleeBody> callees) {
  return generate(b, trace, is_function, memo_id, callees, {}, nullptr);
}

Result<backend::MachineCode, std::string> build_trace_code(const Trace& trace, std::uint64_t memo_id,
                                                           std::span<const CalleeBody> callees) {
  const bool is_function = trace.kind == TraceKind::Function;
  std::vector<bool> float_stored;
  auto first = [&]() -> Result<backend::MachineCode, std::string> {
    backend::FunctionBuilder builder;
    BRISEL_TRY_VOID(generate(builder, trace, is_function, memo_id, callees, {}, is_function ? nullptr : &float_stored));
    auto code = builder.finish();
    if (!code) return unexpected(fmt::format("Failed to compile function: {}", code.error()));
    return std::move(*code);
  }();
  if (first || is_function) return first;
  // A loop local that one store makes an Int and another a float: built
  // again with it kept as a float, where its entry value is never read.
  std::vector<bool> widen = widenable_slots(trace, float_stored);
  if (std::find(widen.begin(), widen.end(), true) == widen.end()) return first;
  backend::FunctionBuilder builder;
  if (!generate(builder, trace, false, memo_id, callees, widen, nullptr)) return first;
  auto code = builder.finish();
  if (!code) return first;
  return std::move(*code);
}

}  // namespace brisel::jit
