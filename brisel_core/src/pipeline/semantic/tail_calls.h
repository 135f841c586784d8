// Tail-call marking: a copy of a tree in which every Call in tail position
// of a function body has its `tail` flag set and every other Call has it
// cleared (stale marks are overwritten). Only calls of a plain name (callee
// an Identifier or Ref) are ever marked.
//
// Tail position starts at the body (argument 1) of an OpLambda or FnDef and
// flows only through OpReturn (its arguments), OpBlock (its last
// statement), OpIf (the bodies of its (condition, body) branch pairs and its
// else part) and OpMatch (the body, element 2, of each case of more than two
// elements). Every other child, keyword values included, is marked with
// false; top-level statements are never in tail position. Marking twice
// gives an equal tree.
//
// The tail_mark_* operations carry the per-construct rule: each takes the
// argument list of one operation and returns the marked copies, same length
// and order.
#pragma once

#include <cstddef>
#include <span>

#include "brisel_core/src/ir/ir.h"

namespace brisel::semantic {

// A new tree; `node` is not changed. The driver starts with in_tail false.
ir::IR mark_tail_calls(const ir::IR& node, bool in_tail);
// The same marking done on `node` itself.
void mark_tail_calls_in_place(ir::IR& node, bool in_tail);
// mark_tail_calls with in_tail false on each node, in order.
ir::Nodes mark_tail_calls_each(std::span<const ir::IR> nodes);

// OpReturn: every argument with `tail`.
ir::Nodes tail_mark_return_args(std::span<const ir::IR> args, bool tail);
// OpBlock: the statement at `last_index` with `tail`, the others false.
ir::Nodes tail_mark_block_statements(std::span<const ir::IR> statements, bool tail, std::size_t last_index);
// OpLambda / FnDef: argument 1 (the body) with true, the others false.
ir::Nodes tail_mark_function_args(std::span<const ir::IR> args);
// OpIf: argument 0, when a List or Tuple, rebuilt as the same kind with each
// branch that is a Tuple of exactly two elements becoming (condition false,
// body `tail`) and any other branch marked false as a whole; argument 0 of
// another kind false; argument 1 (the else part) `tail`; further ones false.
ir::Nodes tail_mark_if_args(std::span<const ir::IR> args, bool tail);
// OpMatch: argument 1, when a List or Tuple, rebuilt as the same kind with
// each case that is a Tuple of more than two elements keeping its length,
// element 2 (the body) marked `tail` and the others false, and any other
// case marked false as a whole; every other argument false.
ir::Nodes tail_mark_match_args(std::span<const ir::IR> args, bool tail);

}  // namespace brisel::semantic
