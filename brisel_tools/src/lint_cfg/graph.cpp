/*
 * Lowers the syntax tree of one unit into basic blocks that record which names are read and
 * written, and at which byte. Each lowering function takes the block where its construct starts
 * and returns the block where the following code goes on, so control flow is threaded through one
 * running block index. Blocks are passed by index because the block vector grows while lowering. A
 * block marked terminated takes no further statements. build_unit_cfg drives the work: it sets up
 * the child pool, records the parameters, lowers the body and only then derives predecessors from
 * the finished successor lists.
 */
#include "brisel_tools/src/lint_cfg/graph.h"

#include <algorithm>

#include <utf8proc.h>

#include "brisel_core/src/common/text.h"
#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/linter/semantic_rules.h"

namespace brisel::tools {
namespace graph_detail {

std::uint64_t start_byte(TSNode n) { return ts_node_start_byte(n); }
std::uint64_t end_byte(TSNode n) { return ts_node_end_byte(n); }

// The first child of `kind`, or nothing.
std::optional<TSNode> first_child_of(ChildPool& pool, TSNode node, Kind kind) {
  Children kids(pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kind_of(kids[i]) == kind) return kids[i];
  }
  return std::nullopt;
}

// When one of these stands as a statement, lower_statement records a write of its name and does
// not descend into it.
bool is_declaration(Kind k) {
  switch (k) {
    case Kind::StructStmt:
    case Kind::EnumStmt:
    case Kind::TraitStmt:
    case Kind::UnionStmt:
    case Kind::LambdaExpr: return true;
    default: return false;
  }
}

// Kinds whose subtree reads nothing of the unit: an attribute's name, a
// nested function (its own unit) and type declarations.
bool reads_nothing(Kind k) {
  switch (k) {
    case Kind::Getattr:
    case Kind::LambdaExpr:
    case Kind::StructStmt:
    case Kind::EnumStmt:
    case Kind::TraitStmt:
    case Kind::UnionStmt:
    case Kind::StructMethod:
    case Kind::UnionMethod: return true;
    default: return false;
  }
}

void append_read(LintBlock& block, TSNode identifier, std::string_view source) {
  // Tree-sitter points count rows and columns from 0, findings from 1. The column counts bytes,
  // not characters.
  const TSPoint at = ts_node_start_point(identifier);
  block.reads.push_back(NameRead{std::string(utf8_text(identifier, source)), std::uint64_t{at.row} + 1,
                                 std::uint64_t{at.column} + 1, start_byte(identifier)});
}

// The identifiers a subtree reads, in source order, walked on an explicit
// stack: long operator chains make deep trees.
template <class Visit>
void walk_reads(ChildPool& pool, TSNode root, Visit&& visit) {
  std::vector<TSNode> stack{root};
  std::vector<TSNode> kids;
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const Kind k = kind_of(node);
    if (k == Kind::Identifier) {
      visit(node);
      continue;
    }
    if (reads_nothing(k)) continue;
    // Only the value is followed: `f(a=b)` reads b, while a names a parameter of the callee.
    if (k == Kind::Kwarg || k == Kind::DictKwarg) {
      if (auto value = field_child(node, "value")) stack.push_back(*value);
      continue;
    }
    kids.clear();
    pool.append_children(node, kids);
    // Children are pushed last to first, so the leftmost is popped next and the visits keep source
    // order.
    for (std::size_t i = kids.size(); i-- > 0;) {
      if (k == Kind::Callattr && kind_of(kids[i]) == Kind::Identifier) continue;  // the method name
      stack.push_back(kids[i]);
    }
  }
}

// Visits the plain names a target binds, going down through nested unpacking: `(a, (b, c))` gives
// a, b and c. Any other target kind ends the descent, so it counts as a write of no name.
template <class Visit>
void walk_targets(ChildPool& pool, TSNode node, Visit&& visit) {
  switch (kind_of(node)) {
    case Kind::Identifier: visit(node); return;
    case Kind::Lvalue:
    case Kind::UnpackTarget:
    case Kind::UnpackTuple:
    case Kind::UnpackItems:
    case Kind::UnpackSequence: {
      Children kids(pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) walk_targets(pool, kids[i], visit);
      return;
    }
    default: return;  // setattr, a starred element, tokens
  }
}

