// The passes over the SSA form, from real source text: dead stores, value
// numbering and loop-invariant code motion, each through the whole stage
// (the program after the rebuild is compared with the expected program
// sent through the graph and back untouched) and, where the stage hides
// it, through the pass itself. Then deep and wide inputs.
#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/cfg/loop_invariants.h"
#include "brisel_core/src/cfg/ssa.h"
#include "brisel_core/src/cfg/ssa_dse.h"
#include "brisel_core/src/cfg/ssa_gvn.h"
#include "brisel_core/src/cfg/stage.h"
#include "brisel_core/tests/cfg_test_support.h"

namespace brisel::cfg {
namespace {

using ir::IROpCode;
using testing::block;
using testing::graph_of;
using testing::labels;
using testing::round_trip;
using testing::sketch;
using testing::statements;

std::string through_stage(std::string_view source) {
  return sketch(run_cfg_stage(ir::IR(ir::Program{statements(source)})).get<ir::Program>().items);
}

std::string untouched(std::string_view source) { return sketch(round_trip(statements(source))); }

struct Case {
  const char* source;
  const char* expected;  // the program the stage should give; nullptr: the source itself
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(through_stage(c.source), untouched(c.expected ? c.expected : c.source)) << c.source;
  }
}

TEST(CfgDeadStores, SimpleStoresOverwrittenOnEveryPathGo) {
  expect_cases({
      {"x = 1\nx = 2\nx", "x = 2\nx"},
      {"x = 1\nprint(x)\nx = 2", nullptr},  // read
      {"x = 1\nprint(y)\nx = 2", nullptr},  // the call is not a simple store
      {"x = 1\ny = 5\nx = 3\nx", "y = 5\nx = 3\nx"},
      {"x = 1", nullptr},                   // the walk reaches the exit
      {"x = f()\nx = 2\nx", nullptr},       // not a simple store
      {"x = 1\nif True { x = 2 } else { x = 3 }\nx", "if True { x = 2 } else { x = 3 }\nx"},
      {"flag = False\nx = 1\nif flag { x = 2 } else { x = 3 }\nx", "flag = False\nif flag { x = 2 } else { x = 3 }\nx"},
      {"c = f()\nx = 1\nif c { x = 2 } else { x = 3 }\nx", nullptr},
      // y = x goes, which takes back its read of x: then x = 1 goes too.
      {"x = 1\ny = x\nx = 2\ny = 3\n[x, y]", "x = 2\ny = 3\n[x, y]"},
      {"x = 1\nwhile w { x = 2 }\nx = 3", nullptr},  // the loop statement stops the walk
      // Reading z fails before z is assigned: the copy stays.
      {"y = z\ny = 1\nz = 5\ny", nullptr},
      {"if c { z = 1 }\ny = z\ny = 1\nz = 5\ny", nullptr},
  });
}

TEST(CfgDeadStores, MatchCasesAndGraphsWithoutAnExitKeepTheirStores) {
  ControlFlowGraph g = graph_of("match v { 1 => { x = 1\nx = 2 } }\nx = 3");
  analyze_cfg(g);
  EXPECT_TRUE(eliminate_dead_stores(g, build_ssa(g)).empty());
  // Outside a match the same case body loses its first store.
  ControlFlowGraph plain = graph_of("x = 1\nx = 2\nx = 3");
  analyze_cfg(plain);
  const SsaInfo ssa = build_ssa(plain);
  EXPECT_EQ(eliminate_dead_stores(plain, ssa), (StatementSet{{0, 0}, {0, 1}}));
  plain.exit.reset();
  EXPECT_TRUE(eliminate_dead_stores(plain, ssa).empty());
}

TEST(CfgValueNumbering, RepeatedPureExpressionsReadTheEarlierResult) {
  expect_cases({
      {"a = 1\nb = 2\nc = a + b\nd = a + b", "a = 1\nb = 2\nc = a + b\nd = c"},
      // c is assigned again: d reads a temporary copied right after c.
      {"a = 1\nb = 2\nc = a + b\nd = a + b\nc = 5\n[c, d]",
       "a = 1\nb = 2\nc = a + b\n__gvn0 = c\nd = __gvn0\nc = 5\n[c, d]"},
      {"__gvn0 = 0\na = 1\nc = a * 2\nd = a * 2\nc = 3",
       "__gvn0 = 0\na = 1\nc = a * 2\n__gvn1 = c\nd = __gvn1\nc = 3"},
      {"a = 1\nb = 2\nc = a + b\nd = b + a", nullptr},  // operand order counts
      {"a = 1\nb = 2\nif k { c = a + b }\nd = a + b", nullptr},
      {"a = 1\nb = 2\nc = a + b\nif k { d = a + b }", "a = 1\nb = 2\nc = a + b\nif k { d = c }"},
      {"a = 1\nc = a + 1\nd = a + 1.0\ne = a + 1", "a = 1\nc = a + 1\nd = a + 1.0\ne = c"},
      {"a = 1\nc = f(a) + 1\nd = f(a) + 1", nullptr},
      {"c = x + 1\nd = x + 1", nullptr},                   // x is no variable of the program
      {"a = g()\nc = a + 1\nd = a + 1", nullptr},          // a is not built from literals
      {"a = 1\nb = 2\nc = a + b\n(d, e) = a + b", nullptr},  // a target to unpack
  });
}

TEST(CfgValueNumbering, NamesBoundWhereTheGraphSeesNoAssignmentAreNotTrusted) {
  expect_cases({
      {"a = 1\nc = a + 1\ntry { a = 5 } except { e: ValueError => { } }\nd = a + 1\nd", nullptr},
      {"a = 1\nc = a + 1\n{ a = 5 }\nd = a + 1", nullptr},
      {"a = 1\nc = a + 1\nmatch v { 1 => { a = 2 } }\nd = a + 1", nullptr},
      {"e = 1\nc = e + 1\ntry { g() } except { e: ValueError => { } }\nd = e + 1", nullptr},
      {"a = 1\nc = a + 1\nh = () => { a = 3 }\nd = a + 1", nullptr},
  });
  // A repeated expression inside a case of a match is left alone (the
  // rebuild keeps the match statement as it was written).
  ControlFlowGraph g = graph_of("a = 1\nmatch v { 1 => { c = a + 1\nc = 2\nd = a + 1 } }");
  analyze_cfg(g);
  const SsaInfo ssa = build_ssa(g);
  EXPECT_EQ(number_values(g, ssa).count, 0u);
}

TEST(CfgValueNumbering, KeysAndAGraphWithoutAnEntry) {
  const ir::Nodes s = statements("c = a + 1.5 + \"s\"");
  EXPECT_FALSE(expression_key(s[0], {}));  // the nested Add is no operand
  const ir::Nodes flat = statements("c = a - 2");
  const SsaValue a{3, 1};
  const auto key = expression_key(flat[0], std::vector<SsaValue>{a});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->opcode, IROpCode::Sub);
  EXPECT_EQ(key->operands, (std::vector<ExprOperand>{a, std::int64_t{2}}));
  EXPECT_FALSE(expression_key(flat[0], {}));                                    // a use short
  EXPECT_FALSE(expression_key(flat[0], std::vector<SsaValue>{a, a}));           // a use left over
  EXPECT_EQ(pure_opcodes().size(), 25u);

