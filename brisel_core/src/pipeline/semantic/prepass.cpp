#include "brisel_core/src/pipeline/semantic/prepass.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// A call of an intrinsic name, rewritten into its operation once its
// arguments have been rewritten.
void rewrite_node(IR& node) {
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

// Children before their parent, on a stack of its own: a left-associative
// chain of 10^5 operators is one IR level per operator, deeper than the
// native stack. A node is rewritten only after all its children, and a
// rewrite replaces the node where it stands, so the pointers still on the
// stack stay valid.
void rewrite_in_place(IR& root) {
  struct Visit {
    IR* node;
    bool children_done;
  };
  std::vector<Visit> stack{{&root, false}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.children_done) {
      rewrite_node(*v.node);
      continue;
    }
    stack.push_back({v.node, true});
    const std::size_t first = stack.size();
    ir::for_each_child(*v.node, [&stack](IR& child) { stack.push_back({&child, false}); });
    // Reversed, so that children are visited in field order as before.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
}

}  // namespace prepass_impl

ir::IR rewrite_intrinsic_calls(const ir::IR& tree) {
  ir::IR out = ir::ir_clone(tree);
  prepass_impl::rewrite_in_place(out);
  return out;
}

void rewrite_intrinsic_calls_in_place(ir::IR& tree) { prepass_impl::rewrite_in_place(tree); }

}  // namespace brisel::semantic
