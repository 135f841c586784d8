// The lowering of each trace operation into the current block.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "brisel_core/src/jit/codegen_emit.h"
#include "brisel_core/src/jit/runtime_entry.h"

namespace brisel::jit {

using backend::Block;
using backend::Cmp;
using backend::FCmp;
using backend::Type;
using backend::Value;
using K = TraceOpKind;

namespace {

Unexpected<std::string> lower_error(std::string text) { return unexpected(std::move(text)); }

}  // namespace

Value Emitter::list_field(Value list, std::int32_t offset) {
  const auto key = std::make_pair(list.id, offset);
  if (auto it = entry_list_fields.find(key); it != entry_list_fields.end()) return it->second;
  if (auto it = list_fields.find(key); it != list_fields.end() && dominates[it->second.second][current_block])
    return it->second.first;
  Value v = b.load(list, offset);
  list_fields.insert_or_assign(key, std::make_pair(v, current_block));
  return v;
}

namespace {

// The callee operations that emit code of their own block alone: no control
// transfer, no call, no list, no scope, nothing that only a function's own
// frame gives (its depth, its array).
bool runs_in_place(TraceOpKind kind) {
  switch (kind) {
    case K::LoadConstInt: case K::LoadConstFloat: case K::LoadLocal: case K::StoreLocal:
    case K::DupTop: case K::PopTop:
    case K::AddInt: case K::SubInt: case K::MulInt: case K::ModInt: case K::FloorDivInt:
    case K::LtInt: case K::LeInt: case K::GtInt: case K::GeInt: case K::EqInt: case K::NeInt:
    case K::AddFloat: case K::SubFloat: case K::MulFloat: case K::DivFloat: case K::SqrtFloat:
    case K::LtFloat: case K::LeFloat: case K::GtFloat: case K::GeFloat: case K::EqFloat: case K::NeFloat:
    case K::GuardInt: case K::GuardFloat:
    case K::AbsInt: case K::MinInt: case K::MaxInt: case K::RoundInt: case K::IntCastInt: case K::BoolInt:
    case K::IntToFloat: case K::IntToFloatBelow:
      return true;
    default:
      return false;
  }
}

// A callee emitted in place grows the caller's code by its own size at
// every call of it.
constexpr std::size_t kMaxOpsInPlace = 200;

}  // namespace

std::optional<Value> Emitter::settled_float() const {
  if (outer) return outer->settled_float();
  if (hoisted_floats.empty()) return std::nullopt;
  return hoisted_floats.begin()->second;
}

Value Emitter::hoisted_float(double v) {
  if (outer) return outer->hoisted_float(v);
  // A few constants stay in registers across a loop trace's turns; more
  // would crowd out its slots.
  constexpr std::size_t kMaxHoisted = 4;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (is_function) return b.fconst(v);
  if (auto it = hoisted_floats.find(bits); it != hoisted_floats.end()) return it->second;
  if (hoisted_floats.size() >= kMaxHoisted) return b.fconst(v);
  Value r = b.hoisted_fconst(v);
  hoisted_floats.emplace(bits, r);
  return r;
}

Result<std::optional<Value>, std::string> Emitter::expand_compiled_call(const Trace& callee, std::uint64_t n) {
  const std::size_t nops = callee.ops.size();
  if (nops < 2 || nops > kMaxOpsInPlace || callee.kind != TraceKind::Function || callee.ops.back().kind != K::Exit ||
      stack.size() < n)
    return std::optional<Value>{};
  // Straight through, every local past the parameters stored before it is
  // read (the callee's own frame would hold nothing else there).
  std::vector<std::uint64_t> stored;
  for (std::size_t i = 0; i + 1 < nops; ++i) {
    const TraceOp& op = callee.ops[i];
    if (!runs_in_place(op.kind)) return std::optional<Value>{};
    if (op.kind == K::StoreLocal) stored.push_back(op.operand);
    if (op.kind == K::LoadLocal && op.operand >= n &&
        std::find(stored.begin(), stored.end(), op.operand) == stored.end())
      return std::optional<Value>{};
  }
  auto analysed = analyze_trace(callee);
  if (!analysed) return std::optional<Value>{};
  const TraceLayout& cl = *analysed;
  if (cl.block_first.size() != 1 || cl.flag_count != 0 || cl.nil_flag_count != 0 || cl.exit_height != 1)
    return std::optional<Value>{};
  const std::vector<Value> args(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end());
  // The callee's code takes a parameter only of the type it recorded.
  for (std::size_t k = 0; k < callee.slots.size(); ++k) {
    if (cl.slot_is_list[k]) return std::optional<Value>{};
    if (callee.slots[k] < n && args[callee.slots[k]].type != cl.slot_types[k]) return std::optional<Value>{};
  }

  Emitter sub{b, callee, cl, true, 0};
  sub.outer = this;
  sub.frame_pos.assign(callee.slots.size(), -1);
  sub.frame_stale.assign(callee.slots.size(), false);
  sub.nil_of.assign(callee.slots.size(), -1);
  sub.dominates = {{true}};
  sub.inherits = {false};
  for (std::size_t k = 0; k < callee.slots.size(); ++k) {
    const std::uint64_t s = callee.slots[k];
    sub.slot_index.try_emplace(s, k);
    if (s < n) {
      sub.slots.push_back(args[s]);
      // What the caller knows of an argument holds in the callee.
      if (args[s].type == Type::I64) sub.bounds[args[s].id] = bounds_of(args[s]);
    } else {
      sub.slots.push_back(cl.slot_types[k] == Type::F64 ? b.fconst(0.0) : b.iconst(0));
    }
  }
  for (std::size_t i = 0; i + 1 < nops; ++i) BRISEL_TRY_VOID(sub.lower(i));
  if (sub.stack.size() != 1) return lower_error("Stack height mismatch at a compiled callee's exit");
  Value result = sub.payload(sub.stack.back());
  if (result.type == Type::I64) bounds[result.id] = sub.bounds_of(result);
  return std::optional<Value>{result};
}

// A widened slot's value stands for an Int where the recorded turn had
// one: only an operation that makes an Int a float first, or drops it,
// gives the same result with its float (a comparison or arithmetic with a
// float converts the Int exactly, every trace Int lying in the payload).
Result<void, std::string> Emitter::check_widened_operands(const TraceOp& op) {
  switch (op.kind) {
    case K::IntToFloat: case K::IntToFloatBelow: case K::PopTop:
    case K::AddFloat: case K::SubFloat: case K::MulFloat: case K::DivFloat:
    case K::LtFloat: case K::LeFloat: case K::GtFloat: case K::GeFloat: case K::EqFloat: case K::NeFloat:
      return {};
    default:
      break;
  }
  const std::int8_t pops = trace_op_info(op.kind).pops;
  std::size_t n = pops == kPopsNumArgs ? static_cast<std::size_t>(op.operand) : pops > 0 ? static_cast<std::size_t>(pops) : 0;
  if (pops == kReadsTop || op.kind == K::DupTop) n = 1;
  for (std::size_t k = stack.size() - std::min(n, stack.size()); k < stack.size(); ++k)
    if (widened_values.contains(stack[k].id)) return lower_error("A widened Int local meets an operation of Ints");
  return {};
}

Result<void, std::string> Emitter::lower(std::size_t i) {
  const TraceOp& op = trace.ops[i];
  if (op.kind == K::CallCompiledInt || op.kind == K::CallCompiledFloat || op.kind == K::CallBuiltinPure ||
      op.kind == K::CallSelf)
    item_reads.clear();
  if (!widened_values.empty()) BRISEL_TRY_VOID(check_widened_operands(op));
  if (!wide.empty() && !takes_wide_operands(op.kind)) {
    const std::int8_t pops = trace_op_info(op.kind).pops;
    const std::size_t n = pops == kPopsNumArgs ? static_cast<std::size_t>(op.operand) : pops > 0 ? static_cast<std::size_t>(pops) : 0;
    for (std::size_t k = stack.size() - std::min(n, stack.size()); k < stack.size(); ++k) stack[k] = payload(stack[k]);
  }
  switch (op.kind) {
    case K::AddInt: case K::SubInt: case K::MulInt: case K::AddFloat: case K::SubFloat: case K::MulFloat:
      if (stack.size() >= 2) {
        const auto key = std::make_tuple(static_cast<unsigned>(op.kind), stack[stack.size() - 2].id, stack.back().id);
        if (auto it = pure_results.find(key); it != pure_results.end() && dominates[it->second.second][current_block]) {
          stack.resize(stack.size() - 2);
          stack.push_back(it->second.first);
          return {};
        }
        BRISEL_TRY_VOID(lower_arithmetic(i));
        pure_results.insert_or_assign(key, std::make_pair(stack.back(), current_block));
        return {};
      }
      break;
    default:
      break;
  }
  return lower_arithmetic(i);
}

Result<void, std::string> Emitter::lower_arithmetic(std::size_t i) {
  const TraceOp& op = trace.ops[i];
  const std::size_t n_ops = trace.ops.size();
  auto pop = [&] {
    Value v = stack.back();
    stack.pop_back();
    return v;
  };
  auto need = [&](std::size_t count, const char* message) -> Result<void, std::string> {
    if (stack.size() < count) return lower_error(message);
    return {};
  };
  auto slot_of = [&](std::uint64_t slot) -> Result<std::size_t, std::string> {
    auto it = slot_index.find(slot);
    if (it == slot_index.end()) return lower_error(fmt::format("Unknown local slot: {}", slot));
    return it->second;
  };
  // The block of a successor operation and the checks of its entry height.
  auto block_of_op = [&](std::size_t target, const char* mismatch) -> Result<Block, std::string> {
    std::uint32_t k = layout.op_block[target];
    if (stack.size() != layout.entry_height[k]) return lower_error(mismatch);
    return blocks[k];
  };
  auto to_exit = [&]() -> Result<Block, std::string> {
    if (stack.size() != layout.exit_height) return lower_error("Stack height mismatch at exit");
    return normal_exit;
  };
  auto exact_for_float = [&](Value v) {
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    const Bounds k = bounds_of(v);
    return k.lo >= -kExact && k.hi <= kExact ? v : payload(v);
  };
  auto target_op = [&](std::uint64_t offset) -> std::optional<std::size_t> {
    auto it = layout.offset_index.find(offset);
    if (it == layout.offset_index.end()) return std::nullopt;
    return it->second;
  };

  switch (op.kind) {
    // ---- straight-line operations (compile_simple_op) ----
    case K::LoadConstInt:
      stack.push_back(b.iconst(op.value));
      return {};
    case K::LoadConstFloat:
      stack.push_back(hoisted_float(op.float_value));
      return {};
    case K::LoadLocal: {
      BRISEL_TRY(s, slot_of(op.operand));
      // A slot that may hold nil here: the interpreter reads the nil.
      if (i < layout.load_may_be_nil.size() && layout.load_may_be_nil[i] && nil_of[s] >= 0)
        fail_if(Cmp::Ne, slots[trace.slots.size() + static_cast<std::size_t>(nil_of[s])], b.iconst(0));
      if (frame_pos[s] >= 0 && frame_stale[s]) {
        const std::int32_t at = frame_pos[s] * 8;
        slots[s] = layout.slot_types[s] == Type::F64 ? b.load_f64(frame, at) : b.load(frame, at);
        frame_stale[s] = false;
      }
      stack.push_back(slots[s]);
      if (widened_place(s) >= 0) widened_values.insert(slots[s].id);
      return {};
    }
    case K::StoreLocal: {
      BRISEL_TRY(s, slot_of(op.operand));
      BRISEL_TRY_VOID(need(1, "Stack underflow on StoreLocal"));
      slots[s] = pop();  // a payload value (lower)
      if (const std::int32_t w = widened_place(s); w >= 0) {
        // The Int is kept beside its float, which the slot holds.
        const std::size_t at = trace.slots.size() + static_cast<std::size_t>(w);
        if (slots[s].type == Type::I64) {
          slots[at] = payload(slots[s]);
          slots[s] = b.itof(exact_for_float(slots[at]), settled_float());
        } else {
          slots[at] = b.iconst(kNotWidenedInt);
        }
        def_values[{i, at}] = slots[at];
      } else if (float_stored_in_int && slots[s].type == Type::F64 && layout.slot_types[s] == Type::I64) {
        (*float_stored_in_int)[s] = true;
      }
      def_values[{i, s}] = slots[s];
      if (frame_pos[s] >= 0) {
        b.store(frame, frame_pos[s] * 8, slots[s]);
        frame_stale[s] = false;
      }
      // The nil flag is a slot entry of its own (its definitions too).
      if (nil_of[s] >= 0) {
        const std::size_t at = trace.slots.size() + static_cast<std::size_t>(nil_of[s]);
        slots[at] = b.iconst(0);
        def_values[{i, at}] = slots[at];
      }
      return {};
    }
    case K::StoreNil: {
      BRISEL_TRY(s, slot_of(op.operand));
      if (nil_of[s] < 0) return lower_error("StoreNil of a slot without a nil flag");
      const std::size_t at = trace.slots.size() + static_cast<std::size_t>(nil_of[s]);
      slots[at] = b.iconst(1);
      def_values[{i, at}] = slots[at];
      return {};
    }
    case K::StoreScope:
      BRISEL_TRY_VOID(need(1, "Stack underflow on StoreScope"));
      pop();
      return {};
    case K::DupTop:
      BRISEL_TRY_VOID(need(1, "Stack underflow on DupTop"));
      stack.push_back(stack.back());
      return {};
    case K::PopTop:
      BRISEL_TRY_VOID(need(1, "Stack underflow on PopTop"));
      pop();
      return {};
    case K::LtInt: case K::LeInt: case K::GtInt: case K::GeInt: case K::EqInt: case K::NeInt: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      static constexpr Cmp cmps[] = {Cmp::Lt, Cmp::Le, Cmp::Gt, Cmp::Ge, Cmp::Eq, Cmp::Ne};
      Value bv = pop(), a = pop();
      const Cmp cmp = cmps[static_cast<unsigned>(op.kind) - static_cast<unsigned>(K::LtInt)];
      Value c = b.icmp(cmp, a, bv);
      compares.emplace(c.id, IntCompare{cmp, a, bv});
      stack.push_back(c);
      return {};
    }
    case K::AddFloat: case K::SubFloat: case K::MulFloat: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      Value bv = pop(), a = pop();
      stack.push_back(op.kind == K::AddFloat ? b.fadd(a, bv) : op.kind == K::SubFloat ? b.fsub(a, bv) : b.fmul(a, bv));
      return {};
    }
    case K::LtFloat: case K::LeFloat: case K::GtFloat: case K::GeFloat: case K::EqFloat: case K::NeFloat: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      static constexpr FCmp cmps[] = {FCmp::Lt, FCmp::Le, FCmp::Gt, FCmp::Ge, FCmp::Eq, FCmp::Ne};
      Value bv = pop(), a = pop();
      stack.push_back(b.fcmp(cmps[static_cast<unsigned>(op.kind) - static_cast<unsigned>(K::LtFloat)], a, bv));
      return {};
    }
    case K::GuardInt: case K::GuardFloat: case K::GuardNameValue: case K::GuardList:
      return {};  // the slot types were fixed from the guards

    // ---- floats that leave where the interpreter raises ----
    case K::DivFloat: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      Value bv = pop(), a = pop();
      // A zero divisor (either sign) raises: the interpreter takes the turn.
      // Its bits without the sign are zero then; an Int made a float is
      // zero exactly when the Int is, which a divisor's bounds may rule out.
      if (auto it = converted_ints.find(bv.id); it != converted_ints.end()) {
        const Bounds k = bounds_of(it->second);
        if (k.lo <= 0 && k.hi >= 0) fail_if(Cmp::Eq, it->second, b.iconst(0));
      } else {
        fail_if(Cmp::Eq, b.ishl(b.f64_to_bits(bv), 1), b.iconst(0));
      }
      stack.push_back(b.fdiv(a, bv));
      return {};
    }
    case K::SqrtFloat: {
      BRISEL_TRY_VOID(need(1, "Stack underflow"));
      Value a = pop();
      // sqrt of a negative number raises; -0.0 and NaN do not.
      fail_if(Cmp::Ne, b.fcmp(FCmp::Lt, a, b.fconst(0.0)), b.iconst(0));
      stack.push_back(b.fsqrt(a));
      return {};
    }

    // ---- list items ----
    case K::ListGetFloat: case K::ListSetFloat: {
      const bool is_set = op.kind == K::ListSetFloat;
      BRISEL_TRY_VOID(need(is_set ? 3 : 2, "Stack underflow on a list item"));
      if (!float_type) return lower_error("List item operation without a list slot");
      std::optional<Value> v;
      if (is_set) {
        v = pop();
        if (v->type != Type::F64) return lower_error("ListSetFloat of a value that is not a float");
      }
      Value index = pop(), list = pop();
      if (index.type != Type::I64) return lower_error("List index that is not an Int");
      // The item of a list at an index, tested to be a float, stays so
      // through the trace (no operation of it resizes a list or replaces an
      // item): met again where its first test dominates, it is used as it is.
      Value item;
      const auto key = std::make_pair(list.id, index.id);
      if (auto it = list_items.find(key); it != list_items.end() && dominates[it->second.second][current_block]) {
        item = it->second.first;
      } else {
        // Negative indices and those past the end leave (one unsigned
        // test): the interpreter counts from the end or raises.
        fail_if(Cmp::Uge, index, list_field(list, kListSizeOffset));
        item = b.load_indexed(list_field(list, kListItemsOffset), index, 3, 0);
        fail_if(Cmp::Ne, b.load(item, kTypeOffset), b.import_word(*float_type));
        list_items.insert_or_assign(key, std::make_pair(item, current_block));
      }
      if (!is_set) {
        stack.push_back(b.load_f64(item, kFloatValueOffset));
        if (!item_reads.empty() && item_reads.back().block != current_block) item_reads.clear();
        item_reads.push_back(ItemRead{item.id, current_block, stack.back()});
        return {};
      }
      // The float takes the new number in place only while the list alone
      // holds it (no program can tell that from a new float there).
      fail_if_word(Cmp::Ne, item, kRefcountOffset, b.iconst(1));
      const std::int32_t entry = static_cast<std::int32_t>(undo_entry.at(i) * 16);
      b.store(undo, entry, item);
      auto read = std::find_if(item_reads.begin(), item_reads.end(),
                               [&](const ItemRead& r) { return r.item == item.id && r.block == current_block; });
      b.store(undo, entry + 8, read != item_reads.end() ? read->number : b.load(item, kFloatValueOffset));
      b.store(item, kFloatValueOffset, *v);
      item_reads.clear();
      ++undo_now;
      return {};
    }
    case K::ListGetInt: {
      BRISEL_TRY_VOID(need(2, "Stack underflow on a list item"));
      if (!int_type) return lower_error("List item operation without a list slot");
      Value index = pop(), list = pop();
      if (index.type != Type::I64) return lower_error("List index that is not an Int");
      // As the float items: a negative index or one past the end leaves.
      fail_if(Cmp::Uge, index, list_field(list, kListSizeOffset));
      Value item = b.load_indexed(list_field(list, kListItemsOffset), index, 3, 0);
      fail_if(Cmp::Ne, b.load(item, kTypeOffset), b.import_word(*int_type));
      // An int of one digit at most: its sign times that digit (zero's
      // sign is 0, whatever its digit holds). A longer one leaves.
      Value tag = b.load(item, kIntTagOffset);
      fail_if(Cmp::Uge, tag, b.iconst(kIntCompactTagLimit));
      Value sign = b.isub(b.iconst(1), b.iand(tag, b.iconst(3)));
      Value v = b.imul(sign, b.load_u32(item, kIntDigitOffset));
      constexpr std::int64_t kDigitMax = (std::int64_t{1} << 30) - 1;
      bounds[v.id] = Bounds{-kDigitMax, kDigitMax};
      stack.push_back(v);
      return {};
    }
    case K::ListSetInt: {
      BRISEL_TRY_VOID(need(3, "Stack underflow on a list item"));
      if (!int_type || !small_int_run) return lower_error("List item operation without a list slot");
      Value v = pop();
      if (v.type != Type::I64) return lower_error("ListSetInt of a value that is not an Int");
      Value index = pop(), list = pop();
      if (index.type != Type::I64) return lower_error("List index that is not an Int");
      fail_if(Cmp::Uge, index, list_field(list, kListSizeOffset));
      // The value's one shared object, which no count keeps alive: nothing
      // is made, and the item it replaces must be of that kind too (its
      // count's low half reads negative), so that nothing is freed either
      // and a failure can put the old item back as it was.
      Value at = b.iadd(v, b.iconst(-kSmallIntMin));
      fail_if(Cmp::Uge, at, b.iconst(kSmallIntCount));
      Value run = b.load(b.import_word(*small_int_run), 0);
      fail_if(Cmp::Eq, run, b.iconst(0));
      static_assert(kSmallIntStride == 32);
      Value object = b.iadd(run, b.ishl(at, 5));
      Value slot = b.iadd(list_field(list, kListItemsOffset), b.ishl(index, 3));
      Value old = b.load(slot, 0);
      fail_if_word(Cmp::Le, old, kRefcountOffset, b.iconst(0x7FFFFFFF));
      const std::int32_t entry = static_cast<std::int32_t>(undo_entry.at(i) * 16);
      b.store(undo, entry, b.iadd(slot, b.iconst(-kFloatValueOffset)));
      b.store(undo, entry + 8, old);
      b.store(slot, 0, object);
      // An item replaced: the float items met so far may be gone.
      list_items.clear();
      item_reads.clear();
      ++undo_now;
      return {};
    }
    case K::AbsInt: {
      BRISEL_TRY_VOID(need(1, "Stack underflow"));
      Value v = pop();
      Value r = b.select(Cmp::Lt, v, b.iconst(0), b.ineg(v), v);
      // abs(-2^46) = 2^46 is outside the payload: the same range test as
      // the other integer results, not a silently wrong boxed word.
      check_int_range(r);
      stack.push_back(r);
      return {};
    }
    case K::MinInt: case K::MaxInt: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      Value bv = pop(), a = pop();
      stack.push_back(b.select(op.kind == K::MinInt ? Cmp::Lt : Cmp::Gt, a, bv, a, bv));
      return {};
    }
    case K::RoundInt: case K::IntCastInt:
      return need(1, "Stack underflow on RoundInt/IntCastInt");
    case K::IntToFloat: {
      BRISEL_TRY_VOID(need(1, "Stack underflow on IntToFloat"));
      if (stack.back().type == Type::F64 && widened_values.contains(stack.back().id)) return {};
      // Every Int of a trace lies inside the 47-bit payload, and a wide
      // value known within 2^53: exact.
      Value n = exact_for_float(pop());
      Value f = b.itof(n, settled_float());
      converted_ints.emplace(f.id, n);
      stack.push_back(f);
      return {};
    }
    case K::IntToFloatBelow: {
      BRISEL_TRY_VOID(need(2, "Stack underflow on IntToFloatBelow"));
      if (const Value below = stack[stack.size() - 2]; below.type == Type::F64 && widened_values.contains(below.id)) return {};
      Value top = pop(), below = pop();
      Value n = exact_for_float(below);
      Value f = b.itof(n, settled_float());
      converted_ints.emplace(f.id, n);
      stack.push_back(f);
      stack.push_back(top);
      return {};
    }
    case K::FloorDivInt: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      Value bv = pop(), a = pop();
      // By a constant 2^k (pushed in this block, right before): the
      // arithmetic shift, which rounds toward negative infinity as well.
      if (i > 0 && trace.ops[i - 1].kind == K::LoadConstInt && layout.op_block[i - 1] == layout.op_block[i]) {
        const std::int64_t d = trace.ops[i - 1].value;
        if (d > 0 && (d & (d - 1)) == 0) {
          stack.push_back(b.isar(a, static_cast<unsigned>(__builtin_ctzll(static_cast<std::uint64_t>(d)))));
          return {};
        }
      }
      // The interpreter raises on a zero divisor.
      fail_if(Cmp::Eq, bv, b.iconst(0));
      Value q = b.sdiv(a, bv);
      // The truncated quotient is one too high when the division was
      // inexact and the operands' signs differ.
      Value r = b.isub(a, b.imul(q, bv));
      Value inexact = b.icmp(Cmp::Ne, r, b.iconst(0));
      Value differ = b.ishr(b.ixor(r, bv), 63);
      Value floor = b.isub(q, b.iand(inexact, differ));
      // -2^46 // -1 is outside the payload.
      check_int_range(floor);
      stack.push_back(floor);
      return {};
    }
    case K::CallCompiledInt: case K::CallCompiledFloat: {
      const std::uint64_t n = op.operand;
      if (stack.size() < n) return lower_error("Stack underflow in a compiled call");
      if (n > kCalleeAreaWords) return lower_error("Too many arguments for a compiled call");
      for (const CalleeBody& body : callee_bodies) {
        if (body.name != op.name || !body.trace) continue;
        BRISEL_TRY(r, expand_compiled_call(*body.trace, n));
        if (!r) break;
        if (r->type != (op.kind == K::CallCompiledFloat ? Type::F64 : Type::I64))
          return lower_error("Compiled callee's result of another type than recorded");
        stack.resize(stack.size() - n);
        stack.push_back(*r);
        return {};
      }
      const std::vector<std::string> callees = compiled_callees(trace);
      const std::size_t k = static_cast<std::size_t>(std::find(callees.begin(), callees.end(), op.name) - callees.begin());
      // The callee runs on an area of its own: the arguments, then room
      // for its other slots (the JIT state calls no callee with more).
      Value area = b.stack_area(static_cast<std::uint32_t>(kCalleeAreaWords));
      for (std::uint64_t a = 0; a < n; ++a)
        b.store(area, static_cast<std::int32_t>(a * 8), box(stack[stack.size() - n + a]));
      stack.resize(stack.size() - n);
      Value fn = b.load(values, static_cast<std::int32_t>(callee_word_slot(trace, k) * 8));
      // The runner enters a loop trace at depth 0, so that its callees run
      // at depth 1: no register holds the depth through the loop.
      Value w = b.call_indirect(fn, area, is_function ? b.iadd(depth, b.iconst(1)) : b.iconst(1));
      fail_if(Cmp::Eq, w, b.iconst(kFailedWord));
      stack.push_back(op.kind == K::CallCompiledFloat ? b.bits_to_f64(w) : unbox_int_inline(w));
      return {};
    }
    case K::BoolInt: {
      BRISEL_TRY_VOID(need(1, "Stack underflow"));
      Value v = pop();
      stack.push_back(b.icmp(Cmp::Ne, v, b.iconst(0)));
      return {};
    }

    // ---- refused operations ----
    case K::DivInt:
      return lower_error("DivInt must not be JIT-compiled (true division is float; /0 must raise)");
    case K::Fallback:
      return lower_error("Trace contains fallback operations");
    case K::CallPure:
      return lower_error("CallPure not inlined before codegen");

    // ---- integer arithmetic with a run-time test ----
    case K::AddInt: case K::SubInt: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      Value bv = pop(), a = pop();
      stack.push_back(add_or_sub(op.kind == K::AddInt, a, bv));
      return {};
    }
    case K::MulInt: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      Value bv = pop(), a = pop();
      // The exact product of two payloads can pass 64 bits, and the wrapped
      // product can then look small (2^40 * 2^40 wraps to 0): an overflow
      // of the multiplication itself fails before the range test.
      // When the operands' bounds let them be shifted left by 17 bits in
      // all (s and 17 - s) without loss, the shifted product overflows 64
      // bits exactly when the product leaves the payload: one test, and
      // the product comes back by an arithmetic shift right.
      auto shifts_exactly = [](const Bounds& k, unsigned s) {
        if (s == 0) return true;
        const std::int64_t limit = std::int64_t{1} << (63 - s);
        return k.lo >= -limit && k.hi < limit;
      };
      const Bounds x = bounds_of(a), y = bounds_of(bv);
      // A product that `% m` takes at once (the next two ops of this
      // block: m's load and ModInt) need not fit the payload: the
      // remainder does, whatever the product, as the interpreter's wide Int
      // gives it. It stays a wide value (within +-2^61, as every wide value,
      // so that a sum of two stays exact), tested into the payload only
      // where something else uses it.
      const std::size_t n = trace.ops.size();
      if (i + 2 < n && trace.ops[i + 2].kind == K::ModInt &&
          (trace.ops[i + 1].kind == K::LoadConstInt || trace.ops[i + 1].kind == K::LoadLocal) &&
          layout.op_block[i + 1] == layout.op_block[i] && layout.op_block[i + 2] == layout.op_block[i]) {
        constexpr std::int64_t kWideMax = std::int64_t{1} << 61;
        backend::FunctionBuilder::Product p = b.imul_overflow(a, bv);
        fail_if(Cmp::Ne, p.overflow, b.iconst(0));
        fail_if(Cmp::Ne, b.isar(b.ishl(p.value, 2), 2), p.value);
        wide.emplace(p.value.id, current_block);
        bounds[p.value.id] = Bounds{-kWideMax, kWideMax};
        stack.push_back(p.value);
        return {};
      }
      for (unsigned s : {17u, 0u, 16u, 1u, 15u, 2u}) {
        if (!shifts_exactly(x, s) || !shifts_exactly(y, 17 - s)) continue;
        auto shifted = [&](Value v, unsigned by) {
          if (by == 0) return v;
          if (auto k = b.constant_of(v)) return b.iconst(static_cast<std::int64_t>(static_cast<std::uint64_t>(*k) << by));
          return b.ishl(v, by);
        };
        backend::FunctionBuilder::Product p = b.imul_overflow(shifted(a, s), shifted(bv, 17 - s));
        fail_if(Cmp::Ne, p.overflow, b.iconst(0));
        stack.push_back(b.isar(p.value, 17));
        return {};
      }
      backend::FunctionBuilder::Product p = b.imul_overflow(a, bv);
      fail_if(Cmp::Ne, p.overflow, b.iconst(0));
      check_int_range(p.value);
      stack.push_back(p.value);
      return {};
    }
    case K::ModInt: {
      BRISEL_TRY_VOID(need(2, "Stack underflow"));
      // The dividend may be a wide value: the remainder of an exact 64-bit
      // dividend by a payload divisor lies inside the payload.
      Value bv = payload(pop()), a = pop();
      const Bounds d = bounds_of(bv);
      const bool positive = d.lo > 0;
      if (!positive && !(b.constant_of(bv) && *b.constant_of(bv) != 0)) fail_if(Cmp::Eq, bv, b.iconst(0));
      Value r = b.srem(a, bv, positive);
      if (positive) {
        // A positive divisor: the remainder is negative exactly when it
        // needs the divisor added, and the result lies below the divisor.
        Value m = b.iadd(r, b.iand(b.isar(r, 63), bv));
        bounds[m.id] = Bounds{0, d.hi - 1};
        stack.push_back(m);
        return {};
      }
      // Floor modulo: a non-zero remainder whose sign differs from b's
      // moves by b (the result takes b's sign).
      Value differ = b.isar(b.ixor(r, bv), 63);               // all ones when the signs differ
      Value nonzero = b.ineg(b.icmp(Cmp::Ne, r, b.iconst(0)));  // all ones when r != 0
      stack.push_back(b.iadd(r, b.iand(bv, b.iand(differ, nonzero))));
      return {};
    }

    // ---- control transfer ----
    case K::Jump: {
      if (auto t = target_op(op.operand)) {
        BRISEL_TRY(target, block_of_op(*t, "Stack height mismatch at jump"));
        BRISEL_TRY(args, args_for(layout.op_block[*t]));
        b.jump(target, args);
      } else {
        BRISEL_TRY(target, to_exit());
        b.jump(target, exit_args());
      }
      return {};
    }
    case K::Break: case K::Exit: {
      BRISEL_TRY(target, to_exit());
      b.jump(target, exit_args());
      return {};
    }
    case K::Continue: case K::LoopBack: {
      BRISEL_TRY(target, block_of_op(0, "Stack height mismatch at loop header"));
      if (later_turn) b.store(*later_turn, 0, b.iconst(1));
      BRISEL_TRY(args, args_for(layout.op_block[0]));
      b.jump(target, args);
      return {};
    }
    case K::JumpIfFalse: case K::JumpIfTrue: {
      BRISEL_TRY_VOID(need(1, "Stack underflow on conditional jump"));
      Value c = pop();
      Block fall, target;
      if (i + 1 < n_ops) {
        BRISEL_TRY(blk, block_of_op(i + 1, "Stack height mismatch at branch target"));
        fall = blk;
      } else {
        BRISEL_TRY(blk, to_exit());
        fall = blk;
      }
      const std::optional<std::size_t> t = target_op(op.operand);
      if (t) {
        BRISEL_TRY(blk, block_of_op(*t, "Stack height mismatch at branch target"));
        target = blk;
      } else {
        BRISEL_TRY(blk, to_exit());
        target = blk;
      }
      std::vector<Value> args, fall_args;
      if (t) {
        BRISEL_TRY(a, args_for(layout.op_block[*t]));
        args = std::move(a);
      } else {
        args = exit_args();
      }
      if (i + 1 < n_ops) {
        BRISEL_TRY(a, args_for(layout.op_block[i + 1]));
        fall_args = std::move(a);
      } else {
        fall_args = exit_args();
      }
      Value zero = b.iconst(0);
      if (op.kind == K::JumpIfFalse) b.branch(Cmp::Ne, c, zero, fall, fall_args, target, args);
      else b.branch(Cmp::Ne, c, zero, target, args, fall, fall_args);
      if (i + 1 < n_ops && inherits[layout.op_block[i + 1]]) learn(c, op.kind == K::JumpIfFalse, layout.op_block[i + 1]);
      return {};
    }
    case K::GuardTrue: case K::GuardFalse: {
      BRISEL_TRY_VOID(need(1, "Stack underflow on guard"));
      if (stack.size() != layout.exit_height) return lower_error("Stack height mismatch at guard exit");
      Value c = stack.back();
      std::vector<Value> fargs = failure_args();
      if (i + 1 >= n_ops) {  // nothing to go on with: the guard can only fail
        b.jump(failure_block(), fargs);
        return {};
      }
      BRISEL_TRY(next, block_of_op(i + 1, "Stack height mismatch at branch target"));
      BRISEL_TRY(next_args, args_for(layout.op_block[i + 1]));
      b.branch(op.kind == K::GuardTrue ? Cmp::Ne : Cmp::Eq, c, b.iconst(0), next, next_args, failure_block(), fargs);
      if (inherits[layout.op_block[i + 1]]) learn(c, op.kind == K::GuardTrue, layout.op_block[i + 1]);
      return {};
    }
    case K::TailCallSelf: {
      const std::uint64_t n = op.operand;
      if (stack.size() < n) return lower_error("Stack underflow in TailCallSelf");
      std::vector<Value> args(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end());
      stack.resize(stack.size() - n);
      std::vector<Value> next = slots;
      for (std::size_t k = 0; k < trace.slots.size(); ++k) {
        std::uint64_t s = trace.slots[k];
        if (s < trace.param_count && s < n) {
          next[k] = args[s];
          def_values[{i, k}] = args[s];
        }
      }
      if (layout.entry_height[layout.op_block[0]] != 0) return lower_error("Stack height mismatch at loop header");
      BRISEL_TRY(next_args, args_for(layout.op_block[0], next));
      b.jump(blocks[layout.op_block[0]], next_args);
      return {};
    }

    // ---- calls of the runtime ----
    case K::CallBuiltinPure: {
      auto imp = b.declare_import(kCallBuiltinName, {Type::I64, Type::I64, Type::I64, Type::I64}, Type::I64);
      if (!imp) return lower_error(fmt::format("Failed to declare brisel_call_builtin: {}", imp.error()));
      const std::uint64_t n = op.operand;
      if (stack.size() < n) return lower_error("Stack underflow in CallBuiltinPure");
      std::vector<Value> args(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end());
      stack.resize(stack.size() - n);
      Value a0 = n > 0 ? box_int(args[0]) : b.iconst(0);
      Value a1 = n > 1 ? box_int(args[1]) : b.iconst(0);
      Value w = b.call(*imp, {b.iconst(op.code), a0, a1, b.iconst(static_cast<std::int64_t>(n))});
      fail_if(Cmp::Eq, w, b.iconst(kFailedWord));
      // In a trace that is not integer-only the result is a boxed float (for
      // builtin 0 the double itself): it goes on as a float value, so the
      // float operations after it can use it.
      stack.push_back(trace.int_only ? unbox_int_inline(w) : b.bits_to_f64(w));
      return {};
    }
    case K::CallSelf: {
      if (!is_function) return lower_error("CallSelf in non-function trace (loop traces don't support recursion)");
      const std::uint64_t n = op.operand;
      const bool memo = memoised && n == 1;
      std::optional<backend::Import> unbox = trace.int_only ? unbox_int : unbox_float;
      if (!unbox) return lower_error(memo ? "Unbox function not available for memoization" : "Unbox function not available for CallSelf");
      if (stack.size() < n) return lower_error("Stack underflow in CallSelf");
      const Type result_type = trace.int_only ? Type::I64 : Type::F64;
      std::vector<Value> args(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end());
      Value key = b.iconst(static_cast<std::int64_t>(memo_id));

      std::optional<Block> join;
      if (memo) {
        Value r = b.call(*memo_lookup, {key, args[0]});
        Block hit = b.new_block({}), miss = b.new_block({});
        join = b.new_block({result_type});
        b.branch(Cmp::Ne, r, b.iconst(kFailedWord), hit, {}, miss, {});
        b.switch_to(hit);
        b.jump(*join, {b.call(*unbox, {r})});
        b.switch_to(miss);
      }
      // The callee runs on an area of its own that holds every slot of the
      // trace: the arguments first, and each other slot with the caller's
      // current value (the callee reads all its slots on entry).
      std::uint64_t words = n;
      for (std::uint64_t s : trace.slots) words = std::max(words, s + 1);
      Value area = b.stack_area(static_cast<std::uint32_t>(std::max<std::uint64_t>(words, 1)));
      for (std::uint64_t k = 0; k < n; ++k) b.store(area, static_cast<std::int32_t>(k * 8), box(args[k]));
      for (std::size_t k = 0; k < trace.slots.size(); ++k)
        if (trace.slots[k] >= n) b.store(area, static_cast<std::int32_t>(trace.slots[k] * 8), box(slots[k]));
      Value w = b.call_self(area, b.iadd(depth, b.iconst(1)));
      if (memo) b.call(*memo_store, {key, args[0], w});
      // A failed callee answers all ones; it is told apart before unboxing,
      // so no legitimate result (-1 included) is taken for a failure, and
      // float traces recognise it as well.
      fail_if(Cmp::Eq, w, b.iconst(kFailedWord));
      Value v = b.call(*unbox, {w});
      stack.resize(stack.size() - n);
      if (memo) {
        b.jump(*join, {v});
        b.switch_to(*join);
        v = b.block_params(*join)[0];
      }
      stack.push_back(v);
      return {};
    }
  }
  return lower_error(fmt::format("compile_simple_op: unexpected op {}", trace_op_text(op)));
}

}  // namespace brisel::jit