// The short-circuit operators: the right operand runs only on one outcome
// of the left. A chain such as a and b and c nests to the left; its spine
// is lowered in a loop, innermost operator first, as a recursion would.
std::size_t lower_short_circuit(CfgBuilder& b, TSNode node, std::size_t current) {
  struct Operator {
    TSNode node;
    std::optional<TSNode> left, right;
  };
  std::vector<Operator> spine;
  for (TSNode n = node;;) {
    Operator op{n, std::nullopt, std::nullopt};
    {
      Children kids(*b.pool, n);
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (!ts_node_is_named(kids[i])) continue;
        // The left operand is the first named child and the right one the last, which skips the
        // operator token between them.
        if (!op.left) op.left = kids[i];
        op.right = kids[i];
      }
    }
    spine.push_back(op);
    const Kind lk = op.left ? kind_of(*op.left) : Kind::Other;
    if (lk != Kind::BoolAnd && lk != Kind::BoolOr) break;
    n = *op.left;
  }
  // Only the innermost left operand is lowered here; the left operand of every outer operator is
  // the operator after it in `spine`, whose result is the running block.
  if (spine.back().left) current = lower_expression(b, *spine.back().left, current);
  // For `a and b and c` the spine holds the outer operator, then the inner one. Going backward, a
  // lands in the starting block, b in a block of its own, both meet in the inner join, and c then
  // branches off from that join.
  for (std::size_t i = spine.size(); i-- > 0;) {
    const Operator& op = spine[i];
    const bool is_and = kind_of(op.node) == Kind::BoolAnd;
    const std::size_t join = new_block(b);
    const std::size_t rb = new_block(b);
    // `and` runs its right operand when the left is true, `or` when it is false; the other outcome
    // goes straight to the join.
    add_edge(b.cfg.blocks, current, rb, is_and ? EdgeKind::TrueBranch : EdgeKind::FalseBranch);
    add_edge(b.cfg.blocks, current, join, is_and ? EdgeKind::FalseBranch : EdgeKind::TrueBranch);
    std::size_t rend = rb;
    // With a single named child, left and right are the same node, which has been lowered already.
    // Otherwise the operand may hold control flow of its own, so the edge to the join must start
    // at the block where it ended, not at rb.
    if (op.right && !ts_node_eq(*op.right, *op.left)) rend = lower_expression(b, *op.right, rb);
    add_edge(b.cfg.blocks, rend, join, EdgeKind::Normal);
    current = join;
  }
  return current;
}

// Lowers a branch body from `start`; an open end goes to `join` and makes
// the statement not exit on every path.
void lower_branch(CfgBuilder& b, TSNode body, std::size_t start, std::size_t join, bool& all_exit) {
  const std::size_t end = lower_block(b, body, start);
  if (!b.cfg.blocks[end].terminated) {
    add_edge(b.cfg.blocks, end, join, EdgeKind::Normal);
    all_exit = false;
  }
}

// For the block behind a statement whose paths all leave. `terminated` stops lowering there, and
// `all_paths_exit` makes lower_block note the next named statement as unreachable. A return or
// raise sets only the first flag on its own block.
void mark_all_exit(LintBlock& block) {
  block.terminated = true;
  block.all_paths_exit = true;
}

std::size_t lower_loop_body(CfgBuilder& b, TSNode node, std::size_t header, std::size_t body,
                            std::size_t after) {
  // While the body is lowered, the top of the stack tells continue to go to the header and break
  // to the block after the loop. It is popped afterwards, so that statements behind an inner loop
  // refer to the outer one again.
  b.loop_stack.push_back({header, after});
  if (auto block = first_child_of(*b.pool, node, Kind::Block)) {
    const std::size_t end = lower_block(b, *block, body);
    if (!b.cfg.blocks[end].terminated) add_edge(b.cfg.blocks, end, header, EdgeKind::LoopBack);
  }
  if (!b.loop_stack.empty()) b.loop_stack.pop_back();
  return after;
}

// The condition's reads sit in the header rather than in `current`, because the loop-back edge
// leads there and the condition is evaluated again before each round.
std::size_t lower_while(CfgBuilder& b, TSNode node, std::size_t current) {
  const std::size_t header = new_block(b);
  const std::size_t body = new_block(b);
  const std::size_t after = new_block(b);
  add_edge(b.cfg.blocks, current, header, EdgeKind::Normal);
  bool endless = false;
  // The condition is expected as the second child, behind the keyword. If that child is already
  // the body, nothing is read and the loop counts as one that can end.
  if (ts_node_child_count(node) >= 2) {
    const TSNode condition = ts_node_child(node, 1);
    if (kind_of(condition) != Kind::Block) {
      // All operands are recorded in the header; an `and` or `or` in the condition makes no blocks
      // of its own here.
      record_reads(b, condition, header);
      endless = bool_literal_value(*b.pool, condition) == true;
    }
  }
  add_edge(b.cfg.blocks, header, body, EdgeKind::TrueBranch);
  // `while True` is left only by a break: what its body assigns before
  // each break counts as assigned after it.
  if (!endless) add_edge(b.cfg.blocks, header, after, EdgeKind::FalseBranch);
  return lower_loop_body(b, node, header, body, after);
}

