// brisel_pipeline_stages_bench FILE REPEAT: runs the pipeline's road from a
// source text to a code object one stage at a time, REPEAT times, and prints
// each stage's seconds on one line per repetition:
//
//   bytes N
//   parse S syntax S transform S intrinsics S tail S passes S validate S
//     usage S types S closing S compile S code S tree_free S free S
//
// The stages are those of Pipeline.prepare and Pipeline.execute_prepared in
// their order (the semantic driver's steps spelled out, with the default
// switches: optimisation and tail calls on, the graph stage off): the
// grammar's parse, the syntax-error check, the transform to IR, the
// analyser's steps, the standalone compile and the conversion to a code
// object. "tree_free" is the release of the syntax tree (Pipeline.prepare
// pays it), "free" that of the IR, the compiled unit and the code object.
// Exit status: 0 on success, 1 when a stage fails, 2 for bad arguments or an
// unreadable file.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include <Python.h>
#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/transform.h"
#include "brisel_core/src/parser/tree_memory.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_core/src/pipeline/semantic/closing_rewrites.h"
#include "brisel_core/src/pipeline/semantic/pragma_walk.h"
#include "brisel_core/src/pipeline/semantic/prepass.h"
#include "brisel_core/src/pipeline/semantic/tail_calls.h"
#include "brisel_core/src/pipeline/semantic/type_checks.h"
#include "brisel_core/src/pipeline/semantic/usage_facts.h"
#include "brisel_core/src/semantic/passes/pass_manager.h"
#include "brisel_tools/src/errors.h"
#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_kiln/src/vm/py_interop/code_from_pure.h"
#include "bench/embedded_python.h"

namespace brisel::bench {

using Clock = std::chrono::steady_clock;

class Lap {
 public:
  double next() {
    const auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return s;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

int fail(const char* stage, const std::string& why) {
  std::fprintf(stderr, "brisel_pipeline_stages_bench: %s: %s\n", stage, why.c_str());
  return 1;
}

int one_run(TSParser* parser, const std::string& source) {
  Lap lap;
  TSTree* tree =
      ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  if (tree == nullptr) return fail("parse", "no tree");
  const double parse_s = lap.next();
  const TSNode root = ts_tree_root_node(tree);
  if (auto message = tools::syntax_error_message(root, source)) {
    ts_tree_delete(tree);
    return fail("syntax", *message);
  }
  const double syntax_s = lap.next();
  auto transformed = parser::transform_node(root, source);
  if (!transformed) {
    ts_tree_delete(tree);
    return fail("transform", transformed.error());
  }
  const double transform_s = lap.next();
  ir::IR tree_ir = std::move(*transformed);

  semantic::SemanticAnalyzer analyzer = semantic::semantic_analyzer_optimizing();
  semantic::rewrite_intrinsic_calls_in_place(tree_ir);
  const double intrinsics_s = lap.next();
  semantic::mark_tail_calls_in_place(tree_ir, false);
  const double tail_s = lap.next();
  tree_ir = semantic::passes::standard_pass_manager().run(std::move(tree_ir));
  const double passes_s = lap.next();
  bool closing_needed = false;
  if (auto error = semantic::validate_ir_opcodes(analyzer, tree_ir, &closing_needed)) {
    ts_tree_delete(tree);
    return fail("validate", *error);
  }
  const double validate_s = lap.next();
  {
    semantic::UsageFacts facts;
    semantic::collect_usage_facts(tree_ir, facts);
    semantic::register_signatures(analyzer, facts);
  }
  const double usage_s = lap.next();
  semantic::check_types(analyzer, tree_ir);
  const double types_s = lap.next();
  if (closing_needed) {
    tree_ir = semantic::specialize_typed_arithmetic(std::move(tree_ir), semantic::NumericEnv{});
    tree_ir = semantic::insert_callable_return_checks(std::move(tree_ir), semantic::ReturnTypeEnv{},
                                                      analyzer.assigned_names);
  }
  const double closing_s = lap.next();

  std::optional<standalone::PureUnit> unit;
  {
    standalone::PureCompiler pure;
    auto compiled = pure.compile(tree_ir);
    if (!compiled) {
      ts_tree_delete(tree);
      return fail("compile", compiled.error().display());
    }
    unit.emplace(std::move(*compiled));
  }
  const double compile_s = lap.next();
  std::optional<kiln::vm::CodeObject> converted = kiln::vm::code_object_from_pure(unit->code, unit->functions);
  if (!converted) {
    PyErr_Clear();
    ts_tree_delete(tree);
    return fail("code", "conversion failed");
  }
  kiln::vm::SharedCode code = kiln::vm::share(std::move(*converted));
  const double code_s = lap.next();
  ts_tree_delete(tree);
  const double tree_free_s = lap.next();
  tree_ir = ir::IR();
  unit.reset();
  code.reset();
  const double free_s = lap.next();
  std::printf(
      "parse %.6f syntax %.6f transform %.6f intrinsics %.6f tail %.6f passes %.6f validate %.6f usage %.6f "
      "types %.6f closing %.6f compile %.6f code %.6f tree_free %.6f free %.6f\n",
      parse_s, syntax_s, transform_s, intrinsics_s, tail_s, passes_s, validate_s, usage_s, types_s, closing_s,
      compile_s, code_s, tree_free_s, free_s);
  return 0;
}

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brisel_pipeline_stages_bench FILE REPEAT\n");
    return 2;
  }
  char* end = nullptr;
  const long repeat = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || repeat < 1) {
    std::fprintf(stderr, "brisel_pipeline_stages_bench: REPEAT must be a positive integer\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "brisel_pipeline_stages_bench: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || source.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fprintf(stderr, "brisel_pipeline_stages_bench: cannot read %s\n", argv[1]);
    return 2;
  }

  start_embedded_python();

  // The syntax trees' memory as in the extension module.
  parser::install_tree_allocator();
  TSParser* parser = ts_parser_new();
  // The pipeline's tables (a source without errors never needs the
  // reference tables).
  if (!ts_parser_set_language(parser, tree_sitter_brisel_fast())) {
    std::fprintf(stderr, "brisel_pipeline_stages_bench: cannot install the grammar\n");
    ts_parser_delete(parser);
    return 2;
  }
  std::printf("bytes %zu\n", source.size());
  int result = 0;
  for (long i = 0; i < repeat && result == 0; ++i) result = one_run(parser, source);
  ts_parser_delete(parser);
  return result;
}

}  // namespace brisel::bench

int main(int argc, char** argv) { return brisel::bench::run(argc, argv); }
