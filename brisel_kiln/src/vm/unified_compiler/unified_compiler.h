// `UnifiedCompiler`: the bytecode compiler that runs inside Python. It takes
// native IR nodes and Python IR objects alike (compiler_input.h), holds VM
// words as constants (a Python object's constant is an object-table handle,
// so two separately converted objects are two constants) and fails with the
// Python exception of the error's kind. It is the second instantiation of
// the construct compilers of brisel_core/src/vm/construct_*.h; the
// standalone compiler (brisel_vm/src/compiler/pure_compiler.h) is the first.
//
// Every entry runs on the calling thread with the interpreter lock held. A
// compiler may be reused: each entry starts from a reset core. A failure
// leaves its Python exception set and returns null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/value/value.h"
#include "brisel_core/src/vm/compiled_pattern.h"
#include "brisel_core/src/vm/compiler_core.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/construct_definitions.h"
#include "brisel_core/src/vm/construct_functions.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/unified_compiler/compiler_input.h"

namespace brisel::kiln::vm {

// The compiler core over VM words, with the unified de-duplication.
struct UnifiedCoreTraits {
  using Value = value::Value;
  using Pattern = brisel::vm::CompiledPattern<value::Value>;
  static Value nil() { return Value::nil(); }
  static bool same_constant(const Value& existing, const Value& added);
  static std::uint64_t constant_key(const Value& v);
  static void release(Value& v);
  static void release_pattern(Pattern& p);
  static std::optional<std::uint32_t> definition_defaults(const Value& descriptor);
};

using UnifiedCore = brisel::vm::CompilerCore<UnifiedCoreTraits>;

// What `compile_function_body` is given from outside the compiler (the
// `Compiler` class): the parameters and their defaults (owned references,
// moved into the code), annotations parallel to the names (possibly
// shorter), the body, the name and the variadic parameter's index (-1: none).
struct FunctionBodySpec {
  std::vector<std::string> params;
  std::vector<value::Value> defaults;
  std::vector<brisel::vm::TypeSpec> annotations;
  CompileInput body;
  std::string name;
  std::int32_t vararg_idx = -1;
  std::uint32_t depth = 0;
};

// Nesting of input items one compile follows; deeper input fails with
// SyntaxError instead of exhausting the native stack.
inline constexpr std::uint32_t kMaxUnifiedDepth = 2000;

class UnifiedCompiler {
 public:
  using Input = CompileInput;
  using Elements = CompileInputs;
  using Traits = UnifiedCoreTraits;
  using Status = brisel::vm::CompileStatus<PythonRaised>;
  static constexpr brisel::vm::CompilerFlavor kFlavor = brisel::vm::CompilerFlavor::Unified;

  // A top-level item, then Halt. The code is named "<module>".
  SharedCode compile_module(const CompileInput& input);
  // One function body: parameters as the first locals, the checks of the
  // annotated ones, the body, Return.
  SharedCode compile_function_body(FunctionBodySpec spec);

  // The item dispatcher: an IR node or a Python object, leaving its value.
  Status compile_node(const CompileInput& item);
  Status compile_ir_node(const brisel::ir::IR& node);
  Status compile_py_object(PyObject* obj);
  // An IR operation (1..80) over its operands and keyword operands.
  Status dispatch_op(brisel::ir::IROpCode opcode, const Elements& operands, const KeywordOperands& kwargs, bool tail);

  UnifiedCore& core() { return core_; }
  // Raises the Python exception of the kind (NotImplementedError for
  // NotImplemented, SyntaxError for UnsupportedLiteral) with the message.
  Status fail(brisel::vm::ErrorKind kind, std::string message);
  Status fail_runtime(std::string message);

