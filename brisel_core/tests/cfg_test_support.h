// Helpers for the control-flow-graph tests: IR from real source text with
// every offset cleared (the nodes the rebuild makes carry none, so a round
// trip compares equal), block lookup by label, and one-line sketches of a
// block's statements and of the edges.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/cfg/analysis.h"
#include "brisel_core/src/cfg/builder.h"
#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/cfg/region.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/tests/semantic_test_support.h"

namespace brisel::cfg::testing {

// Clears the offsets of every Op and Call, and marks every Ref as generated.
inline void clear_offsets(ir::IR& root) {
  std::vector<ir::IR*> stack{&root};
  while (!stack.empty()) {
    ir::IR* node = stack.back();
    stack.pop_back();
    if (auto* op = node->as<ir::Op>()) op->start_byte = op->end_byte = 0;
    if (auto* call = node->as<ir::Call>()) call->start_byte = call->end_byte = 0;
    if (auto* ref = node->as<ir::Ref>()) ref->start = ref->end = -1;
    ir::for_each_child(*node, [&](ir::IR& child) { stack.push_back(&child); });
  }
}

inline ir::Nodes statements(std::string_view source) {
  ir::IR program = semantic::testing::parse(source);
  clear_offsets(program);
  return std::move(program.get<ir::Program>().items);
}

inline ControlFlowGraph graph_of(std::string_view source) {
  return build_cfg(CfgBuilder("analyze"), statements(source));
}

inline std::string sketch(const ir::IR& node) { return semantic::testing::sketch(node); }

inline std::string sketch(const ir::Nodes& nodes) {
  std::string out;
  for (const ir::IR& n : nodes) out += (out.empty() ? "" : "; ") + sketch(n);
  return out;
}

// The one block with this label.
inline const BasicBlock& block(const ControlFlowGraph& g, std::string_view label) {
  const BasicBlock* found = nullptr;
  for (const auto& [id, b] : g.blocks) {
    if (b.label == label) {
      EXPECT_EQ(found, nullptr) << "two blocks labelled " << label;
      found = &b;
    }
  }
  if (!found) ADD_FAILURE() << "no block labelled " << label;
  static const BasicBlock none;
  return found ? *found : none;
}

inline const char* kind_name(EdgeKind k) {
  switch (k) {
    case EdgeKind::BackEdge: return "Back";
    case EdgeKind::TrueBranch: return "True";
    case EdgeKind::FalseBranch: return "False";
    case EdgeKind::Fallthrough: return "Fall";
    case EdgeKind::Return: return "Return";
    case EdgeKind::Break: return "Break";
    case EdgeKind::Continue: return "Continue";
  }
  return "?";
}

// "0->1 Fall, 2->3 True", in edge order.
inline std::string edges(const ControlFlowGraph& g) {
  std::string out;
  for (const Edge& e : g.edges) {
    if (!out.empty()) out += ", ";
    out += std::to_string(e.from) + "->" + std::to_string(e.to) + " " + kind_name(e.kind);
  }
  return out;
}

// The labels of blocks 0, 1, ... in id order.
inline std::string labels(const ControlFlowGraph& g) {
  std::string out;
  for (BlockId id = 0; id < g.next_block_id; ++id) {
    if (!out.empty()) out += " ";
    const BasicBlock* b = get_block(g, id);
    out += b ? b->label : "-";
  }
  return out;
}

// Build, analyse and rebuild, as the driver's stage does.
inline ir::Nodes round_trip(ir::Nodes input) {
  ControlFlowGraph g = build_cfg(CfgBuilder("analyze"), std::move(input));
  analyze_cfg(g);
  RegionContext ctx(g);
  return rebuild_regions(ctx, *g.entry, *g.exit);
}

inline bool nodes_eq(const ir::Nodes& a, const ir::Nodes& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!ir::ir_eq(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace brisel::cfg::testing
