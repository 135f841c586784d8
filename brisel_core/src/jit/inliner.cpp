#include "brisel_core/src/jit/inliner.h"

#include <algorithm>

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

Result<void, std::string> inline_callee(InlineContext& c, Out& out, std::string_view name, std::uint64_t num_args);

// The call, inlined when it may be; false when it stays a call.
Result<bool, std::string> try_inline(InlineContext& c, Out& out, const TraceOp& op) {
  if (c.inline_depth >= c.max_depth) return false;
  const CalleeSummary* s = lookup(c, op.name);
  if (!s || s->param_count != op.operand) return false;
  BRISEL_TRY_VOID(inline_callee(c, out, op.name, op.operand));
  return true;
}

Result<void, std::string> inline_callee(InlineContext& c, Out& out, std::string_view name, std::uint64_t num_args) {
  const CalleeSummary* s = lookup(c, name);
  if (!s) return unexpected(fmt::format("Function {} not in registry", name));
  const std::uint64_t base = c.next_slot;
  std::optional<std::uint64_t> max_local;
  for (const auto& ins : s->bytecode) {
    if (ins.opcode == VMOpCode::LoadLocal || ins.opcode == VMOpCode::StoreLocal)
      max_local = std::max<std::uint64_t>(max_local.value_or(0), ins.arg);
  }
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
  const std::uint64_t count = max_local ? std::max(s->param_count, *max_local + 1) : s->param_count;
  c.next_slot += count;
  for (std::uint64_t k = 0; k < count; ++k) c.new_slots.push_back(base + k);
  for (std::uint64_t k = num_args; k-- > 0;) out.push(TraceOp::with_operand(TraceOpKind::StoreLocal, base + k));
  ++c.inline_depth;
  for (TraceOp& op : body) {
    if (op.kind == TraceOpKind::CallPure) {
      auto done = try_inline(c, out, op);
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
  for (std::size_t i = 0; i < trace.ops.size(); ++i) {
    const TraceOp& op = trace.ops[i];
    Out out{ops, offsets, i < trace.offsets.size() ? trace.offsets[i] : 0};
    if (op.kind == TraceOpKind::CallPure) {
      if (auto k = builtin_replacement(op)) {
        out.push(TraceOp::plain(*k));
        continue;
      }
      BRISEL_TRY(done, try_inline(c, out, op));
      if (done) continue;
    }
    out.push(op);
  }
  trace.ops = std::move(ops);
  trace.offsets = std::move(offsets);
  for (std::uint64_t s : c.new_slots)
    if (std::find(trace.slots.begin(), trace.slots.end(), s) == trace.slots.end()) trace.slots.push_back(s);
  return {};
}

}  // namespace brisel::jit
