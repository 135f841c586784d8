/*
 * Turns the control-flow graph of one unit into lint findings. Both analyses number the graph's
 * names, keep one bit row of names per block, sweep the blocks until a full pass changes nothing,
 * and then go through the blocks once more to report. The forward one pulls facts from
 * predecessors, the backward one from successors and the extra liveness edges, so the graph must
 * be complete, with predecessor lists that match the successors, before either runs. Order inside
 * a block is decided by byte offsets, not by the order of the records. Findings are only appended.
 */
#include "brisel_tools/src/lint_cfg/dataflow.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace brisel::tools {
namespace dataflow_detail {

// The order of the entries has no meaning, since known_global_names() copies them into a set. A
// name listed here is skipped by W310 even when the unit assigns it on some paths only.
constexpr const char* kKnownGlobalNames[] = {
    "ArithmeticError", "AttributeError", "Exception", "False", "IndexError", "KeyError", "LookupError", "META",
    "MemoryError", "ND", "NameError", "None", "RUNTIME", "RuntimeError", "True", "TypeError", "ValueError",
    "ZeroDivisionError", "_cache", "abs", "all", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes",
    "cached", "callable", "chr", "classmethod", "complex", "debug", "delattr", "dict", "dir", "divmod",
    "enumerate", "filter", "float", "fold", "format", "freeze", "frozenset", "getattr", "hasattr", "hash", "hex",
    "id", "import", "input", "int", "isinstance", "issubclass", "iter", "jit", "len", "list", "map", "max",
    "memoryview", "min", "next", "object", "oct", "open", "ord", "pow", "pragma", "print", "property", "pure",
    "range", "reduce", "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str",
    "sum", "super", "thaw", "tuple", "typeof", "vars", "zip"};

// The names of one graph, numbered in the order first met.
class NameIds {
 public:
  explicit NameIds(const LintCfg& cfg) {
    for (const LintBlock& b : cfg.blocks) {
      for (const NameRead& r : b.reads) add(r.name);
      for (const NameWrite& w : b.writes) add(w.name);
      // These names are added too because check_uninitialized looks each of them up by operator[],
      // which needs every name to have a number.
      for (const auto& [name, byte] : b.first_write) add(name);
    }
  }
  std::size_t size() const { return ids_.size(); }
  // The name must come from the graph given to the constructor: the result of find is dereferenced
  // without a test for a missing entry.
  std::size_t operator[](std::string_view name) const { return ids_.find(name)->second; }

 private:
  // A name already present keeps its number, so numbers are dense from 0. Names met as x, y, x get
  // x = 0 and y = 1, and size() is 2, which is also the number of bits a row needs.
  void add(const std::string& name) { ids_.try_emplace(name, ids_.size()); }
  NameTable<std::size_t> ids_;
};

// One bit set of names per block, in one array.
class BitRows {
 public:
  // Rounds up to whole words: 64 names take one word, 65 take two, and none take zero. words_ must
  // stay declared before data_, because members are initialized in declaration order and data_ is
  // sized from it.
  BitRows(std::size_t rows, std::size_t bits) : words_((bits + 63) / 64), data_(rows * words_, 0) {}
  std::uint64_t* row(std::size_t r) { return data_.data() + r * words_; }
  const std::uint64_t* row(std::size_t r) const { return data_.data() + r * words_; }
  std::size_t words() const { return words_; }
  bool test(std::size_t r, std::size_t bit) const { return (row(r)[bit / 64] >> (bit % 64)) & 1; }
  void set(std::size_t r, std::size_t bit) { row(r)[bit / 64] |= std::uint64_t{1} << (bit % 64); }
  // Stores `value` into row r; true when that changed it.
  bool store(std::size_t r, const std::vector<std::uint64_t>& value) {
    std::uint64_t* dst = row(r);
    bool changed = false;
    for (std::size_t w = 0; w < words_; ++w) {
      // The comparison has to come before the copy. The result is what tells the fixpoint loops
      // whether another pass is needed, and `value` must hold at least words_ words.
      changed |= dst[w] != value[w];
      dst[w] = value[w];
    }
    return changed;
  }

