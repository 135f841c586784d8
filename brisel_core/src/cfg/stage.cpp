/*
 * Runs one IR tree through the control-flow graph and back: its statements are moved into the
 * graph, the passes edit the graph's blocks in place, and the regions between entry and exit
 * become the new Program. The passes share the graph and an SsaInfo describing it, so their order
 * matters.
 */
#include "brisel_core/src/cfg/stage.h"

#include <utility>

#include "brisel_core/src/cfg/analysis.h"
#include "brisel_core/src/cfg/builder.h"
#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/cfg/loop_invariants.h"
#include "brisel_core/src/cfg/region.h"
#include "brisel_core/src/cfg/ssa.h"
#include "brisel_core/src/cfg/ssa_dse.h"
#include "brisel_core/src/cfg/ssa_gvn.h"

namespace brisel::cfg {

ir::IR run_cfg_stage(ir::IR tree) {
  ir::Nodes statements;
  if (auto* program = tree.as<ir::Program>()) statements = std::move(program->items);
  else statements = ir::nodes(std::move(tree));

  ControlFlowGraph graph = build_cfg(CfgBuilder("analyze"), std::move(statements));
  analyze_cfg(graph);
  {
    SsaInfo ssa = build_ssa(graph);
    // Hoisting changes the blocks, so SSA data built before it would no longer match them.
    if (hoist_loop_invariants(graph, ssa) > 0) ssa = build_ssa(graph);
    for (const auto& [block, index] : eliminate_dead_stores(graph, ssa)) {
      BasicBlock* b = get_block(graph, block);
      // Entries naming a missing block or a position past its statements are skipped.
      if (!b || index >= b->statements.size()) continue;
      if (auto* op = b->statements[index].as<ir::Op>()) op->opcode = ir::IROpCode::Nop;
    }
    // Dead stores keep their positions as Nops, so the same table serves.
    const GvnResult numbering = number_values(graph, ssa);
    apply_value_numbering(graph, ssa, numbering);
  }

  ir::Nodes rebuilt;
  // Without both an entry and an exit the result is an empty Program.
  if (graph.entry && graph.exit) {
    RegionContext ctx(graph);
    rebuilt = rebuild_regions(ctx, *graph.entry, *graph.exit);
  }
  return ir::IR(ir::Program{std::move(rebuilt)});
}

}  // namespace brisel::cfg
