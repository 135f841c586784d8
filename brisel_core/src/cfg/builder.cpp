/*
 * Turns structured statements into blocks and edges with an explicit last-in, first-out stack of
 * tasks in place of recursion. Lowering takes the top task, makes the blocks and edges known at
 * that point, and pushes the rest of the construct in reverse, so a nested body is finished before
 * the step that closes it. The CfgBuilder carries the state between steps: the graph, the current
 * block and the loop targets. A jump empties the current block, which stops the enclosing
 * sequence. build_cfg runs a whole list from entry to exit, while lower_to_cfg and lower_body
 * continue from the builder's present state.
 */
#include "brisel_core/src/cfg/builder.h"

#include <fmt/format.h>

#include <utility>

namespace brisel::cfg {

namespace builder_impl {

using ir::IROpCode;

// One pending step of the lowering. The steps a construct leaves behind run
// in the order a recursive lowering would take them, so blocks get the same
// ids.
struct Task {
  enum class Kind : std::uint8_t {
    Statement,    // lower_to_cfg(node)
    Body,         // lower_body(node)
    Sequence,     // the statements of `nodes` from `next`, while a block is current
    SetCurrent,   // make `block` current
    CloseBranch,  // fall through from the current block to `block`
    CloseLoop,    // back edge to `block` (the header), pop the loop, `other` (exit) current
    MatchCase,    // case block `index` of a match whose block before is `from`
  };
  Kind kind = Kind::Statement;
  ir::IR node;
  ir::Nodes nodes;
  std::size_t next = 0;
  BlockId block = 0;
  BlockId other = 0;
  std::optional<BlockId> from;
  std::size_t index = 0;
  // Tells a match case that has a body from one without; MatchCase is the kind that reads it.
  bool has_node = false;
};

Task statement_task(ir::IR node) {
  Task t;
  t.kind = Task::Kind::Statement;
  t.node = std::move(node);
  t.has_node = true;
  return t;
}

Task body_task(ir::IR node) {
  Task t;
  t.kind = Task::Kind::Body;
  t.node = std::move(node);
  t.has_node = true;
  return t;
}

Task block_task(Task::Kind kind, BlockId block, BlockId other = 0) {
  Task t;
  t.kind = kind;
  t.block = block;
  t.other = other;
  return t;
}

Task sequence_task(ir::Nodes nodes) {
  Task t;
  t.kind = Task::Kind::Sequence;
  t.nodes = std::move(nodes);
  return t;
}

BasicBlock* current(CfgBuilder& b) {
  return b.current_block ? get_block(b.graph, *b.current_block) : nullptr;
}

void append(CfgBuilder& b, ir::IR statement) {
  if (BasicBlock* block = current(b)) block->statements.push_back(std::move(statement));
}

// A current block that ends without an edge gets one to `target`.
void close_into(CfgBuilder& b, BlockId target, EdgeKind kind) {
  BasicBlock* block = current(b);
  // No current block means the path already ended in a jump, and an existing successor means the
  // block's way on is settled; in both cases no edge is added.
  if (block && block->successors.empty()) add_edge(b.graph, block->id, target, kind);
}

ir::IR make_op(IROpCode opcode, ir::Nodes args) { return ir::IR(ir::Op(opcode, std::move(args))); }

class Lowering {
 public:
  explicit Lowering(CfgBuilder& b) : b_(b) {}

  void run(Task first) {
    tasks_.push_back(std::move(first));
    while (!tasks_.empty()) step();
  }

