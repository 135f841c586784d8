#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "brisel_core/src/vm/construct_control.h"
#include "brisel_vm/tests/compiler_test_support.h"

namespace {

using namespace compiler_test;

struct Case {
  const char* source;
  const char* code;
};

void expect_programs(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(compiled(parse(c.source)), c.code) << c.source;
}

TEST(PureCompilerControl, TryAndExits) {
  // (The try body and handler bodies are blocks; at module level their
  // PushBlock has bit 31 set.)
  const Case cases[] = {
      // Two typed handlers and a finally body: setup, body with both
      // PopHandlers and the finally copy, handlers with CheckExcMatch and
      // JumpIfTrue per type, the re-raise, the finally region.
      {"try { a } except { e: E | G => { b } F => { c } } finally { d }",
       "SetupFinally 43; SetupExcept 12; PushBlock 0x80000000; LoadScope a; PopBlock 1; PopHandler; PopHandler; "
       "PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; Jump 48; "
       "CheckExcMatch \"E\"; JumpIfTrue 17; CheckExcMatch \"G\"; JumpIfTrue 17; Jump 29; "
       "LoadException 0; StoreLocal e; PushBlock 0x80000001; LoadScope b; PopBlock 1; ClearException; PopHandler; "
       "PushBlock 0x80000001; LoadScope d; PopBlock 1; PopTop; Jump 48; "
       "CheckExcMatch \"F\"; JumpIfTrue 32; Jump 42; PushBlock 0x80000001; LoadScope c; PopBlock 1; ClearException; "
       "PopHandler; PushBlock 0x80000001; LoadScope d; PopBlock 1; PopTop; Jump 48; "
       "Raise 1; PushBlock 0x80000001; LoadScope d; PopBlock 1; PopTop; ResumeUnwind; Halt"},
      // A catch-all first handler compiles no later handler (the re-raise
      // after it is unreachable and dropped by the peephole pass).
      {"try { a } except { _ => { b } F => { c } }",
       "SetupExcept 6; PushBlock 0x80000000; LoadScope a; PopBlock 1; PopHandler; Jump 11; "
       "PushBlock 0x80000000; LoadScope b; PopBlock 1; ClearException; Jump 11; Halt"},
      {"try { return 1 } finally { d }",
       "SetupFinally 9; PushBlock 0x80000000; LoadConst 1; PopHandler; PushBlock 0x80000000; LoadScope d; PopBlock 1; "
       "PopTop; Return; PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; ResumeUnwind"},
      // With handlers as well, two PopHandlers before the finally body.
      {"try { return 1 } except { F => { c } } finally { d }",
       "SetupFinally 25; SetupExcept 11; PushBlock 0x80000000; LoadConst 1; PopHandler; PopHandler; "
       "PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; Return; "
       "CheckExcMatch \"F\"; JumpIfTrue 14; Jump 24; PushBlock 0x80000000; LoadScope c; PopBlock 1; ClearException; "
       "PopHandler; PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; Jump 30; Raise 1; "
       "PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; ResumeUnwind; Halt"},
      // A return in a handler clears the exception and leaves the finally
      // handler.
      {"try { a } except { F => { return 2 } } finally { d }",
       "SetupFinally 25; SetupExcept 12; PushBlock 0x80000000; LoadScope a; PopBlock 1; PopHandler; PopHandler; "
       "PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; Jump 30; CheckExcMatch \"F\"; JumpIfTrue 15; Jump 24; "
       "PushBlock 0x80000000; LoadConst 2; ClearException; PopHandler; PushBlock 0x80000000; LoadScope d; PopBlock 1; "
       "PopTop; Return; Raise 1; PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; ResumeUnwind; Halt"},
      // Handlers without a finally body: return emits no PopHandler.
      {"try { return 1 } except { F => { c } }",
       "SetupExcept 4; PushBlock 0x80000000; LoadConst 1; Return; CheckExcMatch \"F\"; JumpIfTrue 7; Jump 12; "
       "PushBlock 0x80000000; LoadScope c; PopBlock 1; ClearException; Jump 13; Raise 1; Halt"},
      // Nested finally bodies run inner first, each once.
      {"try { try { return 1 } finally { d } } finally { e }",
       "SetupFinally 21; PushBlock 0x80000000; SetupFinally 16; PushBlock 0x80000000; LoadConst 1; PopHandler; "
       "PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; PopHandler; PushBlock 0x80000000; LoadScope e; "
       "PopBlock 1; PopTop; Return; PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; ResumeUnwind; "
       "PushBlock 0x80000000; LoadScope e; PopBlock 1; PopTop; ResumeUnwind"},
      {"raise x", "LoadScope x; Raise 0"},
      // break and continue leave only what their loop opened: the handler
      // and finally body inside the loop, nothing of a try around the loop.
      {"while a { try { break } finally { d } }",
       "LoadScope a; JumpIfFalse 15; SetupFinally 10; PushBlock 0x80000000; PopHandler; PushBlock 0x80000000; "
       "LoadScope d; PopBlock 1; PopTop; Jump 15; PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; "
       "ResumeUnwind; LoadConst nil; Halt"},
      {"try { while a { break } } finally { d }",
       "SetupFinally 13; PushBlock 0x80000000; LoadScope a; JumpIfFalse 5; Jump 5; LoadConst nil; PopBlock 1; "
       "PopHandler; PushBlock 0x80000000; LoadScope d; PopBlock 1; PopTop; Jump 18; PushBlock 0x80000000; "
       "LoadScope d; PopBlock 1; PopTop; ResumeUnwind; Halt"},
      {"while a { try { break } except { F => { c } } }",
       "LoadScope a; JumpIfFalse 17; SetupExcept 6; PushBlock 0x80000000; PopHandler; Jump 17; CheckExcMatch \"F\"; "
       "JumpIfTrue 9; Jump 14; PushBlock 0x80000000; LoadScope c; PopBlock 1; ClearException; Jump 15; Raise 1; "
       "PopTop; Jump 0; LoadConst nil; Halt"},
      {"while a { try { b } except { F => { continue } } }",
       "LoadScope a; JumpIfFalse 17; SetupExcept 8; PushBlock 0x80000000; LoadScope b; PopBlock 1; PopHandler; "
       "Jump 15; CheckExcMatch \"F\"; JumpIfTrue 11; Jump 14; PushBlock 0x80000000; ClearException; Jump 0; Raise 1; "
       "PopTop; Jump 0; LoadConst nil; Halt"},
  };
  expect_programs(cases);

  EXPECT_EQ(error_of(parse("break")), "SyntaxError: 'break' outside loop");
  EXPECT_EQ(error_of(parse("try { continue } finally { d }")), "SyntaxError: 'continue' outside loop");
  EXPECT_EQ(error_of(program(op(IROpCode::OpTry, ir::nodes(ref("a"))))), "SyntaxError: try requires 3 args, got 1");
  // A typed handler whose names are no texts checks nothing: an
  // unconditional jump past its (then unreachable) body.
  ir::Nodes handler = ir::nodes(ir::List{ir::nodes(ir::Int{1})}, ir::None{}, ref("h"));
  EXPECT_EQ(compiled(program(op(IROpCode::OpTry, ir::nodes(ref("a"), ir::List{ir::nodes(ir::Tuple{std::move(handler)})},
                                                           ir::None{})))),
            "SetupExcept 4; LoadScope a; PopHandler; Jump 6; Jump 5; Raise 1; Halt");
}

TEST(PureCompilerControl, ConditionalsAndBlocks) {
  const Case cases[] = {
      {"if a { b } else { c }", "LoadScope a; JumpIfFalse 4; LoadScope b; Jump 5; LoadScope c; Halt"},
      {"if a { b }", "LoadScope a; JumpIfFalse 4; LoadScope b; Jump 5; LoadConst nil; Halt"},
      {"if a { }", "LoadScope a; JumpIfFalse 4; LoadConst nil; Jump 5; LoadConst nil; Halt"},
      {"if a { x.y = 1 }", "LoadScope a; JumpIfFalse 7; LoadScope x; LoadConst 1; SetAttr y; LoadConst nil; Jump 8; "
                           "LoadConst nil; Halt"},
      {"{ a; b }", "PushBlock 0x80000000; LoadScope a; PopTop; LoadScope b; PopBlock 1; Halt"},
      {"{ }", "LoadConst nil; Halt"},
      {"{ a.b = 1; c }", "PushBlock 0x80000000; LoadScope a; LoadConst 1; SetAttr b; LoadScope c; PopBlock 1; Halt"},
  };
  expect_programs(cases);
  EXPECT_EQ(error_of(program(op(IROpCode::OpIf, {}))), "SyntaxError: if requires 1 args, got 0");
  // Pairs of another length are skipped; a branch list that is no sequence has none.
  EXPECT_EQ(compiled(program(op(IROpCode::OpIf, ir::nodes(ir::List{ir::nodes(ir::Tuple{ir::nodes(ref("a"))})},
                                                          ref("e"))))),
            "LoadScope e; Halt");
  EXPECT_EQ(compiled(program(op(IROpCode::OpIf, ir::nodes(ref("a"))))), "LoadConst nil; Halt");

  // Inside a function body the block keeps bit 31 clear and pops with 0.
  PureCompiler c;
  c.core().depth = 1;
  ASSERT_TRUE(c.compile_node(parse("{ a; b }").get<ir::Program>().items[0]));
  const auto& code = c.core().instructions();
  ASSERT_GE(code.size(), 2u);
  EXPECT_EQ(code.front(), (vm::Instruction{vm::VMOpCode::PushBlock, 0}));
  EXPECT_EQ(code.back(), (vm::Instruction{vm::VMOpCode::PopBlock, 0}));
}

TEST(PureCompilerControl, Loops) {
  const Case cases[] = {
      {"while a { b }", "LoadScope a; JumpIfFalse 5; LoadScope b; PopTop; Jump 0; LoadConst nil; Halt"},
      {"while a { break }", "LoadScope a; JumpIfFalse 3; Jump 3; LoadConst nil; Halt"},
      {"while a { continue }", "LoadScope a; JumpIfFalse 3; Jump 0; LoadConst nil; Halt"},
      // The range form: the counter and the stop in hidden locals; the loop
      // variable takes the counter at the top of each pass.
      {"for i in range(5) { a }",
       "PushBlock 0x0; LoadConst 0; StoreLocal _range_counter_1; LoadConst 5; StoreLocal _range_stop_2; "
       "ForRangeInt 0x1020006; LoadLocal _range_counter_1; StoreLocal i; LoadScope a; PopTop; ForRangeStep 0x1010005; "
       "PopBlock 0; LoadConst nil; Halt"},
      {"for i in range(10, 0, -2) { a }",
       "PushBlock 0x0; LoadConst 10; StoreLocal _range_counter_1; LoadConst 0; StoreLocal _range_stop_2; "
       "ForRangeInt 0x1028006; LoadLocal _range_counter_1; StoreLocal i; LoadScope a; PopTop; ForRangeStep 0x1fe0005; "
       "PopBlock 0; LoadConst nil; Halt"},
      {"for i in range(0, 10, 200) { a }",
       "PushBlock 0x0; LoadConst 0; StoreLocal _range_counter_1; LoadConst 10; StoreLocal _range_stop_2; "
       "ForRangeInt 0x102000a; LoadLocal _range_counter_1; StoreLocal i; LoadScope a; PopTop; "
       "LoadLocal _range_counter_1; LoadConst 200; Add; StoreLocal _range_counter_1; Jump 5; PopBlock 0; LoadConst nil; "
       "Halt"},
      {"for i in range(3) { continue }",
       "PushBlock 0x0; LoadConst 0; StoreLocal _range_counter_1; LoadConst 3; StoreLocal _range_stop_2; "
       "ForRangeInt 0x1020005; LoadLocal _range_counter_1; StoreLocal i; Jump 9; ForRangeStep 0x1010005; PopBlock 0; "
       "LoadConst nil; Halt"},
      // A step of 0 or a step that is no literal: the generic form over the range value.
      {"for i in range(0, 10, 0) { a }",
       "PushBlock 0x0; LoadScope range; LoadConst 0; LoadConst 10; LoadConst 0; Call 3; GetIter; ForIter 12; "
       "StoreLocal i; LoadScope a; PopTop; Jump 7; PopBlock 0; LoadConst nil; Halt"},
      {"for i in range(0, 10, s) { a }",
       "PushBlock 0x0; LoadScope range; LoadConst 0; LoadConst 10; LoadScope s; Call 3; GetIter; ForIter 12; "
       "StoreLocal i; LoadScope a; PopTop; Jump 7; PopBlock 0; LoadConst nil; Halt"},
      {"for a, *b, c in xs { a }",
       "PushBlock 0x0; LoadScope xs; GetIter; ForIter 9; UnpackEx 0x101; StoreLocal a; StoreLocal b; StoreLocal c; "
       "Jump 3; PopBlock 0; LoadConst nil; Halt"},
      // The second loop saves the name's outer binding and puts it back; a
      // break in the generic form drops the iterator.
      {"for i in xs { i }\nfor i in xs { break }",
       "PushBlock 0x0; LoadScope xs; GetIter; ForIter 6; StoreLocal i; Jump 3; PopBlock 0; "
       "LoadLocal i; StoreLocal _for_save_0; PushBlock 0x2; LoadScope xs; GetIter; ForIter 16; "
       "StoreLocal i; PopTop; Jump 16; PopBlock 0; LoadLocal _for_save_0; StoreLocal i; LoadConst nil; Halt"},
  };
  expect_programs(cases);
  EXPECT_EQ(error_of(program(op(IROpCode::OpWhile, ir::nodes(ref("a"))))), "SyntaxError: while requires 2 args, got 1");
  EXPECT_EQ(error_of(program(op(IROpCode::OpFor, ir::nodes(ref("i"), ref("xs"))))),
            "SyntaxError: for requires 3 args, got 2");
}

TEST(PureCompilerControl, StatementClassesAndCallScan) {
  // Definitions push nothing, so statement lists (and loop bodies, where a
  // PopTop would take the iterator) must not pop after them.
  PureCompiler c;
  EXPECT_TRUE(vm::leaves_no_value(c, op(IROpCode::OpStruct, {})));
  EXPECT_TRUE(vm::leaves_no_value(c, op(IROpCode::TraitDef, {})));
  EXPECT_TRUE(vm::leaves_no_value(c, op(IROpCode::EnumDef, {})));
  EXPECT_TRUE(vm::leaves_no_value(c, op(IROpCode::UnionDef, {})));
  EXPECT_TRUE(vm::leaves_no_value(c, op(IROpCode::FnDef, {})));  // the function is stored, not left

  // Loop caching looks for calls in operations, lists and tuples only.
  struct Scan {
    const char* body;
    bool call;
  };
  const Scan scans[] = {{"a + f()", true}, {"[1, g(x)]", true}, {"{1: f()}", true}, {"a.b", false},
                        {"xs.[f]", false}, {"(x) => { x }", true}};
  for (const auto& s : scans) EXPECT_EQ(PureCompiler::contains_call(parse(s.body)), s.call) << s.body;
  // A call inside an IR Dict node is not looked for.
  ir::Dict dict;
  dict.entries.push_back(ir::DictEntry{ir::Int{1}, ir::Call(ref("f"))});
  EXPECT_FALSE(PureCompiler::contains_call(ir::IR(std::move(dict))));
}

TEST(PureCompilerControl, RangeFormLimits) {
  // Slots above 255 and exits beyond 32767 instructions take the generic form.
  std::string names = "(";
  for (int i = 0; i < 300; ++i) names += fmt::format("v{}, ", i);
  const std::string many_locals = compiled(parse("for " + names + "w) in xs { w }\nfor i in range(3) { i }"));
  EXPECT_EQ(many_locals.find("ForRangeInt"), std::string::npos);
  EXPECT_NE(many_locals.find("ForIter"), std::string::npos);

  std::string body;
  for (int i = 0; i < 17000; ++i) body += "a\n";
  const std::string long_body = compiled(parse("for i in range(3) {\n" + body + "}"));
  EXPECT_EQ(long_body.find("ForRangeInt"), std::string::npos);
  EXPECT_NE(long_body.find("ForIter"), std::string::npos);

  body.clear();
  for (int i = 0; i < 16000; ++i) body += "a\n";
  EXPECT_NE(compiled(parse("for i in range(3) {\n" + body + "}")).find("ForRangeInt"), std::string::npos);
}

}  // namespace