  // ---- input adapter (construct_compiler.h) ----
  static bool is_sequence(const CompileInput& in);
  static bool is_tuple(const CompileInput& in);
  Status elements(const CompileInput& in, Elements& out) { return vm::elements(in, out); }
  Status missing_element(const CompileInput& in, std::size_t index);
  static bool is_op(const CompileInput& in, brisel::ir::IROpCode code) { return vm::is_op(in, code); }
  Status operands(const CompileInput& in, Elements& out);
  static std::optional<std::string> name_of(const CompileInput& in) { return vm::name_of(in); }
  static std::optional<std::string> string_value(const CompileInput& in);
  static bool is_none(const CompileInput& in);
  static std::optional<bool> bool_value(const CompileInput& in);
  static std::optional<std::int64_t> int_value(const CompileInput& in);
  Status load_text(std::string_view text);
  Status text_constant(std::string_view text, std::uint32_t& index);
  Status load_int(std::int64_t value);
  Status load_names_tuple(const std::vector<std::string>& names);
  static bool is_list(const CompileInput& in) { return is_sequence(in); }
  static bool contains_call(const CompileInput& in);
  static bool range_call_args(const CompileInput& in, Elements& args, std::size_t& first);
  std::vector<brisel::vm::FinallyEntry<CompileInput>>& finally_stack() { return finally_stack_; }
  std::vector<brisel::vm::ExitRecord>& exit_stack() { return exit_stack_; }
  // A slice key is compiled as a value of its own.
  static std::optional<std::array<const CompileInput*, 3>> slice_bounds(const CompileInput&) { return std::nullopt; }
  // CheckReturn (call, annotation): the annotation is read as text (IR
  // String, Identifier, Ref or a Python str).
  Status compile_check_return(const Elements& operands);

  // ---- matches, assignments, functions and definitions ----
  static const brisel::ir::IR* as_ir(const CompileInput& in) { return in.node(); }
  static bool is_operation(const CompileInput& in);
  static bool is_pure_lambda_call(const CompileInput& in);
  // The value of a literal item (IR literal nodes and negated numbers;
  // Python None, bool, int, float, str, bytes); `out` stays empty otherwise.
  Status literal_value(const CompileInput& in, std::optional<value::Value>& out);
  Status literal_value(const brisel::ir::IR& node, std::optional<value::Value>& out) {
    return literal_value(CompileInput::ir(node), out);
  }
  // The Python-object side of case patterns and assignment targets
  // (ObjectPatternInput, construct_patterns.h; py_patterns.cpp). Pattern
  // objects are the pattern classes of the IR (a PatternEnum object is not
  // compiled); targets are strs, Ref, Identifier and Lvalue objects, tuples
  // and lists of them, and ("*", target) stars.
  Status declare_object_case_vars(const CompileInput& cases);
  Status compile_object_pattern(const CompileInput& in, std::optional<Traits::Pattern>& out);
  static bool object_targets_need_pattern(const CompileInput& in);
  Status compile_object_assign_pattern(const CompileInput& in, std::optional<Traits::Pattern>& out,
                                       std::vector<std::string>& names);
  static void object_target_names(const CompileInput& in, std::vector<std::string>& out);
  // Compiles a nested function with a new compiler and gives its code as a
  // `CodeObject` constant.
  Status compile_function(brisel::vm::FunctionBodyRequest<UnifiedCompiler>& request, value::Value& out);
  // A definition descriptor as a Python tuple behind an object-table handle.
  Status descriptor_constant(brisel::vm::Descriptor<value::Value>&& descriptor, std::uint32_t& index);

 private:
  Status compile_op_record(PyObject* obj);
  Status compile_py_call(PyObject* obj);
  Status compile_py_broadcast(PyObject* obj);
  Status compile_py_ref(PyObject* obj);
  Status compile_py_statements(PyObject* list);
  Status load_object(PyObject* obj);
  Status load_decimal(const std::string& text);
  void reset();
  SharedCode finish();

  UnifiedCore core_;
  std::vector<brisel::vm::FinallyEntry<CompileInput>> finally_stack_;
  std::vector<brisel::vm::ExitRecord> exit_stack_;
  std::uint32_t depth_ = 0;
};

static_assert(brisel::vm::ConstructCompiler<UnifiedCompiler>);

// The pipeline's compile step: the standalone compiler first; on an
// UnsupportedLiteral error the same IR again with `fallback` (the unified
// compiler the caller keeps for it). A standalone NotImplemented error
// raises NotImplementedError with its message, any other kind SyntaxError
// with the error's display text. Null with the Python exception set.
// `keep`, the holder of the tree `ir` lies in, lets the standalone code's
// functions write their definitions' bytes when first asked for
// (CodeObject::definition), holding the tree until then.
SharedCode compile_pipeline_ir(UnifiedCompiler& fallback, const brisel::ir::IR& ir,
                               std::shared_ptr<const void> keep = nullptr);

// The function IR a definition attaches to its code: a list of `first` and,
// when it is an IR node, `second`, in the compact binary encoding. None when
// `first` is a Python object or the encoding fails.
std::shared_ptr<const std::vector<std::uint8_t>> encode_function_ir(const CompileInput& first,
                                                                    const CompileInput* second);

}  // namespace brisel::kiln::vm
