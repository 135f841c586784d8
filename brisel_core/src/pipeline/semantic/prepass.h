// The IR prepass: calls of four intrinsic names become their own operation
// nodes, before anything else of the semantic stage looks at the tree.
//   typeof(x)     -> Op TypeOf [x]    (exactly one argument, no keywords)
//   locals()      -> Op Locals []     (no arguments, no keywords)
//   globals()     -> Op Globals []
//   breakpoint()  -> Op Breakpoint []
// The callee must be an Identifier or Ref of exactly that name. The new Op
// has no keywords, tail mark false and the call's span. Every other Call is
// kept with its tail mark cleared.
#pragma once

#include "brisel_core/src/ir/ir.h"

namespace brisel::semantic {

// A rewritten copy; `tree` is not changed.
ir::IR rewrite_intrinsic_calls(const ir::IR& tree);
// The same rewrite done on `tree` itself.
void rewrite_intrinsic_calls_in_place(ir::IR& tree);

}  // namespace brisel::semantic
