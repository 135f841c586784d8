#include "brisel_tools/src/lint_cfg/cfg_lints.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "brisel_tools/src/lint_cfg/dataflow.h"
#include "brisel_tools/src/lint_cfg/graph.h"
#include "brisel_tools/src/lint_cfg/redundant_else.h"
#include "brisel_tools/src/lint_cfg/units.h"
#include "brisel_tools/src/linter/side_thread.h"

namespace brisel::tools {
namespace cfg_lints_detail {

// The names bound by the code of each function scope (the module, or a
// child of a function node), walked once and shared by every unit inside.
class ScopeNameCache {
 public:
  explicit ScopeNameCache(std::string_view source) : source_(source) {}

  const CodeSet& names_of(TSNode top) {
    auto [it, fresh] = cache_.try_emplace(top.id);
    if (fresh) {
      it->second = std::make_unique<CodeSet>();
      collect_scope_names(top, TSNode{}, source_, *it->second);
    }
    return *it->second;
  }

 private:
  std::string_view source_;
  std::unordered_map<const void*, std::unique_ptr<CodeSet>> cache_;
};

// The names enclosing code defines for one unit: the parameters of every
// enclosing function (its own included) and what each function scope on
// the way up binds. Walking each ancestor without the branch the walk came
// up from adds, over one scope, exactly what the scope's topmost node
// binds, since no walk enters a function: so each scope is read whole,
// once, from the cache.
struct OuterNames {
  std::vector<const CodeSet*> scopes;
  CodeSet params;

  bool contains(const std::string& name) const {
    if (params.contains(name)) return true;
    for (const CodeSet* s : scopes) {
      if (s->contains(name)) return true;
    }
    return false;
  }
};

OuterNames outer_names(const LintUnit& unit, std::string_view source, ScopeNameCache& cache) {
  OuterNames out;
  const std::vector<TSNode>& up = unit.ancestors;
  for (std::size_t i = 0; i < up.size(); ++i) {
    if (is_function_node(up[i])) {
      for (UnitParam& p : collect_unit_params(up[i], source)) out.params.insert(std::move(p.name));
      continue;
    }
    const bool top_of_scope = i + 1 == up.size() || is_function_node(up[i + 1]);
    if (top_of_scope) out.scopes.push_back(&cache.names_of(up[i]));
  }
  return out;
}

// The names the unit reads before any write of them, among the outer
// names, that it never assigns plainly or only updates from their own value.
CodeSet captured_names(const LintCfg& cfg, const OuterNames& outer) {
  struct FirstEvent {
    std::uint64_t byte;
    bool is_read;
  };
  NameTable<FirstEvent> first;
  CodeSet assigned;       // written by an assignment statement
  CodeSet self_assigned;  // updated from its own value somewhere
  auto meet = [&](const std::string& name, std::uint64_t byte, bool is_read) {
    auto [it, fresh] = first.try_emplace(name, FirstEvent{byte, is_read});
    if (!fresh && byte < it->second.byte) it->second = FirstEvent{byte, is_read};
  };
  for (const LintBlock& b : cfg.blocks) {
    for (const NameRead& r : b.reads) meet(r.name, r.byte, true);
    for (const NameWrite& w : b.writes) {
      meet(w.name, w.byte, false);
      if (w.from_assignment == 1) assigned.insert(w.name);
    }
    for (const std::string& name : b.self_assigned) self_assigned.insert(name);
  }
  CodeSet captured;
  for (const auto& [name, event] : first) {
    if (!event.is_read || !outer.contains(name)) continue;
    if (!assigned.contains(name) || self_assigned.contains(name)) captured.insert(name);
  }
  return captured;
}

}  // namespace cfg_lints_detail

Findings run_cfg_lints(TSNode root, std::string_view source, const SourceLines& lines,
                                      const TreeNodes* nodes) {
  return run_cfg_lints(root, source, lines, [nodes] { return nodes; }, false);
}

Findings run_cfg_lints(TSNode root, std::string_view source, const SourceLines& lines,
                                      const std::function<const TreeNodes*()>& nodes, bool split) {
  using namespace cfg_lints_detail;
  std::vector<LintUnit> units;
  collect_lint_units(root, source, units);
  // The unit each function opens, and the unit around each unit (none for
  // one directly in the module).
  std::unordered_map<const void*, std::size_t> unit_of;
  for (std::size_t i = 0; i < units.size(); ++i) unit_of.emplace(units[i].ancestors.front().id, i);
  constexpr std::size_t kModule = static_cast<std::size_t>(-1);
  auto enclosing = [&](const LintUnit& unit) {
    for (std::size_t a = 1; a < unit.ancestors.size(); ++a) {
      if (auto it = unit_of.find(unit.ancestors[a].id); it != unit_of.end()) return it->second;
    }
    return kModule;
  };

  // Inner units first: what a function takes over from enclosing code is
  // read there whenever the function runs, so no store of it in any
  // enclosing unit is dead. The findings still come out module first,
  // then the units in tree order.
  std::vector<CodeSet> read_inside(units.size());
  std::vector<Findings> found(units.size());
  // The units from `begin` to before `end`, last first; what they read of
  // the module's names joins `read_by_functions`.
  auto run_units = [&](std::size_t begin, std::size_t end, CodeSet& read_by_functions) {
    ScopeNameCache cache(source);
    for (std::size_t i = end; i-- > begin;) {
      const LintUnit& unit = units[i];
      const OuterNames outer = outer_names(unit, source, cache);
      LintCfg cfg = build_unit_cfg(CfgBuilder(source), unit.body, unit.params);
      const CodeSet captured = captured_names(cfg, outer);
      for (const std::string& name : captured) cfg.blocks[cfg.entry].first_write[name] = 0;
      CodeSet& exempt = read_inside[i];
      exempt.insert(captured.begin(), captured.end());
      run_dataflow_lints(cfg, lines, exempt, found[i]);
      const std::size_t parent = enclosing(unit);
      CodeSet& up = parent == kModule ? read_by_functions : read_inside[parent];
      up.insert(exempt.begin(), exempt.end());
      CodeSet{}.swap(exempt);
    }
  };
  // A unit and the units around it lie in one statement of the module, so
  // the units of the first statements and those of the others are two
  // independent halves; with `split` the second runs on a thread of its own.
  std::size_t half = units.size();
  if (split) {
    auto top_of = [](const LintUnit& u) {
      return u.ancestors.size() >= 2 ? u.ancestors[u.ancestors.size() - 2].id : nullptr;
    };
    half = units.size() / 2;
    while (half > 0 && half < units.size() && top_of(units[half]) == top_of(units[half - 1])) ++half;
  }
  CodeSet read_by_functions;
  {
    CodeSet read_by_later;
    SideThread later([&] { run_units(half, units.size(), read_by_later); }, half < units.size());
    run_units(0, half, read_by_functions);
    later.join();
    read_by_functions.insert(read_by_later.begin(), read_by_later.end());
  }

  Findings result;
  {
    const LintCfg module = build_unit_cfg(CfgBuilder(source), root, {});
    run_dataflow_lints(module, lines, read_by_functions, result);
  }
  for (Findings& unit_found : found) {
    for (Diagnostic& d : unit_found) result.push_back(std::move(d));
  }
  check_redundant_else(root, lines, result, nodes());
  return result;
}

void run_cfg_stage(LintContext& cx) {
  Findings found = run_cfg_lints(*cx.root, cx.source, cx.lines, cx.nodes);
  for (Diagnostic& d : found) cx.diagnostics.push_back(std::move(d));
}

}  // namespace brisel::tools
