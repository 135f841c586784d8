// The control-flow graph of one lint unit (the module, or the body of a
// lambda or method), built from the syntax tree rather than the IR: basic
// blocks split at every branch and loop, each holding the names it reads
// and writes in source order, with their positions.
//
//   LintCfg cfg = build_unit_cfg(CfgBuilder(source), body, params);
//   for (const BlockEvent& e : block_events(cfg.blocks[2])) ...
//
// Blocks are identified by their index and only ever appended. Block 0 is
// the entry, block 1 the exit: `return`, `raise` and the fall-off end of
// the unit lead there, and it never has successors. `unreachable` holds
// where code starts after a compound statement whose every path leaves it.
//
// A `while True` loop has no edge from its header to the block after it:
// only its breaks lead there.
//
// A finally body runs however its try statement is left. When every path
// through the try returns or raises, the block the try starts in and the
// blocks of its body and handlers that return or raise get Exception
// edges into the finally block (which then has no other way in; the block
// after it stays terminated). Besides, `liveness_edges` lead from every
// block of a try body into each handler and from every block of the body
// and handlers into the finally block: an exception can leave any of them
// with what it stored so far, so a value a handler or the finally reads
// stays live there, while the analysis of what is assigned ignores those
// ways (they would carry the early paths into the code after the try).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "brisel_tools/src/linter/settings.h"

namespace brisel::tools {

enum class EdgeKind : std::uint8_t {
  Normal = 0,       // fall-through; end of a branch to its join; return/raise/end to the exit
  TrueBranch = 1,   // to a consequence, loop header to body, into the right of `and`
  FalseBranch = 2,  // to the next elif/else or the join, header to after-loop, into the right of `or`
  LoopBack = 3,     // end of a loop body, `continue`
  Break = 4,        // `break` to the block after the loop
  Exception = 5,    // from where a try starts to each except clause
};

struct LintEdge {
  std::size_t target;
  EdgeKind kind;
};

struct NameRead {
  std::string name;
  std::uint64_t line;    // 1-based
  std::uint64_t column;  // 1-based, in bytes
  std::uint64_t byte;    // start of the identifier
};

struct NameWrite {
  std::string name;
  std::uint64_t line;  // of the node that names the variable
  std::uint64_t column;
  // For most constructs the END of the construct, for a loop target the
  // start of the loop body: a read inside the construct comes before it.
  std::uint64_t byte;
  std::uint8_t from_assignment;  // 1 for the targets of an assignment statement
  // A for loop's target: the variable outside the loop is given back after
  // it, so this write hides an earlier value without ending it.
  bool loop_target = false;
};

template <class T>
using NameTable = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

struct LintBlock {
  std::vector<NameRead> reads;    // in recording order
  std::vector<NameWrite> writes;  // in recording order
  std::vector<LintEdge> successors;
  std::vector<std::size_t> predecessors;  // filled once the graph is finished
  // The byte of each name's first write here. The lint driver also puts
  // the names a function takes over from enclosing code into the entry
  // block's table, at byte 0.
  NameTable<std::uint64_t> first_write;
  // Names an assignment lowered here writes while its value reads them.
  CodeSet self_assigned;
  std::size_t id = 0;
  // Control does not go on past this block; nothing more is lowered into it.
  bool terminated = false;
  // Set with `terminated` on the join of an if chain with an else, a match
  // with a catch-all arm or a try statement when every path through it
  // exits: the next statement is then noted as unreachable.
  bool all_paths_exit = false;
};

struct LintCfg {
  std::vector<LintBlock> blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unreachable;  // (line, column), 1-based
  std::size_t entry = 0;
  std::size_t exit = 1;
  // (from, to): ways an exception may take out of a try body or handler
  // that are no edges; liveness counts them as successors.
  std::vector<std::pair<std::size_t, std::size_t>> liveness_edges;
  // Where the unit's body starts (1-based), for a finding about the unit
  // as a whole.
  std::uint64_t origin_line = 1;
  std::uint64_t origin_column = 1;
};

struct UnitParam {
  std::string name;
  TSNode node;
};

// The state of one build: the graph under construction, the loops whose
// bodies are being lowered (innermost last) and the text names are cut from.
class ChildPool;

class CfgBuilder {
 public:
  explicit CfgBuilder(std::string_view source);
  CfgBuilder(CfgBuilder&&) noexcept;
  CfgBuilder& operator=(CfgBuilder&&) noexcept;
  ~CfgBuilder();

  struct LoopTargets {
    std::size_t continue_target;
    std::size_t break_target;
  };

  LintCfg cfg;
  std::vector<LoopTargets> loop_stack;
  // Per enclosing try statement with a finally body, innermost last: the
  // blocks in its body and handlers that return or raise.
  std::vector<std::vector<std::size_t>> finally_exits;
  std::string_view source;
  // Children storage of the walk, made when the build starts.
  std::unique_ptr<ChildPool> pool;
};

// The graph of a unit whose statements are the children of `body`; the
// parameters are written in the entry block first.
LintCfg build_unit_cfg(CfgBuilder builder, TSNode body, const std::vector<UnitParam>& parameters);

std::size_t new_block(CfgBuilder& builder);
void add_edge(std::vector<LintBlock>& blocks, std::size_t from, std::size_t to, EdgeKind kind);
void record_write(std::vector<LintBlock>& blocks, std::size_t block, std::string name, TSNode node,
                  std::uint64_t byte, std::uint8_t from_assignment);
std::string cfg_node_text(std::string_view source, TSNode node);

// Each lowers `node` starting in block `current` and returns the block in
// which control goes on after it.
std::size_t lower_block(CfgBuilder& b, TSNode node, std::size_t current);
std::size_t lower_statement(CfgBuilder& b, TSNode node, std::size_t current);
std::size_t lower_expression(CfgBuilder& b, TSNode node, std::size_t current);
std::size_t lower_if(CfgBuilder& b, TSNode node, std::size_t current);
std::size_t lower_match(CfgBuilder& b, TSNode node, std::size_t current);
std::size_t lower_assignment(CfgBuilder& b, TSNode node, std::size_t current);

// The reads of a subtree, into one block; makes no blocks.
void record_reads(CfgBuilder& b, TSNode node, std::size_t block);
void record_target_writes(CfgBuilder& b, TSNode node, std::size_t block, std::uint8_t from_assignment,
                          std::uint64_t byte);
void record_pattern_writes(CfgBuilder& b, TSNode node, std::size_t block, std::uint64_t byte);

// A pattern every value matches: a plain name, `_`, or an or-pattern or
// group holding one.
bool cfg_pattern_is_catch_all(TSNode node);

// The names a subtree reads (walked as record_reads walks it), and the
// names an assignment or loop target writes.
void collect_read_names(TSNode node, std::string_view source, CodeSet& names);
void collect_target_names(TSNode node, std::string_view source, CodeSet& names);

// True for the first character of `text` being an upper-case letter
// (ASCII or any Unicode upper-case letter).
bool starts_upper_case(std::string_view text);

struct BlockEvent {
  std::string_view name;  // views the block's own read or write
  std::uint64_t byte;
  std::uint8_t kind;  // 0 read, 1 write
  std::optional<std::size_t> write_index;  // into the block's writes; present exactly for writes
};

// The block's reads, then its writes, stably sorted by byte: at one byte
// reads stay before writes and each keeps its recording order.
std::vector<BlockEvent> block_events(const LintBlock& block);

}  // namespace brisel::tools
