#include "brisel_tools/src/linter/driver.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/block_pool.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/tree_memory.h"
#include "brisel_tools/src/lint_cfg/cfg_lints.h"
#include "brisel_tools/src/linter/ir_checks.h"
#include "brisel_tools/src/linter/nodes.h"
#include "brisel_tools/src/linter/noqa.h"
#include "brisel_tools/src/linter/scope_rules.h"
#include "brisel_tools/src/linter/semantic_rules.h"
#include "brisel_tools/src/linter/side_thread.h"
#include "brisel_tools/src/linter/source.h"
#include "brisel_tools/src/linter/source_rules.h"
#include "brisel_tools/src/linter/stage.h"

namespace brisel::tools {
namespace driver_detail {

bool style_on(const LintSettings& s) { return s.check_style; }
bool semantic_on(const LintSettings& s) { return s.check_semantic; }
bool ir_on(const LintSettings& s) { return s.check_ir; }

// The rule groups after the syntax stage, in the order they run. Findings
// at one position keep this order. The scope walk takes its row before the
// return rule, the semantic rule walk (its tail recursion rule first)
// after it, and the control-flow lints (check_ir) come last. lint_text
// runs the first row (the style stage), the two rows of the semantic rule
// walk and the last (the control-flow lints) each on a thread of its own
// beside the others.
const LintStage kStages[] = {
    {"style", style_on, false, run_style_rules},
    {"scopes", semantic_on, true, run_scope_rules},
    {"unreachable after return", semantic_on, true, run_unreachable_after_return},
    {"tail recursion", semantic_on, true, run_tail_recursion_rule},
    {"semantic rules", semantic_on, true, run_construct_rules},
    {"control flow", ir_on, true, run_cfg_stage},
};

template <class Drop>
void remove_if(Findings& diagnostics, Drop drop) {
  diagnostics.erase(std::remove_if(diagnostics.begin(), diagnostics.end(), drop), diagnostics.end());
}

// A text from this size on is linted on two threads (lint_text); below it
// the thread would cost more than the work it takes over.
constexpr std::size_t kSideThreadBytes = 32 * 1024;

constexpr std::size_t kStyleStage = 0;
constexpr std::size_t kScopeStage = 1;
constexpr std::size_t kSemanticStage = std::size(kStages) - 3;
constexpr std::size_t kConstructStage = std::size(kStages) - 2;
constexpr std::size_t kControlFlowStage = std::size(kStages) - 1;

// The stages from `first` to before `end`, in their order, over a text and
// its tree (null: none), into `diagnostics`.
void run_stages(std::size_t first, std::size_t end, LintContext& cx) {
  for (std::size_t i = first; i < end; ++i) {
    const LintStage& stage = kStages[i];
    if (!stage.enabled(cx.settings) || (stage.needs_tree && !cx.root)) continue;
    stage.run(cx);
  }
}

// The suppression comments, the disabled codes and the order by position.
void finish(Findings& diagnostics, const NoqaMap& noqa, const LintSettings& settings) {
  if (!noqa.empty()) {
    remove_if(diagnostics, [&](const Diagnostic& d) { return is_suppressed(noqa, d.line, d.code); });
  }
  if (!settings.disabled_codes.empty()) {
    remove_if(diagnostics, [&](const Diagnostic& d) { return settings.disabled_codes.contains(d.code); });
  }
  sort_by_position(diagnostics);
}

// The text's one tree: with check_syntax, the syntax stage's (or its E100
// finding instead); without, parse_source's, which may be none (also when
// it is too deep to walk).
std::variant<std::optional<SyntaxTree>, Diagnostic> parse_once(std::string_view source, const SourceLines& lines,
                                                               const LintSettings& settings) {
  if (!settings.check_syntax) {
    // Without the syntax stage a tree too deep for the rule walks is no
    // tree: the rules that need one are passed over.
    std::optional<SyntaxTree> tree = parse_source(source);
    if (tree && too_deep_report(tree->root())) tree.reset();
    return tree;
  }
  auto outcome = check_syntax(source, lines);
  if (auto* e100 = std::get_if<Diagnostic>(&outcome)) return std::move(*e100);
  return std::optional<SyntaxTree>(std::move(std::get<SyntaxTree>(outcome)));
}

// The parts of a run that read the tree, each done once: the last one to
// finish drops the tree, on its own thread, so that releasing it (about as
// long as listing its nodes) overlaps the parts still at work.
class TreeReaders {
 public:
  TreeReaders(std::optional<SyntaxTree>& tree, int readers) : tree_(tree), left_(readers) {}
  void done() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      tree_.reset();
    } else {
      left_.notify_all();
    }
  }
  // Returns once the caller, a reader not yet done, is the last one.
  void wait_alone() {
    for (int left = left_.load(std::memory_order_acquire); left != 1; left = left_.load(std::memory_order_acquire)) {
      left_.wait(left, std::memory_order_acquire);
    }
  }

 private:
  std::optional<SyntaxTree>& tree_;
  std::atomic<int> left_;
};

