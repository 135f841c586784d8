// `PureCompiler`: the bytecode compiler that reads only the IR and builds
// only standalone values. Literals that only Python can represent are refused
// with an UnsupportedLiteral error, after which the pipeline compiles the same
// IR with the unified compiler.
//
// It is the standalone instantiation of the construct compilers of
// brisel_core/src/vm/construct_*.h: its input items are IR nodes, its
// failures `CompileError` values, its constants `PureValue` words.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/vm/code_finish.h"
#include "brisel_core/src/vm/compiled_pattern.h"
#include "brisel_core/src/vm/compiler_core.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/construct_definitions.h"
#include "brisel_core/src/vm/construct_functions.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

// The compiled match pattern record of a standalone code record.
using PurePattern = vm::CompiledPattern<PureValue>;

// The compiler core over standalone words: constants are de-duplicated by the
// deep equality of standalone values (strings and tuples by content).
struct PureCoreTraits {
  using Value = PureValue;
  using Pattern = PurePattern;
  static PureValue nil() { return PureValue::nil(); }
  static bool same_constant(const PureValue& existing, const PureValue& added) {
    return PureValue::same_constant(existing, added);
  }
  // Equal for deeply equal values: strings by content, floats by value,
  // tuples by length and their first items, other containers by kind and
  // length, everything else by its word.
  static std::uint64_t constant_key(const PureValue& v);
  static void release(PureValue& v) {
    decref(v);
    v = PureValue::nil();
  }
  // The n_defaults of a struct descriptor (its third element) or of a trait
  // descriptor (its fourth).
  static std::optional<std::uint32_t> definition_defaults(const PureValue& descriptor);
  static void release_pattern(PurePattern& p) {
    p.for_each_literal([](PureValue& v) { release(v); });
  }
};

using PureCore = vm::CompilerCore<PureCoreTraits>;
// The standalone code record: a finished unit with standalone constants.
using PureCode = vm::FinishedCode<PureCoreTraits>;

// A compiled unit and its function list (the records of every function
// defined inside it, in the order their compiles finished; a function
// constant's payload indexes this list).
struct PureUnit {
  PureCode code;
  std::vector<PureCode> functions;
};

// Nesting of IR nodes one compile follows; deeper input fails instead of
// exhausting the native stack.
inline constexpr std::uint32_t kMaxCompileDepth = 2000;

class PureCompiler {
 public:
  using Input = ir::IR;
  using Elements = std::span<const ir::IR>;
  using Traits = PureCoreTraits;
  using Status = vm::CompileStatus<vm::CompileError>;
  static constexpr vm::CompilerFlavor kFlavor = vm::CompilerFlavor::Standalone;

  // Compiles a whole unit: the IR's value, then Halt, finished into a code
  // record. The function list moves out with the result. With `keep` (the
  // holder of the tree `ir` lies in), each function records its definition
  // to be written on demand (FinishedCode::definition) instead of its bytes.
  Result<PureUnit, vm::CompileError> compile(const ir::IR& ir, std::shared_ptr<const void> keep = nullptr);

  // The node dispatcher: compiles one node, leaving its value.
  Status compile_node(const ir::IR& node);

  PureCore& core() { return core_; }
  Status fail(vm::ErrorKind kind, std::string message) {
    return brisel::unexpected(vm::CompileError{kind, std::move(message)});
  }

  // ---- input adapter (construct_compiler.h) ----
  static bool is_sequence(const ir::IR& in) { return in.is<ir::List>() || in.is<ir::Tuple>(); }
  static bool is_tuple(const ir::IR& in) { return in.is<ir::Tuple>(); }
  Status elements(const ir::IR& in, Elements& out);
  Status missing_element(const ir::IR& in, std::size_t index);
  static bool is_op(const ir::IR& in, ir::IROpCode code) {
    const auto* op = in.as<ir::Op>();
    return op && op->opcode == code;
  }
  Status operands(const ir::IR& in, Elements& out);
  static std::optional<std::string> name_of(const ir::IR& in);
  static std::optional<std::string> string_value(const ir::IR& in);
  static bool is_none(const ir::IR& in) { return in.is<ir::None>(); }
  static std::optional<bool> bool_value(const ir::IR& in);
  static std::optional<std::int64_t> int_value(const ir::IR& in);
  Status load_text(std::string_view text);
  Status text_constant(std::string_view text, std::uint32_t& index);
  Status load_int(std::int64_t value);
  Status load_names_tuple(const std::vector<std::string>& names);
  static bool is_list(const ir::IR& in) { return in.is<ir::List>(); }
  static bool contains_call(const ir::IR& in);
  static bool range_call_args(const ir::IR& in, Elements& args, std::size_t& first);
  std::vector<vm::FinallyEntry<ir::IR>>& finally_stack() { return finally_stack_; }
  std::vector<vm::ExitRecord>& exit_stack() { return exit_stack_; }
  // The three bounds of a literal slice key (an IR Slice node), read in one
  // instruction by the item access.
  static std::optional<std::array<const ir::IR*, 3>> slice_bounds(const ir::IR& key);
  // CheckReturn (call, annotation): the call, then the check of its result
  // against the annotation, which must be a String node.
  Status compile_check_return(const Elements& args);

  // ---- matches, assignments, functions and definitions (pure_definitions.cpp) ----
  static const ir::IR* as_ir(const ir::IR& in) { return &in; }
  static bool is_operation(const ir::IR& in) { return in.is<ir::Op>(); }
  // A call of the name "pure" whose one argument is a lambda.
  static bool is_pure_lambda_call(const ir::IR& in);
  // The value of a literal node (Int, Float, String, Bool, Bytes, None,
  // Imaginary, a negated Int or Float); `out` stays empty for any other node.
  // A Decimal cannot be a standalone value: UnsupportedLiteral.
  Status literal_value(const ir::IR& in, std::optional<PureValue>& out);
  // Compiles a nested function in a fresh core, appends its record to the
  // unit's function list and gives the function value naming it.
  Status compile_function(vm::FunctionBodyRequest<PureCompiler>& request, PureValue& out);
  // A definition descriptor as a standalone constant (tuples and lists).
  Status descriptor_constant(vm::Descriptor<PureValue>&& descriptor, std::uint32_t& index);

 private:
  Status compile_op(const ir::Op& op);

  PureCore core_;
  std::vector<PureCode> functions_;
  std::vector<vm::FinallyEntry<ir::IR>> finally_stack_;
  std::vector<vm::ExitRecord> exit_stack_;
  std::uint32_t depth_ = 0;
  std::shared_ptr<const void> keep_;
};

static_assert(vm::ConstructCompiler<PureCompiler>);

}  // namespace brisel::standalone
