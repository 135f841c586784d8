// Static single assignment form of a ControlFlowGraph, kept as a side table:
// the graph and its statements are not changed. For every assignment and
// every read of a variable it records the SSA value (variable, version)
// written or read, and it places phis where control joins.
//
// A variable is a name that some `SetLocals` statement standing directly in
// a block assigns (`assigned_names`); names only read (globals, builtins)
// are not tracked and produce no reads. The reads of a statement are the
// `Ref` names in it, in walk order: of a `SetLocals` only its value
// (argument 1), of any other operation its arguments then its keyword
// values, of any other node the whole node. A block's condition is not read.
//
// Construction is on the fly: blocks are processed in reverse postorder
// from the entry; a read asks the block for the variable's current
// definition and, when it has none, its predecessors, making a phi where
// several meet (or none: the entry answers a read before any assignment
// with a phi without operands, the value on entry to the graph). Every
// block but a loop header is sealed when it is reached; loop headers are
// sealed after all blocks, which completes the phis they had to make blind.
// A phi whose operands all name one other value is replaced by it: the
// replaced phi stays in its block's `phis` and in `def_sites`, and values
// recorded earlier keep naming it (`resolve_value` follows it).
//
// The table names statements by (block, index) and holds only while the
// graph's statements keep their positions. Every walk keeps its own stack,
// so neither the depth of the graph nor that of a statement becomes native
// stack depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/cfg/graph.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::cfg {

using VarId = std::uint64_t;

struct SsaValue {
  VarId var = 0;
  std::uint32_t version = 0;
  friend bool operator==(const SsaValue&, const SsaValue&) = default;
};

struct SsaValueHash {
  std::size_t operator()(const SsaValue& v) const noexcept {
    return std::hash<std::uint64_t>()(v.var * 0x9E3779B97F4A7C15ull ^ v.version);
  }
};

// A statement's place: (block, index in the block's statements).
using StatementPos = std::pair<BlockId, std::size_t>;

struct StatementPosHash {
  std::size_t operator()(const StatementPos& p) const noexcept {
    return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};

struct Phi {
  // One slot per predecessor edge of the block, in `predecessors` order.
  std::vector<std::optional<SsaValue>> operands;
  VarId var = 0;
  std::uint32_t version = 0;
};

struct DefSite {
  enum class Kind : std::uint8_t { Statement = 0, Phi = 1 };
  Kind kind = Kind::Statement;
  BlockId block = 0;
  std::size_t index = 0;  // statement position, or position in the block's phis
};

struct BlockSsa {
  std::vector<Phi> phis;  // in creation order; replaced phis stay
  // The value a read at the point reached sees; after construction, the
  // value live at the end of the block for every variable written in it or
  // read in or through it.
  std::unordered_map<VarId, SsaValue> current_defs;
  std::unordered_map<VarId, std::size_t> incomplete_phis;  // variable -> phi position
  bool sealed = false;
};

struct SsaInfo {
  std::vector<std::string> var_names;  // by VarId
  std::unordered_map<std::string, VarId> var_ids;
  std::unordered_map<BlockId, BlockSsa> block_states;  // every block of the graph
  std::unordered_map<VarId, std::uint32_t> next_version;
  std::unordered_map<SsaValue, DefSite, SsaValueHash> def_sites;  // every value ever made
  // The values a statement reads, one per read in reading order; absent
  // for a statement that reads no variable.
  std::unordered_map<StatementPos, std::vector<SsaValue>, StatementPosHash> statement_uses;
};

SsaInfo build_ssa(const ControlFlowGraph& g);

std::optional<VarId> var_id(const SsaInfo& ssa, std::string_view name);

// Follows a value defined by a phi to its block's current definition of
// the variable, as long as that differs (at most 64 steps).
SsaValue resolve_value(const SsaInfo& ssa, SsaValue value);

// The names an operation's argument 0 assigns: the String, Identifier and
// Ref elements of a Tuple (others skipped), or that one node. Nothing for a
// node that is not an Op with arguments; the opcode is not looked at.
std::vector<std::string> assigned_names(const ir::IR& statement);

// Adds the names the block's statements may bind where this form sees no
// definition: assignments nested in a statement (function bodies and the
// lowered form of `with` included), loop variables, pattern variables, the
// names of exception handlers, and names written as identifiers. A loop header's
// statement is the whole loop, whose body the graph holds as well: of it
// only the loop variable counts.
void add_unseen_bindings(const BasicBlock& block, std::unordered_set<std::string>& names);

}  // namespace brisel::cfg