  ControlFlowGraph g = graph_of("a = 1\nc = a + 1\nd = a + 1");
  analyze_cfg(g);
  const SsaInfo ssa = build_ssa(g);
  g.entry.reset();
  const GvnResult none = number_values(g, ssa);
  EXPECT_TRUE(none.replacements.empty());
  EXPECT_EQ(apply_value_numbering(g, ssa, none), 0u);
}

// ---- loop-invariant code motion ------------------------------------------

struct Hoisted {
  ControlFlowGraph g;
  std::uint64_t moved = 0;
};

Hoisted hoist(std::string_view source) {
  Hoisted h{graph_of(source), 0};
  analyze_cfg(h.g);
  h.moved = hoist_loop_invariants(h.g, build_ssa(h.g));
  return h;
}

TEST(CfgLoopInvariants, AnInvariantAssignmentMovesBeforeTheLoop) {
  Hoisted h = hoist("a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\ni = i + 1 }");
  EXPECT_EQ(h.moved, 1u);
  EXPECT_EQ(labels(h.g), "entry exit while_header while_body while_exit licm_guard licm_hoist licm_skip");
  EXPECT_EQ(sketch(block(h.g, "licm_hoist").statements), "SetLocals[(x@-,), Mul[a@-, b@-], false]");
  EXPECT_EQ(sketch(*block(h.g, "licm_guard").condition), "Lt[i@-, n@-]");
  EXPECT_EQ(sketch(block(h.g, "while_body").statements), "Nop[(x@-,), Mul[a@-, b@-], false]; SetLocals[(i@-,), Add[i@-, 1], false]");
  // The stage gives the guarded assignment and the loop without it.
  EXPECT_EQ(through_stage("a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\ni = i + 1 }"),
            untouched("a = 1\nb = 2\ni = 0\nif i < n { x = a * b }\nwhile i < n { i = i + 1 }"));
  // Two loops: both move, and the count is their sum.
  EXPECT_EQ(hoist("a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\ni = i + 1 }\nwhile i > 0 { y = a - b\ni = i - 1 }").moved, 2u);
}

