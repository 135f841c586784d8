// The structured rebuild: round trips through build, analysis and rebuild,
// the shapes the rebuild gives to code it cannot keep as written, and
// inputs deep and wide enough that a quadratic step or a recursion per
// level of nesting fails (by the test timeout or by the small stack).
#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

#include "brisel_core/tests/cfg_test_support.h"

namespace brisel::cfg {
namespace {

using ir::IROpCode;
using testing::nodes_eq;
using testing::round_trip;
using testing::sketch;
using testing::statements;

TEST(CfgRebuild, RoundTripsGiveEqualIR) {
  const char* cases[] = {
      "",
      "x = 1\ny = x + 2\nf(y)",
      "if a { b }\nc",
      "if a { b } else { c }\nd",
      "if a { if b { c } else { d } } else { e }\nf",
      "i = 0\nwhile i < 10 { i = i + 1 }\ni",
      "while a { while b { x } }",
      "s = 0\nfor i in xs { s = s + i }\ns",
      "for i in xs { if i { a } else { b } }",
      "match v { 1 => { a }\n _ => { b } }\nz",
      "x = 1\nreturn x",
      "while a { if b { x } else { continue } }",
  };
  for (const char* source : cases) {
    EXPECT_TRUE(nodes_eq(round_trip(statements(source)), statements(source)))
        << source << "\n  gives " << sketch(round_trip(statements(source)));
  }
}

TEST(CfgRebuild, CodeAfterAJumpMovesIntoTheOtherSide) {
  struct Case {
    const char* source;
    const char* rebuilt;  // the source the rebuild equals
  };
  const Case cases[] = {
      {"if a { b } elif c { d } else { e }", "if a { b } else { if c { d } else { e } }"},
      {"while w { if x { break }\n y }", "while w { if x { break } else { y } }"},
      {"if a { return 1 }\nb", "if a { return 1 } else { b }"},
      {"if a { } else { b }", "if a { } else { b }"},
      {"for i in xs { if i { continue }\n a\n b }", "for i in xs { if i { continue } else { a\n b } }"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(nodes_eq(round_trip(statements(c.source)), statements(c.rebuilt)))
        << c.source << "\n  gives " << sketch(round_trip(statements(c.source)));
  }
}

TEST(CfgRebuild, NopsAndExtraHeaderStatementsAreLeftOut) {
  ControlFlowGraph g = build_cfg(CfgBuilder("analyze"), statements("x = 1\nwhile w { y = 2 }"));
  analyze_cfg(g);
  g.blocks.at(0).statements[0].get<ir::Op>().opcode = IROpCode::Nop;
  g.blocks.at(2).statements.push_back(ir::IR(ir::Int{5}));  // header
  RegionContext ctx(g);
  EXPECT_TRUE(nodes_eq(rebuild_regions(ctx, 0, 1), statements("while w { y = 2 }")));

  ir::Nodes mixed = ir::nodes(ir::IR(ir::Op(IROpCode::Nop, ir::nodes(ir::IR(ir::Int{1})))), ir::IR(ir::Int{2}));
  EXPECT_EQ(sketch(statements_without_nops(mixed)), "2");
}

TEST(CfgRebuild, AnIfWithoutConditionGetsThePlaceholder) {
  ir::Nodes input = ir::nodes(ir::IR(ir::Op(IROpCode::OpIf, ir::nodes(ir::IR(ir::Tuple{})))));
  EXPECT_EQ(sketch(round_trip(std::move(input))), "OpIf[((Nop[true], OpBlock[]),)]");
}

TEST(CfgRebuild, ATwoWayBlockWithOtherEdgeKindsEndsTheRegion) {
  ControlFlowGraph g;
  const BlockId a = new_block(g, "entry");
  const BlockId b = new_block(g, "exit");
  const BlockId c = new_block(g, "c");
  g.entry = a;
  g.exit = b;
  g.blocks.at(a).statements.push_back(ir::IR(ir::Int{1}));
  g.blocks.at(c).statements.push_back(ir::IR(ir::Int{2}));
  add_edge(g, a, c, EdgeKind::Fallthrough);
  add_edge(g, a, b, EdgeKind::TrueBranch);
  analyze_cfg(g);
  RegionContext ctx(g);
  EXPECT_EQ(sketch(rebuild_regions(ctx, a, b)), "1");
}

TEST(CfgRebuild, ReachableBlocksFollowTheLastEdgeFirst) {
  ControlFlowGraph g = build_cfg(CfgBuilder("analyze"), statements("while w { if x { a } }"));
  analyze_cfg(g);
  // 0 entry, 2 header, 3 body, 4 exit of the loop, 5/6/7 then/else/merge.
  EXPECT_EQ(reachable_blocks(g, 0), (std::vector<BlockId>{0, 2, 4, 1, 3, 6, 7, 5}));
}

// Every two-way block of some lowered programs: the rebuild's merge search
// agrees with the literal one.
TEST(CfgRebuild, MergeSearchAgreesWithTheLiteralOne) {
  const char* sources[] = {
      "if a { if b { return 1 } } elif c { d } else { e }\nf",
      "while w { if x { break } elif y { continue } else { if z { return 2 } }\n q }",
      "for i in xs { if a { if b { break } else { c } } else { while d { if e { continue } } } }\nr",
      "if a { b } else { return 3 }\nif c { d }\nreturn 4",
  };
  for (const char* source : sources) {
    ControlFlowGraph g = build_cfg(CfgBuilder("analyze"), statements(source));
    analyze_cfg(g);
    RegionContext ctx(g);
    for (const auto& [id, block] : g.blocks) {
      if (block.successors.size() != 2) continue;
      const BlockId t = g.edges[block.successors[0]].to;
      const BlockId f = g.edges[block.successors[1]].to;
      for (BlockId stop : {*g.exit, id}) {
        EXPECT_EQ(region_detail::merge_block(ctx, id, t, f, stop),
                  region_detail::merge_block_literal(g, id, t, f, stop))
            << source << " at block " << id;
      }
    }
  }
}

// ---- deep and wide inputs ----------------------------------------------

ir::IR ref(const char* name) { return ir::IR(ir::Ref{name, -1, -1}); }
ir::IR block_of(ir::Nodes items) { return ir::IR(ir::Op(IROpCode::OpBlock, std::move(items))); }
ir::IR assign(const char* name, std::int64_t v) {
  return ir::IR(ir::Op(IROpCode::SetLocals,
                       ir::nodes(ir::IR(ir::Tuple{ir::nodes(ref(name))}), ir::IR(ir::Int{v}), ir::IR(ir::Bool{false}))));
}
ir::IR if_else(ir::IR cond, ir::Nodes then, ir::Nodes otherwise) {
  ir::IR branch(ir::Tuple{ir::nodes(std::move(cond), block_of(std::move(then)))});
  ir::Nodes args = ir::nodes(ir::IR(ir::Tuple{ir::nodes(std::move(branch))}));
  if (!otherwise.empty()) args.push_back(block_of(std::move(otherwise)));  // as the rebuild leaves it
  return ir::IR(ir::Op(IROpCode::OpIf, std::move(args)));
}
ir::IR while_loop(ir::IR cond, ir::Nodes body) {
  return ir::IR(ir::Op(IROpCode::OpWhile, ir::nodes(std::move(cond), block_of(std::move(body)))));
}
ir::IR for_loop(ir::Nodes body) {
  return ir::IR(ir::Op(IROpCode::OpFor, ir::nodes(ref("i"), ref("xs"), block_of(std::move(body)))));
}

// The same statements built twice, one to lower and one to compare with.
ir::Nodes wide_module(int n) {
  ir::Nodes out;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: out.push_back(assign("x", i)); break;
      case 1: out.push_back(if_else(ref("c"), ir::nodes(assign("y", i)), ir::nodes(assign("z", i)))); break;
      case 2: out.push_back(while_loop(ref("w"), ir::nodes(assign("x", i)))); break;
      default: out.push_back(for_loop(ir::nodes(if_else(ref("c"), ir::nodes(assign("y", i)), {})))); break;
    }
  }
  return out;
}

// Ifs nested `depth` deep in their then sides, with a statement after
// each; with `loops`, every fourth level a while loop (whose header holds a
// copy of the whole loop, so loops are kept to the shallower nest).
ir::IR deep_nest(int depth, bool loops) {
  ir::IR inner = assign("x", 0);
  for (int level = depth; level-- > 0;) {
    if (loops && level % 4 == 3) inner = while_loop(ref("w"), ir::nodes(std::move(inner)));
    else inner = if_else(ref("c"), ir::nodes(std::move(inner), assign("y", level)), ir::nodes(assign("z", level)));
  }
  return inner;
}

// Runs `body` on a thread with a small stack, so a step that recursed once
// per level of nesting would overflow it.
void on_small_stack(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(CfgScale, WideModuleRoundTrips) {
  constexpr int kStatements = 40000;
  const ir::Nodes rebuilt = round_trip(wide_module(kStatements));
  EXPECT_TRUE(nodes_eq(rebuilt, wide_module(kStatements)));
}

TEST(CfgScale, DeepNestingRoundTripsOnASmallStack) {
  for (auto [depth, loops] : {std::pair{1000, true}, std::pair{50000, false}}) {
    bool equal = false;
    on_small_stack([&] {
      const ir::Nodes rebuilt = round_trip(ir::nodes(deep_nest(depth, loops)));
      equal = nodes_eq(rebuilt, ir::nodes(deep_nest(depth, loops)));
    });
    EXPECT_TRUE(equal) << "depth " << depth;
  }
}

}  // namespace
}  // namespace brisel::cfg
