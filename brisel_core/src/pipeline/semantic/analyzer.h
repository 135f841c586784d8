// The semantic stage between the syntax front end and the bytecode
// compiler: one `SemanticAnalyzer` per analysis, the driver
// `run_semantic_pipeline`, and `analyze_ir`, which gives either the
// rewritten tree or the text of the first error.
//
// Driver stages, in order:
//   1. reset the tables and diagnostics (options survive, so an analyser can
//      be reused);
//   2. prepass (rewrite_intrinsic_calls) on a copy of the input;
//   3. read the top-level "optimize" / "tco" pragmas (directive lower-cased;
//      a later one wins; out-of-range or ill-typed values are ignored here);
//   4. resolve each switch: override when set, else the pragma, else the
//      analyser's default;
//   5. tail-call marking when tail calls are on;
//   6. the optimisation passes when optimisation is on;
//   7. the control-flow-graph stage when `cfg` is on (cfg/stage.h): the
//      tree comes back as a Program of the rebuilt statements;
//   8. the pragma walk (validate_ir_opcodes): its error text ends the run;
//      the same walk answers closing_rewrites_needed for step 11;
//   9. name-usage facts and function signatures;
//  10. declared-type and match checks, which append diagnostics;
//  11. the closing rewrites, passed over on a tree that gives them nothing to
//      do (closing_rewrites_needed);
//  12. the diagnostics are moved out with the final tree.
//
// analyze_ir passes a driver error text on unchanged; otherwise the first
// diagnostic of Error severity gives "{code}: {message}", and diagnostics of
// other severities are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/inferred_type.h"

namespace brisel::semantic {

// The severities of semantic findings, on the linter's scale.
enum class SemanticSeverity : std::uint8_t { Error = 0, Warning = 1, Info = 2, Hint = 3 };

struct SemanticDiagnostic {
  std::string code;  // 4 characters, severity letter first: "E300", "I103"
  std::string message;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  SemanticSeverity severity = SemanticSeverity::Error;
};

// Tri-state forced choice of an option.
enum class Override : std::uint8_t { Off = 0, On = 1, Unset = 2 };

template <class T>
using NameMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A declared union's type parameters and the types of its variants' fields.
struct UnionScheme {
  std::vector<std::string> type_params;
  // Per payload field: whether its annotation is one of the type
  // parameters, and which.
  NameMap<std::vector<std::pair<bool, unsigned>>> field_slots;
  NameMap<TypedNames> field_types;
};

struct FunctionSignature {
  // The number of ordinary parameters before a variadic marker, when the
  // list has one.
  std::optional<unsigned> vararg_index;
  TypedNames params;
};

// The IR opcodes the later stages accept, in the table's fixed order: every
// opcode except the typed arithmetic (AddInt .. DivFloat) and CheckReturn.
inline constexpr std::array<std::uint8_t, 72> kKnownOpcodes = {
    30, 50, 51, 52, 53, 54, 55, 56, 57, 61, 62, 63, 64, 22, 23, 24, 25, 41, 1,  2,  3,  32, 33, 4,
    5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 34, 35, 15, 16, 17, 18, 19, 20, 21, 26, 42, 43, 44, 45,
    47, 48, 49, 46, 68, 27, 28, 29, 31, 65, 66, 36, 37, 38, 39, 40, 69, 70, 71, 67, 72, 58, 59, 60};

struct SemanticAnalyzer {
  std::vector<std::uint8_t> known_opcodes;
  std::vector<SemanticDiagnostic> diagnostics;

  // The tables of one run, emptied when a run starts.
  NameMap<NameSet> enums;
  NameMap<NameMap<bool>> unions;  // variant name -> has payload
  NameMap<UnionScheme> union_schemes;
  NameMap<TypedNames> structs;
  NameMap<FunctionSignature> signatures;
  NameSet visible_names;
  NameSet local_names;
  NameSet assigned_names;
  NameMap<InferredType> variable_types;

  // Options.
  bool optimize = false;
  bool tco = true;
  bool cfg = false;
  Override optimize_override = Override::Unset;
  Override tco_override = Override::Unset;
};

SemanticAnalyzer semantic_analyzer_new();
// The same with `optimize` true.
SemanticAnalyzer semantic_analyzer_optimizing();

struct AnalyzedIR {
  std::vector<SemanticDiagnostic> diagnostics;  // in the order the checks appended them
  ir::IR ir;
};
using SemanticOutcome = Result<AnalyzedIR, std::string>;

// The driver; `tree` is not changed.
SemanticOutcome run_semantic_pipeline(SemanticAnalyzer& analyzer, const ir::IR& tree);
Result<ir::IR, std::string> analyze_ir(SemanticAnalyzer& analyzer, const ir::IR& tree);
// The same on a tree the caller gives up: the stages rewrite it in place
// instead of working on a copy.
SemanticOutcome run_semantic_pipeline(SemanticAnalyzer& analyzer, ir::IR&& tree);
Result<ir::IR, std::string> analyze_ir(SemanticAnalyzer& analyzer, ir::IR&& tree);

}  // namespace brisel::semantic