std::size_t lower_for(CfgBuilder& b, TSNode node, std::size_t current) {
  const std::size_t header = new_block(b);
  const std::size_t body = new_block(b);
  const std::size_t after = new_block(b);
  const std::optional<TSNode> block = first_child_of(*b.pool, node, Kind::Block);
  // The byte at which the loop variables count as written: the start of the body, or the end of
  // the statement when there is no body.
  const std::uint64_t byte = block ? start_byte(*block) : end_byte(node);
  {
    Children kids(*b.pool, node);
    bool before_in = true;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const TSNode k = kids[i];
      const Kind kind = kind_of(k);
      if (kind == Kind::Block) break;
      if (before_in) {
        if (kind == Kind::UnpackTarget && ts_node_is_named(k)) {
          // This reference stays valid through the calls below because they add writes but no
          // blocks; a new block could move the vector that holds it.
          std::vector<NameWrite>& writes = b.cfg.blocks[header].writes;
          const std::size_t first = writes.size();
          record_target_writes(b, k, header, 0, byte);
          // Marks just the writes added for this target. Liveness then neither reports them nor
          // lets them end an earlier value, while W310 still counts them as assignments in the
          // header, ahead of both the body and the code after the loop.
          for (std::size_t w = first; w < writes.size(); ++w) writes[w].loop_target = true;
        } else if (kind == Kind::InToken) {
          before_in = false;
        }
        continue;
      }
      record_reads(b, k, current);  // the iterable, read before the loop
    }
  }
  add_edge(b.cfg.blocks, current, header, EdgeKind::Normal);
  add_edge(b.cfg.blocks, header, body, EdgeKind::TrueBranch);
  add_edge(b.cfg.blocks, header, after, EdgeKind::FalseBranch);
  return lower_loop_body(b, node, header, body, after);
}

std::optional<TSNode> finally_body_of(ChildPool& pool, TSNode node) {
  if (auto clause = first_child_of(pool, node, Kind::FinallyClause)) return field_child(*clause, "body");
  return std::nullopt;
}