// One reader's part: done at the latest when it goes.
class TreeUse {
 public:
  explicit TreeUse(TreeReaders& readers) : readers_(readers) {}
  ~TreeUse() { done(); }
  TreeUse(const TreeUse&) = delete;
  TreeUse& operator=(const TreeUse&) = delete;
  void done() {
    if (done_) return;
    done_ = true;
    readers_.done();
  }

 private:
  TreeReaders& readers_;
  bool done_ = false;
};

}  // namespace driver_detail

Findings lint_source(std::string_view source, const LintSettings& settings) {
  const SourceLines lines = split_source_lines(source);
  auto parsed = driver_detail::parse_once(source, lines, settings);
  if (auto* e100 = std::get_if<Diagnostic>(&parsed)) return {std::move(*e100)};
  const std::optional<SyntaxTree>& tree = std::get<std::optional<SyntaxTree>>(parsed);
  const std::optional<TSNode> root = tree ? std::optional<TSNode>(tree->root()) : std::nullopt;
  ChildPool pool(root.value_or(TSNode{}));
  const TreeNodes nodes = root ? list_tree_nodes(pool, *root, kTreeKinds) : TreeNodes{};
  const NoqaMap noqa = noqa_of_comments(nodes, source);
  Findings diagnostics;
  LintContext cx{source, lines, settings, root ? &*root : nullptr, diagnostics, root ? &nodes : nullptr};
  driver_detail::run_stages(0, std::size(driver_detail::kStages), cx);
  driver_detail::finish(diagnostics, noqa, settings);
  return diagnostics;
}

