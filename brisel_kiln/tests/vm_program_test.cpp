// Programs from source text through the parser, the standalone compiler and
// code_object_from_pure, run on the VM with the in-test host.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/py_interop/code_from_py.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/tests/embedded_python.h"
#include "brisel_kiln/tests/vm_test_support.h"

namespace brisel::kiln::vm {
namespace {

using vm_testing::run_source;

TEST(VmPrograms, Literals) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"42", "42"},
      {"2.5", "2.5"},
      {"\"ab\"", "'ab'"},
      {"True", "True"},
      {"None", "None"},
      {"1; 2", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_source(c.source), c.result) << c.source;
}

TEST(VmPrograms, OperatorsAndControlFlow) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"1 + 2 * 3", "7"},
      {"2 ** 100", "1267650600228229401496703205376"},
      {"10 ** 400 / 10 ** 399", "10.0"},
      {"-7 // 2", "-4"},
      {"\"a\" + \"b\"", "'ab'"},
      {"1 / 0", "ZeroDivisionError: division by zero"},
      {"if 1 < 2 { 10 } else { 20 }", "10"},
      {"if not 0 and 3 >= 3 { \"yes\" }", "'yes'"},
      {"while False { 1 }", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_source(c.source), c.result) << c.source;
}

// Nested function code crosses as a CodeObject instance in the constants,
// converted once; a function index past the table stays a reference.
TEST(VmPrograms, CodeFromStandaloneRecords) {
  brisel::testing::ensure_python();
  standalone::PureCode top;
  top.name = "<module>";
  top.bytecode = {{VMOpCode::LoadConst, 0}, {VMOpCode::Halt, 0}};
  top.constants.push_back(standalone::PureValue::func_index(0));
  top.constants.push_back(standalone::PureValue::func_index(7));
  top.constants.push_back(standalone::PureValue::int47(5));
  top.slotmap["x"] = 0;
  top.nlocals = 1;
  top.varnames = {"x"};
  std::vector<standalone::PureCode> functions(1);
  functions[0].name = "f";
  functions[0].nargs = 2;
  functions[0].vararg_idx = 1;
  functions[0].defaults.push_back(standalone::PureValue::from_double(1.5));

  std::optional<CodeObject> code = code_object_from_pure(top, functions);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->constants.size(), 3u);
  ASSERT_TRUE(code->constants[0].is_pyobj());
  PyObject* instance = value_to_py(code->constants[0]);
  ASSERT_TRUE(is_code_object_instance(instance));
  SharedCode nested = code_object_from_py(instance);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested, code_of_instance(instance));  // the very code object, shared
  EXPECT_EQ(nested->name, "f");
  EXPECT_EQ(nested->nargs, 2u);
  EXPECT_EQ(nested->vararg_idx, 1);
  ASSERT_EQ(nested->defaults.size(), 1u);
  EXPECT_EQ(nested->defaults[0].as_double(), 1.5);
  Py_DECREF(instance);
  EXPECT_EQ(code->constants[1], Value::vmfunc(7));
  EXPECT_EQ(code->constants[2], Value::int47(5));
  EXPECT_EQ(code->slotmap.at("x"), 0u);
  EXPECT_EQ(code->name, "<module>");
  EXPECT_TRUE(code->bounds.in_range());
}

TEST(VmPrograms, StandalonePatterns) {
  brisel::testing::ensure_python();
  using P = brisel::vm::CompiledPattern<standalone::PureValue>;
  P tuple{P::Tuple{}};
  auto& items = std::get<P::Tuple>(tuple.node).items;
  items.push_back(brisel::vm::pattern_item(P{P::Literal{standalone::PureValue::int47(3)}}));
  items.push_back(brisel::vm::star_item<standalone::PureValue>(4));
  P alternatives{P::Or{}};
  std::get<P::Or>(alternatives.node).alternatives.push_back(P{P::Var{2}});
  std::get<P::Or>(alternatives.node).alternatives.push_back(P{P::Struct{"Point", {{"x", 1}}, "V"}});
  items.push_back(brisel::vm::pattern_item(std::move(alternatives)));

  std::optional<VmPattern> out = pattern_from_pure(tuple, {});
  ASSERT_TRUE(out);
  const auto* t = out->get_if<vm_pattern::Tuple>();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->elements.size(), 3u);
  ASSERT_TRUE(t->elements[0].pattern());
  EXPECT_EQ(t->elements[0].pattern()->get_if<vm_pattern::Literal>()->value, Value::int47(3));
  ASSERT_TRUE(t->elements[1].star());
  EXPECT_EQ(t->elements[1].star()->slot, 4u);
  const auto* any = t->elements[2].pattern()->get_if<vm_pattern::Or>();
  ASSERT_TRUE(any);
  ASSERT_EQ(any->alternatives.size(), 2u);
  EXPECT_EQ(any->alternatives[0].get_if<vm_pattern::Var>()->slot, 2u);
  const auto* s = any->alternatives[1].get_if<vm_pattern::Struct>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "Point");
  EXPECT_EQ(s->variant, std::optional<std::string>("V"));
  EXPECT_EQ(s->fields[0].slot, 1u);
  release_pattern_values(*out);
}