 private:
  void step() {
    // A push may move the stack's storage, so a case that pushes first takes what it needs out of
    // `top` and does not touch it afterwards.
    Task& top = tasks_.back();
    switch (top.kind) {
      case Task::Kind::Sequence: {
        // The sequence stays on the stack beneath its current statement and resumes when that
        // statement's tasks are done. A jump in between leaves no current block, which ends the
        // sequence here and drops the rest.
        if (top.next >= top.nodes.size() || !b_.current_block) {
          tasks_.pop_back();
          return;
        }
        ir::IR s = std::move(top.nodes[top.next++]);
        tasks_.push_back(statement_task(std::move(s)));
        return;
      }
      case Task::Kind::Statement: {
        ir::IR s = std::move(top.node);
        tasks_.pop_back();
        lower_statement(std::move(s));
        return;
      }
      case Task::Kind::Body: {
        ir::IR body = std::move(top.node);
        tasks_.pop_back();
        auto* op = body.as<ir::Op>();
        if (op && op->opcode == IROpCode::OpBlock) {
          tasks_.push_back(sequence_task(std::move(op->args)));
        } else {
          tasks_.push_back(statement_task(std::move(body)));
        }
        return;
      }
      case Task::Kind::SetCurrent:
        b_.current_block = top.block;
        tasks_.pop_back();
        return;
      case Task::Kind::CloseBranch:
        close_into(b_, top.block, EdgeKind::Fallthrough);
        tasks_.pop_back();
        return;
      case Task::Kind::CloseLoop: {
        // A body that ended in a jump has no current block and gets no edge here. The exit becomes
        // current all the same, because the header's false edge leads to it.
        close_into(b_, top.block, EdgeKind::BackEdge);
        // Popped once the body is done, so that an enclosing loop's targets are innermost again.
        if (!b_.break_targets.empty()) b_.break_targets.pop_back();
        if (!b_.continue_targets.empty()) b_.continue_targets.pop_back();
        b_.current_block = top.other;
        tasks_.pop_back();
        return;
      }
      case Task::Kind::MatchCase: {
        Task t = std::move(top);
        tasks_.pop_back();
        // The block is made when the case's turn comes, not up front: with an `if` as the first
        // case's body the blocks arise in the order match_case_0, if_then, if_else, if_merge,
        // match_case_1.
        const BlockId case_block = new_block(b_.graph, fmt::format("match_case_{}", t.index));
        if (t.from) add_edge(b_.graph, *t.from, case_block, EdgeKind::TrueBranch);
        b_.current_block = case_block;
        tasks_.push_back(block_task(Task::Kind::CloseBranch, t.block));
        // A case body is lowered as one statement: a block body stays whole.
        if (t.has_node) tasks_.push_back(statement_task(std::move(t.node)));
        return;
      }
    }
  }

  void lower_statement(ir::IR s) {
    // `op` points into `s`, so a branch below either works through `op` or moves `s` away, not
    // both.
    auto* op = s.as<ir::Op>();
    if (!op) {
      append(b_, std::move(s));
      return;
    }
    switch (op->opcode) {
      case IROpCode::OpIf: lower_if(*op); return;
      case IROpCode::OpWhile: lower_loop(std::move(s), false); return;
      case IROpCode::OpFor: lower_loop(std::move(s), true); return;
      case IROpCode::OpMatch: lower_match(std::move(s)); return;
      case IROpCode::OpReturn:
        end_with_jump(std::move(s), b_.graph.exit, EdgeKind::Return);
        return;
      case IROpCode::OpBreak: {
        std::optional<BlockId> target;
        if (!b_.break_targets.empty()) target = b_.break_targets.back();
        end_with_jump(std::move(s), target, EdgeKind::Break);
        return;
      }
      case IROpCode::OpContinue: {
        std::optional<BlockId> target;
        if (!b_.continue_targets.empty()) target = b_.continue_targets.back();
        end_with_jump(std::move(s), target, EdgeKind::Continue);
        return;
      }
      default:
        append(b_, std::move(s));
        return;
    }
  }

  // Keeps the jump as the last statement of its block and adds the edge if there is a target. A
  // break outside any loop has none and leaves the block without an edge; either way the
  // statements after the jump have no block to go to.
  void end_with_jump(ir::IR s, std::optional<BlockId> target, EdgeKind kind) {
    if (BasicBlock* block = current(b_)) {
      const BlockId from = block->id;
      block->statements.push_back(std::move(s));
      if (target) add_edge(b_.graph, from, *target, kind);
    }
    b_.current_block.reset();
  }

