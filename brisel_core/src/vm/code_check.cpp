#include "brisel_core/src/vm/code_check.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace brisel::vm {
namespace code_check_detail {

using Op = VMOpCode;

// The argument bound an instruction must respect, if any.
std::optional<CodeDefect> check_args(const Instruction& ins, std::uint64_t at, std::uint64_t n, const CodeTables& t) {
  const std::uint32_t a = ins.arg;
  auto below = [&](std::uint64_t v, std::uint64_t limit, CodeDefectKind k) -> std::optional<CodeDefect> {
    if (v < limit) return std::nullopt;
    return CodeDefect{k, at, a};
  };
  switch (ins.opcode) {
    case Op::LoadConst:
    case Op::MatchFail:
    case Op::CheckExcMatch:
    case Op::MakeStruct:
    case Op::MakeTrait:
    case Op::MakeEnum:
    case Op::MakeUnion:
      return below(a, t.constants, CodeDefectKind::ConstIndex);
    case Op::LoadScope:
    case Op::StoreScope:
    case Op::LoadGlobal:
    case Op::GetAttr:
    case Op::SetAttr:
    case Op::CheckNominal:
    case Op::PatchClosure:
      return below(a, t.names, CodeDefectKind::NameIndex);
    case Op::CallMethod:
      return below(call_method_name(a), t.names, CodeDefectKind::NameIndex);
    case Op::MakeFunction:
      return a == 0 ? std::nullopt : below(a - 1, t.names, CodeDefectKind::NameIndex);
    case Op::LoadLocal:
    case Op::StoreLocal:
      return below(a, t.nlocals, CodeDefectKind::SlotIndex);
    case Op::PushBlock:
      return below(push_block_first_slot(a), t.nlocals + 1, CodeDefectKind::SlotIndex);
    case Op::MatchPatternVM:
    case Op::MatchAssignPatternVM:
      return below(a, t.patterns, CodeDefectKind::PatternIndex);
    case Op::CheckUnion:
      return below(a, t.union_specs, CodeDefectKind::SpecIndex);
    case Op::CheckComposite:
      return below(a, t.composite_specs, CodeDefectKind::SpecIndex);
    case Op::CheckGeneric:
      return below(a, t.generic_specs, CodeDefectKind::SpecIndex);
    case Op::CheckType:
      return below(a, 9, CodeDefectKind::TypeKind);
    case Op::ForRangeInt: {
      const auto f = unpack_for_range_int(a);
      if (auto d = below(f.loop_slot, t.nlocals, CodeDefectKind::SlotIndex)) return d;
      if (auto d = below(f.stop_slot, t.nlocals, CodeDefectKind::SlotIndex)) return d;
      return below(at + f.exit_distance, n + 1, CodeDefectKind::JumpTarget);
    }
    case Op::ForRangeStep: {
      const auto f = unpack_for_range_step(a);
      if (auto d = below(f.loop_slot, t.nlocals, CodeDefectKind::SlotIndex)) return d;
      return below(f.head_index, n + 1, CodeDefectKind::JumpTarget);
    }
    default:
      if (is_absolute_jump(ins.opcode)) return below(a, n + 1, CodeDefectKind::JumpTarget);
      return std::nullopt;
  }
}

struct Effect {
  std::uint64_t pops;
  std::uint64_t pushes;
  bool known = true;  // false: the VM's effect for this argument is not pinned down
};

// Stack effect on the fall-through path (jumps are handled by the walker).
Effect effect_of(const Instruction& ins, DefaultsCounter defaults) {
  const std::uint64_t a = ins.arg;
  switch (ins.opcode) {
    case Op::Add: case Op::Sub: case Op::Mul: case Op::FloorDiv: case Op::Mod: case Op::Pow:
    case Op::Eq: case Op::Ne: case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge:
    case Op::BAnd: case Op::BOr: case Op::BXor: case Op::LShift: case Op::RShift:
    case Op::Div: case Op::In: case Op::NotIn: case Op::Is: case Op::IsNot:
    case Op::AddInt: case Op::AddFloat: case Op::SubInt: case Op::SubFloat:
    case Op::MulInt: case Op::MulFloat: case Op::DivFloat:
      return {2, 1};
    case Op::Neg: case Op::Pos: case Op::Not: case Op::BNot: case Op::ToBool: case Op::TypeOf:
    case Op::GetAttr: case Op::GetIter: case Op::MakeFunction:
    case Op::MatchPatternVM: case Op::MatchAssignPatternVM:
    case Op::CheckType: case Op::CheckNominal: case Op::CheckUnion: case Op::CheckComposite:
    case Op::CheckGeneric: case Op::CheckCallable:
      return {1, 1};
    case Op::SetAttr:
    case Op::PatchClosure:
      return {2, 0};
    case Op::GetItem:
      return {a == 1 ? 4u : 2u, 1, a <= 1};
    case Op::SetItem:
      return {3, 0};
    case Op::Broadcast:
      if (a & (kBroadcastNdRecursion | kBroadcastNdMap)) return {2, 1};
      return {(a & kBroadcastOperand) ? 3u : 2u, 1};
    case Op::NdRecursion:
    case Op::NdMap:
      return {a == 1 ? 1u : 2u, 1, a <= 1};
    case Op::NdEmptyTopos:
    case Op::LoadConst: case Op::LoadLocal: case Op::LoadScope: case Op::LoadGlobal:
    case Op::Globals: case Op::Locals: case Op::CheckExcMatch:
    case Op::MakeUnion:
      return {0, 1};
    case Op::LoadException:
      return {0, 1, a <= 1};
    case Op::StoreLocal: case Op::StoreScope: case Op::PopTop: case Op::BindMatch:
      return {1, 0};
    case Op::DupTop:
      return {1, 2};
    case Op::RotTwo:
      return {2, 2};
    case Op::Call: case Op::TailCall:
      return {a + 1, 1};
    case Op::CallKw:
      return {std::uint64_t{call_kw_positional(ins.arg)} + call_kw_keywords(ins.arg) + 2, 1};
    case Op::CallMethod:
      return {std::uint64_t{call_method_positional(ins.arg)} + 1, 1};
    case Op::BuildList: case Op::BuildTuple: case Op::BuildSet: case Op::BuildSlice: case Op::BuildString:
      return {a, 1};
    case Op::BuildDict:
      return {2 * a, 1};
    case Op::FormatValue:
      return {format_value_has_spec(ins.arg) ? 2u : 1u, 1};
    case Op::UnpackSequence:
      return {1, a};
    case Op::UnpackEx:
      return {1, std::uint64_t{unpack_ex_before(ins.arg)} + unpack_ex_after(ins.arg) + 1};
    case Op::MakeStruct:
    case Op::MakeTrait: {
      const auto n = defaults(ins.arg);
      return {n.value_or(0), 0, n.has_value()};
    }
    case Op::Return:
      return {1, 0};
    case Op::Raise:
      return {a == 0 ? 1u : 0u, 0, a <= 1};
    case Op::Exit:
      return {a == 1 ? 1u : 0u, 0};
    default:  // Nop, Breakpoint, blocks, handlers, MakeEnum, MatchPattern, ...
      return {0, 0};
  }
}

constexpr std::uint64_t kUnvisited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kUnvisited - 1 - b ? kUnvisited - 1 : a + b; }