// Open ends of the body and of the handlers meet in `after`. Without a finally body that is the
// result; with one, `after` leads into the finally body and a further block behind it becomes the
// result.
std::size_t lower_try(CfgBuilder& b, TSNode node, std::size_t current) {
  const std::size_t after = new_block(b);
  const std::size_t tb = new_block(b);
  add_edge(b.cfg.blocks, current, tb, EdgeKind::Normal);
  const bool has_finally = finally_body_of(*b.pool, node).has_value();
  // Opens a list that each return or raise lowered from here on adds its block to. It covers the
  // handlers as well as the body.
  if (has_finally) b.finally_exits.emplace_back();
  bool all_exit = true;
  if (auto body = field_child(node, "body")) {
    all_exit = true;
    lower_branch(b, *body, tb, after, all_exit);
  }
  // The blocks of the body are tb and every block made while lowering it.
  const std::size_t body_end = b.cfg.blocks.size();
  std::optional<TSNode> finally_body;
  {
    Children kids(*b.pool, node);
    for (std::size_t i = 0; i < kids.size() && !finally_body; ++i) {
      const TSNode k = kids[i];
      if (kind_of(k) == Kind::ExceptBlock) {
        Children clauses(*b.pool, k);
        for (std::size_t j = 0; j < clauses.size(); ++j) {
          const TSNode clause = clauses[j];
          if (kind_of(clause) != Kind::ExceptClause) continue;
          const std::size_t h = new_block(b);
          // The edge starts before the try, not in its body, so nothing the body assigns counts as
          // assigned in the handler. With `x = f()` in the body, a handler that reads x gets a
          // W310 unless x was assigned earlier.
          add_edge(b.cfg.blocks, current, h, EdgeKind::Exception);
          // What the body stored before it raised is still there.
          for (std::size_t from = tb; from < body_end; ++from) b.cfg.liveness_edges.emplace_back(from, h);
          if (auto binding = field_child(clause, "binding"); binding && kind_of(*binding) == Kind::Identifier) {
            // The final 0 marks the bound exception as no assignment, so liveness does not report
            // it when it goes unread.
            record_write(b.cfg.blocks, h, cfg_node_text(b.source, *binding), *binding, end_byte(*binding), 0);
          }
          if (auto handler = field_child(clause, "handler")) {
            lower_branch(b, *handler, h, after, all_exit);
          } else {
            // A clause without a handler body makes the statement count as one that can be passed.
            all_exit = false;
          }
        }
      } else if (kind_of(k) == Kind::FinallyClause) {
        finally_body = field_child(k, "body");
      }
    }
  }
  std::vector<std::size_t> early;
  if (has_finally && !b.finally_exits.empty()) {
    // The list is closed before the finally body is lowered, so a return inside that body is added
    // to the list of an enclosing try, if there is one.
    early = std::move(b.finally_exits.back());
    b.finally_exits.pop_back();
  }
  if (!finally_body) {
    if (all_exit) mark_all_exit(b.cfg.blocks[after]);
    return after;
  }
  const std::size_t handlers_end = b.cfg.blocks.size();
  const std::size_t fin = new_block(b);
  // When every path leaves early, `after` has no predecessor. The forward analysis then treats it
  // as unreached and this edge brings no facts into the finally body.
  add_edge(b.cfg.blocks, after, fin, EdgeKind::Normal);
  // The try left early: after an exception before anything in it ran, or
  // after a return or raise. When every path leaves early, those are the
  // finally body's only ways in and become edges. Otherwise they would
  // carry the early paths on into the code after the statement; liveness
  // alone then takes them, from every block of the body and handlers.
  if (all_exit) {
    add_edge(b.cfg.blocks, current, fin, EdgeKind::Exception);
    for (std::size_t from : early) add_edge(b.cfg.blocks, from, fin, EdgeKind::Exception);
  }
  // The finally body may run after any part of the statement, so a store in the code before it, in
  // the body or in a handler stays live when the finally body reads the name. For `x = 1` in the
  // body and a read of x in finally, the store is not dead.
  b.cfg.liveness_edges.emplace_back(current, fin);
  for (std::size_t from = tb; from < handlers_end; ++from) b.cfg.liveness_edges.emplace_back(from, fin);
  const std::size_t fend = lower_block(b, *finally_body, fin);
  const std::size_t out = new_block(b);
  if (!b.cfg.blocks[fend].terminated) {
    add_edge(b.cfg.blocks, fend, out, EdgeKind::Normal);
    // The finally body itself ended normally, but it was entered only by paths that were leaving,
    // so what follows the statement is still unreachable.
    if (all_exit) mark_all_exit(b.cfg.blocks[out]);
  }
  return out;
}

// Makes no blocks of its own: the bindings and the body run straight on in the current flow.
std::size_t lower_with(CfgBuilder& b, TSNode node, std::size_t current) {
  Children kids(*b.pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const TSNode k = kids[i];
    switch (kind_of(k)) {
      case Kind::Block: current = lower_block(b, k, current); break;
      case Kind::WithBinding:
        // The value is lowered before the name is recorded, and the write takes the end of the
        // whole binding as its byte. A read of the same name inside the value therefore comes
        // before the write.
        if (auto value = field_child(k, "value")) current = lower_expression(b, *value, current);
        if (auto name = field_child(k, "name")) {
          record_write(b.cfg.blocks, current, cfg_node_text(b.source, *name), *name, end_byte(k), 0);
        }
        break;
      default: break;
    }
  }
  return current;
}

}  // namespace graph_detail


// Every graph starts with these two blocks, so further ones are numbered from 2. A block's id must
// equal its index, since build_unit_cfg stores ids as predecessor indexes.
CfgBuilder::CfgBuilder(std::string_view text) : source(text) {
  cfg.blocks.resize(2);
  cfg.blocks[0].id = 0;
  cfg.blocks[1].id = 1;
}
CfgBuilder::CfgBuilder(CfgBuilder&&) noexcept = default;
CfgBuilder& CfgBuilder::operator=(CfgBuilder&&) noexcept = default;
CfgBuilder::~CfgBuilder() = default;

// Growing the vector can move every block, so a reference to a block taken before this call must
// not be used after it. Callers keep the index instead.
std::size_t new_block(CfgBuilder& builder) {
  const std::size_t id = builder.cfg.blocks.size();
  builder.cfg.blocks.emplace_back();
  builder.cfg.blocks.back().id = id;
  return id;
}

// Records the successor side only; predecessors stay out of date until build_unit_cfg derives them
// at the end. Equal edges are not merged, and a `from` outside the graph throws.
void add_edge(std::vector<LintBlock>& blocks, std::size_t from, std::size_t to, EdgeKind kind) {
  blocks.at(from).successors.push_back(LintEdge{to, kind});
}