  void lower_if(ir::Op& op) {
    // The three blocks are made before either side is lowered, so constructs nested in the sides
    // get their blocks later than these.
    const BlockId then_block = new_block(b_.graph, "if_then");
    const BlockId else_block = new_block(b_.graph, "if_else");
    const BlockId merge = new_block(b_.graph, "if_merge");

    std::optional<ir::IR> condition;
    std::optional<ir::IR> then_body;
    std::optional<ir::IR> else_body;
    // Argument 0 is a tuple of (condition, body) pairs, one for the if and one for each elif;
    // argument 1 is the else body or None. A missing part leaves its optional empty.
    ir::Tuple* branches = op.args.empty() ? nullptr : op.args[0].as<ir::Tuple>();
    if (branches && !branches->items.empty()) {
      if (auto* first = branches->items[0].as<ir::Tuple>()) {
        if (!first->items.empty()) condition = std::move(first->items[0]);
        if (first->items.size() > 1) then_body = std::move(first->items[1]);
      }
    }
    if (op.args.size() >= 2 && !op.args[1].is<ir::None>()) else_body = std::move(op.args[1]);
    if (branches && branches->items.size() >= 2) {
      // elif chains become nested ifs in the else block.
      ir::Nodes rest;
      for (std::size_t i = 1; i < branches->items.size(); ++i) rest.push_back(std::move(branches->items[i]));
      // Each level takes one pair off: pairs for a, b and c with else d become an if on a whose
      // else side is an OpIf with the pairs for b and c and else d, which nests c in its turn. The
      // None below keeps the else argument's place when there is no else.
      ir::Nodes args = ir::nodes(ir::IR(ir::Tuple{std::move(rest)}));
      args.push_back(else_body ? std::move(*else_body) : ir::IR(ir::None{}));
      else_body = make_op(IROpCode::OpIf, std::move(args));
    }

    if (b_.current_block) {
      const BlockId c = *b_.current_block;
      if (BasicBlock* block = get_block(b_.graph, c); block && condition) {
        // The block keeps the condition alone; the if itself is not appended as a statement.
        block->condition = std::move(*condition);
      }
      add_edge(b_.graph, c, then_block, EdgeKind::TrueBranch);
      add_edge(b_.graph, c, else_block, EdgeKind::FalseBranch);
    }

    // Run in reverse of pushing: then side, else side, merge current.
    tasks_.push_back(block_task(Task::Kind::SetCurrent, merge));
    tasks_.push_back(block_task(Task::Kind::CloseBranch, merge));
    if (else_body) tasks_.push_back(body_task(std::move(*else_body)));
    tasks_.push_back(block_task(Task::Kind::SetCurrent, else_block));
    tasks_.push_back(block_task(Task::Kind::CloseBranch, merge));
    if (then_body) tasks_.push_back(body_task(std::move(*then_body)));
    tasks_.push_back(block_task(Task::Kind::SetCurrent, then_block));
  }

  void lower_loop(ir::IR s, bool is_for) {
    const BlockId header = new_block(b_.graph, is_for ? "for_header" : "while_header");
    const BlockId body = new_block(b_.graph, is_for ? "for_body" : "while_body");
    const BlockId exit = new_block(b_.graph, is_for ? "for_exit" : "while_exit");
    if (b_.current_block) add_edge(b_.graph, *b_.current_block, header, EdgeKind::Fallthrough);

    const ir::Op& op = s.get<ir::Op>();
    // A while has its body in argument 1, after the condition; a for has it in argument 2.
    const std::size_t body_index = is_for ? 2 : 1;
    std::optional<ir::IR> body_stmt;
    // Copied because the original moves into the header with the whole statement. `op` refers into
    // `s`, so whatever is needed from it has to be read before that move.
    if (op.args.size() > body_index) body_stmt = ir::ir_clone(op.args[body_index]);
    BasicBlock* h = get_block(b_.graph, header);
    if (!is_for && !op.args.empty()) h->condition = ir::ir_clone(op.args[0]);
    h->statements.push_back(std::move(s));

    add_edge(b_.graph, header, body, EdgeKind::TrueBranch);
    add_edge(b_.graph, header, exit, EdgeKind::FalseBranch);
    // Set now although the body is lowered later: the tasks pushed below are the next to run, so
    // until CloseLoop pops the targets, what is lowered belongs to this loop's body.
    b_.break_targets.push_back(exit);
    b_.continue_targets.push_back(header);

    tasks_.push_back(block_task(Task::Kind::CloseLoop, header, exit));
    if (body_stmt) tasks_.push_back(body_task(std::move(*body_stmt)));
    tasks_.push_back(block_task(Task::Kind::SetCurrent, body));
  }

