#include "brisel_core/src/cfg/stage.h"

#include <utility>

#include "brisel_core/src/cfg/analysis.h"
#include "brisel_core/src/cfg/builder.h"
#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/cfg/region.h"

namespace brisel::cfg {

ir::IR run_cfg_stage(ir::IR tree) {
  ir::Nodes statements;
  if (auto* program = tree.as<ir::Program>()) statements = std::move(program->items);
  else statements = ir::nodes(std::move(tree));

  ControlFlowGraph graph = build_cfg(CfgBuilder("analyze"), std::move(statements));
  analyze_cfg(graph);
  // SSA form, loop-invariant code motion, dead-store elimination and value
  // numbering take their turns here, on the analysed graph.

  ir::Nodes rebuilt;
  if (graph.entry && graph.exit) {
    RegionContext ctx(graph);
    rebuilt = rebuild_regions(ctx, *graph.entry, *graph.exit);
  }
  return ir::IR(ir::Program{std::move(rebuilt)});
}

}  // namespace brisel::cfg