// Arithmetic and comparisons mixing ints and floats give what Python gives,
// signed zeros and exact divisions included.
TEST(VmPrograms, MixedIntFloatArithmeticIsPythons) {
  const char* const expressions[] = {
      "1 + 0.5",     "0.5 - 3",      "0 * -1.0",       "-0.0 + 0",   "0 / -5",      "3 / 2",
      "-7 / 2",      "2 ** 46 / 3",  "1 / 3.0",        "2.5 * 4",    "1 < 1.5",     "2.0 >= 2",
      "3 > 2.9999",  "-1 <= -1.0",   "(2 ** 46 - 1) * 0.5", "1e300 * 10", "7 / 0.5",
  };
  brisel::testing::ensure_python();
  for (const char* e : expressions) {
    PyObject* want = brisel::testing::eval(e);
    ASSERT_NE(want, nullptr) << e;
    EXPECT_EQ(run_source(e), brisel::testing::repr(want)) << e;
    Py_DECREF(want);
  }
  EXPECT_EQ(run_source("7 / 0"), "ZeroDivisionError: division by zero");
}

// Reading a list or tuple item by an int index, in and out of range.
TEST(VmPrograms, SequenceItemsByIndex) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"xs = [10, 20, 30]\n[xs[0], xs[-1], xs[-3]]", "[10, 30, 10]"},
      {"tuple(1, \"a\")[1]", "'a'"},
      {"[1][1]", "IndexError: list index out of range"},
      {"[1][-2]", "IndexError: list index out of range"},
      {"tuple(1, 2)[2]", "IndexError: tuple index out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_source(c.source), c.result) << c.source;
}

// Closures made by one function read and write their own captured
// variables, each time anew (a name's remembered position in one scope
// never answers for another).
TEST(VmPrograms, ClosuresKeepTheirOwnScopes) {
  const char* source =
      "make = (start) => {\n  n = start\n  inc = () => { n = n + 1\n n }\n  inc\n}\n"
      "a = make(0)\nb = make(100)\n[a(), a(), b(), a(), b()]";
  EXPECT_EQ(run_source(source), "[1, 2, 101, 3, 102]");
}

// A broadcast of a function value runs on the VM itself, as nested calls:
// the test host refuses every broadcast it is asked for.
TEST(VmPrograms, FunctionBroadcastsRunOnTheVm) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"f = (x) => { x * 10 }\n[[1, 2], [3]].[f]", "[[10, 20], [30]]"},
      {"f = (x) => { x * 10 }\ntuple(1, [2, 3]).[f]", "(10, [20, 30])"},
      {"f = (x) => { x * 10 }\n\"ab\".[f]", "'abababababababababab'"},
      {"h = (x) => { x * 2 }\nf = (x) => { h(x) + 1 }\n[1, 2].[f]", "[3, 5]"},
      {"n = 5\nf = (x) => { x + n }\n[1].[f]", "[6]"},
      {"g = (x) => { 1 / x }\n[1, 0].[g]", "ZeroDivisionError: division by zero"},
      // The run that called the broadcast goes on where it was.
      {"f = (x) => { x + 1 }\nk = (xs) => { ys = xs.[f]\n ys + xs }\nk([1])", "[2, 1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_source(c.source), c.result) << c.source;
  // Another iterable gives a list of the results, in iteration order.
  VM vm;
  vm_testing::FakeHost host;
  brisel::testing::ensure_python();
  PyObject* r = brisel::testing::eval("range(3)");
  host.globals["r"] = *value_from_py(r);
  Py_DECREF(r);
  EXPECT_EQ(run_source(vm, host, "f = (x) => { x * 10 }\nr.[f]"), "[0, 10, 20]");
}

}  // namespace
}  // namespace brisel::kiln::vm