struct StackWalk {
  std::span<const Instruction> code;
  DefaultsCounter defaults;
  CodeBounds& out;
  std::vector<std::uint64_t> height;
  std::vector<std::size_t> work;

  void reach(std::uint64_t target, std::uint64_t h) {
    const std::uint64_t n = code.size();
    if (target >= n) {  // the end of the code (targets past it were reported already)
      out.reaches_end = true;
      return;
    }
    auto& slot = height[target];
    if (slot == kUnvisited) {
      slot = h;
      work.push_back(static_cast<std::size_t>(target));
    } else if (slot != h) {
      out.stack_exact = false;
    }
  }

  // Pops `k` values from a height, noting an underflow.
  std::uint64_t take(std::uint64_t h, std::uint64_t k) {
    if (h < k) {
      out.stack_exact = false;
      return 0;
    }
    return h - k;
  }

  void run() {
    if (code.empty()) {
      out.reaches_end = true;
      return;
    }
    height.assign(code.size(), kUnvisited);
    reach(0, 0);
    while (!work.empty()) {
      const std::size_t c = work.back();
      work.pop_back();
      const Instruction& ins = code[c];
      const std::uint64_t h = height[c];
      out.max_stack = std::max(out.max_stack, h);
      const std::uint64_t next = c + 1;
      switch (ins.opcode) {
        case Op::Jump:
          reach(ins.arg, h);
          break;
        case Op::JumpIfFalse:
        case Op::JumpIfTrue:
        case Op::JumpIfNone: {
          const auto after = take(h, 1);
          reach(ins.arg, after);
          reach(next, after);
          break;
        }
        case Op::JumpIfFalseOrPop:
        case Op::JumpIfTrueOrPop:
        case Op::JumpIfNotNoneOrPop:
          if (h < 1) out.stack_exact = false;
          reach(ins.arg, h);
          reach(next, take(h, 1));
          break;
        case Op::ForIter: {
          if (h < 1) out.stack_exact = false;
          const auto with_item = sat_add(h, 1);
          out.max_stack = std::max(out.max_stack, with_item);
          reach(ins.arg, take(h, 1));
          reach(next, with_item);
          break;
        }
        case Op::SetupExcept:
        case Op::SetupFinally:
          reach(ins.arg, h);
          reach(next, h);
          break;
        case Op::ForRangeInt:
          reach(c + unpack_for_range_int(ins.arg).exit_distance, h);
          reach(next, h);
          break;
        case Op::ForRangeStep:
          reach(unpack_for_range_step(ins.arg).head_index, h);
          break;
        default: {
          const Effect e = effect_of(ins, defaults);
          if (!e.known) out.stack_exact = false;
          const auto after = sat_add(take(h, e.pops), e.pushes);
          out.max_stack = std::max(out.max_stack, after);
          if (!is_terminator(ins.opcode)) reach(next, after);
          break;
        }
      }
    }
  }
};