TEST(CfgLoopInvariants, LoopsAndStatementsThatMustStay) {
  const char* cases[] = {
      "a = 1\nb = 2\ni = 0\nwhile i < n { y = y + 1\ni = i + 1 }",           // operand defined in the loop
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = f(a)\ni = i + 1 }",            // the value calls
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\nprint(i)\ni = i + 1 }", // the loop calls
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\nif i > 3 { break }\ni = i + 1 }",
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\nmatch i { 3 => { return 1 } }\ni = i + 1 }",
      "a = 1\nb = 2\ni = 0\nwhile i < f(n) { x = a * b\ni = i + 1 }",        // the condition calls
      "a = 1\nb = 2\nfor i in xs { x = a * b }",
      "a = 1\nb = 2\ni = 0\nwhile i < n { if i > 2 { x = a * b }\ni = i + 1 }",  // not on every iteration
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\nx = a + b\ni = i + 1 }",    // assigned twice
      "a = 1\nb = 2\ni = 0\nwhile i < n { z = x\nx = a * b\ni = i + 1 }",        // read before it, from the last iteration
      "a = 1\nb = 2\ni = 0\nwhile i < x { x = a * b\ni = i + 1 }",               // the condition reads it
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = 2 * 3\ni = i + 1 }",               // reads no variable
      // The loop rebinds an operand where the SSA form does not see it.
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\ntry { a = a + 1 } except { e: ValueError => { } }\ni = i + 1 }",
      "a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\nfor a in xs { i = i + 1 } }",
  };
  for (const char* source : cases) {
    Hoisted h = hoist(source);
    EXPECT_EQ(h.moved, 0u) << source;
    EXPECT_EQ(labels(h.g).find("licm"), std::string::npos) << source;
  }
}

TEST(CfgLoopInvariants, EntriesFromOutside) {
  // An entry from a block with two successors gets a preheader of its own.
  {
    ControlFlowGraph g = graph_of("a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\ni = i + 1 }");
    add_edge(g, *g.entry, *g.exit, EdgeKind::FalseBranch);
    analyze_cfg(g);
    EXPECT_EQ(hoist_loop_invariants(g, build_ssa(g)), 1u);
    EXPECT_EQ(labels(g), "entry exit while_header while_body while_exit preheader licm_guard licm_hoist licm_skip");
  }
  // A second entry from outside would bypass a hoisted assignment: the
  // loop is left alone.
  {
    ControlFlowGraph g = graph_of("a = 1\nb = 2\ni = 0\nwhile i < n { x = a * b\ni = i + 1 }");
    const BlockId side = new_block(g, "side");
    add_edge(g, side, block(g, "while_header").id, EdgeKind::Fallthrough);
    analyze_cfg(g);
    ASSERT_EQ(find_natural_loops(g).size(), 1u);
    const std::size_t edges_before = g.edges.size();
    EXPECT_EQ(hoist_loop_invariants(g, build_ssa(g)), 0u);
    EXPECT_EQ(g.edges.size(), edges_before);
    EXPECT_EQ(labels(g), "entry exit while_header while_body while_exit side");
  }
}

