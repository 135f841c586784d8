#include "brisel_core/src/jit/trace_recorder.h"

#include <algorithm>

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
  current->iterations = 0;
  current->local_count = local_count;
  recording = true;
  guarded_slots.assign(local_count, false);
  name_slots.clear();
  object_names.clear();
  written_names.clear();
  next_slot = local_count;
}

void TraceRecorder::start_function(std::string name, std::uint64_t local_count, std::uint64_t param_count) {
  current.emplace();
  current->kind = TraceKind::Function;
  current->function_name = std::move(name);
  current->param_count = param_count;
  current->iterations = 1;
  current->local_count = local_count;
  loop_header.reset();
  loop_exit.reset();
  recording = true;
  guarded_slots.assign(local_count, false);
  name_slots.clear();
  object_names.clear();
  written_names.clear();
  next_slot = local_count;
}

void TraceRecorder::push(TraceOp op, std::uint64_t offset) {
  if (!current) return;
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
  if (slot < guarded_slots.size() && !guarded_slots[slot]) {
    guarded_slots[slot] = true;
    push(TraceOp::with_operand(K::GuardList, slot), offset);
  }
  push(TraceOp::with_operand(K::LoadLocal, slot), offset);
}

void TraceRecorder::record_list_item(bool store, std::uint64_t offset) {
  if (!current) return;
  current->int_only = false;
  push(TraceOp::plain(store ? K::ListSetFloat : K::ListGetFloat), offset);
}

void TraceRecorder::record_sqrt(std::string_view receiver, std::uint64_t offset) {
  if (!current) return;
  current->int_only = false;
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
  if (left_int) push(TraceOp::plain(K::IntToFloatBelow), offset);
  if (right_int) push(TraceOp::plain(K::IntToFloat), offset);
  push(TraceOp::plain(K::DivFloat), offset);
  return true;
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
  current->int_only = false;
  push(TraceOp::fallback(opcode), offset);
}

void TraceRecorder::record_branch_guard(bool a, bool b, std::uint64_t offset) {
  if (!current) return;
  push(TraceOp::plain(a == b ? K::GuardFalse : K::GuardTrue), offset);
  push(TraceOp::plain(K::PopTop), offset);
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
  if (std::none_of(stores.begin(), stores.end(), [&](const ScopeStore& s) { return s.name == name; })) {
    stores.push_back(ScopeStore{std::string(name), slot});
  }
  push(TraceOp::with_operand(K::StoreLocal, slot), offset);
  return {true, slot};
}

bool TraceRecorder::record_call(std::string_view name, std::uint64_t arg_count, bool is_pure, std::uint64_t offset) {
  if (!current) return false;
  if (current->function_name && *current->function_name == name) {
    push(TraceOp::with_operand(K::CallSelf, arg_count), offset);
  } else if (is_pure) {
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
    case VMOpCode::AddInt: op(K::AddInt); break;
    case VMOpCode::SubInt: op(K::SubInt); break;
    case VMOpCode::MulInt: op(K::MulInt); break;
    case VMOpCode::AddFloat: t.int_only = false; op(K::AddFloat); break;
    case VMOpCode::SubFloat: t.int_only = false; op(K::SubFloat); break;
    case VMOpCode::MulFloat: t.int_only = false; op(K::MulFloat); break;
    case VMOpCode::LoadLocal:
      touch_slot(arg);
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
      push(TraceOp::with_operand(K::StoreLocal, arg), offset);
      break;
    case VMOpCode::PopTop: op(K::PopTop); break;
    case VMOpCode::DupTop: op(K::DupTop); break;
    case VMOpCode::Jump: {
      // The closing jumps of the loop being recorded are left out.
      const bool backward = loop_header && loop_exit ? arg <= *loop_header : arg <= offset;
      if (!backward) push(TraceOp::with_operand(K::Jump, arg), offset);
      break;
    }
    case VMOpCode::ForRangeInt: {
      const std::uint64_t i = arg >> 24;
      const std::uint64_t stop = (arg >> 16) & 0xFF;
      for (const std::uint64_t s : {i, stop}) {
        if (std::find(t.slots.begin(), t.slots.end(), s) == t.slots.end()) {
          t.slots.push_back(s);
          push(TraceOp::with_operand(K::GuardInt, s), offset);
        }
      }
      push(TraceOp::with_operand(K::LoadLocal, i), offset);
      push(TraceOp::with_operand(K::LoadLocal, stop), offset);
      op((arg & 0x8000) ? K::GtInt : K::LtInt);
      op(K::GuardTrue);
      op(K::PopTop);
      break;
    }
    case VMOpCode::ForRangeStep: {
      // The step of a loop inside the one recorded (or inside a recorded
      // function) would go back to the trace's head, not to its own loop's:
      // such a trace is never compiled.
      if (!loop_header || (arg & 0xFFFF) != *loop_header) {
        record_fallback(opcode, offset);
        break;
      }
      const std::uint64_t i = arg >> 24;
      touch_slot(i);
      push(TraceOp::with_operand(K::LoadLocal, i), offset);
      push(TraceOp::const_int(static_cast<std::int8_t>((arg >> 16) & 0xFF)), offset);
      op(K::AddInt);
      push(TraceOp::with_operand(K::StoreLocal, i), offset);
      op(K::LoopBack);
      ++t.iterations;
      break;
    }
    case VMOpCode::Return:
    case VMOpCode::Break:
    case VMOpCode::Continue:
    case VMOpCode::Halt:
      op(K::Exit);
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

std::optional<Trace> TraceRecorder::finish() {
  recording = false;
  std::optional<Trace> out = std::exchange(current, std::nullopt);
  if (!out) return std::nullopt;
  for (const NameGuard& g : out->name_guards) {
    if (written_names.find(g.name) != written_names.end()) return std::nullopt;
  }
  if (!out->function_slots.empty()) {
    for (const TraceOp& op : out->ops) {
      if (op.kind != K::StoreLocal) continue;
      for (const FunctionSlot& f : out->function_slots) {
        if (f.slot == op.operand) return std::nullopt;
      }
    }
  }
  return out;
}

void TraceRecorder::abandon() {
  recording = false;
  current.reset();
}

void TraceRecorder::reset() { *this = TraceRecorder{}; }

void mark_trace_tail_calls(std::vector<TraceOp>& ops) {
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    if (ops[i].kind != K::CallSelf) continue;
    std::size_t j = i + 1;
    while (j < ops.size() && (ops[j].kind == K::DupTop || ops[j].kind == K::PopTop)) ++j;
    if (j < ops.size() && ops[j].kind == K::Exit) ops[i] = TraceOp::with_operand(K::TailCallSelf, ops[i].operand);
  }
}

}  // namespace brisel::jit
