#include "brisel_core/src/vm/code_check.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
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
  switch (opcode_info(ins.opcode).arg) {
    case VMArg::Const: return below(a, t.constants, CodeDefectKind::ConstIndex);
    case VMArg::Name: return below(a, t.names, CodeDefectKind::NameIndex);
    case VMArg::OptName: return a == 0 ? std::nullopt : below(a - 1, t.names, CodeDefectKind::NameIndex);
    case VMArg::Slot: return below(a, t.nlocals, CodeDefectKind::SlotIndex);
    case VMArg::Abs: return below(a, n + 1, CodeDefectKind::JumpTarget);
    case VMArg::Pattern: return below(a, t.patterns, CodeDefectKind::PatternIndex);
    case VMArg::UnionSpec: return below(a, t.union_specs, CodeDefectKind::SpecIndex);
    case VMArg::CompositeSpec: return below(a, t.composite_specs, CodeDefectKind::SpecIndex);
    case VMArg::GenericSpec: return below(a, t.generic_specs, CodeDefectKind::SpecIndex);
    case VMArg::PrimKind: return below(a, 9, CodeDefectKind::TypeKind);
    case VMArg::None:
    case VMArg::Count:
    case VMArg::Mode:
      return std::nullopt;
    case VMArg::Packed:
      break;
  }
  switch (ins.opcode) {
    case Op::CallMethod:
      return below(call_method_name(a), t.names, CodeDefectKind::NameIndex);
    case Op::MakeFunction: {
      const std::uint32_t self = make_function_self_name(a);
      return self == 0 ? std::nullopt : below(self - 1, t.names, CodeDefectKind::NameIndex);
    }
    case Op::PushBlock:
      return below(push_block_first_slot(a), t.nlocals + 1, CodeDefectKind::SlotIndex);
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
    default:  // Broadcast, CallKw, FormatValue, UnpackEx: counts and flags only
      return std::nullopt;
  }
}

// What the walk knows of the frame's recorded match bindings, which decide
// whether BindMatch pops.
enum class Bindings : std::uint8_t {
  Absent,
  Present,
  Pending,  // present exactly when the value on top of the stack is not nil
  Unknown,
};

constexpr Bindings join(Bindings a, Bindings b) { return a == b ? a : Bindings::Unknown; }

struct Effect {
  std::uint64_t pops;
  std::uint64_t pushes;
  bool known = true;  // false: the VM's effect for this argument (or state) is not pinned down
};

// The stack effect of the rows whose table entry reads V.
Effect variable_effect(const Instruction& ins, DefaultsCounter defaults, Bindings bindings) {
  const std::uint64_t a = ins.arg;
  switch (ins.opcode) {
    case Op::GetItem:
      return {a == 1 ? 4u : 2u, 1, a <= 1};
    case Op::Broadcast:
      if (a & (kBroadcastNdRecursion | kBroadcastNdMap)) return {2, 1};
      return {(a & kBroadcastOperand) ? 3u : 2u, 1};
    case Op::NdRecursion:
    case Op::NdMap:
      return {a == 1 ? 1u : 2u, 1, a <= 1};
    case Op::LoadException:
      return {0, 1, a <= 1};
    case Op::Call:
    case Op::TailCall:
      return {a + 1, 1};
    case Op::CallKw:
      return {std::uint64_t{call_kw_positional(ins.arg)} + call_kw_keywords(ins.arg) + 2, 1};
    case Op::CallMethod:
      return {std::uint64_t{call_method_positional(ins.arg)} + 1, 1};
    case Op::MakeFunction:
      return {std::uint64_t{make_function_pushed_defaults(ins.arg)} + 1, 1};
    case Op::BuildList:
    case Op::BuildTuple:
    case Op::BuildSet:
    case Op::BuildSlice:
    case Op::BuildString:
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
      const auto n = defaults(ins.opcode, ins.arg);
      return {n.value_or(0), 0, n.has_value()};
    }
    case Op::BindMatch:
      // Pops the match result only when bindings are recorded; when the walk
      // cannot tell, the larger height is the sizing hint.
      return {bindings == Bindings::Present ? 1u : 0u, 0,
              bindings == Bindings::Absent || bindings == Bindings::Present};
    case Op::Raise:
      return {a == 0 ? 1u : 0u, 0, a <= 1};
    case Op::Exit:
      return {a == 1 ? 1u : 0u, 0};
    default:  // a V row without its case here: never certified
      return {0, 0, false};
  }
}

Effect effect_of(const Instruction& ins, DefaultsCounter defaults, Bindings bindings) {
  const OpcodeInfo& row = opcode_info(ins.opcode);
  if (row.pops == kVariableEffect || row.pushes == kVariableEffect) return variable_effect(ins, defaults, bindings);
  return {static_cast<std::uint64_t>(row.pops), static_cast<std::uint64_t>(row.pushes)};
}

constexpr std::uint64_t kUnvisited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kUnvisited - 1 - b ? kUnvisited - 1 : a + b; }

// One installed handler of a path's handler stack; stacks share their tails.
// Index 0 is the empty stack.
struct HandlerNode {
  std::uint64_t target = 0;
  std::uint64_t depth = 0;   // the operand-stack height at the setup
  std::uint64_t floor = 0;   // the greatest depth of this handler and those below it
  std::uint32_t parent = 0;
  bool is_finally = false;
};

// The state a path reaches an instruction with.
struct PathState {
  std::uint64_t height = 0;
  std::uint32_t handlers = 0;
  Bindings bindings = Bindings::Absent;
};