// `byte` is where the write takes effect, often the end of the statement, while line and column
// are those of the name itself. The two differ so that reads in the same statement sort before the
// write.
void record_write(std::vector<LintBlock>& blocks, std::size_t block, std::string name, TSNode node,
                  std::uint64_t byte, std::uint8_t from_assignment) {
  LintBlock& b = blocks.at(block);
  // try_emplace keeps the byte of the earliest recorded write when the name is written again. It
  // must run before `name` is moved from below.
  b.first_write.try_emplace(name, byte);
  const TSPoint at = ts_node_start_point(node);
  b.writes.push_back(
      NameWrite{std::move(name), std::uint64_t{at.row} + 1, std::uint64_t{at.column} + 1, byte, from_assignment});
}

std::string cfg_node_text(std::string_view source, TSNode node) { return std::string(utf8_text(node, source)); }

// Consumes the builder: the graph is moved out of it at the end. The pool has to exist before the
// body is lowered, as the lowering functions fetch children through it.
LintCfg build_unit_cfg(CfgBuilder builder, TSNode body, const std::vector<UnitParam>& parameters) {
  builder.pool = std::make_unique<ChildPool>(body);
  const TSPoint origin = ts_node_start_point(body);
  builder.cfg.origin_line = std::uint64_t{origin.row} + 1;
  builder.cfg.origin_column = std::uint64_t{origin.column} + 1;
  // Parameters are writes of the entry block, so they count as assigned on every path. The 0 keeps
  // an overwritten parameter from being reported as a dead store.
  for (const UnitParam& p : parameters) {
    record_write(builder.cfg.blocks, builder.cfg.entry, p.name, p.node, graph_detail::end_byte(p.node), 0);
  }
  const std::size_t last = lower_block(builder, body, builder.cfg.entry);
  // A body that runs off its end leaves through the exit like a return; a terminated last block
  // takes no such edge.
  if (!builder.cfg.blocks[last].terminated) add_edge(builder.cfg.blocks, last, builder.cfg.exit, EdgeKind::Normal);
  auto& blocks = builder.cfg.blocks;
  // Derived in one go after the last edge is made, so that the two directions cannot disagree.
  for (LintBlock& b : blocks) b.predecessors.clear();
  for (const LintBlock& b : blocks) {
    for (const LintEdge& e : b.successors) blocks.at(e.target).predecessors.push_back(b.id);
  }
  // The move is spelled out because a member of a local object would otherwise be copied on
  // return.
  return std::move(builder.cfg);
}

std::size_t lower_block(CfgBuilder& b, TSNode node, std::size_t current) {
  Children kids(*b.pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    // Fetched anew for each child, because lowering the previous one may have moved the blocks.
    const LintBlock& here = b.cfg.blocks[current];
    if (here.terminated) {
      // The loop ends at the first child behind a terminated block, so one statement list notes at
      // most one position, however many statements follow.
      if (ts_node_is_named(kids[i]) && here.all_paths_exit) {
        const TSPoint at = ts_node_start_point(kids[i]);
        b.cfg.unreachable.emplace_back(std::uint64_t{at.row} + 1, std::uint64_t{at.column} + 1);
      }
      break;
    }
    current = lower_statement(b, kids[i], current);
  }
  return current;
}

std::size_t lower_statement(CfgBuilder& b, TSNode node, std::size_t current) {
  const Kind k = kind_of(node);
  switch (k) {
    case Kind::Block: return lower_block(b, node, current);
    // Unwraps to the first child alone.
    case Kind::Statement:
      if (b.cfg.blocks[current].terminated || ts_node_child_count(node) == 0) return current;
      return lower_statement(b, ts_node_child(node, 0), current);
    case Kind::IfExpr: return lower_if(b, node, current);
    case Kind::MatchExpr: return lower_match(b, node, current);
    case Kind::WhileStmt: return graph_detail::lower_while(b, node, current);
    case Kind::ForStmt: return graph_detail::lower_for(b, node, current);
    case Kind::TryStmt: return graph_detail::lower_try(b, node, current);
    case Kind::WithStmt: return graph_detail::lower_with(b, node, current);
    case Kind::Assignment: return lower_assignment(b, node, current);
    case Kind::Return:
    case Kind::Raise:
      // The whole returned or raised expression is recorded in this one block; operators and
      // branches inside it make no blocks.
      record_reads(b, node, current);
      b.cfg.blocks[current].terminated = true;
      add_edge(b.cfg.blocks, current, b.cfg.exit, EdgeKind::Normal);
      // Only the innermost open try with a finally body gets the block; lower_try decides later
      // whether it becomes an edge.
      if (!b.finally_exits.empty()) b.finally_exits.back().push_back(current);
      return current;
    case Kind::Break:
    case Kind::ContinueStmt:
      // Outside a loop it goes nowhere: the block stays open.
      if (b.loop_stack.empty()) return current;
      // Terminated before the edge is added, so nothing more is lowered into this block and
      // lower_branch adds no edge from it to a join.
      b.cfg.blocks[current].terminated = true;
      if (k == Kind::Break) {
        add_edge(b.cfg.blocks, current, b.loop_stack.back().break_target, EdgeKind::Break);
      } else {
        add_edge(b.cfg.blocks, current, b.loop_stack.back().continue_target, EdgeKind::LoopBack);
      }
      return current;
    default:
      if (graph_detail::is_declaration(k)) {
        if (auto name = field_child(node, "name"); name && kind_of(*name) == Kind::Identifier) {
          // The name is written at the end of the declaration.
          record_write(b.cfg.blocks, current, cfg_node_text(b.source, *name), *name, graph_detail::end_byte(node), 0);
        }
        return current;
      }
      return lower_expression(b, node, current);
  }
}

