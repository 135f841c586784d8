/*
 * Runs one IR tree through the semantic stages and hands back either the rewritten tree with its
 * diagnostics or an error text. The tree is a single local value that each stage edits in place or
 * takes and returns, while the analyzer carries the tables and diagnostics the checks share. Every
 * run empties those tables first, so results depend on the options and the input, not on an
 * earlier run. The analyze_ir functions wrap the pipeline and turn an Error diagnostic into a
 * failure.
 */
#include "brisel_core/src/pipeline/semantic/analyzer.h"

#include <span>

#include "brisel_core/src/cfg/stage.h"
#include "brisel_core/src/pipeline/semantic/closing_rewrites.h"
#include "brisel_core/src/pipeline/semantic/pragma_validation.h"
#include "brisel_core/src/pipeline/semantic/pragma_walk.h"
#include "brisel_core/src/pipeline/semantic/prepass.h"
#include "brisel_core/src/pipeline/semantic/tail_calls.h"
#include "brisel_core/src/pipeline/semantic/type_checks.h"
#include "brisel_core/src/pipeline/semantic/usage_facts.h"
#include "brisel_core/src/semantic/passes/pass_manager.h"

namespace brisel::semantic {

namespace analyzer_impl {

// The settings the top-level pragmas ask for.
struct SteeringPragmas {
  std::optional<bool> optimize;
  std::optional<bool> tco;
};

// A tree that is not a Program counts as its own single statement. The span borrows from `tree`,
// which must outlive it.
std::span<const ir::IR> top_level_statements(const ir::IR& tree) {
  if (const auto* program = tree.as<ir::Program>()) return program->items;
  return std::span<const ir::IR>(&tree, 1);
}

SteeringPragmas read_steering_pragmas(const ir::IR& tree) {
  SteeringPragmas out;
  for (const ir::IR& statement : top_level_statements(tree)) {
    const auto* op = statement.as<ir::Op>();
    if (!op || op->opcode != ir::IROpCode::Pragma || op->args.size() < 2) continue;
    const auto* directive = op->args[0].as<ir::String>();
    if (!directive) continue;
    const std::string name = unicode_lower(directive->value);
    const ir::IR& value = op->args[1];
    if (name == "optimize") {
      if (const auto* level = value.as<ir::Int>()) {
        // Level 0 turns the passes off and 1 to kMaxOptimizationLevel turns them on. Any other
        // level leaves the earlier answer: 0 followed by -1 still gives false.
        if (level->value == 0) out.optimize = false;
        else if (level->value >= 1 && level->value <= kMaxOptimizationLevel) out.optimize = true;
      }
    } else if (name == "tco") {
      if (const auto* on = value.as<ir::Bool>()) out.tco = on->value;
    }
  }
  return out;
}

bool resolve(Override forced, std::optional<bool> from_pragma, bool fallback) {
  if (forced != Override::Unset) return forced == Override::On;
  if (from_pragma) return *from_pragma;
  return fallback;
}

// Leaves known_opcodes and the options alone, since they are set up once and serve every run.
void reset(SemanticAnalyzer& a) {
  a.diagnostics.clear();
  a.enums.clear();
  a.unions.clear();
  a.union_schemes.clear();
  a.structs.clear();
  a.signatures.clear();
  a.visible_names.clear();
  a.local_names.clear();
  a.assigned_names.clear();
  a.variable_types.clear();
}

}  // namespace analyzer_impl

SemanticAnalyzer semantic_analyzer_new() {
  SemanticAnalyzer a;
  a.known_opcodes.assign(kKnownOpcodes.begin(), kKnownOpcodes.end());
  return a;
}

SemanticAnalyzer semantic_analyzer_optimizing() {
  SemanticAnalyzer a = semantic_analyzer_new();
  a.optimize = true;
  return a;
}

SemanticOutcome run_semantic_pipeline(SemanticAnalyzer& analyzer, const ir::IR& input) {
  return run_semantic_pipeline(analyzer, ir::ir_clone(input));
}

SemanticOutcome run_semantic_pipeline(SemanticAnalyzer& analyzer, ir::IR&& input) {
  using namespace analyzer_impl;
  reset(analyzer);
  ir::IR tree = std::move(input);
  rewrite_intrinsic_calls_in_place(tree);

  const SteeringPragmas pragmas = read_steering_pragmas(tree);
  const bool tco = resolve(analyzer.tco_override, pragmas.tco, analyzer.tco);
  const bool optimize = resolve(analyzer.optimize_override, pragmas.optimize, analyzer.optimize);

  if (tco) mark_tail_calls_in_place(tree, false);
  if (optimize) tree = passes::standard_pass_manager().run(std::move(tree));
  if (analyzer.cfg) tree = cfg::run_cfg_stage(std::move(tree));

  bool closing_needed = false;
  if (auto error = validate_ir_opcodes(analyzer, tree, &closing_needed)) return unexpected(std::move(*error));

  {
    // The facts live only in this block; later steps see just what register_signatures stored in
    // the analyzer.
    UsageFacts facts;
    collect_usage_facts(tree, facts);
    register_signatures(analyzer, facts);
  }
  check_types(analyzer, tree);

  if (closing_needed) {
    tree = specialize_typed_arithmetic(std::move(tree), NumericEnv{});
    tree = insert_callable_return_checks(std::move(tree), ReturnTypeEnv{}, analyzer.assigned_names);
  }

  AnalyzedIR out;
  out.diagnostics = std::move(analyzer.diagnostics);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly. The other tables
  // stay filled until the next run.
  analyzer.diagnostics.clear();
  out.ir = std::move(tree);
  return out;
}

Result<ir::IR, std::string> analyze_ir(SemanticAnalyzer& analyzer, const ir::IR& tree) {
  return analyze_ir(analyzer, ir::ir_clone(tree));
}

Result<ir::IR, std::string> analyze_ir(SemanticAnalyzer& analyzer, ir::IR&& tree) {
  BRISEL_TRY(analyzed, run_semantic_pipeline(analyzer, std::move(tree)));
  for (const SemanticDiagnostic& d : analyzed.diagnostics) {
    // Warnings ahead of the error are skipped; code "E300" with message "m" gives "E300: m".
    if (d.severity == SemanticSeverity::Error) return unexpected(d.code + ": " + d.message);
  }
  return std::move(analyzed.ir);
}

}  // namespace brisel::semantic
