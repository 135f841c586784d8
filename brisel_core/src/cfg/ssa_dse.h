// Dead-store elimination over the SSA form: the positions of the simple
// stores that can go. Neither the graph nor the table is changed; the CFG
// stage turns each reported statement into a Nop.
//
// A simple store assigns one name (argument 2 false, one target) a scalar
// literal or a read of a tracked variable. It goes when no counted read
// uses the value it writes and, on every path from it, another simple store
// of the same name comes before the end of the graph, a return, any other
// statement, or a branch condition that is neither a literal nor a name
// only ever assigned literals. Removing a store takes back its reads, and
// the analysis goes on until nothing more goes. Stores inside the cases of
// a match are never removed, nor is a copy of a variable whose value may
// not be assigned yet (reading it fails): its value must come from an
// assignment earlier in its block or in a block that dominates it.
//
// A read counts when a statement makes it, when the value is live at the
// end of the exit block, or when it is an operand of a phi that counts: a
// phi counts when a statement reads it, the exit block ends with it, or it
// is an operand of a phi that counts. A phi that trivial-phi removal
// replaced and nothing reads any more keeps nothing alive; one still read
// through an older record keeps its operands (the replacing value) alive.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/cfg/ssa.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

using StatementSet = std::unordered_set<StatementPos, StatementPosHash>;

StatementSet eliminate_dead_stores(const ControlFlowGraph& g, const SsaInfo& ssa);

// The name a simple store assigns; nothing for any other statement.
std::optional<std::string> store_target(const ir::IR& statement, const SsaInfo& ssa);

// The blocks inside the cases of the graph's matches: from each case block
// of a block holding a match, every block reached up to that match's merge
// block without following a return, break or continue.
std::unordered_set<BlockId> match_region(const ControlFlowGraph& g);

// Adds the targets of every SetLocals inside `node` (itself included),
// looking through operations, calls, collections, dictionaries, slices and
// literal patterns, not into broadcasts.
void collect_nested_assignments(const ir::IR& node, std::unordered_set<std::string>& names);

}  // namespace brisel::cfg
