#include "brisel_tools/src/lint_cfg/cfg_lints.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "brisel_tools/src/lint_cfg/dataflow.h"
#include "brisel_tools/src/lint_cfg/graph.h"
#include "brisel_tools/src/lint_cfg/redundant_else.h"
#include "brisel_tools/src/lint_cfg/units.h"
#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/linter/side_thread.h"

namespace brisel::tools {
namespace cfg_lints_detail {

// The names bound by the code of each function scope (the module, or a
// child of a function node), walked once and shared by every unit inside.
class ScopeNameCache {
 public:
  // `module`, when given, is the names of the scope `module_top` opens,
  // read once for every cache of the text.
  explicit ScopeNameCache(std::string_view source, TSNode module_top = TSNode{},
                          const std::function<const CodeSet&()>* module = nullptr)
      : source_(source), module_top_(module_top), module_(module) {}

  const CodeSet& names_of(TSNode top) {
    if (module_ && top.id == module_top_.id) return (*module_)();
    auto [it, fresh] = cache_.try_emplace(top.id);
    if (fresh) {
      it->second = std::make_unique<CodeSet>();
      collect_scope_names(top, TSNode{}, source_, *it->second);
    }
    return *it->second;
  }

 private:
  std::string_view source_;
  TSNode module_top_;
  const std::function<const CodeSet&()>* module_;
  std::unordered_map<const void*, std::unique_ptr<CodeSet>> cache_;
};

// From this size of text on, the units run in one part a this many bytes
// of the module's statements, at most kMaxParts.
constexpr std::size_t kPartBytes = 128 * 1024;
constexpr std::size_t kMaxParts = 4;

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
  // A unit and the units around it lie in one statement of the module, so
  // the units of consecutive runs of the module's statements are
  // independent parts; with `split` each part but the first runs on a
  // thread of its own, and the module's graph is built beside them.
  std::vector<TSNode> tops;
  {
    ChildPool pool(root);
    pool.append_children(root, tops);
  }
  std::size_t part_count = 1;
  if (split && !is_function_node(root)) {
    part_count = std::clamp<std::size_t>(source.size() / kPartBytes, 2, kMaxParts);
  }
  // The first statement of each part, and the end.
  std::vector<std::size_t> part_start{0};
  for (std::size_t i = 0; i < tops.size() && part_count > 1; ++i) {
    const std::size_t part = static_cast<std::size_t>(ts_node_start_byte(tops[i])) * part_count /
                             std::max<std::size_t>(source.size(), 1);
    while (part_start.size() <= std::min(part, part_count - 1)) part_start.push_back(i);
  }
  part_count = part_start.size();
  part_start.push_back(tops.size());

  // The module's own names, read once by the first unit that asks.
  std::once_flag module_read;
  CodeSet module_names;
  const std::function<const CodeSet&()> module_scope = [&]() -> const CodeSet& {
    std::call_once(module_read, [&] { collect_scope_names(root, TSNode{}, source, module_names); });
    return module_names;
  };

  struct Part {
    CodeSet read_by_functions;  // what its units read of the module's names
    std::vector<Findings> found;
  };
  std::vector<Part> parts(part_count);
  // Inner units first: what a function takes over from enclosing code is
  // read there whenever the function runs, so no store of it in any
  // enclosing unit is dead. The findings still come out module first,
  // then the units in tree order.
  auto run_part = [&](std::size_t p) {
    Part& part = parts[p];
    std::vector<LintUnit> units;
    const std::span<const TSNode> own(tops.data() + part_start[p], part_start[p + 1] - part_start[p]);
    if (part_count == 1) {
      collect_lint_units(root, source, units);
    } else {
      collect_lint_units_of(root, own, source, units);
    }
    // The unit each function opens, and the unit around each unit (none
    // for one directly in the module).
    std::unordered_map<const void*, std::size_t> unit_of;
    for (std::size_t i = 0; i < units.size(); ++i) unit_of.emplace(units[i].ancestors.front().id, i);
    constexpr std::size_t kModule = static_cast<std::size_t>(-1);
    auto enclosing = [&](const LintUnit& unit) {
      for (std::size_t a = 1; a < unit.ancestors.size(); ++a) {
        if (auto it = unit_of.find(unit.ancestors[a].id); it != unit_of.end()) return it->second;
      }
      return kModule;
    };
    std::vector<CodeSet> read_inside(units.size());
    part.found.resize(units.size());
    ScopeNameCache cache(source, root, &module_scope);
    for (std::size_t i = units.size(); i-- > 0;) {
      const LintUnit& unit = units[i];
      const OuterNames outer = outer_names(unit, source, cache);
      LintCfg cfg = build_unit_cfg(CfgBuilder(source), unit.body, unit.params);
      const CodeSet captured = captured_names(cfg, outer);
      for (const std::string& name : captured) cfg.blocks[cfg.entry].first_write[name] = 0;
      CodeSet& exempt = read_inside[i];
      exempt.insert(captured.begin(), captured.end());
      run_dataflow_lints(cfg, lines, exempt, part.found[i]);
      const std::size_t parent = enclosing(unit);
      CodeSet& up = parent == kModule ? part.read_by_functions : read_inside[parent];
      up.insert(exempt.begin(), exempt.end());
      CodeSet{}.swap(exempt);
    }
  };
  std::optional<LintCfg> module;
  {
    std::vector<std::unique_ptr<SideThread>> others;
    for (std::size_t p = 1; p < part_count; ++p) {
      others.push_back(std::make_unique<SideThread>([&run_part, p] { run_part(p); }, true));
    }
    if (part_count > 1) module.emplace(build_unit_cfg(CfgBuilder(source), root, {}));
    run_part(0);
    for (auto& other : others) other->join();
  }
  CodeSet read_by_functions = std::move(parts[0].read_by_functions);
  for (std::size_t p = 1; p < part_count; ++p) {
    read_by_functions.insert(parts[p].read_by_functions.begin(), parts[p].read_by_functions.end());
    CodeSet{}.swap(parts[p].read_by_functions);
  }

  Findings result;
  if (!module) module.emplace(build_unit_cfg(CfgBuilder(source), root, {}));
  run_dataflow_lints(*module, lines, read_by_functions, result);
  module.reset();
  for (Part& part : parts) {
    for (Findings& unit_found : part.found) {
      for (Diagnostic& d : unit_found) result.push_back(std::move(d));
    }
  }
  check_redundant_else(root, lines, result, nodes());
  return result;
}

void run_cfg_stage(LintContext& cx) {
  Findings found = run_cfg_lints(*cx.root, cx.source, cx.lines, cx.nodes);
  for (Diagnostic& d : found) cx.diagnostics.push_back(std::move(d));
}

}  // namespace brisel::tools
