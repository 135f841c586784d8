// The IR JSON form: both writers, the strict reader and round trips.
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/ir/json.h"
#include "brisel_core/tests/ir_test_support.h"

namespace brisel::ir {
namespace {

using testing::int_node;
using testing::op_node;

std::string to_json(const IR& n) {
  std::string out;
  serialize_ir_json(n, out);
  return out;
}
std::string to_json_pretty(const IR& n) {
  std::string out;
  serialize_ir_json_pretty(n, out);
  return out;
}
// Returns the full error text, position included. If the input is accepted after all, the result
// shows the node that was read, so a failing comparison in ErrorTexts tells what the reader made
// of it.
std::string read_error(std::string_view text) {
  auto r = deserialize_ir_json(text);
  if (r) return "accepted: " + ir_debug_string(*r);
  return r.error().text();
}

// NaN and infinity are written as null, which the reader rejects for a Float (see ErrorTexts), so
// these values do not survive a round trip.
TEST(IrJsonWriter, MinifiedForms) {
  // "b" goes in first, so the expected object shows that member order follows insertion and not
  // the alphabet.
  Op kw(IROpCode::Add);
  kwargs_insert_full(kw.kwargs, "b", int_node(1));
  kwargs_insert_full(kw.kwargs, "a", int_node(2));
  // An absent target or operand is written as null, while a None node is written as the string
  // "None". The reader keeps the two apart as well.
  Broadcast bare;
  bare.operator_ = String{"+"};
  Dict dict;
  dict.entries.push_back(DictEntry{String{"a"}, int_node(1)});
  struct Case {
    IR node;
    const char* json;
  };
  Case cases[] = {
      {int_node(INT64_MIN), R"({"Int":-9223372036854775808})"},
      {Float{1.0}, R"({"Float":1.0})"},
      {Float{1e16}, R"({"Float":1e+16})"},
      {Float{1e-7}, R"({"Float":1e-7})"},
      {Float{0.00001}, R"({"Float":0.00001})"},
      {Float{-0.0}, R"({"Float":-0.0})"},
      {Float{std::numeric_limits<double>::quiet_NaN()}, R"({"Float":null})"},
      {Float{std::numeric_limits<double>::infinity()}, R"({"Float":null})"},
      {Bytes{{104, 105}}, R"({"Bytes":[104,105]})"},
      {Bytes{}, R"({"Bytes":[]})"},
      {Ref{"x", -1, -1}, R"({"Ref":["x",-1,-1]})"},
      {IR(), R"("None")"},
      {PatternWildcard{}, R"("PatternWildcard")"},
      {String{"q\"b\\n\n\x01\xc3\xa9"}, "{\"String\":\"q\\\"b\\\\n\\n\\u0001\xc3\xa9\"}"},
      {std::move(dict), R"({"Dict":[[{"String":"a"},{"Int":1}]]})"},
      {op_node(IROpCode::OpIf, {}), R"({"Op":{"opcode":"OpIf","args":[],"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}})"},
      {std::move(kw), R"({"Op":{"opcode":"Add","args":[],"kwargs":{"b":{"Int":1},"a":{"Int":2}},"tail":false,"start_byte":0,"end_byte":0}})"},
      {Call(Ref{"f", 0, 1}, nodes(IR()), {}, 0, 3, true),
       R"({"Call":{"func":{"Ref":["f",0,1]},"args":["None"],"kwargs":{},"start_byte":0,"end_byte":3,"tail":true}})"},
      {std::move(bare), R"({"Broadcast":{"target":null,"operator":{"String":"+"},"operand":null,"broadcast_type":"Binary"}})"},
      {PatternStruct{"P", std::nullopt, {}}, R"({"PatternStruct":{"name":"P","variant":null,"fields":[]}})"},
      {PatternEnum{"E", "V"}, R"({"PatternEnum":{"enum_name":"E","variant_name":"V"}})"},
      {Slice{IR(), int_node(1), IR()}, R"({"Slice":{"start":"None","stop":{"Int":1},"step":"None"}})"},
      {PatternLiteral{Bool{true}}, R"({"PatternLiteral":{"Bool":true}})"},
      {Tuple{nodes(Decimal{"1.5"}, Imaginary{"2"}, Identifier{"i"}, PatternVar{"v"})},
       R"({"Tuple":[{"Decimal":"1.5"},{"Imaginary":"2"},{"Identifier":"i"},{"PatternVar":"v"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.node), c.json);
}

// Each level indents by two spaces, and there is no newline at the end. Empty arrays and objects
// stay on one line as [] and {}, and a None node is just its quoted name, so it takes a single
// line inside args.
TEST(IrJsonWriter, IndentedLayout) {
  EXPECT_EQ(to_json_pretty(int_node(5)), "{\n  \"Int\": 5\n}");
  EXPECT_EQ(to_json_pretty(Ref{"x", 0, 1}), "{\n  \"Ref\": [\n    \"x\",\n    0,\n    1\n  ]\n}");
  EXPECT_EQ(to_json_pretty(Bytes{}), "{\n  \"Bytes\": []\n}");
  EXPECT_EQ(to_json_pretty(IR()), "\"None\"");
  EXPECT_EQ(to_json_pretty(op_node(IROpCode::Neg, nodes(IR()), 1, 2)),
            "{\n  \"Op\": {\n    \"opcode\": \"Neg\",\n    \"args\": [\n      \"None\"\n    ],\n"
            "    \"kwargs\": {},\n    \"tail\": false,\n    \"start_byte\": 1,\n    \"end_byte\": 2\n  }\n}");
}

TEST(IrJsonReader, ReadsWhatTheWritersWrite) {
  // Random trees of every kind (finite floats, nesting within the budget),
  // in both layouts, read back equal with bit-identical floats.
  testing::RandomTrees gen(42);
  // The argument cycles through 1 to 12, so the 300 trees are spread evenly, 25 for each value.
  for (int i = 0; i < 300; ++i) {
    IR t = gen.tree(1 + i % 12);
    for (bool pretty : {false, true}) {
      const std::string text = pretty ? to_json_pretty(t) : to_json(t);
      auto back = deserialize_ir_json(text);
      // Stops the test before back is dereferenced, and prints the JSON that could not be read.
      ASSERT_TRUE(back) << back.error().text() << "\n" << text;
      EXPECT_TRUE(ir_eq(*back, t)) << text;
      // Bit identity of every float, through the display form, which shows
      // -0.0 and all shortest digits.
      EXPECT_EQ(ir_debug_string(*back), ir_debug_string(t));
    }
  }
}

// These inputs differ from what the writers produce but must read as the same tree. Most checks
// read an accepted spelling and its canonical one, then compare the two results.
TEST(IrJsonReader, LenientForms) {
  // The ASSERT macros return from the enclosing function, which is this lambda, so it has to
  // return void. A failed pair ends only its own call, and the later pairs still run.
  auto same = [](std::string_view a, std::string_view b) {
    auto x = deserialize_ir_json(a);
    auto y = deserialize_ir_json(b);
    ASSERT_TRUE(x) << a << ": " << x.error().text();
    ASSERT_TRUE(y) << b << ": " << y.error().text();
    EXPECT_TRUE(ir_eq(*x, *y)) << a;
    // ir_eq takes 0.0 for -0.0; the display form shows every float's bits.
    EXPECT_EQ(ir_debug_string(*x), ir_debug_string(*y)) << a;
  };
  // A struct variant may also be an array, with values in the order the writer uses: opcode, args,
  // kwargs, tail, start_byte, end_byte.
  same(R"({"Op":["Add",[],{},false,0,5]})",
       R"({"Op":{"opcode":"Add","args":[],"kwargs":{},"tail":false,"start_byte":0,"end_byte":5}})");
  // One input combines several freedoms: whitespace between tokens, fields in any order, an
  // unknown member "x" that is skipped, and an opcode spelled as an object with a null value.
  same(" {\n\t\"Op\" : { \"end_byte\" : 5 , \"x\" : [1,{\"y\":[null,true]}], \"tail\":false, \"kwargs\":{},"
       " \"args\":[], \"start_byte\":0, \"opcode\":{\"Add\":null} } } \r\n",
       R"({"Op":["Add",[],{},false,0,5]})");
  same(R"({"None":null})", R"("None")");
  same(R"({"PatternWildcard":null})", R"("PatternWildcard")");
  same(R"({"Float":1})", R"({"Float":1.0})");
  // An integer token is accepted for a Float, and here the minus sign must not be lost by going
  // through an integer zero.
  same(R"({"Float":-0})", R"({"Float":-0.0})");
  same(R"({"Int":-9223372036854775808})", R"({"Int":-9223372036854775808})");
  // Leaving out target or operand means the same as null. The operator has no such default:
  // without it the reader reports a missing field.
  same(R"({"Broadcast":{"operator":"None","broadcast_type":"If"}})",
       R"({"Broadcast":{"target":null,"operator":"None","operand":null,"broadcast_type":"If"}})");
  same(R"({"PatternStruct":["P",null,["a"]]})", R"({"PatternStruct":{"fields":["a"],"name":"P"}})");
  same(R"({"Dict":[]})", R"({"Dict":[]})");

  for (const char* text : {R"({"Float":-0})", R"({"Float":-0.0})", R"({"Float":-0e5})"}) {
    auto neg_zero = deserialize_ir_json(text);
    ASSERT_TRUE(neg_zero) << text;
    // Compares bits because 0.0 == -0.0 is true, so an ordinary comparison would not notice a lost
    // sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(neg_zero->get<Float>().value), std::bit_cast<std::uint64_t>(-0.0))
        << text;
  }
  // The string "None" gives a target that is present and holds a None node, while the omitted
  // operand stays absent.
  auto target = deserialize_ir_json(R"({"Broadcast":{"target":"None","operator":"None","broadcast_type":"If"}})");
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->get<Broadcast>().target.has_value());
  EXPECT_FALSE(target->get<Broadcast>().operand.has_value());
  auto opcode = deserialize_ir_json(R"({"Op":[{"Add":null},[],{},false,0,0]})");
  ASSERT_TRUE(opcode);
  EXPECT_EQ(opcode->get<Op>().opcode, IROpCode::Add);
  // A repeated kwargs key is not an error: the later value replaces the earlier one and the first
  // position is kept, so the map reads a=2, then b. A repeated struct field, such as args, is
  // rejected as a duplicate.
  auto kw = deserialize_ir_json(R"({"Op":["Add",[],{"a":{"Int":1},"b":"None","a":{"Int":2}},false,0,0]})");
  ASSERT_TRUE(kw);
  const KwMap& m = kw->get<Op>().kwargs;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].key, "a");
  EXPECT_EQ(m[0].value.get<Int>().value, 2);
  EXPECT_EQ(m[1].key, "b");
  auto bytes = deserialize_ir_json(R"({"Bytes":[104,105]})");
  EXPECT_EQ(bytes->get<Bytes>().value, (std::vector<std::uint8_t>{104, 105}));
}