std::size_t lower_expression(CfgBuilder& b, TSNode node, std::size_t current) {
  // Each child in order, each starting in the block the one before it
  // ended in: a pre-order walk with one running block, on an explicit
  // stack, since long operator chains make deep trees. Only the constructs
  // with control flow of their own recurse.
  std::vector<TSNode> stack{node};
  std::vector<TSNode> kids;
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const Kind k = kind_of(n);
    switch (k) {
      case Kind::Identifier: graph_detail::append_read(b.cfg.blocks[current], n, b.source); continue;
      case Kind::Block: current = lower_block(b, n, current); continue;
      case Kind::IfExpr: current = lower_if(b, n, current); continue;
      case Kind::MatchExpr: current = lower_match(b, n, current); continue;
      case Kind::BoolAnd:
      // The running block moves on here. In `a + (b and c) + d` the reads of a and b go to the
      // starting block, c to a block of its own and d to the join.
      case Kind::BoolOr: current = graph_detail::lower_short_circuit(b, n, current); continue;
      case Kind::Kwarg:
      case Kind::DictKwarg:
        if (auto value = field_child(n, "value")) stack.push_back(*value);  // the key is no read
        continue;
      default: break;
    }
    if (graph_detail::reads_nothing(k)) continue;
    kids.clear();
    b.pool->append_children(n, kids);
    // Pushed in reverse so that operands are lowered from left to right; the running block depends
    // on that order.
    for (std::size_t i = kids.size(); i-- > 0;) {
      if (k == Kind::Callattr && kind_of(kids[i]) == Kind::Identifier) continue;  // the method name
      stack.push_back(kids[i]);
    }
  }
  return current;
}

// Every open branch ends in `join`, which is returned. The first condition is read in `current`,
// and each elif condition in a block of its own.
std::size_t lower_if(CfgBuilder& b, TSNode node, std::size_t current) {
  const std::size_t join = new_block(b);
  if (auto condition = field_child(node, "condition")) record_reads(b, *condition, current);
  // Stays false when there is no consequence, so such a statement does not count as leaving on
  // every path.
  bool all_exit = false;
  if (auto consequence = field_child(node, "consequence")) {
    const std::size_t then = new_block(b);
    add_edge(b.cfg.blocks, current, then, EdgeKind::TrueBranch);
    all_exit = true;
    graph_detail::lower_branch(b, *consequence, then, join, all_exit);
  }
  // The block whose condition was tested last; its false edge leads to the next clause. For if a,
  // elif b, else: a's false edge goes to the block that reads b, and that block's false edge goes
  // to the else body.
  std::size_t test = current;
  bool has_else = false;
  Children kids(*b.pool, node);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const TSNode clause = kids[i];
    const Kind ck = kind_of(clause);
    if (ck == Kind::ElifClause) {
      const std::size_t e = new_block(b);
      add_edge(b.cfg.blocks, test, e, EdgeKind::FalseBranch);
      if (auto condition = field_child(clause, "condition")) record_reads(b, *condition, e);
      if (auto consequence = field_child(clause, "consequence")) {
        const std::size_t t = new_block(b);
        add_edge(b.cfg.blocks, e, t, EdgeKind::TrueBranch);
        graph_detail::lower_branch(b, *consequence, t, join, all_exit);
      } else {
        all_exit = false;
      }
      test = e;
    } else if (ck == Kind::ElseClause) {
      const std::size_t e = new_block(b);
      add_edge(b.cfg.blocks, test, e, EdgeKind::FalseBranch);
      if (auto body = field_child(clause, "body")) {
        graph_detail::lower_branch(b, *body, e, join, all_exit);
      } else {
        all_exit = false;
      }
      has_else = true;
      test = e;
    }
  }
  // Without an else the last test can fail and fall through, so the join is reachable even if
  // every branch returns.
  if (!has_else) {
    add_edge(b.cfg.blocks, test, join, EdgeKind::FalseBranch);
  } else if (all_exit) {
    graph_detail::mark_all_exit(b.cfg.blocks[join]);
  }
  return join;
}

