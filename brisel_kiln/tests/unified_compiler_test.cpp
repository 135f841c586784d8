// The unified compiler over native IR and the pipeline's compile step, on the
// embedded interpreter: the fallback for literals only Python represents,
// how standalone errors surface, function bodies with parameter checks, the
// constant rules that tell the two compilers apart, and the accessors of
// compiler input. Every test leaves the object table as it found it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/source_ir.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_kiln/src/vm/py_interop/code_from_pure.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/unified_compiler/compiler_input.h"
#include "brisel_kiln/src/vm/unified_compiler/unified_compiler.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

namespace bir = brisel::ir;
using brisel::vm::VMOpCode;

// The pending exception as "Type: message", cleared.
std::string take_error() {
  PyObject* e = PyErr_GetRaisedException();
  if (!e) return "<no error>";
  PyObject* s = PyObject_Str(e);
  std::string out = std::string(Py_TYPE(e)->tp_name) + ": " + (s ? PyUnicode_AsUTF8(s) : "?");
  Py_XDECREF(s);
  Py_DECREF(e);
  return out;
}

std::string repr_of(Value v) {
  PyObject* obj = value_to_py(v);
  PyObject* r = obj ? PyObject_Repr(obj) : nullptr;
  std::string out = r ? PyUnicode_AsUTF8(r) : "?";
  Py_XDECREF(r);
  Py_XDECREF(obj);
  return out;
}

bir::IR program(bir::Nodes items) { return bir::IR(bir::Program{std::move(items)}); }

class UnifiedCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override { EXPECT_EQ(object_table().live_counts().slots, slots_); }
  std::size_t slots_ = 0;
};

TEST_F(UnifiedCompilerTest, DecimalLiteralCompilesThroughTheFallback) {
  bir::IR ir = program(bir::nodes(bir::IR(bir::Decimal{"1.5"})));
  UnifiedCompiler fallback;
  SharedCode code = compile_pipeline_ir(fallback, ir);
  ASSERT_TRUE(code) << take_error();
  ASSERT_EQ(code->bytecode.front().opcode, VMOpCode::LoadConst);
  EXPECT_EQ(repr_of(code->constants[code->bytecode.front().arg]), "Decimal('1.5')");
}

TEST_F(UnifiedCompilerTest, StandaloneErrorsSurfaceByKind) {
  UnifiedCompiler fallback;
  // A TypeError of the standalone compiler: a broadcast with one operand.
  bir::IR broadcast = program(bir::nodes(bir::IR(bir::Op(bir::IROpCode::Broadcast, bir::nodes(bir::IR(bir::Int{1}))))));
  EXPECT_FALSE(compile_pipeline_ir(fallback, broadcast));
  EXPECT_EQ(take_error(), "SyntaxError: TypeError: Broadcast requires 4 arguments");

  bir::IR peek = program(bir::nodes(bir::IR(bir::Op(bir::IROpCode::PushPeek))));
  EXPECT_FALSE(compile_pipeline_ir(fallback, peek));
  EXPECT_EQ(take_error(), "NotImplementedError: PureCompiler: cannot compile IR opcode: " +
                              std::string(bir::ir_opcode_name(bir::IROpCode::PushPeek)));
}

TEST_F(UnifiedCompilerTest, PipelineConvertsStandaloneCode) {
  bir::IR ir = program(bir::nodes(bir::IR(bir::String{"s"}), bir::IR(bir::Int{2})));
  UnifiedCompiler fallback;
  SharedCode code = compile_pipeline_ir(fallback, ir);
  ASSERT_TRUE(code) << take_error();
  EXPECT_EQ(code->bytecode.back().opcode, VMOpCode::Halt);
  EXPECT_EQ(repr_of(code->constants[0]), "'s'");
  EXPECT_TRUE(code->bounds.in_range());
}

TEST_F(UnifiedCompilerTest, SameStringTwiceIsTwoConstantsOnlyHere) {
  bir::IR ir = program(bir::nodes(bir::IR(bir::String{"s"}), bir::IR(bir::String{"s"})));
  UnifiedCompiler unified;
  SharedCode code = unified.compile_module(CompileInput::ir(ir));
  ASSERT_TRUE(code) << take_error();
  std::size_t strings = 0;
  for (Value v : code->constants) strings += repr_of(v) == "'s'";
  EXPECT_EQ(strings, 2u);

  standalone::PureCompiler pure;
  auto unit = pure.compile(ir);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->code.constants.size(), 1u);
}

TEST_F(UnifiedCompilerTest, FunctionBodyChecksAnnotatedParameters) {
  bir::IR body(bir::Ref{"b", -1, -1});
  FunctionBodySpec spec;
  spec.params = {"a", "b"};
  spec.annotations = {brisel::vm::TypeSpec::any(), brisel::vm::parse_type_spec("int")};
  spec.body = CompileInput::ir(body);
  spec.name = "f";
  UnifiedCompiler unified;
  SharedCode code = unified.compile_function_body(std::move(spec));
  ASSERT_TRUE(code) << take_error();
  ASSERT_GE(code->bytecode.size(), 4u);
  EXPECT_EQ(code->bytecode[0], (brisel::vm::Instruction{VMOpCode::LoadLocal, 1}));
  EXPECT_EQ(code->bytecode[1], (brisel::vm::Instruction{VMOpCode::CheckType, 0}));
  EXPECT_EQ(code->bytecode[2], (brisel::vm::Instruction{VMOpCode::StoreLocal, 1}));
  EXPECT_EQ(code->bytecode.back().opcode, VMOpCode::Return);
  EXPECT_EQ(code->name, "f");
  EXPECT_EQ(code->nargs, 2u);
}

