// Loop-invariant code motion: assignments whose value cannot change between
// the iterations of a `while` loop move into a block that runs once before
// the loop, guarded by the loop condition (a loop that runs zero times runs
// nothing extra); the statement left in the loop becomes a Nop.
//
//   preheader -> licm_guard -(condition true)-> licm_hoist -> header
//                           -(false)----------> licm_skip  -> header
//
// A loop is handled only when its header holds the `while` with a pure
// condition, nothing leaves its body but through the header, nothing in it
// calls (a nested loop's own statement aside) and it has exactly one entry
// from outside: with several, splitting only one entry edge would let the
// others bypass the moved assignments. A candidate is a single-name
// assignment of a pure operation, in a block that dominates every latch,
// whose operands are defined outside the loop, whose variable the loop
// assigns only there, and whose every read in the loop sees it.
//
// The SSA form sees only the assignments that stand directly in blocks: an
// assignment whose target or operands name something the loop binds any
// other way (inside a match, a try or a block statement, as a loop or
// pattern variable) stays where it is. Returns the number of
// statements moved; after a move the dominators are recomputed and the SSA
// form no longer matches the graph.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/cfg/ssa.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

std::uint64_t hoist_loop_invariants(ControlFlowGraph& g, const SsaInfo& ssa);

// A scalar literal or a Ref, or a pure operation of such (keyword values
// included).
bool is_hoistable_expr(const ir::IR& node);
// A Call or Broadcast anywhere, not looking into functions.
bool contains_call(const ir::IR& node);
// A return anywhere, or a break or continue that is not inside a nested
// loop (while `outside_nested_loop`); not looking into functions.
bool has_escaping_jump(const ir::IR& node, bool outside_nested_loop);
// The targets of every SetLocals in the subtree, not looking into functions.
void collect_assignment_names(const ir::IR& node, std::unordered_set<std::string>& names);
// Whether an Identifier or Ref of the subtree names a member of `names`.
bool references_any_name(const ir::IR& node, const std::unordered_set<std::string>& names);

}  // namespace brisel::cfg