// Every arm branches directly from the block that read the value, so no arm sees the pattern names
// or guard reads of an earlier one.
std::size_t lower_match(CfgBuilder& b, TSNode node, std::size_t current) {
  const std::size_t join = new_block(b);
  if (auto value = field_child(node, "value")) record_reads(b, *value, current);
  bool all_exit = true;
  bool catch_all = false;
  Children cases(*b.pool, node);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TSNode c = cases[i];
    if (kind_of(c) != Kind::MatchCase) continue;
    const std::size_t arm = new_block(b);
    add_edge(b.cfg.blocks, current, arm, EdgeKind::Normal);
    const std::optional<TSNode> guard = field_child(c, "guard");
    Children kids(*b.pool, c);
    for (std::size_t j = 0; j < kids.size(); ++j) {
      const TSNode k = kids[j];
      const Kind kk = kind_of(k);
      if (kk == Kind::Block) {
        graph_detail::lower_branch(b, k, arm, join, all_exit);
      } else if (is_case_pattern(kk)) {
        // The names are written at the end of the pattern, before the bytes of a guard that
        // follows it, so a guard that reads them finds them assigned.
        record_pattern_writes(b, k, arm, graph_detail::end_byte(k));
        // A guard can refuse the value, so a guarded arm does not count as catching everything.
        if (!guard && cfg_pattern_is_catch_all(k)) catch_all = true;
      }
    }
    // These reads are appended after those of the arm's body. That does no harm, because both
    // analyses compare bytes rather than list positions.
    if (guard) record_reads(b, *guard, arm);
  }
  // With a catch-all arm the join is entered through arms alone, so a name that each open arm
  // assigns counts as assigned afterwards. A match without arms takes the other case.
  if (catch_all) {
    if (all_exit) graph_detail::mark_all_exit(b.cfg.blocks[join]);
  } else {
    add_edge(b.cfg.blocks, current, join, EdgeKind::Normal);  // the value may match no arm
  }
  return join;
}

std::size_t lower_assignment(CfgBuilder& b, TSNode node, std::size_t current) {
  std::optional<TSNode> value;
  std::vector<TSNode> targets;  // right to left
  {
    Children kids(*b.pool, node);
    bool seen_equals = false;
    // Scans from the right, so the last equals sign splits value from targets. For `a = b = f(x)`
    // the value is f(x) and the targets are b, then a; a name left of that sign can never become
    // the value.
    for (std::size_t i = kids.size(); i-- > 0;) {
      const TSNode k = kids[i];
      const Kind kind = kind_of(k);
      if (!seen_equals) {
        if (kind == Kind::EqualsToken && !ts_node_is_named(k)) {
          seen_equals = true;
        } else if (ts_node_is_named(k)) {
          value = k;
        }
        continue;
      }
      if (kind == Kind::Lvalue || kind == Kind::UnpackTarget || kind == Kind::Identifier) targets.push_back(k);
    }
  }
  if (value) {
    // Comes before the writes and may change `current`: for `x = a and b` the write of x belongs
    // in the join behind the operator, not in the block where the statement began.
    current = lower_expression(b, *value, current);
    CodeSet read;
    collect_read_names(*value, b.source, read);
    if (!read.empty()) {
      CodeSet written;
      for (TSNode t : targets) collect_target_names(t, b.source, written);
      for (const std::string& name : written) {
        // Notes names that are both read and bound by the statement, such as x in `x = x + 1`.
        if (read.contains(name)) b.cfg.blocks[current].self_assigned.insert(name);
      }
    }
  }
  // The end of the whole statement, so that its writes sort behind all reads of its value.
  const std::uint64_t byte = graph_detail::end_byte(node);
  for (TSNode t : targets) record_target_writes(b, t, current, 1, byte);
  return current;
}

// Puts every read of the subtree into one given block and makes no blocks, unlike
// lower_expression, which splits at constructs with control flow.
void record_reads(CfgBuilder& b, TSNode node, std::size_t block) {
  graph_detail::walk_reads(*b.pool, node,
                           [&](TSNode id) { graph_detail::append_read(b.cfg.blocks[block], id, b.source); });
}