  void lower_match(ir::IR s) {
    const BlockId merge = new_block(b_.graph, "match_merge");
    std::optional<BlockId> before;
    if (BasicBlock* block = current(b_)) {
      before = block->id;
      block->merge_block = merge;
    }
    std::vector<std::optional<ir::IR>> bodies;
    const ir::Op& op = s.get<ir::Op>();
    if (op.args.size() > 1) {
      // The bodies are copied while `s` is still whole, since the match moves into its block
      // before the cases are lowered.
      if (const auto* cases = op.args[1].as<ir::Tuple>()) bodies = collect_case_bodies(cases->items);
    }
    if (before) get_block(b_.graph, *before)->statements.push_back(std::move(s));

    tasks_.push_back(block_task(Task::Kind::SetCurrent, merge));
    // Pushed from last to first so that case 0 ends up on top and is lowered first. Once the cases
    // are done, the SetCurrent beneath them makes merge current.
    for (std::size_t i = bodies.size(); i-- > 0;) {
      Task t;
      t.kind = Task::Kind::MatchCase;
      t.index = i;
      t.from = before;
      t.block = merge;
      if (bodies[i]) {
        t.node = std::move(*bodies[i]);
        t.has_node = true;
      }
      tasks_.push_back(std::move(t));
    }
  }

  CfgBuilder& b_;
  std::vector<Task> tasks_;
};

}  // namespace builder_impl

// The result has one entry for each case, an empty one where the case is too short or not a tuple,
// so a position here remains the case's number in match_case_{i}.
std::vector<std::optional<ir::IR>> collect_case_bodies(std::span<const ir::IR> cases) {
  std::vector<std::optional<ir::IR>> out;
  out.reserve(cases.size());
  for (const ir::IR& c : cases) {
    const auto* tuple = c.as<ir::Tuple>();
    if (tuple && tuple->items.size() >= 3) out.emplace_back(ir::ir_clone(tuple->items[2]));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

// The task stack is new for each call while the position lives in the builder: afterwards
// current_block is where the statement left off, or empty after a jump.
void lower_to_cfg(CfgBuilder& builder, ir::IR statement) {
  builder_impl::Lowering(builder).run(builder_impl::statement_task(std::move(statement)));
}

void lower_body(CfgBuilder& builder, ir::IR body) {
  builder_impl::Lowering(builder).run(builder_impl::body_task(std::move(body)));
}

ControlFlowGraph build_cfg(CfgBuilder builder, ir::Nodes statements) {
  ControlFlowGraph& g = builder.graph;
  const BlockId entry = new_block(g, "entry");
  const BlockId exit = new_block(g, "exit");
  g.entry = entry;
  // Set before lowering starts, because a return takes its edge target from graph.exit.
  g.exit = exit;
  builder.current_block = entry;
  builder_impl::Lowering(builder).run(builder_impl::sequence_task(std::move(statements)));
  // After a final return there is no current block, and the return has made its own edge to exit.
  // An empty statement list leads straight from entry to exit.
  if (const BasicBlock* last = builder_impl::current(builder); last && last->successors.empty()) {
    add_edge(g, last->id, exit, EdgeKind::Fallthrough);
  }
  return std::move(builder.graph);
}

}  // namespace brisel::cfg