 private:
  std::size_t words_;
  std::vector<std::uint64_t> data_;
};

bool has_bit(const std::vector<std::uint64_t>& set, std::size_t bit) { return (set[bit / 64] >> (bit % 64)) & 1; }
void put_bit(std::vector<std::uint64_t>& set, std::size_t bit) { set[bit / 64] |= std::uint64_t{1} << (bit % 64); }
void clear_bit(std::vector<std::uint64_t>& set, std::size_t bit) {
  set[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

// The blocks reached from the entry in post-order of a depth-first walk
// along the successors, then the blocks no path reaches. Every order gives
// the analyses the same fixpoint; this one (reversed for the forward
// analysis) lets a pass carry facts through every branch and join at once,
// where index order, which numbers a join before its branches, would need
// a pass per statement.
std::vector<std::size_t> post_order(const LintCfg& cfg) {
  const std::size_t n = cfg.blocks.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<char> seen(n, 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // block, next successor
  if (cfg.entry < n) {
    stack.emplace_back(cfg.entry, 0);
    seen[cfg.entry] = 1;
  }
  while (!stack.empty()) {
    auto& [block, next] = stack.back();
    const std::vector<LintEdge>& out = cfg.blocks[block].successors;
    if (next < out.size()) {
      // The successor index is advanced before the push below, because growing the stack can move
      // its elements and leave `block` and `next` dangling. Neither is used again after the push.
      const std::size_t target = out[next++].target;
      if (!seen[target]) {
        seen[target] = 1;
        stack.emplace_back(target, 0);
      }
      continue;
    }
    order.push_back(block);
    stack.pop_back();
  }
  // Blocks off every path still need a place, as their reads and stores are examined as well. They
  // are added from the highest index down, so after the reversal for the forward analysis they
  // come first, in rising order.
  for (std::size_t b = n; b-- > 0;) {
    if (!seen[b]) order.push_back(b);
  }
  return order;
}

Diagnostic finding(std::string_view code, std::string message, std::uint64_t line, std::uint64_t column,
                   const SourceLines& lines) {
  Diagnostic d = make_diagnostic(code, std::move(message), static_cast<std::size_t>(line),
                                 static_cast<std::size_t>(column));
  const std::uint64_t index = line == 0 ? 0 : line - 1;
  if (index < lines.size()) d.source_line = std::string(lines[static_cast<std::size_t>(index)]);
  return d;
}

Diagnostic not_converged(std::string_view code, const char* what, std::size_t passes, std::size_t blocks,
                         const LintCfg& cfg, const SourceLines& lines) {
  return finding(code,
                 std::string(what) + " did not converge after " + std::to_string(passes) + " iterations (" +
                     std::to_string(blocks) + " blocks)",
                 cfg.origin_line, cfg.origin_column, lines);
}

void check_uninitialized(const LintCfg& cfg, const SourceLines& lines, std::size_t pass_limit,
                         Findings& out) {
  const std::size_t n = cfg.blocks.size();
  const NameIds ids(cfg);
  BitRows written(n, ids.size());  // the first_write names of each block
  // Union over all blocks. A name the unit assigns nowhere is not reported, since it must come
  // from outside the unit.
  std::vector<std::uint64_t> all_written(written.words(), 0);
  for (std::size_t b = 0; b < n; ++b) {
    for (const auto& [name, byte] : cfg.blocks[b].first_write) {
      written.set(b, ids[name]);
      put_bit(all_written, ids[name]);
    }
  }

  // Names assigned on every path from the entry to each block's start.
  BitRows assigned(n, ids.size());
  std::vector<char> reached(n, 0);
  if (cfg.entry < n) reached[cfg.entry] = 1;
  std::vector<std::uint64_t> value(assigned.words());
  std::vector<std::size_t> order = post_order(cfg);
  std::reverse(order.begin(), order.end());
  for (std::size_t pass = 1;; ++pass) {
    if (pass > pass_limit) {
      out.push_back(not_converged("W310", "fixpoint", pass, n, cfg, lines));
      return;
    }
    bool changed = false;
    for (std::size_t b : order) {
      // The exit's row stays zero, and the reporting loop below passes over the same block.
      if (b == cfg.exit) continue;
      const LintBlock& block = cfg.blocks[b];
      bool now_reached = false;
      std::fill(value.begin(), value.end(), 0);
      // The entry starts with nothing assigned; parameters count because build_unit_cfg records
      // them as writes of the entry block itself. Any other block without predecessors is
      // unreached.
      if (block.predecessors.empty()) {
        now_reached = b == cfg.entry;
      } else {
        for (std::size_t p : block.predecessors) {
          // A predecessor not reached yet must not take part, or its empty row would wipe out the
          // intersection. At a loop header the first pass uses only the way in from above; the way
          // back from the body joins in once the body is reached.
          if (!reached[p]) continue;
          const std::uint64_t* in = assigned.row(p);
          const std::uint64_t* fw = written.row(p);
          for (std::size_t w = 0; w < value.size(); ++w) {
            const std::uint64_t o = in[w] | fw[w];
            // The first reached predecessor is copied and later ones are intersected. If one
            // branch ends with {x, y} (binary 11) and the other with {x} (01), the join holds 01,
            // so only x is assigned there.
            value[w] = now_reached ? value[w] & o : o;
          }
          now_reached = true;
        }
      }
      // A change of this flag alone must force another pass, because successors ignore the block
      // until it is set, even if its row stays empty.
      if (now_reached != static_cast<bool>(reached[b])) {
        reached[b] = now_reached;
        changed = true;
      }
      changed |= assigned.store(b, value);
    }
    if (!changed) break;
  }
  // A block no path reaches keeps the empty set, which its row already is.

  const CodeSet& known = known_global_names();
  std::vector<std::uint64_t> reported(assigned.words(), 0);
  for (std::size_t b = 0; b < n; ++b) {
    if (b == cfg.exit) continue;
    const LintBlock& block = cfg.blocks[b];
    for (const NameRead& r : block.reads) {
      if (known.contains(r.name)) continue;
      const std::size_t id = ids[r.name];
      if (reached[b] && assigned.test(b, id)) continue;
      // The write's byte is where it takes effect, for an assignment the end of the statement. In
      // `x = x + 1` at byte 0 the read is at byte 4 and the write at 9, so the write does not
      // cover its own read, while a read in a later statement of the block is covered.
      if (auto it = block.first_write.find(r.name); it != block.first_write.end() && it->second < r.byte) continue;
      // Each name is reported once per unit, at the first uncovered read in block index order.
      if (!has_bit(all_written, id) || has_bit(reported, id)) continue;
      put_bit(reported, id);
      out.push_back(finding("W310", "'" + r.name + "' may be uninitialized", r.line, r.column, lines));
    }
  }
}

Findings check_dead_stores(const LintCfg& cfg, const SourceLines& lines,
                                          const CodeSet& exempt_names, std::size_t pass_limit) {
  Findings out;
  const std::size_t n = cfg.blocks.size();
  const NameIds ids(cfg);
  std::vector<std::vector<BlockEvent>> events(n);
  BitRows gen(n, ids.size());
  BitRows kill(n, ids.size());
  // Names read somewhere in the unit. A store to a name that is read nowhere is not a W312
  // finding.
  std::vector<std::uint64_t> all_read(gen.words(), 0);
  for (std::size_t b = 0; b < n; ++b) {
    events[b] = block_events(cfg.blocks[b]);
    std::vector<std::uint64_t> written_here(gen.words(), 0);
    for (const BlockEvent& e : events[b]) {
      const std::size_t id = ids[e.name];
      if (e.kind == 1) {
        if (cfg.blocks[b].writes[*e.write_index].loop_target) continue;  // hides, does not end, the value
        kill.set(b, id);
        put_bit(written_here, id);
      } else {
        // Only a read that comes before any ending write in the block needs the value from
        // outside. For `x = x + 1` the read sorts first, so x lands in both gen and kill.
        if (!has_bit(written_here, id)) gen.set(b, id);
        put_bit(all_read, id);
      }
    }
  }

  BitRows live_in(n, ids.size());
  BitRows live_out(n, ids.size());
  std::vector<std::uint64_t> value(gen.words());
  // Used unreversed, so that apart from loop edges a block's successors are handled before the
  // block itself, which is the direction liveness flows.
  const std::vector<std::size_t> order = post_order(cfg);
  // The liveness-only edges grouped by source block. They are kept out of `successors`, so the
  // forward analysis does not see them as paths.
  std::vector<std::vector<std::size_t>> hidden_targets(n);
  for (const auto& [from, to] : cfg.liveness_edges) hidden_targets.at(from).push_back(to);
  for (std::size_t pass = 1;; ++pass) {
    if (pass > pass_limit) {
      out.push_back(not_converged("W312", "liveness fixpoint", pass, n, cfg, lines));
      return out;
    }
    bool changed = false;
    for (std::size_t b : order) {
      std::fill(value.begin(), value.end(), 0);
      auto add_live_in = [&](std::size_t target) {
        const std::uint64_t* in = live_in.row(target);
        for (std::size_t w = 0; w < value.size(); ++w) value[w] |= in[w];
      };
      for (const LintEdge& e : cfg.blocks[b].successors) add_live_in(e.target);
      for (std::size_t to : hidden_targets[b]) add_live_in(to);
      // live_out has to be stored before the next step turns the same buffer into live_in.
      changed |= live_out.store(b, value);
      const std::uint64_t* g = gen.row(b);
      const std::uint64_t* k = kill.row(b);
      // Live at the start is what the block reads first, plus what is live at the end and not
      // overwritten. With end 011, kill 010 and gen 100 the result is 100 | 001 = 101.
      for (std::size_t w = 0; w < value.size(); ++w) value[w] = g[w] | (value[w] & ~k[w]);
      changed |= live_in.store(b, value);
    }
    if (!changed) break;
  }

  // Positions already reported, so that writes sharing a line and column give one record. `a = b =
  // 1` has two columns and can still give two.
  std::set<std::pair<std::uint64_t, std::uint64_t>> places;
  std::vector<std::uint64_t> live(gen.words());
  for (std::size_t b = 0; b < n; ++b) {
    const LintBlock& block = cfg.blocks[b];
    if (b == cfg.exit || block.writes.empty()) continue;
    live.assign(live_out.row(b), live_out.row(b) + live_out.words());
    // Walking backward, `live` holds the names whose current value is still read later. For `x =
    // 1; x = 2; print(x)` the read makes x live, `x = 2` finds it live and clears it, and `x = 1`
    // then finds it dead and is reported.
    for (auto e = events[b].rbegin(); e != events[b].rend(); ++e) {
      const std::size_t id = ids[e->name];
      if (e->kind == 0) {
        put_bit(live, id);
        continue;
      }
      const NameWrite& w = block.writes.at(*e->write_index);
      if (w.loop_target) continue;
      // Parameters, declarations and the names bound by with, except and match carry 0 here and
      // are not reported. The insertion into `places` stands last so that a position is taken only
      // by a write that passed every other test.
      if (w.from_assignment == 1 && !has_bit(live, id) && has_bit(all_read, id) && !exempt_names.contains(w.name) &&
          places.emplace(w.line, w.column).second) {
        out.push_back(
            finding("W312", "dead store: '" + w.name + "' is overwritten before being read", w.line, w.column, lines));
      }
      // Runs for unreported writes as well: a name bound by a pattern still ends the value stored
      // before it.
      clear_bit(live, id);
    }
  }
  return out;
}

}  // namespace dataflow_detail

const CodeSet& known_global_names() {
  static const CodeSet names = [] {
    CodeSet set;
    for (const char* name : dataflow_detail::kKnownGlobalNames) set.insert(name);
    return set;
  }();
  return names;
}

Findings check_dead_stores(const LintCfg& cfg, const SourceLines& lines,
                                          const CodeSet& exempt_names) {
  return dataflow_detail::check_dead_stores(cfg, lines, exempt_names, 4 * cfg.blocks.size() + 10);
}

void run_dataflow_lints(const LintCfg& cfg, const SourceLines& lines, const CodeSet& exempt_names,
                        Findings& diagnostics) {
  dataflow_detail::check_uninitialized(cfg, lines, 2 * cfg.blocks.size() + 10, diagnostics);
  for (const auto& [line, column] : cfg.unreachable) {
    diagnostics.push_back(dataflow_detail::finding("W311", "unreachable code", line, column, lines));
  }
  Findings dead = check_dead_stores(cfg, lines, exempt_names);
  for (Diagnostic& d : dead) diagnostics.push_back(std::move(d));
}

}  // namespace brisel::tools