TEST_F(UnifiedCompilerTest, PositionsOfRefAndOp) {
  // A Ref at offset 0 sets the position; an Op at 0 leaves it.
  bir::IR ir = program(bir::nodes(bir::IR(bir::Ref{"x", 0, 1}),
                                  bir::IR(bir::Op(bir::IROpCode::Nop, {}, {}, false, 0, 0))));
  UnifiedCompiler unified;
  unified.core().set_position(7);
  ASSERT_TRUE(unified.compile_node(CompileInput::ir(ir)));
  EXPECT_EQ(unified.core().position, 0u);
}

TEST_F(UnifiedCompilerTest, InputAccessors) {
  PyObject* nested = Py_BuildValue("(s(ss))", "a", "b", "c");
  ASSERT_TRUE(nested);
  EXPECT_EQ(collect_names(CompileInput::take(nested)), (std::vector<std::string>{"a", "b", "c"}));

  bir::IR tuple(bir::Tuple{bir::nodes(bir::IR(bir::Ref{"a", -1, -1}), bir::IR(bir::Int{1}))});
  EXPECT_EQ(collect_names(CompileInput::ir(tuple)), (std::vector<std::string>{"a"}));

  CompileInput out;
  EXPECT_FALSE(element(CompileInput::ir(tuple), 3, out));
  EXPECT_EQ(take_error(), "IndexError: index 3 out of range (len 2)");
  bir::IR number(bir::Int{1});
  EXPECT_FALSE(element(CompileInput::ir(number), 0, out));
  EXPECT_EQ(take_error(), "TypeError: node is not indexable");
  EXPECT_FALSE(name_of(CompileInput::ir(number)));
  std::string text;
  EXPECT_FALSE(as_text(CompileInput::ir(number), text));
  EXPECT_EQ(take_error(), "TypeError: expected string");

  EXPECT_FALSE(encode_function_ir(CompileInput::take(PyLong_FromLong(1)), nullptr));
  EXPECT_TRUE(encode_function_ir(CompileInput::ir(number), nullptr));
}

// What a test compares of a converted code object: its tables, and each
// constant's repr or, for a function's code object, its own description.
std::string describe(const CodeObject& code) {
  std::string out = code.name + " nargs " + std::to_string(code.nargs) + " nlocals " + std::to_string(code.nlocals) +
                    " stack " + std::to_string(code.bounds.max_stack) + (code.bounds.runs_unchecked ? " hot" : "") +
                    (code.hot_deferred ? " deferred" : "") + "\n ";
  for (const auto& ins : code.bytecode) out += std::to_string(static_cast<int>(ins.opcode)) + ":" + std::to_string(ins.arg) + " ";
  out += "\n lines";
  for (auto l : code.line_table) out += " " + std::to_string(l);
  out += "\n names";
  for (const auto& n : code.names) out += " " + n;
  out += "\n varnames";
  for (const auto& n : code.varnames) out += " " + n + "=" + std::to_string(code.slotmap.at(n));
  if (const auto bytes = code.definition_bytes()) out += "\n definition of " + std::to_string(bytes->size()) + " bytes";
  for (Value c : code.constants) {
    PyObject* obj = value_to_py(c);
    if (obj && is_code_object_instance(obj)) {
      out += "\n [" + describe(*code_of_instance(obj)) + "]";
    } else {
      out += "\n " + repr_of(c);
    }
    Py_XDECREF(obj);
  }
  return out;
}

// The pipeline's conversion takes the unit's records instead of copying
// them: the code objects are the same, nested functions and a struct's
// methods (named inside its descriptor) included. A unit that names a
// function twice, which no compile makes, is copied.
TEST_F(UnifiedCompilerTest, TakingTheUnitGivesTheCodeTheCopyGives) {
  auto ir = brisel::parser::source_to_ir(
      "g = (p = 2) => {\n  h = (q) => { q + p }\n  h(1)\n}\n"
      "struct S {\n  x: int\n  twice(self) => { self.x * 2 }\n}\n"
      "m = (v) => { match v { (1, *r) => { len(r) } _ => { \"other\" } } }\n");
  ASSERT_TRUE(ir) << ir.error();
  const auto compile = [&] {
    standalone::PureCompiler pure;
    auto unit = pure.compile(*ir);
    EXPECT_TRUE(unit);
    return std::move(*unit);
  };
  standalone::PureUnit copied = compile();
  std::optional<CodeObject> want = code_object_from_pure(copied.code, copied.functions);
  ASSERT_TRUE(want) << take_error();
  standalone::PureUnit taken = compile();
  ASSERT_EQ(taken.functions.size(), 4u);
  std::optional<CodeObject> got = code_object_from_unit(taken);
  ASSERT_TRUE(got) << take_error();
  EXPECT_EQ(describe(*got), describe(*want));
  EXPECT_TRUE(taken.functions[0].bytecode.empty());  // taken, not copied

  // The unit's code naming its first function a second time.
  standalone::PureUnit twice = compile();
  twice.code.constants.items().push_back(standalone::PureValue::func_index(0));
  std::optional<CodeObject> copy = code_object_from_unit(twice);
  ASSERT_TRUE(copy) << take_error();
  EXPECT_FALSE(twice.functions[0].bytecode.empty());
}

}  // namespace
}  // namespace brisel::kiln::vm
