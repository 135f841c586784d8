#include "brisel_core/src/pipeline/semantic/prepass.h"

#include <optional>
#include <string_view>
#include <utility>

namespace brisel::semantic {

namespace prepass_impl {

using ir::IR;
using ir::IROpCode;

std::optional<std::string_view> callee_name(const IR& func) {
  if (const auto* id = func.as<ir::Identifier>()) return id->name;
  if (const auto* ref = func.as<ir::Ref>()) return ref->name;
  return std::nullopt;
}

// The intrinsic a call stands for and how many arguments it takes.
std::optional<std::pair<IROpCode, std::size_t>> intrinsic_of(std::string_view name) {
  if (name == "typeof") return std::pair{IROpCode::TypeOf, std::size_t{1}};
  if (name == "locals") return std::pair{IROpCode::Locals, std::size_t{0}};
  if (name == "globals") return std::pair{IROpCode::Globals, std::size_t{0}};
  if (name == "breakpoint") return std::pair{IROpCode::Breakpoint, std::size_t{0}};
  return std::nullopt;
}

void rewrite_in_place(IR& node) {
  ir::for_each_child(node, [](IR& child) { rewrite_in_place(child); });
  auto* call = node.as<ir::Call>();
  if (!call) return;
  call->tail = false;
  const auto name = callee_name(call->func);
  if (!name) return;
  const auto intrinsic = intrinsic_of(*name);
  if (!intrinsic || call->args.size() != intrinsic->second || !call->kwargs.empty()) return;
  IR op(ir::Op(intrinsic->first, std::move(call->args), {}, false, call->start_byte, call->end_byte));
  node = std::move(op);
}

}  // namespace prepass_impl

ir::IR rewrite_intrinsic_calls(const ir::IR& tree) {
  ir::IR out = ir::ir_clone(tree);
  prepass_impl::rewrite_in_place(out);
  return out;
}

void rewrite_intrinsic_calls_in_place(ir::IR& tree) { prepass_impl::rewrite_in_place(tree); }

}  // namespace brisel::semantic