TEST(CfgLoopInvariants, ExpressionTests) {
  const ir::Nodes s = statements("a * -b + 1\nf(a) + 1\n() => { g() }\n[h()]\nx");
  EXPECT_TRUE(is_hoistable_expr(s[0]));
  EXPECT_FALSE(is_hoistable_expr(s[1]));
  EXPECT_FALSE(is_hoistable_expr(ir::IR(ir::Bytes{{1, 2}})));
  EXPECT_TRUE(contains_call(s[1]));
  EXPECT_FALSE(contains_call(s[2]));  // inside a function
  EXPECT_TRUE(contains_call(s[3]));
  EXPECT_FALSE(contains_call(s[4]));
  const ir::Nodes jumps = statements("while a { break }\nif a { continue }\nif a { return 1 }\n() => { return 2 }");
  EXPECT_FALSE(has_escaping_jump(jumps[0], true));
  EXPECT_TRUE(has_escaping_jump(jumps[1], true));
  EXPECT_FALSE(has_escaping_jump(jumps[1], false));
  EXPECT_TRUE(has_escaping_jump(jumps[2], false));
  EXPECT_FALSE(has_escaping_jump(jumps[3], true));
}

// ---- deep and wide inputs ---------------------------------------------------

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

// Every kind of statement the passes rewrite, `n` statements in all.
std::string wide_program(int n) {
  std::string out = "a = 1\nb = 2\ni = 0\n";
  for (int k = 0; k < n; ++k) {
    const std::string v = "v" + std::to_string(k % 50);
    switch (k % 5) {
      case 0: out += v + " = 1\n"; break;
      case 1: out += v + " = a + b\n"; break;
      case 2: out += "if c { " + v + " = a + b } else { " + v + " = 3 }\n"; break;
      case 3: out += "while i < n { " + v + " = a * b\ni = i + 1 }\n"; break;
      default: out += "print(" + v + ")\n"; break;
    }
  }
  return out;
}

// Ifs nested `depth` deep, a while loop every fourth level (with an
// invariant), and on the other levels a dead store or a repeated
// expression. A loop header holds the whole loop, so the loops' bodies are
// kept small.
std::string deep_program(int depth) {
  std::string open, close;
  for (int level = 0; level < depth; ++level) {
    if (level % 4 == 3) {
      open += "while i < n { z = a * b\ni = i + 1\n";
    } else {
      open += level % 2 ? "if c { y = a + b\n" : "if c { x = 1\nx = 2\n";
    }
    close = (level % 4 == 3 ? "}\n" : "} else { w = 1 }\n") + close;
  }
  return "a = 1\nb = 2\ni = 0\n" + open + "q = a + b\n" + close;
}

TEST(CfgScale, WideAndDeepProgramsGoThroughTheStage) {
  {
    // Every store's walk passes the branches of all the ifs after it (the
    // flag is only ever assigned a literal) before it reaches the end.
    std::string chain = "flag = True\n";
    for (int k = 0; k < 10000; ++k) {
      chain += "if flag { v" + std::to_string(k) + " = 1 } else { v" + std::to_string(k) + " = 2 }\n";
    }
    EXPECT_EQ(through_stage(chain), untouched(chain));
  }
  {
    const std::string program = wide_program(10000);
    const std::string once = through_stage(program);
    EXPECT_NE(once, untouched(program));
    EXPECT_NE(once.find("__gvn"), std::string::npos);
  }
  // 500 levels of blocks: a tree of some 1,750 levels, within the depth the
  // front end converts.
  const std::string program = deep_program(500);
  ir::IR tree(ir::Program{statements(program)});
  ir::IR out;
  on_small_stack([&] { out = run_cfg_stage(std::move(tree)); });
  const std::string result = sketch(out.get<ir::Program>().items);
  EXPECT_EQ(result.find("Nop["), std::string::npos);
  EXPECT_EQ(result.find("SetLocals[(x@-,), 1, false]"), std::string::npos);  // every dead store went
  EXPECT_NE(result.find("OpIf[((Lt[i@-, n@-], OpBlock[SetLocals[(z@-,), Mul[a@-, b@-], false]"),
            std::string::npos);  // the innermost loop's invariant moved
}

}  // namespace
}  // namespace brisel::cfg
