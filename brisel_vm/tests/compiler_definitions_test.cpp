// Matches, assignments, functions and definitions through the standalone
// compiler, on source parsed by the real parser (IR fixtures for shapes the
// grammar does not produce).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/ir/binary.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_vm/src/value/blocks.h"
#include "brisel_vm/tests/compiler_test_support.h"

namespace {

using namespace compiler_test;
namespace sa = brisel::standalone;
using sa::PureUnit;

struct Compiled {
  PureUnit unit;
  std::string code;  // the module's disassembly, or "error ..."
  std::string fn(std::size_t i) const { return disassemble(unit.functions.at(i), &unit.functions); }
};

Compiled compile(const ir::IR& program) {
  PureCompiler c;
  auto unit = c.compile(program);
  if (!unit) return {{}, unit.error().display()};
  EXPECT_TRUE(unit->code.bounds.in_range());
  EXPECT_TRUE(unit->code.bounds.stack_exact) << disassemble(unit->code, &unit->functions);
  for (const auto& f : unit->functions) {
    EXPECT_TRUE(f.bounds.in_range()) << f.name;
    EXPECT_TRUE(f.bounds.stack_exact) << disassemble(f, &unit->functions);
  }
  std::string code = disassemble(unit->code, &unit->functions);
  return {std::move(*unit), std::move(code)};
}

ir::IR str(std::string s) { return ir::String{std::move(s)}; }
ir::IR match(ir::IR subject, ir::IR pattern) {
  return program(op(IROpCode::OpMatch,
                    ir::nodes(std::move(subject),
                              ir::Tuple{ir::nodes(ir::Tuple{ir::nodes(std::move(pattern), ir::None{}, ir::Int{1})})})));
}

// ---- match statements ----------------------------------------------------

TEST(PureCompilerMatch, CasesGuardsAndTheFailure) {
  struct Case {
    const char* source;
    const char* code;
  };
  const Case cases[] = {
      // A case without guard; `_` is a wildcard without a slot.
      {"match x { n => { n } _ => { 0 } }",
       "LoadScope x; DupTop; MatchPatternVM 0; DupTop; JumpIfNone 11; BindMatch; PopTop; PushBlock 0x80000001; "
       "LoadLocal n; PopBlock 1; Jump 25; PopTop; DupTop; MatchPatternVM 1; DupTop; JumpIfNone 22; BindMatch; "
       "PopTop; PushBlock 0x80000001; LoadConst 0; PopBlock 1; Jump 25; PopTop; PopTop; "
       "MatchFail \"No matching pattern\"; Halt"},
      // A guard sees the bindings inside a block of its own.
      {"match x { n if n > 0 => { n } }",
       "LoadScope x; DupTop; MatchPatternVM 0; DupTop; JumpIfNone 21; DupTop; PushBlock 0x0; BindMatch; LoadLocal n; "
       "LoadConst 0; Gt; PopBlock 0; JumpIfFalse 19; BindMatch; PopTop; PushBlock 0x80000001; LoadLocal n; "
       "PopBlock 1; Jump 24; PopTop; Jump 22; PopTop; PopTop; MatchFail \"No matching pattern\"; Halt"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(parse(c.source)).code, c.code) << c.source;

  auto r = compile(parse("match x { n => { n } _ => { 0 } }"));
  EXPECT_EQ(r.unit.code.varnames, std::vector<std::string>{"n"});

  // No case at all: the subject, PopTop and the failure.
  EXPECT_EQ(compile(program(op(IROpCode::OpMatch, ir::nodes(ref("x"), ir::Tuple{})))).code,
            "LoadScope x; PopTop; MatchFail \"No matching pattern\"; Halt");

  // Two matches share the failure text, never a pattern record.
  auto two = compile(parse("match x { 1 => { 1 } }\nmatch y { 2 => { 2 } }"));
  EXPECT_EQ(two.unit.code.patterns.size(), 2u);
  int texts = 0;
  for (const auto& v : two.unit.code.constants.items())
    texts += v.has_tag(PureTag::Str) && sa::str_block(v)->view() == "No matching pattern";
  EXPECT_EQ(texts, 1);
}

TEST(PureCompilerMatch, PatternRecords) {
  using P = sa::PurePattern;
  auto r =
      compile(parse("match v { (a, *rest, _) => { 1 } Point{x, _} => { 2 } Color.Red => { 3 } b\"x\" => { 4 } "
                    "None => { 5 } a | (a, *_) => { 6 } }"));
  const auto& pats = r.unit.code.patterns;
  ASSERT_EQ(pats.size(), 6u) << r.code;
  const auto& vars = r.unit.code.varnames;
  auto slot = [&](std::string_view n) { return std::uint64_t(std::find(vars.begin(), vars.end(), n) - vars.begin()); };

  const auto& tuple = std::get<P::Tuple>(pats[0].node);
  ASSERT_EQ(tuple.items.size(), 3u);
  EXPECT_EQ(std::get<P::Var>(tuple.items[0].pattern->node).slot, slot("a"));
  EXPECT_TRUE(tuple.items[1].is_star());
  EXPECT_EQ(tuple.items[1].slot, slot("rest"));
  EXPECT_TRUE(std::holds_alternative<P::Wildcard>(tuple.items[2].pattern->node));

  // A struct field named "_" gets a slot like any other.
  const auto& st = std::get<P::Struct>(pats[1].node);
  EXPECT_EQ(st.name, "Point");
  ASSERT_EQ(st.fields.size(), 2u);
  EXPECT_EQ(st.fields[1].name, "_");
  EXPECT_EQ(st.fields[1].slot, slot("_"));

  const auto& en = std::get<P::Enum>(pats[2].node);
  EXPECT_EQ(en.enum_name + "." + en.variant_name, "Color.Red");

  // Bytes and None match their own values.
  EXPECT_TRUE(std::get<P::Literal>(pats[3].node).value.has_tag(PureTag::Bytes));
  EXPECT_TRUE(std::get<P::Literal>(pats[4].node).value.has_tag(PureTag::Nil));

  const auto& any = std::get<P::Or>(pats[5].node);
  ASSERT_EQ(any.alternatives.size(), 2u);
  const auto& unbound = std::get<P::Tuple>(any.alternatives[1].node);
  EXPECT_EQ(unbound.items[1].slot, vm::kUnboundStar);
}

TEST(PureCompilerMatch, LiteralsMatchTheirValueOrFail) {
  using P = sa::PurePattern;
  // A negative number matches its value.
  auto neg = compile(match(ref("x"), ir::PatternLiteral{op(IROpCode::Neg, ir::nodes(ir::Int{1}))}));
  ASSERT_EQ(neg.unit.code.patterns.size(), 1u) << neg.code;
  EXPECT_EQ(std::get<P::Literal>(neg.unit.code.patterns[0].node).value.as_int(), -1);

  struct Case {
    const char* what;
    ir::IR program;
    const char* error;
  };
  Case cases[] = {
      {"a literal that is no value", match(ref("x"), ir::PatternLiteral{ref("y")}),
       "NotImplemented: unsupported match pattern: PatternLiteral(Ref(\"y\", -1, -1))"},
      {"an IR node that is no pattern", match(ref("x"), ir::Int{1}),
       "NotImplemented: unsupported match pattern: Int(1)"},
      {"a star whose name is not a text is a nested tuple",
       match(ref("x"), ir::PatternTuple{ir::nodes(ir::Tuple{ir::nodes(str("*"), ir::Int{1})})}),
       "NotImplemented: unsupported match pattern: PatternTuple([Tuple([String(\"*\"), Int(1)])])"},
      // The unified compiler can make this value: the pipeline falls back.
      {"a decimal", parse("match x { 1.5d => { 1 } }"),
       "UnsupportedLiteral: Decimal literals not supported in standalone mode: 1.5"},
      {"one operand", program(op(IROpCode::OpMatch, ir::nodes(ref("x")))), "SyntaxError: match requires 2 args, got 1"},
      {"cases not a sequence", program(op(IROpCode::OpMatch, ir::nodes(ref("x"), ir::Int{1}))),
       "TypeError: match cases must be a sequence"},
  };
  for (auto& c : cases) EXPECT_EQ(compile(c.program).code, c.error) << c.what;
}

// ---- assignments ---------------------------------------------------------

TEST(PureCompilerAssign, Paths) {
  struct Case {
    const char* source;
    const char* code;
  };
  const Case cases[] = {
      {"a = 1", "LoadConst 1; DupTop; DupTop; StoreLocal a; StoreScope a; Halt"},
      {"(a, b) = v",
       "LoadScope v; UnpackSequence 2; DupTop; StoreLocal a; StoreScope a; DupTop; DupTop; StoreLocal b; "
       "StoreScope b; Halt"},
      // Nested and starred targets go through a pattern; the bound names are
      // written to the module scope too.
      {"(a, (b, c)) = v",
       "LoadScope v; DupTop; MatchAssignPatternVM 0; BindMatch; LoadLocal a; StoreScope a; LoadLocal b; "
       "StoreScope b; LoadLocal c; StoreScope c; Halt"},
      {"(a, *r) = v",
       "LoadScope v; DupTop; MatchAssignPatternVM 0; BindMatch; LoadLocal a; StoreScope a; LoadLocal r; "
       "StoreScope r; Halt"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(parse(c.source)).code, c.code) << c.source;

  // Shapes the grammar does not produce: a flagged one-name tuple unpacks;
  // several values pair with the names in order, the surplus never compiled.
  auto set_locals = [](ir::Nodes args) { return program(op(IROpCode::SetLocals, std::move(args))); };
  EXPECT_EQ(compile(set_locals(ir::nodes(ir::Tuple{ir::nodes(ref("a"))}, ref("v"), ir::Bool{true}))).code,
            "LoadScope v; UnpackSequence 1; DupTop; DupTop; StoreLocal a; StoreScope a; Halt");
  EXPECT_EQ(compile(set_locals(ir::nodes(ir::Tuple{ir::nodes(ref("a"), ref("_"))}, ir::Int{1}, ir::Int{2}, ir::Int{3},
                                         ir::Bool{false})))
                .code,
            "LoadConst 1; DupTop; StoreLocal a; StoreScope a; LoadConst 2; DupTop; DupTop; StoreLocal _; StoreScope _; "
            "Halt");

  // Targets holding a list cannot become a pattern.
  ir::IR list_target =
      program(op(IROpCode::SetLocals,
                 ir::nodes(ir::Tuple{ir::nodes(ref("x"), ir::List{ir::nodes(ref("a"))})}, ref("v"), ir::Bool{true})));
  EXPECT_EQ(compile(list_target).code, "SyntaxError: Unsupported complex assignment pattern");
}

TEST(PureCompilerAssign, ClosuresAndPurity) {
  auto r = compile(parse("f = () => { g() }\ng = () => { f() }\nf = () => { 0 }"));
  EXPECT_EQ(r.code,
            "LoadConst fn f; MakeFunction f; DupTop; DupTop; StoreLocal f; StoreScope f; PopTop; "
            "LoadConst fn g; MakeFunction g; DupTop; DupTop; StoreLocal g; StoreScope g; "
            "LoadLocal f; LoadLocal g; PatchClosure g; PopTop; "
            "LoadConst fn f; MakeFunction f; DupTop; DupTop; StoreLocal f; StoreScope f; "
            "LoadLocal g; LoadLocal f; PatchClosure f; Halt");

  auto pure = compile(parse("x = pure((a) => { a })\ny = (a) => { a }"));
  ASSERT_EQ(pure.unit.functions.size(), 2u);
  EXPECT_TRUE(pure.unit.functions[0].is_pure);
  EXPECT_EQ(pure.unit.functions[0].name, "<lambda>");  // a call's argument is not named after the target
  EXPECT_FALSE(pure.unit.functions[1].is_pure);
}

// Among the module's own statements a definition patches only the earlier
// functions whose literal mentions its name, so a module of n definitions
// compiles to code linear in n; inside a block every earlier one is patched.
TEST(PureCompilerAssign, ModuleClosurePatchesFollowMentions) {
  auto patches = [](const std::string& code) {
    std::size_t n = 0;
    for (std::size_t at = code.find("PatchClosure"); at != std::string::npos; at = code.find("PatchClosure", at + 1)) ++n;
    return n;
  };
  auto chain = [](int n) {
    std::string src;
    for (int i = 0; i < n; ++i) src += "f" + std::to_string(i) + " = (x) => { f" + std::to_string(i + 1) + "(x) }\n";
    return src;
  };
  const auto small = compile(parse(chain(100)));
  const auto large = compile(parse(chain(400)));
  EXPECT_EQ(patches(small.code), 99u);
  EXPECT_EQ(patches(large.code), 399u);
  EXPECT_LT(large.unit.code.bytecode.size(), 5 * small.unit.code.bytecode.size());  // 16 times when quadratic

  EXPECT_EQ(compile(parse("f = () => { 1 }\ng = () => { 2 }")).code,
            "LoadConst fn f; MakeFunction f; DupTop; DupTop; StoreLocal f; StoreScope f; PopTop; "
            "LoadConst fn g; MakeFunction g; DupTop; DupTop; StoreLocal g; StoreScope g; Halt");
  // A name bound otherwise too (here also by a plain value) is patched with every later name.
  EXPECT_EQ(patches(compile(parse("f = () => { 1 }\nf = 3\nf = () => { 2 }\ng = () => { 2 }")).code), 1u);
  // Inside a block, and with a breakpoint in the module, every pair.
  EXPECT_EQ(patches(compile(parse("if True { f = () => { 1 }\ng = () => { 2 }\nh = () => { 3 } }")).code), 3u);
  ir::IR with_breakpoint = parse("f = () => { 1 }\ng = () => { 2 }");
  with_breakpoint.get<ir::Program>().items.push_back(op(IROpCode::Breakpoint, {}));
  EXPECT_EQ(patches(compile(with_breakpoint).code), 1u);
}

// ---- functions and lambdas -----------------------------------------------

TEST(PureCompilerFunctions, ParametersAndBody) {
  // A bare name, a defaulted group and the variadic pair.
  ir::IR params = ir::Tuple{
      ir::nodes(str("a"), ir::Tuple{ir::nodes(str("b"), ir::Int{1})}, ir::Tuple{ir::nodes(str("*"), str("rest"))})};
  auto r = compile(program(op(IROpCode::FnDef, ir::nodes(ir::Int{7}, std::move(params), ref("b")))));
  ASSERT_EQ(r.unit.functions.size(), 1u) << r.code;
  const auto& f = r.unit.functions[0];
  EXPECT_EQ(r.code,
            "LoadConst fn <fn>; MakeFunction <fn>; DupTop; StoreLocal <fn>; StoreScope <fn>; LoadConst nil; Halt");
  EXPECT_EQ(f.varnames, (std::vector<std::string>{"a", "b", "rest"}));
  ASSERT_EQ(f.defaults.size(), 1u);
  EXPECT_EQ(f.defaults[0].as_int(), 1);
  EXPECT_EQ(f.vararg_idx, 2);
  EXPECT_EQ(f.nargs, 3u);
  EXPECT_EQ(r.fn(0), "LoadLocal b; Return");

  // An int-annotated parameter is checked before the body; the assigned
  // lambda binds its own name.
  auto typed = compile(parse("f = (x: int) => { x }"));
  EXPECT_EQ(typed.fn(0), "LoadLocal x; CheckType 0; StoreLocal x; PushBlock 0x1; LoadLocal x; PopBlock 0; Return");
  const auto& code = typed.unit.code;
  std::uint32_t f_name = 0;
  while (code.names[f_name] != "f") ++f_name;
  EXPECT_EQ(code.bytecode[1].opcode, vm::VMOpCode::MakeFunction);
  EXPECT_EQ(code.bytecode[1].arg, 1 + f_name);

  // encoded_body holds [body, parameter list].
  const ir::IR source = parse("g = (p = 2) => { p * 2 }");
  auto enc = compile(source);
  const auto& lambda = source.get<ir::Program>().items[0].get<ir::Op>().args[1].get<ir::Op>();
  ASSERT_TRUE(enc.unit.functions[0].encoded_body);
  const auto& bytes = *enc.unit.functions[0].encoded_body;
  brisel::encoding::Decoder d(bytes);
  EXPECT_EQ(*d.length(), 2u);
  std::vector<std::uint8_t> expected;
  ir::serialize_ir_binary(lambda.args[1], expected);
  ir::serialize_ir_binary(lambda.args[0], expected);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(d.position()), bytes.end()),
            expected);
}

// A compile told to keep its tree records each definition instead of its
// bytes, and writes the same bytes (once) when they are asked for: also for
// a function nested in another and for a method, and after the compile and
// the caller's own handle of the tree are gone.
TEST(PureCompilerFunctions, KeptDefinitionsWriteTheSameBytesOnDemand) {
  const char* source =
      "g = (p = 2) => {\n  h = (q) => { q + p }\n  h(1)\n}\n"
      "struct S {\n  x: int\n  twice(self) => { self.x * 2 }\n}\n";
  sa::PureCompiler eager;
  auto written = eager.compile(parse(source));
  ASSERT_TRUE(written);
  std::vector<sa::PureCode> kept;
  {
    auto tree = std::make_shared<const ir::IR>(parse(source));
    sa::PureCompiler keeping;
    auto unit = keeping.compile(*tree, tree);
    ASSERT_TRUE(unit);
    kept = std::move(unit->functions);
  }
  ASSERT_EQ(kept.size(), 3u);
  ASSERT_EQ(written->functions.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_FALSE(kept[i].encoded_body);
    ASSERT_TRUE(kept[i].definition);
    const auto bytes = kept[i].definition->bytes();
    EXPECT_EQ(kept[i].definition->bytes(), bytes);  // written once
    ASSERT_TRUE(bytes && written->functions[i].encoded_body);
    EXPECT_EQ(*bytes, *written->functions[i].encoded_body) << i;
  }
}

TEST(PureCompilerFunctions, DefaultsThatAreNotLiteralsRunAtDefinition) {
  // Literal defaults (negative numbers and None included) stay compile-time
  // values; nothing is pushed.
  auto lit = compile(parse("f = (a = -2, b = None, c = \"s\") => { a }"));
  EXPECT_EQ(lit.code, "LoadConst fn f; MakeFunction f; DupTop; DupTop; StoreLocal f; StoreScope f; Halt");
  ASSERT_EQ(lit.unit.functions[0].defaults.size(), 3u);
  EXPECT_EQ(lit.unit.functions[0].defaults[0].as_int(), -2);

  // One default that is not a literal: every default is evaluated by the
  // defining code, in parameter order, and MakeFunction pops them.
  auto run = compile(parse("f = (xs = [], n = k + 1, m = 3) => { xs }"));
  EXPECT_EQ(run.code,
            "BuildList 0; LoadScope k; LoadConst 1; Add; LoadConst 3; LoadConst fn f; MakeFunction f +3; "
            "DupTop; DupTop; StoreLocal f; StoreScope f; Halt");
  const auto& defaults = run.unit.functions[0].defaults;
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_TRUE(defaults[0].has_tag(PureTag::Nil));
  EXPECT_EQ(defaults[2].as_int(), 3);

  // A method has no defining code to evaluate them in.
  EXPECT_EQ(
      compile(parse("struct S { m(self, xs = []) => { xs } }")).code,
      "NotImplemented: parameter defaults of method 'm' must be literals (int, float, string, bool, bytes, None)");
}

TEST(PureCompilerFunctions, Errors) {
  struct Case {
    const char* what;
    ir::IR program;
    const char* error;
  };
  Case cases[] = {
      {"fn_def of two operands", program(op(IROpCode::FnDef, ir::nodes(str("f"), ir::Tuple{}))),
       "SyntaxError: fn_def requires 3 args, got 2"},
      {"lambda of one operand", program(op(IROpCode::OpLambda, ir::nodes(ir::Tuple{}))),
       "SyntaxError: lambda requires 2 args, got 1"},
      // A nested error keeps its kind through both levels.
      {"error in a nested body", parse("f = () => { g = () => { 1.5d } }"),
       "UnsupportedLiteral: Decimal literals not supported in standalone mode: 1.5"},
  };
  for (auto& c : cases) EXPECT_EQ(compile(c.program).code, c.error) << c.what;
}

// ---- definitions -----------------------------------------------------------

TEST(PureCompilerDefinitions, Descriptors) {
  struct Case {
    const char* source;
    const char* code;
  };
  const Case cases[] = {
      {"struct S { a; b = 1 }",
       "LoadConst 1; MakeStruct (\"S\", ((\"a\", false), (\"b\", true)), 1); LoadConst nil; Halt"},
      {"struct S { b: int = 1 }", "LoadConst 1; MakeStruct (\"S\", ((\"b\", true, \"int\")), 1); LoadConst nil; Halt"},
      {"struct P implements(T) { }", "MakeStruct (\"P\", (), 0, (\"T\"), nil); LoadConst nil; Halt"},
      {"struct P { @abstract area(self)\n @static make() => { 1 } }",
       "MakeStruct (\"P\", (), 0, [(\"area\", nil, false), (\"make\", fn make, true)]); LoadConst nil; Halt"},
      // Trait fields read as struct fields: flag, default, annotation.
      {"trait T { b: int; a = 1 }",
       "LoadConst 1; MakeTrait (\"T\", (), ((\"b\", false, \"int\"), (\"a\", true)), 1); LoadConst nil; Halt"},
      {"enum Color { Red; Green }", "MakeEnum (\"Color\", (\"Red\", \"Green\")); LoadConst nil; Halt"},
      {"union Shape { Circle(radius: float); Point }",
       "MakeUnion (\"Shape\", (), ((\"Circle\", (\"radius\"), (\"float\")), (\"Point\", (), ()))); LoadConst nil; "
       "Halt"},
      {"union U { A(x) }", "MakeUnion (\"U\", (), ((\"A\", (\"x\"), (\"\")))); LoadConst nil; Halt"},
      // Definitions leave nothing, so no PopTop follows them.
      {"enum E { A }\nstruct S { a }\nx",
       "MakeEnum (\"E\", (\"A\")); MakeStruct (\"S\", ((\"a\", false)), 0); LoadScope x; Halt"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(parse(c.source)).code, c.code) << c.source;

  // The union's methods are code records named after the method.
  auto u = compile(parse("union U { A; size(self) => { 1 } }"));
  EXPECT_EQ(u.code, "MakeUnion (\"U\", (), ((\"A\", (), ())), [(\"size\", fn size)]); LoadConst nil; Halt");
}

// In a loop body nothing may be left above the iterator: definitions push
// nothing and statement assignments leave no value.
TEST(PureCompilerDefinitions, LoopBodies) {
  struct Case {
    const char* source;
    const char* code;
  };
  const Case cases[] = {
      {"for i in xs { struct S { a } }",
       "PushBlock 0x0; LoadScope xs; GetIter; ForIter 7; StoreLocal i; MakeStruct (\"S\", ((\"a\", false)), 0); "
       "Jump 3; PopBlock 0; LoadConst nil; Halt"},
      {"for i in xs { union U { A } }",
       "PushBlock 0x0; LoadScope xs; GetIter; ForIter 7; StoreLocal i; MakeUnion (\"U\", (), ((\"A\", (), ()))); "
       "Jump 3; PopBlock 0; LoadConst nil; Halt"},
      {"for i in xs { (a, (b, c)) = i }",
       "PushBlock 0x0; LoadScope xs; GetIter; ForIter 17; StoreLocal i; LoadLocal i; DupTop; MatchAssignPatternVM 0; "
       "BindMatch; LoadLocal a; StoreScope a; LoadLocal b; StoreScope b; LoadLocal c; StoreScope c; PopTop; Jump 3; "
       "PopBlock 0; LoadConst nil; Halt"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(parse(c.source)).code, c.code) << c.source;

  // An assignment without targets assigns nothing and, as a statement,
  // leaves nothing either.
  ir::IR no_targets = op(IROpCode::SetLocals, ir::nodes(ir::Identifier{"a"}, ir::Int{1}));
  EXPECT_EQ(compile(program(op(IROpCode::OpFor, ir::nodes(ref("i"), ref("xs"),
                                                          op(IROpCode::OpBlock, ir::nodes(std::move(no_targets)))))))
                .code,
            "PushBlock 0x0; LoadScope xs; GetIter; ForIter 6; StoreLocal i; Jump 3; PopBlock 0; LoadConst nil; Halt");
  EXPECT_EQ(compile(program(op(IROpCode::SetLocals, ir::nodes(ir::Identifier{"a"}, ir::Int{1})))).code,
            "LoadConst nil; Halt");

  // A function defined inside a try body returns without the enclosing
  // finally body.
  auto r = compile(parse("try { f = () => { return 1 } } finally { x }"));
  EXPECT_EQ(r.fn(0), "PushBlock 0x0; LoadConst 1; Return");
}

}  // namespace
