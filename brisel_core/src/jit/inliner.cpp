#include "brisel_core/src/jit/inliner.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

namespace brisel::jit {

namespace {

using brisel::vm::VMOpCode;

struct InlineContext {
  const CalleeRegistry& registry;
  std::uint64_t max_callee_locals;
  std::uint64_t max_depth;
  std::uint64_t inline_depth = 0;
  std::uint64_t next_slot = 0;
  std::vector<std::uint64_t> new_slots;
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> scope_slots;
};

const CalleeSummary* lookup(const InlineContext& c, std::string_view name) {
  auto it = c.registry.find(name);
  if (it == c.registry.end() || !it->second || it->second->local_count > c.max_callee_locals) return nullptr;
  return it->second.get();
}

std::string_view check_type_name(std::uint32_t t) {
  static constexpr std::string_view kNames[] = {"int", "float", "str", "bool", "None", "list", "dict", "set", "tuple"};
  const std::uint32_t k = t & 0xFF;
  return k < std::size(kNames) ? kNames[k] : std::string_view("?");
}

struct Out {
  std::vector<TraceOp>& ops;
  std::vector<std::uint64_t>& offsets;
  std::uint64_t offset;
  void push(TraceOp op) {
    ops.push_back(std::move(op));
    offsets.push_back(offset);
  }
};

// What the inliner knows of a value's type: a trace's Ints and floats are
// typed by their guards and operations, anything else is unknown.
enum class ValueType : std::uint8_t { Unknown, Int, Float };

// The types of the trace's operand stack and slots, followed along the ops
// written so far. Past a jump the straight walk no longer tells which way
// led to an op, so from the first one on nothing is known.
struct TypeWalk {
  std::vector<ValueType> stack;
  std::unordered_map<std::uint64_t, ValueType> slots;
  bool lost = false;