// Joins the names from kind_names() in backquotes, in their order, with a comma before each name
// but the first. The expected messages thus follow the list of kinds without being edited by hand.
std::string variant_list() {
  std::string s;
  for (auto name : kind_names()) s += (s.empty() ? "`" : ", `") + std::string(name) + "`";
  return s;
}

// Columns depend on how far the reader got. A wrong scalar is reported at its last character, so
// {"Int":"5"} gives column 10, while a wrong array is reported before its bracket, so {"Int":[1]}
// gives column 7. Some messages carry no position: "Int" on its own has none, but inside a List it
// gets column 15.
TEST(IrJsonReader, ErrorTexts) {
  const std::string variants = "one of " + variant_list();
  // An array form that is too short is an invalid length, while one that is too long gives
  // trailing characters. Numbers are checked by kind and then by range: 1e20 is a floating point
  // value where an i64 is due, but 9223372036854775808 is an integer one past the largest i64.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{5", "key must be a string at line 1 column 2"},
      {R"({"Int" 5})", "expected `:` at line 1 column 8"},
      {R"({"Int":5} x)", "trailing characters at line 1 column 11"},
      {R"({"Int":5,"Float":1.0})", "expected value at line 1 column 8"},
      {R"({"Int":5)", "EOF while parsing an object at line 1 column 8"},
      {R"("Int")", "invalid type: unit variant, expected newtype variant"},
      {R"("Op")", "invalid type: unit variant, expected struct variant"},
      {R"("Ref")", "invalid type: unit variant, expected tuple variant"},
      {R"({"PatternLiteral":"List"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"List":["Int"]})", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {R"({"Foo":1})", "unknown variant `Foo`, expected " + variants + " at line 1 column 6"},
      {R"({"int":1})", "unknown variant `int`, expected " + variants + " at line 1 column 6"},
      {R"("Nope")", "unknown variant `Nope`, expected " + variants + " at line 1 column 6"},
      {R"({"Int":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 10"},
      {R"({"Int":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
      {R"({"Int":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"Int":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"Int":1e20})", "invalid type: floating point `1e+20`, expected i64 at line 1 column 11"},
      {R"({"Int":[1]})", "invalid type: sequence, expected i64 at line 1 column 7"},
      {R"({"Float":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"Float":"a\tb"})", "invalid type: string \"a\\tb\", expected f64 at line 1 column 15"},
      {R"({"Bool":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"String":{}})", "invalid type: map, expected a string at line 1 column 10"},
      {R"({"None":5})", "invalid type: integer `5`, expected unit at line 1 column 9"},
      {R"({"Bytes":[104,256]})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {R"({"Bytes":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"Bytes":"hi"})", "invalid type: string \"hi\", expected a sequence at line 1 column 13"},
      {R"({"List":[5]})", "expected value at line 1 column 10"},
      {R"({"List":[[]]})", "expected value at line 1 column 10"},
      {R"({"List":["None",]})", "trailing comma at line 1 column 17"},
      {R"({"Ref":{"a":1}})", "invalid type: map, expected tuple variant IR::Ref at line 1 column 7"},
      {R"({"Ref":["x",1]})", "invalid length 2, expected tuple variant IR::Ref with 3 elements at line 1 column 14"},
      {R"({"Ref":["x",1,2,3]})", "trailing characters at line 1 column 17"},
      {R"({"Ref":["x",1,2,]})", "trailing comma at line 1 column 17"},
      {R"({"Op":{"opcode":"Add","args":[],"kwargs":{},"start_byte":0,"end_byte":0}})",
       "missing field `tail` at line 1 column 72"},
      {R"({"Op":{"args":[],"args":[]}})", "duplicate field `args` at line 1 column 23"},
      {R"({"Op":["Add",[],{},false,0]})",
       "invalid length 5, expected struct variant IR::Op with 6 elements at line 1 column 27"},
      {R"({"Op":["Add",[],{},false,0,5,6]})", "trailing characters at line 1 column 30"},
      {R"({"Op":["Add",[],{},false,0,5,]})", "trailing comma at line 1 column 30"},
      {R"({"Op":5})", "invalid type: integer `5`, expected struct variant IR::Op at line 1 column 7"},
      {R"({"Op":[1]})", "expected value at line 1 column 8"},
      {R"({"Op":["add"]})", "unknown variant `add`, expected one of `Add`, `Sub`"},
      {R"({"Op":[{"Add":1}]})", "invalid type: integer `1`, expected unit at line 1 column 15"},
      {R"({"Op":[{"Add":null,"Sub":null}]})", "expected value at line 1 column 18"},
      {R"({"Op":[{}]})", "expected value at line 1 column 9"},
      {R"({"Op":["Add",[],[]]})", "invalid type: sequence, expected a map at line 1 column 16"},
      {R"({"Op":["Add",[],{},0]})", "invalid type: integer `0`, expected a boolean at line 1 column 20"},
      {R"({"Op":["Add",[],{},false,-1]})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"Op":["Add",[],{},false,0,0.5]})",
       "invalid type: floating point `0.5`, expected u64 at line 1 column 30"},
      {R"({"Broadcast":{"target":null,"broadcast_type":"Binary"}})",
       "missing field `operator` at line 1 column 54"},
      {R"({"Broadcast":["None","None","None","Pipe"]})",
       "unknown variant `Pipe`, expected one of `Binary`, `Unary`, `If`, `Lambda`, `NDMap`, `NDRecursion` "
       "at line 1 column 41"},
      {R"({"Broadcast":["None","None","None",2]})", "expected value at line 1 column 36"},
      {R"({"Call":{"func":5}})", "expected value at line 1 column 17"},
      {R"({"PatternStruct":{"name":"P","fields":"a"}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 41"},
      {R"({"PatternStruct":{"name":"P","variant":nil}})", "expected ident at line 1 column 41"},
      {R"({"Dict":[[{"Int":1}]]})", "Dict entry must be [key, value]"},
      {R"({"List":[{"Dict":[[{"Int":1}]]}]})", "Dict entry must be [key, value] at line 1 column 30"},
      {R"({"Dict":[[{"Int":1}],[5]]})", "expected value at line 1 column 23"},
      {R"({"Dict":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 11"},
      {R"({"Call":{"func":"Int"}})", "invalid type: unit variant, expected newtype variant at line 1 column 22"},
      {R"({"Op":["Add",[],{"k":"Int"},false,0,0]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 27"},
      {R"({"Op":["Add",[],{5:1},false,0,0]})", "key must be a string at line 1 column 18"},
  };
  for (const auto& [input, text] : cases) {
    const std::string got = read_error(input);
    // The message for an unknown opcode goes on to list the opcode names, so the table holds only
    // its beginning. The ending is checked here instead, with column 12 being the closing quote of
    // "add". Another row containing the same fragment would also take this branch and would have
    // to end at that column.
    if (text.find("expected one of `Add`, `Sub`") != std::string::npos) {
      EXPECT_TRUE(got.starts_with(text)) << input << "\n" << got;
      EXPECT_TRUE(got.ends_with("`CheckReturn` at line 1 column 12")) << got;
    } else {
      EXPECT_EQ(got, text) << input;
    }
  }
}

// Builds depth Neg nodes around a single Int by writing the openings, the leaf and then the
// closings. Each level opens three brackets: the node object, its field object and the args array.
std::string nested_ops(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"Op":{"opcode":"Neg","args":[)";
  s += R"({"Int":1})";
  for (int i = 0; i < depth; ++i) s += R"(],"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}})";
  return s;
}