namespace driver_detail {

// The C library's heaps give their free pages back to the system.
void trim_c_heaps() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

Findings lint_text_once(std::string_view source, const LintSettings& settings) {
  const SourceLines lines = split_source_lines(source);
  Findings found;
  auto parsed = driver_detail::parse_once(source, lines, settings);
  if (auto* e100 = std::get_if<Diagnostic>(&parsed)) {
    found.push_back(std::move(*e100));
  } else {
    // One tree for every rule group, the suppression comments and the IR
    // analysis. The style stage (the formatter, for W100) and then the IR
    // analysis run on a thread of their own from the moment the tree is
    // there, and so do the control-flow lints once the tree's nodes are
    // listed, beside the other rule groups: each part only reads the text,
    // its lines and its tree, and writes its own list, joined in the
    // stages' order as one thread would have made it. The analysis follows
    // the formatter and waits for the other readers, then takes the tree
    // apart as it converts it, so that the tree (about 45 bytes a byte of
    // text) and the IR (about 20) are never whole at once, and the layout
    // findings (about 11 on an unformatted text) are made from the
    // formatter's text once both have gone. The analysis needs no
    // suppression comments, which are applied to its findings after the
    // join.
    std::optional<SyntaxTree>& tree = std::get<std::optional<SyntaxTree>>(parsed);
    const std::optional<TSNode> root = tree ? std::optional<TSNode>(tree->root()) : std::nullopt;
    const TSNode* root_ptr = root ? &*root : nullptr;
    const bool threads = source.size() >= driver_detail::kSideThreadBytes;
    namespace d = driver_detail;
    // The six parts below read the tree; nothing after them does.
    d::TreeReaders readers(tree, 6);
    Findings style, trailing, scoped, semantic, construct, control_flow;
    // The style stage runs in two halves: the formatter's on a thread of
    // its own, the trailing white space beside the other rule groups.
    const bool style_on = d::kStages[d::kStyleStage].enabled(settings);
    std::optional<Findings> ir_found;
    // The analysed IR, dropped on a thread of its own; joined last.
    std::unique_ptr<ir::IR> spent;
    std::optional<SideThread> dropping;
    ChildPool pool(root.value_or(TSNode{}));
    TreeNodes nodes;
    NoqaMap noqa;
    {
      SideThread first(
          [&] {
            d::TreeUse use(readers);
            LintContext cx{source, lines, settings, root_ptr, style, nullptr};
            std::optional<std::string> formatted;
            if (style_on) formatted = layout_target(cx);
            // The layout findings (one a line of an unformatted file) are
            // made once the tree has gone, beside the analysis of the IR,
            // which is at most half the tree's size.
            std::optional<SideThread> layout;
            auto tree_gone = [&] {
              use.done();
              if (formatted && !layout) layout.emplace([&] { add_layout_findings(cx, *formatted); }, threads);
            };
            // The analysed IR is dropped beside the rest of the run.
            auto spent_ir = [&](ir::IR&& ir) {
              spent = std::make_unique<ir::IR>(std::move(ir));
              dropping.emplace([&] { spent.reset(); }, threads);
            };
            if (settings.check_semantic && root) {
              // The conversion waits for the other readers and takes the
              // tree apart as it goes, so that the tree's memory goes as
              // the IR's comes.
              ir_found = ir_check_findings(source, *root,
                                           TreeHandover{tree_gone, [&] { readers.wait_alone(); }, spent_ir});
            }
            tree_gone();
            if (layout) layout->join();
          },
          threads);
      // The control-flow lints, the longest part, start with the tree and
      // read the node list only at their end, once it is listed.
      const TreeNodes* nodes_ptr = nullptr;
      std::atomic<bool> listed{false};
      SideThread last(
          [&] {
            d::TreeUse use(readers);
            if (!root || !d::kStages[d::kControlFlowStage].enabled(settings)) return;
            control_flow = run_cfg_lints(*root, source, lines, [&] {
              listed.wait(false, std::memory_order_acquire);
              return nodes_ptr;
            }, threads);
          },
          threads);
      // The scope walk reads no node list: it starts with the tree too.
      SideThread scopes(
          [&] {
            d::TreeUse use(readers);
            LintContext cx{source, lines, settings, root_ptr, scoped, nullptr};
            d::run_stages(d::kScopeStage, d::kScopeStage + 1, cx);
          },
          threads);
      if (root) nodes = list_tree_nodes(pool, *root, kTreeKinds);
      noqa = noqa_of_comments(nodes, source);
      nodes_ptr = root ? &nodes : nullptr;
      listed.store(true, std::memory_order_release);
      listed.notify_all();
      // The semantic rule walk beside the scope walk and the return rule,
      // in two halves: the IR analysis waits for all of them, and together
      // they are the longest of its waits.
      SideThread middle(
          [&] {
            d::TreeUse use(readers);
            LintContext cx{source, lines, settings, root_ptr, semantic, nodes_ptr};
            d::run_stages(d::kSemanticStage, d::kConstructStage, cx);
          },
          threads);
      SideThread constructs(
          [&] {
            d::TreeUse use(readers);
            LintContext cx{source, lines, settings, root_ptr, construct, nodes_ptr};
            d::run_stages(d::kConstructStage, d::kControlFlowStage, cx);
          },
          threads);
      d::TreeUse use(readers);
      LintContext cx{source, lines, settings, root_ptr, found, nodes_ptr};
      d::run_stages(d::kScopeStage + 1, d::kSemanticStage, cx);
      use.done();
      // The style stage's second half reads the lines alone.
      LintContext trailing_cx{source, lines, settings, root_ptr, trailing, nullptr};
      if (style_on) add_trailing_whitespace_findings(trailing_cx);
      scopes.join();
      middle.join();
      constructs.join();
      // The scope walk's findings come before the return rule's.
      scoped.reserve(scoped.size() + found.size() + semantic.size() + construct.size());
      scoped.insert(scoped.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      found.swap(scoped);
      Findings().swap(scoped);
      found.insert(found.end(), std::make_move_iterator(semantic.begin()), std::make_move_iterator(semantic.end()));
      Findings().swap(semantic);
      found.insert(found.end(), std::make_move_iterator(construct.begin()), std::make_move_iterator(construct.end()));
      Findings().swap(construct);
      // The node lists go before the IR analysis is at its largest.
      last.join();
      nodes = TreeNodes{};
    }
    // The style stage's findings come first (its layout findings, then
    // W101): the rest go after them, in one array grown once.
    style.reserve(style.size() + trailing.size() + found.size() + control_flow.size());
    style.insert(style.end(), std::make_move_iterator(trailing.begin()), std::make_move_iterator(trailing.end()));
    Findings().swap(trailing);
    style.insert(style.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    style.insert(style.end(), std::make_move_iterator(control_flow.begin()),
                 std::make_move_iterator(control_flow.end()));
    Findings().swap(control_flow);
    found.swap(style);
    Findings().swap(style);
    driver_detail::finish(found, noqa, settings);
    if (ir_found) {
      if (!noqa.empty()) {
        std::erase_if(*ir_found, [&](const Diagnostic& f) { return is_suppressed(noqa, f.line, f.code); });
      }
      merge_ir_findings(std::move(*ir_found), found);
    }
  }
  if (!settings.disabled_codes.empty()) {
    std::erase_if(found, [&](const Diagnostic& d) { return settings.disabled_codes.contains(d.code); });
  }
  return found;
}

}  // namespace driver_detail

Findings lint_text(std::string_view source, const LintSettings& settings) {
  // A large text's run makes some hundred megabytes of blocks on several
  // threads. Before it, what the caller freed since the last run (that
  // run's findings) goes back to the system: the C library keeps it in the
  // heap of the thread that freed it, where the run's other threads cannot
  // reuse it. After it, the memory of the run's tree and IR and what its
  // threads freed go back too, so that a later run starts where this one
  // did.
  const bool large = source.size() >= driver_detail::kSideThreadBytes;
  if (large) driver_detail::trim_c_heaps();
  Findings found = driver_detail::lint_text_once(source, settings);
  if (large) {
    parser::release_idle_tree_memory();
    pool_release_idle(PoolUser::IR);
    driver_detail::trim_c_heaps();
  }
  return found;
}

}  // namespace brisel::tools