// Walks every path once per instruction (again when what it knows of the
// bindings gets less precise). An instruction reached with two heights or two
// handler stacks keeps the first and makes the code inexact. Handlers: the
// VM cuts the stack to the setup's height when it enters a handler, which
// gives that height only if nothing below it was popped while the handler was
// installed, so such a pop makes the code inexact; a Return under a finally
// handler enters it with the return value on top (one above the setup's
// height), which differs from the exception entry and so is inexact too.
struct StackWalk {
  StackWalk(std::span<const Instruction> c, DefaultsCounter d, CodeBounds& o) : code(c), defaults(d), out(o) {}

  std::span<const Instruction> code;
  DefaultsCounter defaults;
  CodeBounds& out;
  std::vector<PathState> state;
  std::vector<std::size_t> work;
  std::vector<HandlerNode> nodes{HandlerNode{}};
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, bool>, std::uint32_t> node_ids;

  std::uint32_t push_handler(std::uint32_t parent, std::uint64_t target, std::uint64_t depth, bool is_finally) {
    const auto key = std::make_tuple(target, depth, parent, is_finally);
    if (auto it = node_ids.find(key); it != node_ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(HandlerNode{target, depth, std::max(depth, nodes[parent].floor), parent, is_finally});
    node_ids.emplace(key, id);
    return id;
  }

  void reach(std::uint64_t target, PathState s) {
    const std::uint64_t n = code.size();
    if (target >= n) {  // the end of the code (targets past it were reported already)
      out.reaches_end = true;
      return;
    }
    auto& slot = state[target];
    if (slot.height == kUnvisited) {
      slot = s;
      work.push_back(static_cast<std::size_t>(target));
      return;
    }
    if (slot.height != s.height || slot.handlers != s.handlers) out.stack_exact = false;
    const Bindings joined = join(slot.bindings, s.bindings);
    if (joined != slot.bindings) {
      slot.bindings = joined;
      work.push_back(static_cast<std::size_t>(target));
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
    state.assign(code.size(), PathState{kUnvisited, 0, Bindings::Absent});
    reach(0, PathState{});
    while (!work.empty()) {
      const std::size_t c = work.back();
      work.pop_back();
      step(c, state[c]);
    }
  }

  void step(std::size_t c, const PathState s) {
    const Instruction& ins = code[c];
    const OpcodeInfo& row = opcode_info(ins.opcode);
    const std::uint64_t h = s.height;
    out.max_stack = std::max(out.max_stack, h);

    const Effect e = effect_of(ins, defaults, s.bindings);
    if (!e.known) out.stack_exact = false;
    const std::uint64_t popped = take(h, e.pops);
    if (popped < nodes[s.handlers].floor) out.stack_exact = false;
    const std::uint64_t after = sat_add(popped, e.pushes);
    out.max_stack = std::max(out.max_stack, after);

    Bindings next_b = s.bindings;
    Bindings jump_b = s.bindings;
    switch (ins.opcode) {
      case Op::MatchPatternVM: next_b = Bindings::Pending; break;
      case Op::MatchAssignPatternVM: next_b = Bindings::Present; break;
      case Op::DupTop: break;  // a Pending result is copied to the top
      case Op::JumpIfNone:
        if (s.bindings == Bindings::Pending) jump_b = Bindings::Absent, next_b = Bindings::Present;
        break;
      case Op::JumpIfNotNoneOrPop:
        if (s.bindings == Bindings::Pending) jump_b = Bindings::Present, next_b = Bindings::Absent;
        break;
      default:
        if (s.bindings == Bindings::Pending) jump_b = next_b = Bindings::Unknown;
        break;
    }

    std::uint32_t next_handlers = s.handlers;
    if (ins.opcode == Op::SetupExcept || ins.opcode == Op::SetupFinally) {
      const bool is_finally = ins.opcode == Op::SetupFinally;
      next_handlers = push_handler(s.handlers, ins.arg, h, is_finally);
      reach(ins.arg, PathState{h, s.handlers, Bindings::Unknown});
    } else {
      if (ins.opcode == Op::PopHandler) next_handlers = nodes[s.handlers].parent;
      if (row.flags & kOpJumps)
        reach(jump_target(ins, c), PathState{(row.flags & kOpKeepOnJump) ? h : popped, next_handlers, jump_b});
      if (ins.opcode == Op::Return) enter_finally_with_return(s.handlers);
    }
    if (!(row.flags & (kOpGoto | kOpTerminator | kOpAlwaysRaises))) reach(c + 1, PathState{after, next_handlers, next_b});
  }

  // A Return under a finally handler: the VM drops the except handlers above
  // it and enters it with the return value pushed after the cut.
  void enter_finally_with_return(std::uint32_t handlers) {
    for (std::uint32_t id = handlers; id != 0; id = nodes[id].parent) {
      const HandlerNode& node = nodes[id];
      if (!node.is_finally) continue;
      reach(node.target, PathState{sat_add(node.depth, 1), node.parent, Bindings::Unknown});
      return;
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
  d::StackWalk(code, defaults, out).run();
  if (out.max_stack > std::max(kMaxReservedStack, n)) out.stack_exact = false;
  out.runs_unchecked = !out.defect && out.stack_exact && !out.reaches_end;
  return out;
}

std::string describe_code_defect(const CodeDefect& d, std::span<const Instruction> code) {
  if (d.kind == CodeDefectKind::TooLong) return fmt::format("{} ({} instructions)", code_check_detail::defect_text(d.kind), d.at);
  const std::string_view name = d.at < code.size() ? opcode_name(code[d.at].opcode) : std::string_view("?");
  return fmt::format("instruction {} ({}): {} (argument {})", d.at, name, code_check_detail::defect_text(d.kind), d.arg);
}

}  // namespace brisel::vm