// With three brackets per level and one for the Int, 42 levels nest 127 deep and are read, while
// 43 levels nest 130 deep and are refused. Nesting that the reader adds to a node's form would
// move this boundary.
TEST(IrJsonReader, DepthBudget) {
  auto ok = deserialize_ir_json(nested_ops(42));
  ASSERT_TRUE(ok) << ok.error().text();
  auto too_deep = deserialize_ir_json(nested_ops(43));
  ASSERT_FALSE(too_deep);
  // Only the start is compared, since the column depends on the length of the generated text.
  EXPECT_TRUE(too_deep.error().text().starts_with("recursion limit exceeded at line 1 column "))
      << too_deep.error().text();
}

// An unknown member holding 200,000 nested arrays is skipped (its syntax
// checked) without recursion and without counting against the budget.
TEST(IrJsonReader, SkipsDeepUnknownMembers) {
  // Far deeper than the 43 Op levels that DepthBudget sees refused, so this input would fail if
  // skipped values counted as nesting.
  std::string junk = std::string(200000, '[') + std::string(200000, ']');
  auto r = deserialize_ir_json(R"({"Op":{"junk":)" + junk +
                               R"(,"opcode":"Nop","args":[],"kwargs":{},"tail":false,"start_byte":0,"end_byte":0}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->get<Op>().opcode, IROpCode::Nop);
  // The brace arrives where the innermost array needs an element or its closing bracket, so the
  // skipped text is still checked for syntax. Comparing message instead of text() leaves out the
  // position.
  auto bad = deserialize_ir_json(R"({"Op":{"junk":)" + std::string(200000, '[') + "}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "expected value");
  // The input ending inside a skipped array, right after its bracket or
  // after an element, ends a list; after a comma a value was due.
  for (auto [tail, message] : {std::pair{"[", "EOF while parsing a list"},
                               std::pair{"[ ", "EOF while parsing a list"},
                               std::pair{"[[1]", "EOF while parsing a list"},
                               std::pair{"[1,", "EOF while parsing a value"},
                               std::pair{"{", "EOF while parsing an object"}}) {
    // The literal is wrapped in std::string because two plain character pointers cannot be added.
    // Here tail is the end of the input, not the Op field of that name.
    auto eof = deserialize_ir_json(std::string(R"({"Op":{"junk":)") + tail);
    ASSERT_FALSE(eof) << tail;
    EXPECT_EQ(eof.error().message, message) << tail;
  }
}

TEST(IrJsonWriter, DeepTreesStream) {
  // The output is not read back, since the reader's depth budget would refuse it. The test shows
  // that the writer gets through 200,000 levels and that the text starts correctly.
  IR t = testing::deep_mixed_chain(200000);
  std::string out;
  serialize_ir_json(t, out);
  EXPECT_TRUE(out.starts_with(R"({"Tuple":["None",{"List":[)"));
  // The indented layout grows with the square of the depth; a shallower
  // chain still takes every kind of child slot.
  std::string pretty;
  serialize_ir_json_pretty(testing::deep_mixed_chain(3000), pretty);
  // The first child sits two levels in, under the root object and its array, hence four spaces
  // before "None".
  EXPECT_TRUE(pretty.starts_with("{\n  \"Tuple\": [\n    \"None\",\n"));
}

}  // namespace
}  // namespace brisel::ir
