#include "brisel_core/src/vm/closure_patches.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "brisel_core/src/ir/ir.h"

namespace brisel::vm {

namespace {

using ir::IR;
using ir::IROpCode;

// The walks keep their own stack: input nesting is bounded by the compile
// that follows (which refuses what is too deep), not by this native stack.
// Adds a name; a node set is looked up first, since its emplace makes the
// node (an allocation and a copy) before it finds a name it has.
template <class Names>
void add_name(Names& out, std::string_view text) {
  if constexpr (requires { out.contains(text); }) {
    if (out.contains(text)) return;
  }
  out.emplace(text);
}

template <class Names>
void add_own_mentions(const IR& node, Names& out) {
  switch (node.kind()) {
    case ir::Kind::Identifier: add_name(out, node.get<ir::Identifier>().name); return;
    case ir::Kind::Ref: add_name(out, node.get<ir::Ref>().name); return;
    case ir::Kind::String: add_name(out, node.get<ir::String>().value); return;
    case ir::Kind::PatternVar: add_name(out, node.get<ir::PatternVar>().name); return;
    case ir::Kind::PatternStruct: {
      const auto& p = node.get<ir::PatternStruct>();
      add_name(out, p.name);
      if (p.variant) add_name(out, *p.variant);
      for (const auto& f : p.fields) add_name(out, f);
      return;
    }
    case ir::Kind::Op:
      for (const auto& e : node.get<ir::Op>().kwargs) add_name(out, e.key);
      return;
    case ir::Kind::Call:
      for (const auto& e : node.get<ir::Call>().kwargs) add_name(out, e.key);
      return;
    default:
      return;
  }
}

// Every name the tree mentions: identifiers, references, strings, pattern
// names and keyword names, at any depth. `todo` is the caller's scratch
// stack (left empty).
template <class Names>
void add_mentions(const IR& root, Names& out, std::vector<const IR*>& todo) {
  todo.assign(1, &root);
  while (!todo.empty()) {
    const IR* node = todo.back();
    todo.pop_back();
    add_own_mentions(*node, out);
    ir::for_each_child(*node, [&](const IR& child) { todo.push_back(&child); });
  }
}

}  // namespace

// The distinct texts added, in first-insertion order: open addressing over
// positions in `items` (0 marks a free slot, at most half the slots used).
// The plan collects the mentions of every definition of a module, and a
// node-based set paid an allocation and a copy for each distinct name.
void ModuleClosurePatches::ViewSet::emplace(std::string_view text) {
  if (2 * (items.size() + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = TextHash{}(text) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) {
      items.push_back(text);
      slots_[at] = static_cast<std::uint32_t>(items.size());
      return;
    }
    if (items[slot - 1] == text) return;
  }
}

void ModuleClosurePatches::ViewSet::grow() {
  slots_.assign(slots_.empty() ? 32 : 2 * slots_.size(), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::size_t at = TextHash{}(items[i]) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

namespace {

// The function literal of `f = <literal>` as a top-level statement, or null.
const IR* top_level_literal(const IR& statement, std::string& name) {
  const auto* op = statement.as<ir::Op>();
  if (!op || op->opcode != IROpCode::SetLocals || !op->kwargs.empty()) return nullptr;
  if (op->args.size() == 3) {
    const auto* flag = op->args[2].as<ir::Bool>();
    if (!flag || flag->value) return nullptr;
  } else if (op->args.size() != 2) {
    return nullptr;
  }
  const auto* targets = op->args[0].as<ir::Tuple>();
  if (!targets || targets->items.size() != 1) return nullptr;
  if (const auto* id = targets->items[0].as<ir::Identifier>()) name = id->name;
  else if (const auto* ref = targets->items[0].as<ir::Ref>()) name = ref->name;
  else return nullptr;
  const auto* lambda = op->args[1].as<ir::Op>();
  if (!lambda || lambda->opcode != IROpCode::OpLambda) return nullptr;
  return &op->args[1];
}

// The names a tree may bind otherwise than as a top-level literal: the
// targets of assignments and loops, every string (parameters, handler
// variables, definitions) and pattern names: a superset of its bindings.
struct Scan {
  std::unordered_set<std::string, TextHash, std::equal_to<>>& bound_otherwise;
  bool breakpoint = false;
  std::vector<const IR*> todo;
  std::vector<const IR*> inner;  // add_mentions' stack

  // Scans the tree; with `mentions`, also adds every name the tree mentions
  // there (add_mentions in the same pass: a large module's literals are
  // read once).
  template <class Names>
  void walk(const IR& root, Names* mentions) {
    todo.assign(1, &root);
    while (!todo.empty()) {
      const IR& node = *todo.back();
      todo.pop_back();
      if (mentions) add_own_mentions(node, *mentions);
      if (const auto* op = node.as<ir::Op>()) {
        if (op->opcode == IROpCode::Breakpoint) breakpoint = true;
        if (op->opcode == IROpCode::SetLocals || op->opcode == IROpCode::OpFor) {
          if (!op->args.empty()) add_mentions(op->args[0], bound_otherwise, inner);
          for (const auto& e : op->kwargs) add_mentions(e.value, bound_otherwise, inner);
        }
      }
      switch (node.kind()) {
        case ir::Kind::String: add_name(bound_otherwise, node.get<ir::String>().value); continue;
        case ir::Kind::PatternVar:
        case ir::Kind::PatternStruct: add_own_mentions(node, bound_otherwise); break;
        default: break;
      }
      ir::for_each_child(node, [&](const IR& child) { todo.push_back(&child); });
    }
  }
};

}  // namespace

std::shared_ptr<ModuleClosurePatches> ModuleClosurePatches::plan(const ir::IR& program) {
  const auto* prog = program.as<ir::Program>();
  if (!prog) return nullptr;
  auto out = std::make_shared<ModuleClosurePatches>();
  Scan scan{out->not_literal_only_, false, {}, {}};
  std::string name;
  for (const IR& statement : prog->items) {
    if (const IR* literal = top_level_literal(statement, name)) {
      ViewSet mentions;
      scan.walk(*literal, &mentions);
      out->mentions_[literal] = std::move(mentions.items);
    } else {
      scan.walk(statement, static_cast<ViewSet*>(nullptr));
    }
  }
  if (scan.breakpoint) return nullptr;
  return out;
}

void ModuleClosurePatches::define(std::string_view name, std::uint64_t slot, const ir::IR* literal,
                                  std::vector<std::uint64_t>& targets) {
  std::vector<std::size_t> hits;
  auto take = [&](std::size_t i) {
    const Entry& e = entries_[i];
    if (e.live && e.name != name) hits.push_back(i);
  };
  for (std::size_t i : unconditional_) take(i);
  if (auto it = mentioned_by_.find(name); it != mentioned_by_.end()) {
    for (std::size_t i : it->second) take(i);
  }
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  for (std::size_t i : hits) targets.push_back(entries_[i].slot);

  const auto found = mentions_.find(literal);
  const bool by_mention = literal && found != mentions_.end() && !not_literal_only_.contains(name);
  const std::size_t index = entries_.size();
  if (auto it = live_.find(name); it != live_.end()) {
    entries_[it->second].live = false;
    it->second = index;
  } else {
    live_.emplace(std::string(name), index);
  }
  entries_.push_back(Entry{std::string(name), slot, true, by_mention});
  if (!by_mention) {
    std::erase_if(unconditional_, [&](std::size_t i) { return !entries_[i].live; });
    unconditional_.push_back(index);
    return;
  }
  for (std::string_view m : found->second) {
    auto it = mentioned_by_.find(m);
    if (it == mentioned_by_.end()) it = mentioned_by_.emplace(std::string(m), std::vector<std::size_t>{}).first;
    it->second.push_back(index);
  }
}

}  // namespace brisel::vm