// All names of one target share the same byte. block_events sorts stably, so they keep the order
// in which they are recorded here.
void record_target_writes(CfgBuilder& b, TSNode node, std::size_t block, std::uint8_t from_assignment,
                          std::uint64_t byte) {
  graph_detail::walk_targets(*b.pool, node, [&](TSNode id) {
    record_write(b.cfg.blocks, block, cfg_node_text(b.source, id), id, byte, from_assignment);
  });
}

void record_pattern_writes(CfgBuilder& b, TSNode node, std::size_t block, std::uint64_t byte) {
  switch (kind_of(node)) {
    case Kind::Identifier: {
      std::string name = cfg_node_text(b.source, node);
      if (name == "_" || starts_upper_case(name)) return;  // a type or variant name
      record_write(b.cfg.blocks, block, std::move(name), node, byte, 0);
      return;
    }
    // The identifier inside this node is recorded whatever its spelling; the upper-case and
    // underscore test applies only to a bare identifier.
    case Kind::PatternVar:
      if (ts_node_child_count(node) > 0) {
        const TSNode first = ts_node_child(node, 0);
        if (kind_of(first) == Kind::Identifier) {
          record_write(b.cfg.blocks, block, cfg_node_text(b.source, first), first, byte, 0);
        }
      }
      return;
    case Kind::Pattern:
    case Kind::PatternOr:
    case Kind::PatternEnum:
    case Kind::PatternStar:
    case Kind::PatternTuple:
    case Kind::PatternItems:
    // Nested parts are gone through one by one, and the alternatives of an or-pattern all record
    // their names in the same block.
    case Kind::PatternStruct: {
      Children kids(*b.pool, node);
      for (std::size_t i = 0; i < kids.size(); ++i) record_pattern_writes(b, kids[i], block, byte);
      return;
    }
    default: return;
  }
}

// A pattern built from alternatives catches everything as soon as one of its parts does. A bare
// identifier, a tuple or an enum pattern does not count, and lower_match then keeps the edge past
// all arms.
bool cfg_pattern_is_catch_all(TSNode node) {
  switch (kind_of(node)) {
    case Kind::PatternVar:
    case Kind::PatternWildcard: return true;
    case Kind::Pattern:
    case Kind::PatternOr: {
      const std::uint32_t n = ts_node_child_count(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (cfg_pattern_is_catch_all(ts_node_child(node, i))) return true;
      }
      return false;
    }
    default: return false;
  }
}

// Makes a pool of its own, since it is given no builder. Names are added to the set, which is not
// cleared first.
void collect_read_names(TSNode node, std::string_view source, CodeSet& names) {
  ChildPool pool(node);
  graph_detail::walk_reads(pool, node, [&](TSNode id) { names.insert(std::string(utf8_text(id, source))); });
}

void collect_target_names(TSNode node, std::string_view source, CodeSet& names) {
  ChildPool pool(node);
  graph_detail::walk_targets(pool, node, [&](TSNode id) { names.insert(std::string(utf8_text(id, source))); });
}

bool starts_upper_case(std::string_view text) {
  if (text.empty()) return false;
  // An ASCII first byte is decided without decoding. Anything else is decoded as one code point
  // and must be in the Unicode category of upper-case letters: É passes, é does not, and neither
  // do title-case letters, which have their own category. Empty text gives false.
  if (static_cast<unsigned char>(text[0]) < 0x80) return text[0] >= 'A' && text[0] <= 'Z';
  std::size_t i = 0;
  const char32_t cp = next_code_point(text, i);
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LU;
}

// Merges the reads and writes of a block into one list by byte. In `x = x + 1` at byte 0 the read
// has byte 4 and the write byte 9, so the read comes first.
std::vector<BlockEvent> block_events(const LintBlock& block) {
  std::vector<BlockEvent> events;
  events.reserve(block.reads.size() + block.writes.size());
  for (const NameRead& r : block.reads) events.push_back(BlockEvent{r.name, r.byte, 0, std::nullopt});
  for (std::size_t i = 0; i < block.writes.size(); ++i) {
    // The position in block.writes goes along, so that a user of the sorted list can get back to
    // the full record and its flags.
    events.push_back(BlockEvent{block.writes[i].name, block.writes[i].byte, 1, i});
  }
  // Reads were added first and the sort is stable, so at an equal byte a read stays ahead of a
  // write.
  std::stable_sort(events.begin(), events.end(),
                   [](const BlockEvent& a, const BlockEvent& b) { return a.byte < b.byte; });
  return events;
}

}  // namespace brisel::tools
