// Operators, collection literals and the transformer frame (root, fallback,
// comments, nesting limit), through the real grammar.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "brisel_core/src/parser/pure_transforms/collections.h"
#include "brisel_core/src/parser/pure_transforms/operators.h"
#include "brisel_core/src/parser/source_ir.h"
#include "brisel_core/tests/parser_test_support.h"

namespace brisel::parser {
namespace {

using testing::display_source;
using testing::Parsed;
using testing::sketch_source;

// The nesting in each sketch pins precedence and grouping: a - b - c groups to the left, 2 ** 3 **
// 2 to the right. Parentheses add no node and are left out of the span, so (a + b) covers 1:6.
// "not" carries no span, unlike the other prefix operators.
TEST(ParserOperators, BinaryAndPrefix) {
  testing::expect_sketches({
      {"a / b", "TrueDiv[a@0:1, b@4:5]@0:5"},
      {"a // b", "FloorDiv[a@0:1, b@5:6]@0:6"},
      {"a % b * c", "Mul[Mod[a@0:1, b@4:5]@0:5, c@8:9]@0:9"},
      {"a - b - c", "Sub[Sub[a@0:1, b@4:5]@0:5, c@8:9]@0:9"},
      {"a + b * c", "Add[a@0:1, Mul[b@4:5, c@8:9]@4:9]@0:9"},
      {"a ?? b ?? c", "NullCoalesce[NullCoalesce[a@0:1, b@5:6]@0:6, c@10:11]@0:11"},
      {"a or b and c", "Or[a@0:1, And[b@5:6, c@11:12]@5:12]@0:12"},
      {"a | b ^ c & d", "BOr[a@0:1, BXor[b@4:5, BAnd[c@8:9, d@12:13]@8:13]@4:13]@0:13"},
      {"2 ** 3 ** 2", "Pow[2, Pow[3, 2]@5:11]@0:11"},
      {"a << b >> c", "RShift[LShift[a@0:1, b@5:6]@0:6, c@10:11]@0:11"},
      {"--x", "Neg[Neg[x@2:3]@1:3]@0:3"},
      {"~x", "BNot[x@1:2]@0:2"},
      {"+x", "Pos[x@1:2]@0:2"},
      {"-5", "Neg[5]@0:2"},  // nothing is folded
      {"not not x", "Not[Not[x@8:9]]"},
      {"(a + b)", "Add[a@1:2, b@5:6]@1:6"},
      {"a + # the rest\n b", "Add[a@0:1, b@16:17]@0:17"},
  });
}

// A single comparison carries its span. A chain becomes one comparison per operator joined by And,
// grouped to the left, and each inner operand is copied into both of its neighbours: in a == b ==
// c, b appears twice with the same offsets.
TEST(ParserOperators, Comparisons) {
  testing::expect_sketches({
      {"a < b", "Lt[a@0:1, b@4:5]@0:5"},
      {"x not in y", "NotIn[x@0:1, y@9:10]@0:10"},
      {"x not   in y", "NotIn[x@0:1, y@11:12]@0:12"},
      {"x is not None", "IsNot[x@0:1, None]@0:13"},
      {"x in y", "In[x@0:1, y@5:6]@0:6"},
      {"x is y", "Is[x@0:1, y@5:6]@0:6"},
      {"a != b", "Ne[a@0:1, b@5:6]@0:6"},
      {"a >= b", "Ge[a@0:1, b@5:6]@0:6"},
      {"a == b == c == d", "And[And[Eq[a@0:1, b@5:6], Eq[b@5:6, c@10:11]], Eq[c@10:11, d@15:16]]"},
      // A comment inside a parenthesised comparison is no operand.
      {"(a < # note\n b)", "Lt[a@1:2, b@13:14]@1:14"},
      {"(a < # one\n b <= # two\n c)", "And[Lt[a@1:2, b@12:13], Le[b@12:13, c@24:25]]"},
  });
  // The display form shows what the sketch leaves out: the And and the comparisons of a chain have
  // 0 for both start and end, while the operands keep their offsets.
  EXPECT_EQ(display_source("a < b <= c"),
            "Program([Op { opcode: And, args: [Op { opcode: Lt, args: [Ref(\"a\", 0, 1), Ref(\"b\", 4, 5)], "
            "kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }, Op { opcode: Le, args: [Ref(\"b\", 4, 5), "
            "Ref(\"c\", 9, 10)], kwargs: {}, tail: false, start_byte: 0, end_byte: 0 }], kwargs: {}, "
            "tail: false, start_byte: 0, end_byte: 0 }])");
}

// A chain nested in a chain's inner operand doubles at every level; the
// conversion's copy budget turns that into an error long before memory
// runs out, while a large inner operand of a plain chain is copied.
TEST(ParserOperators, ChainCopiesAreBudgeted) {
  // Each level wraps the text so far as the middle operand of a new chain, for example "(a < (a <
  // x < c) < c)" for two levels. As a middle operand is copied, x would appear 2^levels times.
  auto doubling = [](int levels) {
    std::string src;
    for (int i = 0; i < levels; ++i) src += "(a < ";
    src += "x";
    for (int i = 0; i < levels; ++i) src += " < c)";
    return src;
  };
  // The 42 characters reach into the third level. Each opening is five bytes long, which puts the
  // three a operands at 1, 6 and 11.
  EXPECT_EQ(sketch_source(doubling(3)).substr(0, 42), "And[Lt[a@1:2, And[Lt[a@6:7, And[Lt[a@11:12");
  for (int levels : {20, 400}) {  // 201 bytes and 4 KB
    // At 20 levels x alone would appear 2^20 times, over a million. The 400-level input must give
    // this same error and not the nesting one.
    EXPECT_EQ(sketch_source(doubling(levels)), "error: comparison: chain too large to expand") << levels;
  }
  // The list has 20001 elements but sits in a plain chain, so a single extra copy is made, which
  // the budget has to allow.
  std::string big = "a < [";
  for (int i = 0; i < 20000; ++i) big += "x, ";
  big += "x] < b";
  auto r = source_to_ir(big);
  ASSERT_TRUE(r) << r.error();
  const auto& chain = r->get<ir::Program>().items[0].get<ir::Op>();
  // The chain is And[Lt[a, list], Lt[list, b]], so the right side of the first comparison must
  // equal the left side of the second.
  EXPECT_TRUE(ir::ir_eq(chain.args[0].get<ir::Op>().args[1], chain.args[1].get<ir::Op>().args[0]));
}

TEST(ParserOperators, OperatorErrors) {
  // Builders handed nodes of other kinds, as a repaired tree can do.
  Parsed shift("a << b");
  // The node is a valid shift, but << isn't in the additive table passed with it, so the lookup
  // fails.
  EXPECT_EQ(transform_table_op(shift.find("shift"), shift.text(), ADDITIVE_OPERATORS, 2).error(),
            "Unknown operator: <<");
  Parsed add("a + b");
  // An additive node gives the shift builder no operator to report, so the message ends after the
  // colon.
  EXPECT_EQ(transform_shift(add.find("additive"), add.text()).error(), "Unknown shift operator: ");
  EXPECT_EQ(transform_comparison(add.find("additive"), add.text()).error(), "comparison: invalid structure");
  // One operator goes with two operands, two operators with three. The second call puts the
  // unknown operator last, so checking only the first would not be enough.
  EXPECT_EQ(build_comparison({"<>"}, ir::nodes(ir::Int{1}, ir::Int{2}), 0, 3).error(),
            "Unknown comparison operator: <>");
  EXPECT_EQ(build_comparison({"<", "=<"}, ir::nodes(ir::Int{1}, ir::Int{2}, ir::Int{3}), 0, 3).error(),
            "Unknown comparison operator: =<");
  // An operand's error is the result.
  EXPECT_EQ(sketch_source("1 < 0x1FFFFFFFFFFFFFFFF"),
            "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)");
}

// The bracket and call spellings give the same literal node. A trailing comma or a comment adds no
// element, and a keyword in dict(a=1) becomes a string key without a span.
TEST(ParserCollections, PlainLiterals) {
  testing::expect_sketches({
      {"[1, 2]", "ListLiteral[1, 2]@0:6"},
      {"list(1, 2,)", "ListLiteral[1, 2]@0:11"},
      {"list()", "ListLiteral[]@0:6"},
      {"[]", "ListLiteral[]@0:2"},
      {"tuple()", "TupleLiteral[]@0:7"},
      {"set(1)", "SetLiteral[1]@0:6"},
      {"dict()", "DictLiteral[]@0:6"},
      {"[1, # one\n 2]", "ListLiteral[1, 2]@0:13"},
      {"{k: v}", "DictLiteral[(k@1:2, v@4:5)]@0:6"},
      {"dict(a=1)", "DictLiteral[(\"a\", 1)]@0:9"},
      {"dict((k, v), b=2)", "DictLiteral[(k@6:7, v@9:10), (\"b\", 2)]@0:17"},
  });
}

TEST(ParserCollections, SpreadForms) {
  // One spread turns the whole literal into a call whose only argument is a tuple of items in
  // source order. Each item starts with a flag: true for a spread value, false for a plain one.
  // The items of tuple(1, *xs, 2) are therefore (false, 1), (true, xs) and (false, 2).
  EXPECT_EQ(sketch_source("tuple(1, *xs, 2)"),
            "Call(__brisel_spread_tuple@-)[TupleLiteral[TupleLiteral[false, 1]@6:7, "
            "TupleLiteral[true, xs@10:12]@9:12, TupleLiteral[false, 2]@14:15]@0:16]@0:16");
  // Plain dict items hold the flag, the key and the value. A lone positional argument stays an
  // ordinary dict call; with further entries that call becomes the first spread item and takes the
  // span of the whole literal, as 0:29 in the last case.
  testing::expect_sketches({
      {"set(*a)", "Call(__brisel_spread_set@-)[TupleLiteral[TupleLiteral[true, a@5:6]@4:6]@0:7]@0:7"},
      {"[*a, b]",
       "Call(__brisel_spread_list@-)[TupleLiteral[TupleLiteral[true, a@2:3]@1:3, "
       "TupleLiteral[false, b@5:6]@5:6]@0:7]@0:7"},
      {"{**m, k: v}",
       "Call(__brisel_spread_dict@-)[TupleLiteral[TupleLiteral[true, m@3:4]@1:4, "
       "TupleLiteral[false, k@6:7, v@9:10]@6:10]@0:11]@0:11"},
      {"dict((k, v), **m)",
       "Call(__brisel_spread_dict@-)[TupleLiteral[TupleLiteral[false, k@6:7, v@9:10]@5:11, "
       "TupleLiteral[true, m@15:16]@13:16]@0:17]@0:17"},
      {"dict(a=1, **m)",
       "Call(__brisel_spread_dict@-)[TupleLiteral[TupleLiteral[false, \"a\", 1]@5:8, "
       "TupleLiteral[true, m@12:13]@10:13]@0:14]@0:14"},
      {"dict(pairs)", "Call(dict@-)[pairs@5:10]@0:11"},
      {"dict(pairs, a=1, **m, (k, v))",
       "Call(__brisel_spread_dict@-)[TupleLiteral[TupleLiteral[true, Call(dict@-)[pairs@5:10]@0:29]@0:29, "
       "TupleLiteral[false, \"a\", 1]@12:15, TupleLiteral[true, m@19:20]@17:20, "
       "TupleLiteral[false, k@23:24, v@26:27]@22:28]@0:29]@0:29"},
  });
}

TEST(ParserCollections, ErrorsPassThrough) {
  const std::string err =
      "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)";
  // The oversized number stands in a different place each time: list element, dict key, dict
  // spread, positional argument, keyword value and set spread. The error must come out unchanged
  // from each of them.
  for (const char* src : {"[1, 0x1FFFFFFFFFFFFFFFF]", "{0x1FFFFFFFFFFFFFFFF: 1}", "{**0x1FFFFFFFFFFFFFFFF}",
                          "dict(0x1FFFFFFFFFFFFFFFF)", "dict(p, a=0x1FFFFFFFFFFFFFFFF)",
                          "set(*0x1FFFFFFFFFFFFFFFF)"}) {
    EXPECT_EQ(sketch_source(src), err) << src;
  }
  // An identifier node has no value child to spread, so both builders must report that instead of
  // using a node that isn't there.
  Parsed p("x");
  EXPECT_EQ(transform_spread_value(p.find("identifier"), p.text()).error(), "collection_spread: missing value");
  EXPECT_EQ(transform_dict_spread_value(p.find("identifier"), p.text()).error(), "dict_spread: missing value");
}

TEST(ParserCollections, NestedDictsConvertEachEntryOnce) {
  // Converting a pair once per possible form would double the work at
  // every level: 2^40 conversions here.
  std::string src = "x";
  // Wraps the text from the inside out; three rounds give {1: {1: {1: x}}}.
  for (int i = 0; i < 40; ++i) src = "{1: " + src + "}";
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out = sketch_source(src);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // The limit only has to separate work that grows with the depth from work that doubles per
  // level, so it can be generous. A steady clock keeps changes of the system time out of the
  // measurement.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with".
  EXPECT_EQ(out.rfind("DictLiteral[(1, DictLiteral[(1, ", 0), 0u);
  std::string spread = "x";
  // The same depth again with a spread at each level, because such dicts are built as calls with
  // flagged items and not as DictLiteral nodes.
  for (int i = 0; i < 40; ++i) spread = "{**m, 1: " + spread + "}";
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(sketch_source(spread).rfind("Call(__brisel_spread_dict@-)", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
}

TEST(ParserFrame, RootAndFallback) {
  EXPECT_EQ(display_source(""), "Program([])");
  EXPECT_EQ(display_source("# only a comment\n\n# and another"), "Program([])");
  // Semicolons and newlines both separate statements; the sketch joins them with "; ".
  EXPECT_EQ(sketch_source("a; b\nc"), "a@0:1; b@3:4; c@5:6");
  // The first failing statement decides; later ones are not converted.
  EXPECT_EQ(sketch_source("1\n0x1FFFFFFFFFFFFFFFF\n0b1111111111111111111111111111111111111111111111111111111111111111"),
            "error: Invalid base-16 number: 0x1FFFFFFFFFFFFFFFF (number too large to fit in target type)");
  // A kind without a builder: None without named children, the Tuple of
  // two.
  Parsed p("for a, b in xs { }");
  // unpack_sequence has the two named children a and b, so the fallback gives a tuple; the keyword
  // token has no named child and gives None.
  EXPECT_EQ(testing::sketch(*transform_node(p.find("unpack_sequence"), p.text())), "(a@4:5, b@7:8)");
  EXPECT_EQ(testing::sketch(*transform_node(p.find("in"), p.text())), "None");
  // A tree paired with a text it was not parsed from.
  EXPECT_EQ(transform_node(p.root(), "for").error(), "WeirdError: syntax node lies outside the source text");
}

// Repeats open and close n times each around inner, with head once in front: n = 2 with
// parentheses and x gives ((x)). Prefix operators pass an empty close.
std::string nested(int n, const std::string& head, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string src = head;
  for (int i = 0; i < n; ++i) src += open;
  src += inner;
  for (int i = 0; i < n; ++i) src += close;
  return src;
}

// Parentheses leave no node in the IR, so the first case shows that nesting in the source is
// bounded even where the result would be shallow.
TEST(ParserFrame, NestingTooDeepIsAnError) {
  EXPECT_EQ(sketch_source(nested(200000, "", "(", "x", ")")), "error: expression nested too deeply");
  EXPECT_EQ(sketch_source(nested(200000, "", "not ", "x", "")), "error: expression nested too deeply");
}

// Left-associative chains of one operator take no native stack: a flat
// chain as deep as the tree may be converts, with the same nesting as a
// short one; one operator more is the nesting error, which the passes after
// the conversion (they recurse) rely on.
TEST(ParserFrame, LongOperatorChainsConvert) {
  struct Chain {
    const char* op;
    const char* opcode;
  };
  for (const Chain c : {Chain{" + ", "Add"}, Chain{" // ", "FloorDiv"}, Chain{" or ", "Or"},
                        Chain{" ?? ", "NullCoalesce"}, Chain{" << ", "LShift"}}) {
    std::string src = "a";
    // This many terms make terms - 1 nested operations. With the leftmost operand and the
    // enclosing Program that is kMaxIrDepth levels in all.
    const int terms = static_cast<int>(parser::kMaxIrDepth) - 1;
    for (int i = 1; i < terms; ++i) src += std::string(c.op) + (i % 2 ? "b" : "a");
    auto r = source_to_ir(src);
    ASSERT_TRUE(r) << c.op << ": " << r.error();
    // Walk down the left spine: one operation per operator.
    const ir::IR* cur = &r->get<ir::Program>().items[0];
    int depth = 0;
    // as gives a null pointer for anything but an Op, so the walk ends at the leftmost operand.
    while (const auto* op = cur->as<ir::Op>()) {
      ASSERT_EQ(ir::ir_opcode_name(op->opcode), c.opcode);
      // Each operation on the spine starts at the first a, so its start is 0. The right operand
      // must be a bare name; an operation there would mean that the chain was grouped differently.
      ASSERT_EQ(op->start_byte, 0u);
      ASSERT_TRUE(op->args[1].is<ir::Ref>());
      cur = &op->args[0];
      ++depth;
    }
    EXPECT_EQ(depth, terms - 1) << c.op;
    EXPECT_EQ(cur->get<ir::Ref>().name, "a");
    // Two more terms take the chain past the limit.
    EXPECT_EQ(sketch_source(src + c.op + "a" + c.op + "b"), "error: expression nested too deeply") << c.op;
  }
  // Mixed operators of one precedence and an error deep in the chain.
  EXPECT_EQ(sketch_source("a - b + c - d"),
            "Sub[Add[Sub[a@0:1, b@4:5]@0:5, c@8:9]@0:9, d@12:13]@0:13");
  // The bad number is the leftmost and therefore the innermost operand, so its error has to come
  // out through the operations built around it.
  EXPECT_EQ(sketch_source("0x1FFFFFFFFFFFFFFFF + a + b").substr(0, 30), "error: Invalid base-16 number:");
}

// Deep input fails with the nesting error on any thread's stack, however
// small; a 512 KiB stack still converts moderately deep input.
TEST(ParserFrame, NestingIsBoundedByTheThreadsStack) {
  // The fields are the arguments of nested() without the count.
  struct Shape {
    const char* head;
    const char* open;
    const char* inner;
    const char* close;
  };
  // Each shape nests through a different construct, so each recursive path of the conversion named
  // here has to notice the stack limit itself. Only one shape needs a head: two levels of it read
  // xs.[.[+ 1]].
  static const Shape kShapes[] = {
      {"", "(", "x", ")"},
      {"", "a.m(", "x", ")"},
      {"", "dict((k, ", "x", "))"},
      {"", "x.y[", "x", "]"},
      {"", "f\"{", "x", "}\""},
      {"xs", ".[", "+ 1", "]"},
      {"", "if c {", "x", "}"},
      {"", "struct S { m() => {", "x", "} }"},
      {"", "union U { A; m() => {", "x", "} }"},
      {"", "match m { _ => {", "x", "} }"},
      {"", "-", "x", ""},
      {"", "2 ** ", "x", ""},
  };
  // The texts are parsed once here; only the conversion runs on the
  // threads.
  std::vector<std::unique_ptr<Parsed>> deep, moderate;
  // 10000 levels must fail on every stack size; 40 levels must convert on the larger ones.
  for (const Shape& s : kShapes) {
    deep.push_back(std::make_unique<Parsed>(nested(10000, s.head, s.open, s.inner, s.close)));
    moderate.push_back(std::make_unique<Parsed>(nested(40, s.head, s.open, s.inner, s.close)));
  }
  // Input and output of one thread. The thread only appends to failures, and the test reads them
  // after the join, so no lock is needed and no gtest assertion runs off the main thread.
  struct Job {
    const std::vector<std::unique_ptr<Parsed>>* deep;
    const std::vector<std::unique_ptr<Parsed>>* moderate;
    bool convert_moderate;
    std::vector<std::string> failures;
  };
  // The lambda captures nothing, so it converts to the function pointer that pthread_create takes;
  // its data comes in through arg.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (std::size_t i = 0; i < j->deep->size(); ++i) {
      const Parsed& d = *(*j->deep)[i];
      auto r = transform_node(d.root(), d.text());
      // Success counts as a failure here, and so does an error other than the nesting one. The
      // first 12 characters of the text tell the shapes apart in the report.
      if (r || r.error() != kNestedTooDeeply) {
        j->failures.push_back(d.text().substr(0, 12) + ": " + (r ? std::string("converted") : r.error()));
      }
      // On the smallest stack just the clean nesting error is required; whether 40 levels fit
      // there is left open.
      if (!j->convert_moderate) continue;
      const Parsed& m = *(*j->moderate)[i];
      auto ok = transform_node(m.root(), m.text());
      if (!ok) j->failures.push_back(m.text().substr(0, 12) + ": " + ok.error());
    }
    return nullptr;
  };
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kScale = 4;  // sanitizers take about four times the stack
#else
  constexpr std::size_t kScale = 1;
#endif
  // The sizes are 64 KiB, 512 KiB and 2 MiB before scaling. Moderate input is converted from 512
  // KiB up, and that choice uses the unscaled size, so it is the same with and without a
  // sanitizer.
  for (std::size_t stack : {std::size_t{64} << 10, std::size_t{512} << 10, std::size_t{2} << 20}) {
    Job job{&deep, &moderate, stack >= (std::size_t{512} << 10), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack * kScale);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    // The thread works on job, a local of this iteration, so the join has to come before job is
    // read or goes out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.failures.empty()) << stack << ": " << ::testing::PrintToString(job.failures);
  }
}

}  // namespace
}  // namespace brisel::parser