  ValueType slot(std::uint64_t s) const {
    auto it = slots.find(s);
    return it == slots.end() ? ValueType::Unknown : it->second;
  }
  ValueType pop() {
    if (stack.empty()) {
      lost = true;
      return ValueType::Unknown;
    }
    const ValueType t = stack.back();
    stack.pop_back();
    return t;
  }
  void pop_n(std::uint64_t n) {
    for (std::uint64_t k = 0; k < n; ++k) pop();
  }
  // The types of the top n values, deepest first; nothing when any is
  // unknown.
  std::optional<std::vector<ValueType>> top(std::uint64_t n) const {
    if (lost || stack.size() < n) return std::nullopt;
    std::vector<ValueType> out(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end());
    for (ValueType t : out)
      if (t == ValueType::Unknown) return std::nullopt;
    return out;
  }
  void apply(const TraceOp& op);
};

void TypeWalk::apply(const TraceOp& op) {
  if (lost) return;
  using K = TraceOpKind;
  constexpr ValueType I = ValueType::Int, F = ValueType::Float, U = ValueType::Unknown;
  auto binary = [&](ValueType result) {
    pop_n(2);
    stack.push_back(result);
  };
  auto unary = [&](ValueType result) {
    pop();
    stack.push_back(result);
  };
  switch (op.kind) {
    case K::LoadConstInt: stack.push_back(I); break;
    case K::LoadConstFloat: stack.push_back(F); break;
    case K::LoadLocal: stack.push_back(slot(op.operand)); break;
    case K::StoreLocal: slots[op.operand] = pop(); break;
    case K::StoreScope: pop(); break;
    case K::StoreNil: slots[op.operand] = U; break;
    case K::DupTop: {
      const ValueType t = pop();
      stack.insert(stack.end(), {t, t});
      break;
    }
    case K::PopTop: pop(); break;
    case K::AddInt: case K::SubInt: case K::MulInt: case K::ModInt: case K::FloorDivInt:
    case K::LtInt: case K::LeInt: case K::GtInt: case K::GeInt: case K::EqInt: case K::NeInt:
    case K::LtFloat: case K::LeFloat: case K::GtFloat: case K::GeFloat: case K::EqFloat: case K::NeFloat:
    case K::MinInt: case K::MaxInt:
      binary(I);
      break;
    case K::DivInt: binary(U); break;
    case K::AddFloat: case K::SubFloat: case K::MulFloat: case K::DivFloat: binary(F); break;
    case K::AbsInt: case K::RoundInt: case K::IntCastInt: case K::BoolInt: unary(I); break;
    case K::SqrtFloat: unary(F); break;
    case K::IntToFloat: unary(F); break;
    case K::IntToFloatBelow: {
      const ValueType t = pop();
      pop();
      stack.insert(stack.end(), {F, t});
      break;
    }
    case K::GuardInt: slots[op.operand] = I; break;
    case K::GuardFloat: slots[op.operand] = F; break;
    case K::GuardList: slots[op.operand] = U; break;
    case K::GuardTrue: case K::GuardFalse: case K::GuardNameValue: break;
    case K::ListGetFloat: binary(F); break;
    case K::ListGetInt: binary(I); break;
    case K::ListSetFloat: case K::ListSetInt: pop_n(3); break;
    case K::CallPure: case K::CallSelf: case K::CallBuiltinPure: case K::CallCompiledInt: case K::CallCompiledFloat:
      pop_n(op.operand);
      stack.push_back(op.kind == K::CallCompiledInt ? I : op.kind == K::CallCompiledFloat ? F : U);
      break;
    default:
      // Jumps, exits and fallbacks: what comes after is reached otherwise.
      lost = true;
      break;
  }
}

// A callee's body in trace ops, typed by the types its arguments have
// (deepest first): Ints and floats combine as the interpreter combines
// them, an Int converted where it meets a float. The callee's locals are
// the trace's slots from `base` on.
Result<std::vector<TraceOp>, std::string> typed_body(const CalleeSummary& s, const std::vector<ValueType>& args,
                                                     const TypeWalk& walk, const InlineContext& c, std::uint64_t base) {
  using K = TraceOpKind;
  constexpr ValueType I = ValueType::Int, F = ValueType::Float;
  std::vector<TraceOp> body;
  std::vector<ValueType> stack;
  std::unordered_map<std::uint64_t, ValueType> locals;
  for (std::size_t k = 0; k < args.size(); ++k) locals[k] = args[k];
  auto refuse = [](std::string_view why) { return unexpected(fmt::format("callee not inlinable: {}", why)); };
  auto plain = [&](K k) { body.push_back(TraceOp::plain(k)); };
  // The two operands' types, the top last; false on a stack the body does
  // not fill.
  ValueType a = I, b = I;
  auto operands = [&]() {
    if (stack.size() < 2) return false;
    b = stack.back();
    a = stack[stack.size() - 2];
    stack.resize(stack.size() - 2);
    return true;
  };
  // An Int operand beside a float becomes a float first.
  auto as_floats = [&]() {
    if (a == I) plain(K::IntToFloatBelow);
    if (b == I) plain(K::IntToFloat);
  };
  for (std::size_t i = 0; i < s.bytecode.size(); ++i) {
    const auto ins = s.bytecode[i];
    switch (ins.opcode) {
      case VMOpCode::Add: case VMOpCode::Sub: case VMOpCode::Mul:
      case VMOpCode::AddInt: case VMOpCode::SubInt: case VMOpCode::MulInt:
      case VMOpCode::AddFloat: case VMOpCode::SubFloat: case VMOpCode::MulFloat: {
        if (!operands()) return refuse("stack underflow");
        const bool add = ins.opcode == VMOpCode::Add || ins.opcode == VMOpCode::AddInt || ins.opcode == VMOpCode::AddFloat;
        const bool sub = ins.opcode == VMOpCode::Sub || ins.opcode == VMOpCode::SubInt || ins.opcode == VMOpCode::SubFloat;
        const bool int_form = ins.opcode == VMOpCode::AddInt || ins.opcode == VMOpCode::SubInt || ins.opcode == VMOpCode::MulInt;
        const bool float_form = ins.opcode == VMOpCode::AddFloat || ins.opcode == VMOpCode::SubFloat || ins.opcode == VMOpCode::MulFloat;
        if (a == I && b == I && !float_form) {
          plain(add ? K::AddInt : sub ? K::SubInt : K::MulInt);
          stack.push_back(I);
        } else if (!int_form && (a == F || b == F)) {
          as_floats();
          plain(add ? K::AddFloat : sub ? K::SubFloat : K::MulFloat);
          stack.push_back(F);
        } else {
          return refuse("operands of another type than its instruction's");
        }
        break;
      }
      case VMOpCode::Mod: case VMOpCode::FloorDiv:
        if (!operands()) return refuse("stack underflow");
        if (a != I || b != I) return refuse("a float remainder or floor division");
        plain(ins.opcode == VMOpCode::Mod ? K::ModInt : K::FloorDivInt);
        stack.push_back(I);
        break;
      case VMOpCode::Div: case VMOpCode::DivFloat:
        if (!operands()) return refuse("stack underflow");
        if (ins.opcode == VMOpCode::DivFloat && a == I && b == I) return refuse("operands of another type than its instruction's");
        as_floats();
        plain(K::DivFloat);
        stack.push_back(F);
        break;
      case VMOpCode::Lt: case VMOpCode::Le: case VMOpCode::Gt: case VMOpCode::Ge: case VMOpCode::Eq: case VMOpCode::Ne: {
        if (!operands()) return refuse("stack underflow");
        static constexpr std::pair<VMOpCode, std::pair<K, K>> kForms[] = {
            {VMOpCode::Lt, {K::LtInt, K::LtFloat}}, {VMOpCode::Le, {K::LeInt, K::LeFloat}},
            {VMOpCode::Gt, {K::GtInt, K::GtFloat}}, {VMOpCode::Ge, {K::GeInt, K::GeFloat}},
            {VMOpCode::Eq, {K::EqInt, K::EqFloat}}, {VMOpCode::Ne, {K::NeInt, K::NeFloat}}};
        const auto& forms = std::find_if(std::begin(kForms), std::end(kForms), [&](const auto& f) { return f.first == ins.opcode; })->second;
        if (a == I && b == I) {
          plain(forms.first);
        } else {
          as_floats();
          plain(forms.second);
        }
        stack.push_back(I);
        break;
      }
      case VMOpCode::Neg:
        // A product by -1, exact for both kinds (-0.0 and 0.0 trade places).
        if (stack.empty()) return refuse("stack underflow");
        if (stack.back() == I) {
          body.push_back(TraceOp::const_int(-1));
          plain(K::MulInt);
        } else {
          body.push_back(TraceOp::const_float(-1.0));
          plain(K::MulFloat);
        }
        break;
      case VMOpCode::DupTop:
        if (stack.empty()) return refuse("stack underflow");
        stack.push_back(stack.back());
        plain(K::DupTop);
        break;
      case VMOpCode::PopTop:
        if (stack.empty()) return refuse("stack underflow");
        stack.pop_back();
        plain(K::PopTop);
        break;
      case VMOpCode::LoadLocal: {
        auto it = locals.find(ins.arg);
        if (it == locals.end()) return refuse("a local read before it is stored");
        stack.push_back(it->second);
        body.push_back(TraceOp::with_operand(K::LoadLocal, base + ins.arg));
        break;
      }
      case VMOpCode::StoreLocal:
        if (stack.empty()) return refuse("stack underflow");
        locals[ins.arg] = stack.back();
        stack.pop_back();
        body.push_back(TraceOp::with_operand(K::StoreLocal, base + ins.arg));
        break;
      case VMOpCode::LoadConst: {
        if (ins.arg >= s.constants.size()) return unexpected(std::string("LoadConst: constant index out of bounds"));
        const CalleeConstant& k = s.constants[ins.arg];
        if (k.kind == CalleeConstant::Kind::Int) {
          body.push_back(TraceOp::const_int(k.value));
          stack.push_back(I);
        } else if (k.kind == CalleeConstant::Kind::Float) {
          body.push_back(TraceOp::const_float(std::bit_cast<double>(static_cast<std::uint64_t>(k.value))));
          stack.push_back(F);
        } else {
          return refuse("a constant that is no number");
        }
        break;
      }
      case VMOpCode::LoadScope: {
        if (ins.arg >= s.names.size()) return unexpected(std::string("LoadScope: name index out of bounds"));
        auto it = c.scope_slots.find(s.names[ins.arg]);
        if (it == c.scope_slots.end())
          return unexpected(fmt::format("LoadScope: captured var '{}' not in trace scope", s.names[ins.arg]));
        const ValueType t = walk.slot(it->second);
        if (t == ValueType::Unknown) return refuse("a captured name of unknown type");
        stack.push_back(t);
        body.push_back(TraceOp::with_operand(K::LoadLocal, it->second));
        break;
      }
      case VMOpCode::Return:
        if (i + 1 != s.bytecode.size()) return unexpected(std::string("callee not inlinable: non-terminal Return"));
        break;
      case VMOpCode::PushBlock: case VMOpCode::PopBlock: break;
      case VMOpCode::CheckType: {
        // Dropped where the checked value's type is known to pass.
        const std::uint32_t kind = ins.arg & 0xFF;
        if (stack.empty() || (kind != 0 && kind != 1) || stack.back() != (kind == 0 ? I : F))
          return refuse(fmt::format("CheckType({})", check_type_name(ins.arg)));
        break;
      }
      default:
        return unexpected(fmt::format("Unsupported opcode for inlining: {}", brisel::vm::opcode_name(ins.opcode)));
    }
  }
  if (stack.size() != 1) return refuse("a body that does not leave one value");
  return body;
}

Result<void, std::string> inline_callee(InlineContext& c, Out& out, std::string_view name, std::uint64_t num_args,
                                        const TypeWalk& walk);

// The call, inlined when it may be; false when it stays a call.
Result<bool, std::string> try_inline(InlineContext& c, Out& out, const TraceOp& op, const TypeWalk& walk) {
  if (c.inline_depth >= c.max_depth) return false;
  const CalleeSummary* s = lookup(c, op.name);
  if (!s || s->param_count != op.operand) return false;
  BRISEL_TRY_VOID(inline_callee(c, out, op.name, op.operand, walk));
  return true;
}

// The body of a callee whose arguments' types are not known, translated as
// integers only.
Result<std::vector<TraceOp>, std::string> int_body(const CalleeSummary* s, const InlineContext& c, std::uint64_t base) {
  std::vector<TraceOp> body;
  for (std::size_t i = 0; i < s->bytecode.size(); ++i) {
    const auto ins = s->bytecode[i];
    auto plain = [&](TraceOpKind k) { body.push_back(TraceOp::plain(k)); };
    switch (ins.opcode) {
      case VMOpCode::Add: case VMOpCode::AddInt: plain(TraceOpKind::AddInt); break;
      case VMOpCode::Sub: case VMOpCode::SubInt: plain(TraceOpKind::SubInt); break;
      case VMOpCode::Mul: case VMOpCode::MulInt: plain(TraceOpKind::MulInt); break;
      case VMOpCode::Mod: plain(TraceOpKind::ModInt); break;
      case VMOpCode::Lt: plain(TraceOpKind::LtInt); break;
      case VMOpCode::Le: plain(TraceOpKind::LeInt); break;
      case VMOpCode::Gt: plain(TraceOpKind::GtInt); break;
      case VMOpCode::Ge: plain(TraceOpKind::GeInt); break;
      case VMOpCode::Eq: plain(TraceOpKind::EqInt); break;
      case VMOpCode::Ne: plain(TraceOpKind::NeInt); break;
      case VMOpCode::DupTop: plain(TraceOpKind::DupTop); break;
      case VMOpCode::PopTop: plain(TraceOpKind::PopTop); break;
      case VMOpCode::LoadLocal: body.push_back(TraceOp::with_operand(TraceOpKind::LoadLocal, base + ins.arg)); break;
      case VMOpCode::StoreLocal: body.push_back(TraceOp::with_operand(TraceOpKind::StoreLocal, base + ins.arg)); break;
      case VMOpCode::LoadConst: {
        if (ins.arg >= s->constants.size()) return unexpected(std::string("LoadConst: constant index out of bounds"));
        const CalleeConstant& k = s->constants[ins.arg];
        if (k.kind == CalleeConstant::Kind::Float) return unexpected(std::string("callee not int-only-inlinable: float constant"));
        if (k.kind != CalleeConstant::Kind::Int) return unexpected(std::string("callee not int-only-inlinable: constant"));
        body.push_back(TraceOp::const_int(k.value));
        break;
      }
      case VMOpCode::LoadScope: {
        if (ins.arg >= s->names.size()) return unexpected(std::string("LoadScope: name index out of bounds"));
        auto it = c.scope_slots.find(s->names[ins.arg]);
        if (it == c.scope_slots.end())
          return unexpected(fmt::format("LoadScope: captured var '{}' not in trace scope", s->names[ins.arg]));
        body.push_back(TraceOp::with_operand(TraceOpKind::LoadLocal, it->second));
        break;
      }
      case VMOpCode::Return:
        if (i + 1 != s->bytecode.size()) return unexpected(std::string("callee not inlinable: non-terminal Return"));
        break;
      case VMOpCode::PushBlock: case VMOpCode::PopBlock: break;
      case VMOpCode::CheckType:
        if ((ins.arg & 0xFF) != 0)
          return unexpected(fmt::format("callee not int-only-inlinable: CheckType({})", check_type_name(ins.arg)));
        break;
      default:
        return unexpected(fmt::format("Unsupported opcode for inlining: {}", brisel::vm::opcode_name(ins.opcode)));
    }
  }
  return body;
}

Result<void, std::string> inline_callee(InlineContext& c, Out& out, std::string_view name, std::uint64_t num_args,
                                        const TypeWalk& walk) {
  const CalleeSummary* s = lookup(c, name);
  if (!s) return unexpected(fmt::format("Function {} not in registry", name));
  const std::uint64_t base = c.next_slot;
  std::optional<std::uint64_t> max_local;
  for (const auto& ins : s->bytecode) {
    if (ins.opcode == VMOpCode::LoadLocal || ins.opcode == VMOpCode::StoreLocal)
      max_local = std::max<std::uint64_t>(max_local.value_or(0), ins.arg);
  }
  // Typed where the arguments' types are known; Int arguments keep the
  // integer translation where the typed one refuses.
  std::vector<TraceOp> body;
  const std::optional<std::vector<ValueType>> args = walk.top(num_args);
  auto typed = args ? typed_body(*s, *args, walk, c, base) : unexpected(std::string());
  if (typed) {
    body = std::move(*typed);
  } else if (args && std::any_of(args->begin(), args->end(), [](ValueType t) { return t != ValueType::Int; })) {
    return unexpected(std::move(typed.error()));
  } else {
    BRISEL_TRY(ints, int_body(s, c, base));
    body = std::move(ints);
  }
  const std::uint64_t count = max_local ? std::max(s->param_count, *max_local + 1) : s->param_count;
  c.next_slot += count;
  for (std::uint64_t k = 0; k < count; ++k) c.new_slots.push_back(base + k);
  for (std::uint64_t k = num_args; k-- > 0;) out.push(TraceOp::with_operand(TraceOpKind::StoreLocal, base + k));
  ++c.inline_depth;
  for (TraceOp& op : body) {
    if (op.kind == TraceOpKind::CallPure) {
      auto done = try_inline(c, out, op, TypeWalk{{}, {}, true});
      if (!done) {
        --c.inline_depth;
        return unexpected(std::move(done.error()));
      }
      if (*done) continue;
    }
    out.push(std::move(op));
  }
  --c.inline_depth;
  return {};
}

std::optional<TraceOpKind> builtin_replacement(const TraceOp& op) {
  const std::string& n = op.name;
  if (op.operand == 1) {
    if (n == "abs") return TraceOpKind::AbsInt;
    if (n == "int") return TraceOpKind::IntCastInt;
    if (n == "bool") return TraceOpKind::BoolInt;
    if (n == "round") return TraceOpKind::RoundInt;
  } else if (op.operand == 2) {
    if (n == "min") return TraceOpKind::MinInt;
    if (n == "max") return TraceOpKind::MaxInt;
  }
  return std::nullopt;
}

}  // namespace

Result<void, std::string> inline_pure_calls(const CalleeRegistry& registry, Trace& trace,
                                            std::uint64_t max_callee_locals, std::uint64_t max_depth) {
  InlineContext c{registry, max_callee_locals, max_depth, 0, 0, {}, {}};
  for (const ScopeInput& s : trace.scope_inputs) c.scope_slots.try_emplace(s.name, s.slot);
  c.next_slot = trace.local_count;
  for (std::uint64_t s : trace.slots) c.next_slot = std::max(c.next_slot, s + 1);
  for (const ScopeInput& s : trace.scope_inputs) c.next_slot = std::max(c.next_slot, s.slot + 1);

  std::vector<TraceOp> ops;
  std::vector<std::uint64_t> offsets;
  ops.reserve(trace.ops.size());
  TypeWalk walk;
  for (std::size_t i = 0; i < trace.ops.size(); ++i) {
    const TraceOp& op = trace.ops[i];
    Out out{ops, offsets, i < trace.offsets.size() ? trace.offsets[i] : 0};
    const std::size_t first = ops.size();
    if (op.kind == TraceOpKind::CallPure) {
      if (auto k = builtin_replacement(op)) {
        out.push(TraceOp::plain(*k));
      } else {
        BRISEL_TRY(done, try_inline(c, out, op, walk));
        if (!done) out.push(op);
      }
    } else {
      out.push(op);
    }
    for (std::size_t k = first; k < ops.size(); ++k) walk.apply(ops[k]);
  }
  trace.ops = std::move(ops);
  trace.offsets = std::move(offsets);
  for (std::uint64_t s : c.new_slots)
    if (std::find(trace.slots.begin(), trace.slots.end(), s) == trace.slots.end()) trace.slots.push_back(s);
  return {};
}

}  // namespace brisel::jit
