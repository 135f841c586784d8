// Static types, usage facts and signatures, the declared-type checks, match
// exhaustiveness and the closing rewrites, on parsed programs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/analyzer.h"
#include "brisel_core/src/pipeline/semantic/closing_rewrites.h"
#include "brisel_core/src/pipeline/semantic/pragma_walk.h"
#include "brisel_core/src/pipeline/semantic/static_types.h"
#include "brisel_core/src/pipeline/semantic/usage_facts.h"
#include "brisel_core/tests/semantic_test_support.h"

namespace brisel::semantic {
namespace {

using testing::first_statement;
using testing::parse;
using testing::sketch;
using T = InferredType;

// The default analyser has no declared names, so a name such as Foo is unknown; a test that needs
// declared names passes an analyser with filled tables.
std::string annotation(std::string_view text, const SemanticAnalyzer& a = semantic_analyzer_new()) {
  return inferred_type_to_string(parse_annotation_type(a, text));
}

TEST(SemanticStaticTypes, Annotations) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // One unknown alternative turns the whole union into ?, whereas a missing dict value type leaves
  // just that slot open: dict[str] prints as dict[str, ?]. Repeated alternatives collapse, empty
  // brackets count as none, blanks around names do not matter, and names are case-sensitive, hence
  // Int is unknown.
  const std::vector<Case> cases = {
      {"int | str", "int | str"},
      {"int | int", "int"},
      {"int | Foo", "?"},
      {"list", "list"},
      {"list[]", "list"},
      {"list[int]", "list[int]"},
      {"dict[str]", "dict[str, ?]"},
      {"tuple", "tuple"},
      {"tuple[]", "tuple"},
      {"tuple[int, str]", "tuple[int, str]"},
      {"(int, str) -> bool", "(int, str) -> bool"},
      {"() -> int | None", "() -> int | None"},
      {" set[ float ] ", "set[float]"},
      {"list[int] | None", "list[int] | None"},
      {"Int", "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(annotation(c.text), c.expected) << c.text;
  EXPECT_TRUE(parse_annotation_type(semantic_analyzer_new(), "int | str").is<types::OneOf>());
  EXPECT_TRUE(parse_annotation_type(semantic_analyzer_new(), "dict[str]") ==
              T::dict(types::Str{}, types::Unknown{}));

  // Declared names read through the analyser's tables.
  SemanticAnalyzer a = semantic_analyzer_new();
  a.enums["Color"] = {"Red"};
  a.unions["Opt"] = {{"Some", true}};
  a.structs["P"] = {};
  EXPECT_EQ(annotation("Color | P", a), "Color | P");
  EXPECT_EQ(annotation("Opt[int]", a), "Opt[int]");
  EXPECT_TRUE(parse_annotation_type(a, "Opt") == T::union_named("Opt"));
  EXPECT_TRUE(parse_annotation_type(a, "P") == T::struct_named("P"));
}

TEST(SemanticStaticTypes, Relations) {
  // In type_assignable and type_accepts the first argument is the declared type and the second the
  // value's: int fits float and bool fits int, but float does not fit int.
  const T i = types::Int{}, f = types::Float{}, b = types::Bool{}, s = types::Str{};
  EXPECT_TRUE(type_assignable(f, i));
  EXPECT_TRUE(type_assignable(i, b));
  EXPECT_FALSE(type_assignable(i, f));
  EXPECT_FALSE(type_accepts(i, T::one_of({i, s}), false));
  EXPECT_TRUE(type_accepts(T::one_of({i, s, types::None{}}), T::one_of({i, s}), false));
  // Outside a literal the elements need only be compatible; inside, accepted.
  EXPECT_FALSE(type_accepts(T::list(f), T::list(i), false));
  EXPECT_TRUE(type_accepts(T::list(f), T::list(i), true));
  EXPECT_TRUE(types_compatible(T::union_named("Opt"), T::union_named("Opt", {i})));
  EXPECT_TRUE(type_assignable(T::union_named("Opt", {i}), T::union_named("Opt")));
  EXPECT_FALSE(type_assignable(T::union_named("Opt"), T::union_named("Other")));
  // Callables: parameters contravariant, results covariant.
  EXPECT_TRUE(type_assignable(T::callable({i}, f), T::callable({f}, i)));
  // This target may be called with a float, but the value takes just an int, so it is refused. In
  // the pair before, a value that takes float can serve callers that pass int.
  EXPECT_FALSE(type_assignable(T::callable({f}, f), T::callable({i}, f)));

  // Joining keeps what both sides share: tuples of different lengths become a bare tuple, and
  // lists of int and float lose their item type. Never is neutral.
  EXPECT_TRUE(join_types(T::tuple({i}), T::tuple({i, i})) == T::tuple());
  EXPECT_TRUE(join_types(T::list(i), T::list(f)) == T::list(types::Unknown{}));
  EXPECT_TRUE(join_types(types::Never{}, s) == s);

  // A name missing from one environment is dropped, here y, and so is one whose types clash, as x
  // does between int and str.
  const TypeEnv merged = merge_type_envs({{{"x", i}, {"y", s}}, {{"x", i}}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(merged.at("x") == i);
  EXPECT_TRUE(merge_type_envs({{{"x", i}}, {{"x", s}}}).empty());

  EXPECT_TRUE(any_pair_incompatible({i, s}, {i, i}));
  EXPECT_FALSE(any_pair_unassignable({types::Unknown{}, f}, {s, i}));
  EXPECT_TRUE(any_pair_unassignable({i}, {f}));
}

TEST(SemanticStaticTypes, Inference) {
  // One analyser serves all the sources below, so the order matters: x has no type until
  // variable_types gets an entry for it, after which [x, x] can be inferred.
  SemanticAnalyzer a = semantic_analyzer_new();
  auto inferred = [&](std::string_view source) {
    ir::IR tree = parse(source);
    auto t = infer_type(a, first_statement(tree));
    return t ? inferred_type_to_string(*t) : std::string("none");
  };
  // Items of int and float do not widen to list[float]; the list just loses its item type. An
  // annotated function gets a callable type, with ? for a parameter that lacks an annotation,
  // while a default value alone, as in (x = 1), gives no type.
  EXPECT_EQ(inferred("[]"), "list");
  EXPECT_EQ(inferred("[1, 2]"), "list[int]");
  EXPECT_EQ(inferred("[1, 2.5]"), "list");
  EXPECT_EQ(inferred("(x: int, y): float => { x }"), "(int, ?) -> float");
  EXPECT_EQ(inferred("(x = 1) => { x }"), "none");
  EXPECT_EQ(inferred("x"), "none");
  a.variable_types["x"] = T::list(types::Str{});
  EXPECT_EQ(inferred("[x, x]"), "list[list[str]]");
}

// The diagnostics of a run as "code severity message" lines.
std::vector<std::string> findings(std::string_view source) {
  SemanticAnalyzer a = semantic_analyzer_new();
  auto r = run_semantic_pipeline(a, parse(source));
  // A pipeline failure becomes a line of its own, so a case that expects no findings cannot pass
  // because the run broke off.
  if (!r) return {"error: " + r.error()};
  std::vector<std::string> out;
  for (const auto& d : r->diagnostics) {
    out.push_back(d.code + " " + std::to_string(static_cast<int>(d.severity)) + " " + d.message);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(SemanticUsageFacts, Signatures) {
  // Prints each parameter as name:type with a trailing blank, then * and the index of a vararg;
  // "none" means that the name got no signature. The facts must be collected first, since
  // register_signatures works from them.
  auto signature_of = [](std::string_view source, const std::string& name) -> std::string {
    SemanticAnalyzer a = semantic_analyzer_new();
    UsageFacts facts;
    const ir::IR tree = parse(source);  // the facts point into it
    collect_usage_facts(tree, facts);
    register_signatures(a, facts);
    const auto it = a.signatures.find(name);
    if (it == a.signatures.end()) return "none";
    std::string out;
    for (const TypedName& p : it->second.params) out += p.name + ":" + inferred_type_to_string(p.type) + " ";
    if (it->second.vararg_index) out += "*" + std::to_string(*it->second.vararg_index);
    return out;
  };
  // A signature survives while the name has one definition and is used just as a callee. Reading
  // it as a value (y = f), assigning it again, or binding the same name as a parameter or in a
  // match pattern removes it. A struct and a function that share a name leave no signature either.
  EXPECT_EQ(signature_of("f = (x: int) => { x }\nf(1)", "f"), "x:int ");
  EXPECT_EQ(signature_of("f = (x: int) => { x }\nf(1)\ny = f", "f"), "none");
  EXPECT_EQ(signature_of("f = (x) => { x }\nf = (y) => { y }", "f"), "none");
  // The vararg is not among the printed parameters: a has index 0, and rest shows up just as *1.
  EXPECT_EQ(signature_of("f = (a: str, *rest) => { a }", "f"), "a:str *1");
  EXPECT_EQ(signature_of("f = (x) => { x }\ng = (f) => { f }", "f"), "none");
  EXPECT_EQ(signature_of("f = (x) => { x }\nmatch y { f => { 1 } }", "f"), "none");
  EXPECT_EQ(signature_of("struct P { x }\nP = (x) => { x }", "P"), "none");
  EXPECT_EQ(signature_of("struct P { x }\nf = (p: P, n: list[int]) => { p }", "f"), "p:? n:list[int] ");

  SemanticAnalyzer a = semantic_analyzer_new();
  UsageFacts facts;
  const ir::IR tree = parse("a, b = t\nf(c)\n");
  collect_usage_facts(tree, facts);
  // Unpacking counts as an assignment of a, but no value is recorded for it, and calling f does
  // not count as reading it.
  EXPECT_EQ(facts.assign_counts.at("a"), 1u);
  EXPECT_FALSE(facts.values.contains("a"));
  EXPECT_FALSE(facts.read_counts.contains("f"));
  register_signatures(a, facts);
  EXPECT_TRUE(a.assigned_names.contains("b"));
  EXPECT_TRUE(a.visible_names.contains("c"));
  EXPECT_FALSE(a.local_names.contains("c"));

  std::vector<std::string> refs;
  // Names arrive in source order, the callee first. The keyword k is not a reference and is left
  // out, but its value y[z] is walked.
  for_each_ref_name(parse("f(x, k=y[z])"), [&](std::string name) { refs.push_back(std::move(name)); });
  EXPECT_EQ(refs, (std::vector<std::string>{"f", "x", "y", "z"}));
}

TEST(SemanticTypeChecks, DefaultsAndArguments) {
  struct Case {
    const char* source;
    Lines expected;
  };
  // The argument count is checked for a parameter of callable type, but f(1, 2) on a named
  // function gives no finding here. Callable types carry no parameter names, so messages number
  // the arguments from 1, as in '#1'. The literal [1] passes for list[float] because items of a
  // literal need only be assignable. Reading P as a value (q = P) drops its signature, and with it
  // the finding for P("s"). An argument for the type parameter T is let through, while the plain
  // int of B is checked.
  const std::vector<Case> cases = {
      {"f = (x: int = \"s\") => { x }",
       {"E300 0 Type mismatch: parameter 'x' declared 'int' but value has type 'str'"}},
      {"f = (x: float = 1) => { x }", {}},
      {"f = (x: int = 1.5) => { x }",
       {"E300 0 Type mismatch: parameter 'x' declared 'int' but value has type 'float'"}},
      {"f = (x: int) => { x }\nf(\"s\")", {"E300 0 argument 'x' of 'f' expects 'int' but got 'str'"}},
      {"f = (x: int) => { x }\nf(x=\"s\")", {"E300 0 argument 'x' of 'f' expects 'int' but got 'str'"}},
      {"f = (x: int) => { x }\nf(1, 2)", {}},
      {"f = (x: list[float]) => { x }\nf([1])", {}},
      {"f = (g: (int) -> int) => { g(1, 2) }",
       {"E300 0 call to 'g' of type '(int) -> int' expects 1 argument(s) but got 2"}},
      {"f = (g: (int) -> int) => { g(1, k=2) }",
       {"E300 0 call to 'g' of type '(int) -> int' expects 1 argument(s) but got 1 plus keyword(s)"}},
      {"f = (g: (int) -> int) => { g(\"s\") }", {"E300 0 argument '#1' of 'g' expects 'int' but got 'str'"}},
      {"struct P { x: int }\nP(\"s\")", {"E300 0 argument 'x' of 'P' expects 'int' but got 'str'"}},
      {"struct P { x: int }\nP(\"s\")\nq = P", {}},
      {"struct P { x: int = \"s\" }",
       {"E300 0 Type mismatch: struct field 'x' declared 'int' but value has type 'str'"}},
      {"union U[T] { A(v: T); B(n: int) }\nU.A(\"s\")\nU.B(\"s\")",
       {"E300 0 argument 'n' of 'U.B' expects 'int' but got 'str'"}},
      {"union U[T] { A(v: T) }\nf = (p: U[int, str]) => { p }",
       {"E300 0 parameter 'p': union 'U' expects 1 type argument(s), got 2"}},
      {"union U[T] { A(v: T) }\nf = (p: list[U[int, str]]) => { p }",
       {"E300 0 parameter 'p': union 'U' expects 1 type argument(s), got 2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(findings(c.source), c.expected) << c.source;
}

TEST(SemanticTypeChecks, ReturnsAndEnvironments) {
  struct Case {
    const char* source;
    Lines expected;
  };
  // A declared return type is held against both the value a branch ends in and an explicit return.
  // In the cases with x, the call f(x) serves as a probe: an error against str shows that x is
  // still known as an int, and silence shows that its type was lost.
  const std::vector<Case> cases = {
      {"f = (x): int => { if x { \"s\" } else { 1 } }",
       {"E300 0 Type mismatch: function declared return type 'int' but body produces 'str'"}},
      {"f = (x): int => { if x { 1 } else { return \"s\" } }",
       {"E300 0 Type mismatch: function declared return type 'int' but body produces 'str'"}},
      {"f = (x): float => { 1 }", {}},
      // Both branches assign an int, so x is an int afterwards.
      {"if c { x = 1 } else { x = 2 }\nf = (n: str) => { n }\nf(x)",
       {"E300 0 argument 'n' of 'f' expects 'str' but got 'int'"}},
      // Without else, x keeps a type only when it had that type before.
      {"if c { x = 1 }\nf = (n: str) => { n }\nf(x)", {}},
      {"x = 2\nif c { x = 1 }\nf = (n: str) => { n }\nf(x)",
       {"E300 0 argument 'n' of 'f' expects 'str' but got 'int'"}},
      // What a body learns stays in it.
      {"g = () => { x = 1 }\nf = (n: str) => { n }\nf(x)", {}},
      // Declared names are known from their definition on, until assigned.
      {"enum Color { Red }\nf = (c: Color = 1) => { c }",
       {"E300 0 Type mismatch: parameter 'c' declared 'Color' but value has type 'int'"}},
      {"enum Color { Red }\nColor = 1\nf = (c: Color = 1) => { c }", {}},
      {"f = (c: Color = 1) => { c }\nenum Color { Red }", {}},
      // Union methods are walked, with self typed as the union.
      {"union U { A\n m(self): int => { \"s\" } }",
       {"E300 0 Type mismatch: function declared return type 'int' but body produces 'str'"}},
      {"union U { A\n m(self): U => { self } }", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(findings(c.source), c.expected) << c.source;

  // Branches that write more names than the merge keeps in a list: every
  // name is merged as with a few, a name written twice once.
  std::string many_then, many_else;
  for (int i = 0; i < 20; ++i) {
    many_then += " v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    many_else += " v" + std::to_string(i) + " = \"s\"\n";
  }
  const std::string call = "f = (n: str) => { n }\n";
  // v3 is written a second time at the end of the then branch. The calls then probe v19, the last
  // of the twenty names, and the repeated v3.
  const std::string both = "if c {\n" + many_then + " v3 = 3\n} else {\n" + many_then + "}\n" + call;
  EXPECT_EQ(findings(both + "f(v19)"), (Lines{"E300 0 argument 'n' of 'f' expects 'str' but got 'int'"}));
  EXPECT_EQ(findings(both + "f(v3)"), (Lines{"E300 0 argument 'n' of 'f' expects 'str' but got 'int'"}));
  const std::string mixed = "if c {\n" + many_then + "} else {\n" + many_else + "}\n" + call;
  // An int in one branch and a str in the other leave the name without a type, so the argument
  // check has nothing to refuse.
  EXPECT_EQ(findings(mixed + "f(v19)"), Lines{});
  EXPECT_EQ(findings(mixed + "f(v0)"), Lines{});
}

TEST(SemanticExhaustiveness, EnumsUnionsAndBooleans) {
  struct Case {
    const char* source;
    Lines expected;
  };
  const std::string color = "enum Color { Red; Green; Blue }\nc = Color.Red\n";
  // A guard may fail at run time, so Green with a guard still counts as missing. A bare name, even
  // as one alternative (Color.Green | n), catches the rest. For a variant with fields,
  // Shape.Circle{r} covers it but Shape.Circle alone does not. The literal 1 covers neither
  // boolean. The int subject 5 has no list of variants and gets the general message about the
  // wildcard.
  const std::vector<Case> cases = {
      {"match c { Color.Red => { 1 } Color.Blue => { 2 } }",
       {"I103 2 Non-exhaustive match on enum 'Color'; missing: Green"}},
      {"match c { Color.Red => { 1 } Color.Blue => { 2 } Color.Green if x => { 3 } }",
       {"I103 2 Non-exhaustive match on enum 'Color'; missing: Green"}},
      {"match c { Color.Red => { 1 } _ => { 2 } }", {}},
      {"match c { Color.Green | n => { 1 } }", {}},
      {"match c { Color.Red | Color.Green | Color.Blue => { 1 } }", {}},
      {"match c { 1 => { 1 } }", {"I103 2 Non-exhaustive match on enum 'Color'; missing: Blue, Green, Red"}},
      {"b = True\nmatch b { True => { 1 } }", {"I103 2 Non-exhaustive match on boolean; missing: False"}},
      {"b = True\nmatch b { 1 => { 1 } }", {"I103 2 Non-exhaustive match on boolean; missing: True, False"}},
      {"match 5 { 1 => { 1 } }",
       {"I103 2 Match has no wildcard branch; exhaustiveness depends on runtime values"}},
      {"union Shape { Circle(r: float); Empty }\ns = Shape.Empty\nmatch s { Shape.Empty => { 1 } Shape.Circle{r} => { r } }",
       {}},
      {"union Shape { Circle(r: float); Empty }\ns = Shape.Empty\nmatch s { Shape.Empty => { 1 } Shape.Circle => { 2 } }",
       {"I103 2 Non-exhaustive match on union 'Shape'; missing: Circle"}},
  };
  for (const Case& c : cases) {
    const std::string source = std::string(c.source).starts_with("match c") ? color + c.source : c.source;
    EXPECT_EQ(findings(source), c.expected) << source;
  }
  // Missing variants in byte order.
  EXPECT_EQ(findings("enum E { Zeta; alpha; Beta }\ne = E.Zeta\nmatch e { 1 => { 0 } }"),
            (Lines{"I103 2 Non-exhaustive match on enum 'E'; missing: Beta, Zeta, alpha"}));
}

TEST(SemanticDriverChecks, FirstErrorWinsAndInfoIsDropped) {
  const std::string source =
      "enum Color { Red; Green }\nc = Color.Red\nmatch c { Color.Red => { 1 } }\nf = (x: int = \"s\") => { x }";
  // The pipeline run reports both findings, whereas analyze_ir below returns the error alone and
  // in another form: code, colon, message.
  EXPECT_EQ(findings(source), (Lines{"I103 2 Non-exhaustive match on enum 'Color'; missing: Green",
                                     "E300 0 Type mismatch: parameter 'x' declared 'int' but value has type 'str'"}));
  SemanticAnalyzer a = semantic_analyzer_new();
  auto r = analyze_ir(a, parse(source));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "E300: Type mismatch: parameter 'x' declared 'int' but value has type 'str'");
  auto info_only = analyze_ir(a, parse("match 5 { 1 => { 1 } }"));
  EXPECT_TRUE(info_only);
  // Positions are the checked operation's.
  SemanticAnalyzer b = semantic_analyzer_new();
  auto run = run_semantic_pipeline(b, parse("x = 1\nf = (x: int = \"s\") => { x }"));
  ASSERT_TRUE(run && run->diagnostics.size() == 1);
  // The first line takes 6 bytes and "f = " 4 more, so the lambda spans bytes 10 to 33: the
  // finding points at the whole function, not at the default value.
  EXPECT_EQ(run->diagnostics[0].start_byte, 10u);
  EXPECT_EQ(run->diagnostics[0].end_byte, 33u);
  // A second run on the same analyser gives the same outcome.
  const ir::IR tree = parse(source);
  // b still carries an earlier run on another program, and the const tree gives both runs the same
  // input. A run must not build on what the previous one left in the analyser.
  auto first = run_semantic_pipeline(b, tree);
  auto second = run_semantic_pipeline(b, tree);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->diagnostics.size(), second->diagnostics.size());
  for (std::size_t i = 0; i < first->diagnostics.size(); ++i) {
    EXPECT_EQ(first->diagnostics[i].message, second->diagnostics[i].message);
  }
  EXPECT_TRUE(ir::ir_eq(first->ir, second->ir));
}

std::string rewritten(std::string_view source) {
  SemanticAnalyzer a = semantic_analyzer_new();
  auto r = analyze_ir(a, parse(source));
  return r ? sketch(*r) : "error: " + r.error();
}

TEST(SemanticClosingRewrites, TypedArithmetic) {
  struct Case {
    const char* source;
    const char* expected;
  };
  // An operation gets its typed form when both operands are known to have the same numeric type: a
  // + b becomes AddInt, and its int result lets the outer product become MulInt. Division of two
  // ints stays TrueDiv, and a float with an int stays Add. The sum spans 27:32, without its
  // parentheses, while the product starts at 26 with the opening one. Plain 1 + 2 is left alone,
  // since there is no lambda annotation to call for the rewrites.
  const std::vector<Case> cases = {
      {"f = (a: int, b: int) => { (a + b) * 2 }",
       "SetLocals[(f@0:1,), OpLambda[((\"a\", None, \"int\"), (\"b\", None, \"int\")), "
       "OpBlock[MulInt[AddInt[a@27:28, b@31:32]@27:32, 2]@26:37]@24:39]@4:39, false]@0:39"},
      {"f = (a: int, b: int) => { a / b }",
       "SetLocals[(f@0:1,), OpLambda[((\"a\", None, \"int\"), (\"b\", None, \"int\")), "
       "OpBlock[TrueDiv[a@26:27, b@30:31]@26:31]@24:33]@4:33, false]@0:33"},
      {"f = (a: float, b: int) => { a + b }",
       "SetLocals[(f@0:1,), OpLambda[((\"a\", None, \"float\"), (\"b\", None, \"int\")), "
       "OpBlock[Add[a@28:29, b@32:33]@28:33]@26:35]@4:35, false]@0:35"},
      {"f = (a: float, b: float) => { a / b }",
       "SetLocals[(f@0:1,), OpLambda[((\"a\", None, \"float\"), (\"b\", None, \"float\")), "
       "OpBlock[DivFloat[a@30:31, b@34:35]@30:35]@28:37]@4:37, false]@0:37"},
      // A parameter the body assigns loses its declared type.
      {"f = (a: int) => { a = a + 1 }",
       "SetLocals[(f@0:1,), OpLambda[((\"a\", None, \"int\"),), "
       "OpBlock[SetLocals[(a@18:19,), Add[a@22:23, 1]@22:27, false]@18:27]@16:29]@4:29, false]@0:29"},
      {"x + 1", "Add[x@0:1, 1]@0:5"},
      {"1 + 2", "Add[1, 2]@0:5"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewritten(c.source), c.expected) << c.source;
}

TEST(SemanticClosingRewrites, CallableReturnChecks) {
  // A callable parameter called in tail position: the check takes the mark.
  EXPECT_EQ(rewritten("f = (g: (int) -> int) => { g(1) }"),
            "SetLocals[(f@0:1,), OpLambda[((\"g\", None, \"(int) -> int\"),), "
            "OpBlock[CheckReturn[Call(g@27:28)[1]@27:31, \"int\"]@27:31^tail]@25:33]@4:33, false]@0:33");
  // No check for the any-type, a plain annotation, or an assigned name.
  for (const char* source : {"f = (g: int) => { g(1) }", "f = (g: (int) -> int) => { g(1) }\ng = 2"}) {
    EXPECT_EQ(rewritten(source).find("CheckReturn"), std::string::npos) << source;
  }
  ir::IR any_result = parse("f = (g: (int) -> int) => { g(1) }");
  // The annotation is replaced in the parsed tree along a fixed path: argument 1 of the assignment
  // is the lambda, its argument 0 the parameters, and item 2 of a parameter its annotation, after
  // name and default.
  auto& lambda = first_statement(any_result).get<ir::Op>().args.at(1).get<ir::Op>();
  lambda.args.at(0).get<ir::Tuple>().items.at(0).get<ir::Tuple>().items.at(2) = ir::String{"(int) -> ?"};
  SemanticAnalyzer a = semantic_analyzer_new();
  auto r = analyze_ir(a, any_result);
  ASSERT_TRUE(r);
  EXPECT_EQ(sketch(*r).find("CheckReturn"), std::string::npos);
  // A nested lambda sees the enclosing callable parameter unless it shadows
  // it.
  EXPECT_NE(rewritten("f = (g: (int) -> int) => { h = () => { g(1) } }").find("CheckReturn"), std::string::npos);
  // The inner g has no annotation and hides the outer one, so no result type is known for g(1).
  EXPECT_EQ(rewritten("f = (g: (int) -> int) => { h = (g) => { g(1) } }").find("CheckReturn"), std::string::npos);
  // A nested lambda does not see the numeric types of the enclosing one.
  EXPECT_EQ(rewritten("f = (a: int) => { h = () => { a + a } }").find("AddInt"), std::string::npos);
}

// The driver passes over both rewrites on a tree they cannot change; a
// lambda's annotation anywhere (a nested one too) makes it run them.
TEST(SemanticClosingRewrites, NeededOnlyWithAnnotations) {
  // A struct field's type and a default value do not count. The annotation need not be numeric or
  // callable, since a: str is enough, and it is found inside call arguments, lists and lambda
  // bodies.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"x + 1", false},
      {"f = (a, b = 1) => { a * b }", false},
      {"struct P { x: int\n m(self) => { self.x + 1 } }", false},
      {"f = (a: str) => { a }", true},
      {"g([(a) => { (b: int) => { b } }])", true},
  };
  const SemanticAnalyzer analyzer = semantic_analyzer_new();
  for (const auto& [source, needed] : cases) {
    const ir::IR tree = parse(source);
    EXPECT_EQ(closing_rewrites_needed(tree), needed) << source;
    // The pragma walk gives the driver the same answer.
    bool walked = !needed;
    // walked starts as the opposite of the expected answer, so the walk has to write it in both
    // cases.
    EXPECT_FALSE(validate_ir_opcodes(analyzer, tree, &walked)) << source;
    EXPECT_EQ(walked, needed) << source;
  }
}

}  // namespace
}  // namespace brisel::semantic
