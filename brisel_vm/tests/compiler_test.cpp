/*
 * Compares what the compiler emits, printed as one line of text, with expected listings, and its
 * refusals with exact error texts. Source programs feed the first table; the later ones rely
 * mainly on IR built by hand, for shapes and operand counts that are easier to state that way. One
 * test reads the raw instruction words instead, because a listing prints what an index refers to
 * and so hides whether two loads share a constant. The last test pushes argument count and nesting
 * to large sizes. Each compilation starts with a fresh compiler, so no state passes from one case
 * to the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "brisel_vm/tests/compiler_test_support.h"

namespace {

using namespace compiler_test;

// Jump arguments are instruction indexes counted from zero. In "1 or 2" the jump sits at 2 and its
// target 5 is Halt, so a true first operand skips the load at 3 and the ToBool at 4 and stays on
// the stack as the program's value.
TEST(PureCompiler, ProgramsFromSource) {
  struct Case {
    const char* source;
    // The whole listing, so an extra or missing instruction fails the row just as a wrong one
    // does.
    const char* code;
  };
  // Packed arguments print in hex. CallKw keeps the keyword count in the low byte and the
  // positional count above it: one positional and two keywords give 0x102. Broadcast adds up bits,
  // 0x1 for a filter, 0x2 for an operand, 0x4 for ~~ and 0x8 for ~>, so a filter with ~> gives
  // 0x9. A minus sign compiles to Neg over the positive literal, which is why -70368744177664
  // still loads a big constant.
  const Case cases[] = {
      {"", "LoadConst nil; Halt"},
      // SetAttr and SetItem leave nothing: no PopTop, and nil as the value.
      {"a.b = 1", "LoadScope a; LoadConst 1; SetAttr b; LoadConst nil; Halt"},
      {"a.b = 1\nc", "LoadScope a; LoadConst 1; SetAttr b; LoadScope c; Halt"},
      {"c\nd", "LoadScope c; PopTop; LoadScope d; Halt"},
      {"70368744177663", "LoadConst 70368744177663; Halt"},
      {"70368744177664", "LoadConst big 70368744177664; Halt"},
      {"-70368744177664", "LoadConst big 70368744177664; Neg; Halt"},
      {"\"s\" + \"s\"", "LoadConst \"s\"; LoadConst \"s\"; Add; Halt"},
      {"3j", "LoadConst complex; Halt"},
      // Operators.
      {"7 / 2", "LoadConst 7; LoadConst 2; Div; Halt"},
      {"7 // 2", "LoadConst 7; LoadConst 2; FloorDiv; Halt"},
      {"a in b", "LoadScope a; LoadScope b; In; Halt"},
      {"a is not b", "LoadScope a; LoadScope b; IsNot; Halt"},
      {"not a", "LoadScope a; Not; Halt"},
      {"1 or 2", "LoadConst 1; ToBool; JumpIfTrueOrPop 5; LoadConst 2; ToBool; Halt"},
      {"0 and f()", "LoadConst 0; ToBool; JumpIfFalseOrPop 6; LoadScope f; Call 0; ToBool; Halt"},
      {"a ?? b", "LoadScope a; JumpIfNotNoneOrPop 3; LoadScope b; Halt"},
      // Access.
      {"x[1:3]", "LoadScope x; LoadConst 1; LoadConst 3; LoadConst nil; GetItem 1; Halt"},
      {"x[i]", "LoadScope x; LoadScope i; GetItem 0; Halt"},
      {"x[1:3] = 5",
       "LoadScope x; LoadConst 1; LoadConst 3; LoadConst nil; BuildSlice 3; LoadConst 5; SetItem; LoadConst nil; Halt"},
      {"a.b.c", "LoadScope a; GetAttr b; GetAttr c; Halt"},
      // Literals.
      {"[1, 1]", "LoadConst 1; LoadConst 1; BuildList 2; Halt"},
      {"{1: 2}", "LoadConst 1; LoadConst 2; BuildDict 1; Halt"},
      {"f\"a{x:>5}b\"",
       "LoadConst \"a\"; LoadScope x; LoadConst \">5\"; FormatValue 0x1; LoadConst \"b\"; BuildString 3; Halt"},
      {"f\"abc\"", "LoadConst \"abc\"; Halt"},
      {"f\"{x!r}\"", "LoadScope x; FormatValue 0x4; Halt"},
      // Calls.
      {"f()", "LoadScope f; Call 0; Halt"},
      {"f(a, x=1, y=2)", "LoadScope f; LoadScope a; LoadConst 1; LoadConst 2; LoadConst (\"x\", \"y\"); CallKw 0x102; Halt"},
      {"obj.m(a, b)", "LoadScope obj; LoadScope a; LoadScope b; CallMethod 2 m; Halt"},
      {"obj.m()", "LoadScope obj; CallMethod 0 m; Halt"},
      {"obj.m(a, x=1)", "LoadScope obj; GetAttr m; LoadScope a; LoadConst 1; LoadConst (\"x\"); CallKw 0x101; Halt"},
      // Broadcasts and ND.
      {"xs.[* 2]", "LoadScope xs; LoadConst \"*\"; LoadConst 2; Broadcast 0x2; Halt"},
      {"xs.[-]", "LoadScope xs; LoadConst \"-\"; Broadcast 0x0; Halt"},
      {"xs.[if x > 1]", "LoadScope xs; LoadScope x; LoadConst 1; Gt; Broadcast 0x1; Halt"},
      {"xs.[f]", "LoadScope xs; LoadScope f; Broadcast 0x0; Halt"},
      {"xs.[~~ f]", "LoadScope xs; LoadScope f; Broadcast 0x4; Halt"},
      {"xs.[if ~> f]", "LoadScope xs; LoadScope f; Broadcast 0x9; Halt"},
      {"~~(xs, f)", "LoadScope xs; LoadScope f; NdRecursion 0; Halt"},
      {"~~(xs)", "LoadScope xs; NdRecursion 1; Halt"},
      {"~>(xs, f)", "LoadScope xs; LoadScope f; NdMap 0; Halt"},
      {"~> g", "LoadScope g; NdMap 1; Halt"},
      {"~[]", "NdEmptyTopos; Halt"},
  };
  // A source that does not parse is reported by parse itself, and a failed compilation comes back
  // as "error ..." text, so either shows up as a mismatch and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(compiled(parse(c.source)), c.code) << c.source;
}

TEST(PureCompiler, SharedConstantsAndPackedArguments) {
  PureCompiler c;
  // The order of the statements matters to the checks below: the call of f comes first, so its
  // instructions have fixed indexes, and the method call comes last, so it stands directly before
  // Halt.
  auto unit = c.compile(parse("f(a, x=1, y=2)\ng(x=3, y=4)\nh(\"t\")\nh(\"t\")\nobj.m(a, b)"));
  ASSERT_TRUE(unit);
  const auto& code = unit->code.bytecode;
  std::vector<std::uint32_t> names_loads, text_loads;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // The tuple of keyword names is the last thing pushed before CallKw, so the previous
    // instruction's argument is that tuple's constant index.
    if (code[i].opcode == vm::VMOpCode::CallKw) names_loads.push_back(code[i - 1].arg);
    // Keyword names are loaded inside a Tuple constant, not as single texts, so only the two loads
    // of "t" pass this test.
    if (code[i].opcode == vm::VMOpCode::LoadConst && unit->code.constants[code[i].arg].has_tag(PureTag::Str))
      text_loads.push_back(code[i].arg);
  }
  ASSERT_EQ(names_loads.size(), 2u);
  EXPECT_EQ(names_loads[0], names_loads[1]);  // one names tuple for both calls
  ASSERT_EQ(text_loads.size(), 2u);
  EXPECT_EQ(text_loads[0], text_loads[1]);
  // Halt is the final instruction and the last statement's value is not popped, which puts
  // CallMethod at size - 2.
  const auto& last = code[code.size() - 2];
  ASSERT_EQ(last.opcode, vm::VMOpCode::CallMethod);
  // The index of a name depends on the order in which the compiler met the names, so it is looked
  // up here instead of being written in.
  std::uint32_t m = 0;
  while (unit->code.names[m] != "m") ++m;
  // The low 16 bits hold the positional count and the bits above them the name index; with m at
  // index 5 the word would be 0x50002.
  EXPECT_EQ(last.arg, 2u | (m << 16));
  // Index 5 is the CallKw of the first call: f, a, 1, 2 and the names tuple take the indexes 0 to
  // 4.
  EXPECT_EQ(code[2 + 3].arg, 0x102u);
}

TEST(PureCompiler, ShapesFromIR) {
  // Shapes the grammar does not produce: tail marks (set by the optimiser),
  // a broadcast without target, operand lists given as one sequence.
  auto tail_call = [](const char* source) {
    // The source must be a single call, since get<ir::Call> is applied to the program's first
    // item.
    ir::IR p = parse(source);
    p.get<ir::Program>().items[0].get<ir::Call>().tail = true;
    return p;
  };
  ir::Broadcast no_target;
  no_target.operator_ = ref("f");
  // A Lambda broadcast contributes no flag bit, so the expected argument is 0x0, the same as for
  // xs.[f] in source.
  no_target.broadcast_type = ir::BroadcastType::Lambda;

  struct Case {
    const char* what;
    ir::IR program;
    const char* code;
  };
  // A Broadcast operation takes target, function, operand and filter in that order. None as the
  // operand means there is none, and the filter bit needs a Bool: y with true gives 0x2 | 0x1 =
  // 0x3, while None with Int 1 gives 0x0. A tail mark turns a method call into GetAttr and
  // TailCall, but leaves a keyword call as plain CallKw.
  Case cases[] = {
      {"tail call on an attribute", tail_call("obj.m(a)"), "LoadScope obj; GetAttr m; LoadScope a; TailCall 1; Halt"},
      {"tail call with keywords", tail_call("f(x=1)"), "LoadScope f; LoadConst 1; LoadConst (\"x\"); CallKw 0x1; Halt"},
      {"broadcast without target loads nil", program(ir::IR(std::move(no_target))),
       "LoadConst nil; LoadScope f; Broadcast 0x0; Halt"},
      {"binary over one list operand",
       program(op(IROpCode::Add, ir::nodes(ir::List{ir::nodes(ir::Int{1}, ir::Int{2})}))),
       "LoadConst 1; LoadConst 2; Add; Halt"},
      {"unary ignores further operands", program(op(IROpCode::Neg, ir::nodes(ref("a"), ref("b")))),
       "LoadScope a; Neg; Halt"},
      {"broadcast operation, Int 1 is no filter",
       program(op(IROpCode::Broadcast, ir::nodes(ref("xs"), ref("f"), ir::None{}, ir::Int{1}))),
       "LoadScope xs; LoadScope f; Broadcast 0x0; Halt"},
      {"broadcast operation with operand and filter",
       program(op(IROpCode::Broadcast, ir::nodes(ref("xs"), ref("f"), ref("y"), ir::Bool{true}))),
       "LoadScope xs; LoadScope f; LoadScope y; Broadcast 0x3; Halt"},
      {"ND operation without operand", program(op(IROpCode::NdRecursion, {})), "LoadConst nil; Halt"},
      {"ND empty topos ignores its operands", program(op(IROpCode::NdEmptyTopos, ir::nodes(ref("a")))),
       "NdEmptyTopos; Halt"},
      {"slice operation of two bounds", program(op(IROpCode::Slice, ir::nodes(ir::Int{1}, ir::Int{2}))),
       "LoadConst 1; LoadConst 2; BuildSlice 2; Halt"},
      {"breakpoint leaves nil", program(op(IROpCode::Breakpoint, {})), "Breakpoint; LoadConst nil; Halt"},
      {"exception info", program(op(IROpCode::ExcInfo, {})), "LoadException 1; Halt"},
      {"dict entry of three elements",
       program(op(IROpCode::DictLiteral, ir::nodes(ir::Tuple{ir::nodes(ir::Int{1}, ir::Int{2}, ir::Int{3})}))),
       "LoadConst 1; LoadConst 2; BuildDict 1; Halt"},
      {"f-string without parts", program(op(IROpCode::Fstring, {})), "LoadConst \"\"; Halt"},
      {"checked return", program(op(IROpCode::CheckReturn, ir::nodes(ref("r"), ir::String{"int"}))),
       "LoadScope r; CheckType 0; Halt"},
  };
  for (auto& c : cases) EXPECT_EQ(compiled(c.program), c.code) << c.what;
}

TEST(PureCompiler, Errors) {
  // The head brings the opening parenthesis and the pattern's {} becomes the argument's index.
  // Thus "k{}=0" yields k0=0, k1=0 and so on, which keeps the keyword names distinct. The pattern
  // is a run-time value, so fmt::runtime is needed.
  auto many_args = [](const char* head, const char* arg, int n) {
    std::string s = head;
    for (int i = 0; i < n; ++i) s += fmt::format(fmt::runtime(arg), i) + (i + 1 < n ? ", " : "");
    return parse(s + ")");
  };
  struct Case {
    const char* what;
    ir::IR program;
    const char* error;
  };
  // The two limits follow from the field widths. A method call has 16 bits for its count, where
  // 70000 would wrap to 4464, and a keyword call has 8 bits, where 256 would wrap to 0.
  Case cases[] = {
      {"decimal literal", parse("x + 1.5d"), "UnsupportedLiteral: Decimal literals not supported in standalone mode: 1.5"},
      {"push-peek", program(op(IROpCode::PushPeek, {})), "NotImplemented: PureCompiler: cannot compile IR opcode: PushPeek"},
      {"getattr of one operand", program(op(IROpCode::GetAttr, ir::nodes(ref("a")))),
       "SyntaxError: getattr requires 2 args, got 1"},
      {"setitem of two operands", program(op(IROpCode::SetItem, ir::nodes(ref("a"), ref("b")))),
       "SyntaxError: setitem requires 3 args, got 2"},
      {"attribute name not a text", program(op(IROpCode::GetAttr, ir::nodes(ref("a"), ir::Int{1}))),
       "TypeError: expected string"},
      {"imaginary literal", program(ir::Imaginary{"2x"}), "SyntaxError: invalid imaginary literal: 2xj"},
      {"binary of a one-element list", program(op(IROpCode::Add, ir::nodes(ir::List{ir::nodes(ir::Int{1})}))),
       "ValueError: Invalid binary args"},
      {"binary without operands", program(op(IROpCode::Mul, {})), "ValueError: Binary op requires 2 args"},
      {"and of three operands", program(op(IROpCode::And, ir::nodes(ir::Int{1}, ir::Int{2}, ir::Int{3}))),
       "ValueError: requires 2 operands"},
      {"broadcast operation of three operands", program(op(IROpCode::Broadcast, ir::nodes(ref("a"), ref("b"), ref("c")))),
       "TypeError: Broadcast requires 4 arguments"},
      {"dict entry not a pair", program(op(IROpCode::DictLiteral, ir::nodes(ir::Int{1}))),
       "TypeError: dict entry must be pair"},
      {"dict entry of one element", program(op(IROpCode::DictLiteral, ir::nodes(ir::Tuple{ir::nodes(ir::Int{1})}))),
       "TypeError: dict entry must have 2 elements"},
      {"format spec not a literal",
       program(op(IROpCode::Fstring, ir::nodes(ir::Tuple{ir::nodes(ref("x"), ir::Int{0}, ref("s"))}))),
       "SyntaxError: f-string format spec must be a string literal"},
      {"interpolation of one element", program(op(IROpCode::Fstring, ir::nodes(ir::Tuple{ir::nodes(ref("x"))}))),
       "SyntaxError: f-string interpolation requires an expression and a conversion"},
      {"check-return without annotation", program(op(IROpCode::CheckReturn, ir::nodes(ref("r")))),
       "SyntaxError: CheckReturn without an annotation"},
      {"call operation without callee", program(op(IROpCode::Call, {})), "SyntaxError: call requires 1 args, got 0"},
      // Counts beyond the packed fields are refused, never wrapped.
      {"method call of 70,000 arguments", many_args("obj.m(", "{}", 70000),
       "SyntaxError: too many positional arguments for a method call: 70000 (at most 65535)"},
      {"256 keyword arguments", many_args("f(", "k{}=0", 256),
       "SyntaxError: too many keyword arguments: 256 (at most 255)"},
  };
  // If a program compiles after all, error_of returns "compiled" and the listing, so the failure
  // shows the code that was produced.
  for (auto& c : cases) EXPECT_EQ(error_of(c.program), c.error) << c.what;
}

TEST(PureCompiler, LongPlainCallAndDeepNesting) {
  std::string call = "f(";
  // With the closing "1)" this makes 70001 arguments. A plain Call gives its whole argument to the
  // count, so it takes more than the 65535 a method call allows.
  for (int i = 0; i < 70000; ++i) call += "0, ";
  const std::string code = compiled(parse(call + "1)"));
  EXPECT_TRUE(code.ends_with("Call 70001; Halt")) << code.substr(code.size() - 40);

  // IR nested past the compiler's depth fails instead of overflowing the stack.
  ir::IR deep = ir::Int{1};
  // Moving the tree into its new parent adds a level without copying the levels built so far.
  for (int i = 0; i < 100000; ++i) deep = op(IROpCode::Neg, ir::nodes(std::move(deep)));
  EXPECT_EQ(error_of(program(std::move(deep))), "SyntaxError: expression nested too deeply (more than 2000 levels)");
}

}  // namespace