std::string_view defect_text(CodeDefectKind k) {
  switch (k) {
    case CodeDefectKind::TooLong: return "code too long";
    case CodeDefectKind::BadOpcode: return "invalid opcode";
    case CodeDefectKind::ConstIndex: return "constant index out of range";
    case CodeDefectKind::NameIndex: return "name index out of range";
    case CodeDefectKind::SlotIndex: return "local slot out of range";
    case CodeDefectKind::PatternIndex: return "pattern index out of range";
    case CodeDefectKind::SpecIndex: return "type-spec index out of range";
    case CodeDefectKind::TypeKind: return "invalid primitive kind";
    case CodeDefectKind::JumpTarget: return "jump target out of range";
  }
  return "defect";
}

}  // namespace code_check_detail

CodeBounds analyse_code(std::span<const Instruction> code, const CodeTables& tables, DefaultsCounter defaults) {
  namespace d = code_check_detail;
  CodeBounds out;
  const std::uint64_t n = code.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    out.defect = CodeDefect{CodeDefectKind::TooLong, n, 0};
    out.stack_exact = false;
    return out;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto byte = static_cast<std::uint8_t>(code[i].opcode);
    if (!is_opcode_byte(byte)) {
      out.defect = CodeDefect{CodeDefectKind::BadOpcode, i, byte};
      out.stack_exact = false;
      return out;
    }
  }
  for (std::uint64_t i = 0; i < n && !out.defect; ++i) out.defect = d::check_args(code[i], i, n, tables);
  d::StackWalk{code, defaults, out, {}, {}}.run();
  return out;
}

std::string describe_code_defect(const CodeDefect& d, std::span<const Instruction> code) {
  if (d.kind == CodeDefectKind::TooLong) return fmt::format("{} ({} instructions)", code_check_detail::defect_text(d.kind), d.at);
  const std::string_view name = d.at < code.size() ? opcode_name(code[d.at].opcode) : std::string_view("?");
  return fmt::format("instruction {} ({}): {} (argument {})", d.at, name, code_check_detail::defect_text(d.kind), d.arg);
}

}  // namespace brisel::vm
