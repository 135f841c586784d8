// The SSA side table of a control-flow graph built from real source text:
// versions, reads per statement, phis at joins and loop headers, and the
// phis that trivial-phi removal replaces.
#include <gtest/gtest.h>

#include "brisel_core/src/cfg/ssa.h"
#include "brisel_core/tests/cfg_test_support.h"

namespace brisel::cfg {
namespace {

using testing::block;
using testing::graph_of;

struct Built {
  ControlFlowGraph g;
  SsaInfo ssa;
};

Built ssa_of(std::string_view source) {
  Built b{graph_of(source), {}};
  analyze_cfg(b.g);
  b.ssa = build_ssa(b.g);
  return b;
}

// "x0" for version 0 of x.
std::string name(const SsaInfo& ssa, SsaValue v) { return ssa.var_names.at(v.var) + std::to_string(v.version); }

// The reads of the statement, "x0 y1".
std::string uses(const SsaInfo& ssa, BlockId b, std::size_t i) {
  const auto it = ssa.statement_uses.find({b, i});
  if (it == ssa.statement_uses.end()) return "-";
  std::string out;
  for (SsaValue v : it->second) out += (out.empty() ? "" : " ") + name(ssa, v);
  return out;
}

// The phis of a block with their operands, "x2(x0, x1)", and the block's
// final definition of each phi's variable after "->".
std::string phis(const SsaInfo& ssa, BlockId b) {
  std::string out;
  const BlockSsa& st = ssa.block_states.at(b);
  for (const Phi& phi : st.phis) {
    if (!out.empty()) out += "; ";
    out += name(ssa, SsaValue{phi.var, phi.version}) + "(";
    for (std::size_t i = 0; i < phi.operands.size(); ++i) {
      out += (i ? ", " : "") + (phi.operands[i] ? name(ssa, *phi.operands[i]) : std::string("-"));
    }
    out += ") -> " + name(ssa, st.current_defs.at(phi.var));
  }
  return out;
}

SsaValue value(const SsaInfo& ssa, std::string_view var, std::uint32_t version) {
  return SsaValue{*var_id(ssa, var), version};
}

TEST(CfgSsa, StraightLineVersionsAndReads) {
  const Built b = ssa_of("x = 1\ny = x\nx = 2\nz = x");
  const SsaInfo& s = b.ssa;
  EXPECT_EQ(uses(s, 0, 0), "-");
  EXPECT_EQ(uses(s, 0, 1), "x0");
  EXPECT_EQ(uses(s, 0, 3), "x1");
  EXPECT_EQ(name(s, s.block_states.at(0).current_defs.at(*var_id(s, "x"))), "x1");
  EXPECT_EQ(name(s, s.block_states.at(0).current_defs.at(*var_id(s, "y"))), "y0");
  EXPECT_EQ(name(s, s.block_states.at(0).current_defs.at(*var_id(s, "z"))), "z0");
  EXPECT_EQ(phis(s, 0), "");
  const DefSite site = s.def_sites.at(value(s, "x", 1));
  EXPECT_EQ(site.kind, DefSite::Kind::Statement);
  EXPECT_EQ(site.block, 0u);
  EXPECT_EQ(site.index, 2u);
  // x = x + 1 reads the version before and defines the next one.
  const Built inc = ssa_of("x = 1\nx = x + 1\nx");
  EXPECT_EQ(uses(inc.ssa, 0, 1), "x0");
  EXPECT_EQ(uses(inc.ssa, 0, 2), "x1");
}

TEST(CfgSsa, AReadBeforeAnyAssignmentSeesTheEntryPhi) {
  const Built b = ssa_of("y = x\nx = 2\nprint(x, q)");
  const SsaInfo& s = b.ssa;
  EXPECT_EQ(uses(s, 0, 0), "x0");
  EXPECT_EQ(s.def_sites.at(value(s, "x", 0)).kind, DefSite::Kind::Phi);
  ASSERT_EQ(s.block_states.at(0).phis.size(), 1u);
  EXPECT_TRUE(s.block_states.at(0).phis[0].operands.empty());
  EXPECT_EQ(s.def_sites.at(value(s, "x", 1)).kind, DefSite::Kind::Statement);
  // q and print are not assigned anywhere: not variables, not reads.
  EXPECT_EQ(uses(s, 0, 2), "x1");
  EXPECT_FALSE(var_id(s, "q"));
  const Built untracked = ssa_of("a = 1\nprint(q)");
  EXPECT_EQ(untracked.ssa.statement_uses.count({0, 1}), 0u);
}

TEST(CfgSsa, JoinsGetPhisAndTrivialOnesAreReplaced) {
  {
    const Built b = ssa_of("if c { x = 1 } else { x = 2 }\ny = x");
    const BlockId merge = block(b.g, "if_merge").id;
    // Reverse postorder takes the else side first (x0); the operands follow
    // the merge block's edges, then side first.
    EXPECT_EQ(uses(b.ssa, block(b.g, "if_then").id, 0), "-");
    EXPECT_EQ(b.ssa.def_sites.at(value(b.ssa, "x", 1)).block, block(b.g, "if_then").id);
    EXPECT_EQ(phis(b.ssa, merge), "x2(x1, x0) -> x2");
    EXPECT_EQ(uses(b.ssa, merge, 0), "x2");
    EXPECT_EQ(resolve_value(b.ssa, value(b.ssa, "x", 2)), value(b.ssa, "x", 2));
  }
  {
    // Neither side assigns x: the merge phi names x0 twice and gives way to
    // it, staying in the block's list and in the definitions.
    const Built b = ssa_of("x = 1\nif c { y = 1 } else { y = 2 }\nz = x");
    const BlockId merge = block(b.g, "if_merge").id;
    EXPECT_EQ(phis(b.ssa, merge), "x1(x0, x0) -> x0");
    EXPECT_EQ(uses(b.ssa, merge, 0), "x0");
    EXPECT_EQ(b.ssa.def_sites.at(value(b.ssa, "x", 1)).kind, DefSite::Kind::Phi);
    EXPECT_EQ(resolve_value(b.ssa, value(b.ssa, "x", 1)), value(b.ssa, "x", 0));
  }
}

TEST(CfgSsa, LoopHeadersAreSealedLast) {
  const Built b = ssa_of("i = 0\nwhile i < n { i = i + 1 }\ni");
  const SsaInfo& s = b.ssa;
  const BlockId header = block(b.g, "while_header").id;
  const BlockId body = block(b.g, "while_body").id;
  // The header's statement is the whole loop: it reads i through a phi
  // made blind, completed from the value before the loop and the body's.
  EXPECT_EQ(uses(s, header, 0), "i1 i1 i1");  // condition, target, value
  EXPECT_EQ(phis(s, header), "i1(i0, i2) -> i1");
  EXPECT_EQ(uses(s, body, 0), "i1");
  EXPECT_EQ(uses(s, block(b.g, "while_exit").id, 0), "i1");
  EXPECT_TRUE(s.block_states.at(header).sealed);
  EXPECT_TRUE(s.block_states.at(header).incomplete_phis.empty());
}

TEST(CfgSsa, TupleTargetsDefineEachName) {
  ir::IR target(ir::Tuple{ir::nodes(ir::IR(ir::Ref{"a", -1, -1}), ir::IR(ir::Int{7}), ir::IR(ir::Identifier{"b"}))});
  ControlFlowGraph g = build_cfg(
      CfgBuilder("analyze"),
      ir::nodes(ir::IR(ir::Op(ir::IROpCode::SetLocals,
                              ir::nodes(std::move(target), ir::IR(ir::Int{1}), ir::IR(ir::Bool{true}))))));
  analyze_cfg(g);
  const SsaInfo s = build_ssa(g);
  ASSERT_EQ(s.var_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.def_sites.at(value(s, "a", 0)).index, 0u);
  EXPECT_EQ(s.def_sites.at(value(s, "b", 0)).index, 0u);
}

TEST(CfgSsa, WithoutAnEntryNothingIsNumbered) {
  ControlFlowGraph g = graph_of("x = 1\ny = x");
  g.entry.reset();
  const SsaInfo s = build_ssa(g);
  EXPECT_EQ(s.var_names.size(), 2u);
  EXPECT_TRUE(s.def_sites.empty());
  EXPECT_TRUE(s.statement_uses.empty());
  EXPECT_EQ(s.block_states.size(), g.blocks.size());
}

}  // namespace
}  // namespace brisel::cfg
