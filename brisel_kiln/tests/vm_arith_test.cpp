// The loop's operators over every numeric tier and the host tier, checked
// against Python's own results: LoadConst a, LoadConst b, the operator,
// Halt, with operands given as Python expressions.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"
#include "brisel_kiln/tests/vm_test_support.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::VMOpCode;
using Op = VMOpCode;

// Expressions and expected answers are evaluated in the same namespace, so a name defined there,
// such as widget, means the same object to the VM and to Python. The VM and the host are members
// and so start new for each test.
class VmArithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    ns_ = PyDict_New();
    PyObject* r = PyRun_String("class Widget:\n  pass\nwidget = Widget()\n", Py_file_input, ns_, ns_);
    Py_XDECREF(r);
  }
  void TearDown() override { Py_XDECREF(ns_); }

  // The value of a Python expression (owning its references).
  Value py(const std::string& expr) {
    PyObject* obj = PyRun_String(expr.c_str(), Py_eval_input, ns_, ns_);
    if (!obj) {
      PyErr_Print();
      ADD_FAILURE() << expr;
      return Value::nil();
    }
    auto v = value_from_py(obj);
    Py_DECREF(obj);
    EXPECT_TRUE(v) << expr;
    return v ? *v : Value::nil();
  }

  // Python's own answer: repr of the result, or "{type}: {message}".
  std::string python(const std::string& expr) {
    PyObject* obj = PyRun_String(expr.c_str(), Py_eval_input, ns_, ns_);
    if (!obj) {
      std::string text = py_error_display(PyErr_GetRaisedException());
      PyErr_Clear();
      return text;
    }
    PyObject* r = PyObject_Repr(obj);
    std::string text = PyUnicode_AsUTF8(r);
    Py_DECREF(r);
    Py_DECREF(obj);
    return text;
  }

  // Runs the constants pushed in order, then `ops`, then Halt.
  std::string run(std::vector<Value> constants, std::vector<Op> ops) {
    CodeObject c;
    // Constant i is loaded by instruction i: two constants and Add give LoadConst 0, LoadConst 1,
    // Add, Halt, with the second constant on top of the stack.
    for (std::uint32_t i = 0; i < constants.size(); ++i) c.bytecode.push_back({Op::LoadConst, i});
    for (Op op : ops) c.bytecode.push_back({op, 0});
    c.bytecode.push_back({Op::Halt, 0});
    c.constants = std::move(constants);
    c.complexity = c.bytecode.size();
    // Comes after the bytecode and the constants are in place, so that the bounds describe the
    // code that really runs.
    c.refresh_bounds();
    RunResult r = run_standalone(vm_, share(std::move(c)), {}, Host{&host_, &vm_testing::fake_host_table()});
    if (!r) return r.error().display();
    std::string out = vm_testing::repr_text(*r);
    value_release(*r);
    return out;
  }
  // The braces fix the order of evaluation, so a is converted before b and becomes constant 0, the
  // left operand.
  std::string binary(const std::string& a, Op op, const std::string& b) { return run({py(a), py(b)}, {op}); }
  std::string unary(Op op, const std::string& a) { return run({py(a)}, {op}); }

  PyObject* ns_ = nullptr;
  VM vm_;
  vm_testing::FakeHost host_;
};

// The operands are Python source; result is the repr of the outcome or, where the run fails,
// "Type: message".
struct BinaryCase {
  const char* a;
  Op op;
  const char* b;
  const char* result;
};

// The answers are written out and not asked of Python, because some differ on purpose: 0 to the
// power -1 is inf, a negative float to a fractional power is nan where Python gives a complex
// number, and very large powers and shifts fail with an OverflowError.
TEST_F(VmArithTest, BinaryOperators) {
  // Division rounds down and the remainder takes the divisor's sign: -7 // 2 is -4, and -7 - 2 *
  // -4 leaves 1. Several rows cross from one integer size to the next: -2**46 // -1 is
  // 70368744177664, one more than the word itself can hold, and 2**45 << 19 is 2**64, past 64
  // bits.
  const BinaryCase cases[] = {
      {"7", Op::FloorDiv, "-2", "-4"},
      {"7", Op::Mod, "-2", "-1"},
      {"-7", Op::FloorDiv, "2", "-4"},
      {"-7", Op::Mod, "2", "1"},
      {"7.5", Op::FloorDiv, "2", "3.0"},
      {"7.5", Op::Mod, "2", "1.5"},
      {"-7.0", Op::Mod, "2.0", "1.0"},
      {"-70368744177664", Op::FloorDiv, "-1", "70368744177664"},
      {"10**30", Op::FloorDiv, "-7", "-142857142857142857142857142858"},
      {"5", Op::FloorDiv, "0", "ZeroDivisionError: integer division or modulo by zero"},
      {"5", Op::Mod, "0", "ZeroDivisionError: integer division or modulo by zero"},
      {"2**80", Op::Mod, "0", "ZeroDivisionError: integer division or modulo by zero"},
      {"5.0", Op::FloorDiv, "0", "ZeroDivisionError: float floor division by zero"},
      {"5.0", Op::Mod, "-0.0", "ZeroDivisionError: float modulo by zero"},
      {"1", Op::Div, "0", "ZeroDivisionError: division by zero"},
      {"10**400", Op::Div, "10**399", "10.0"},
      {"1", Op::Div, "3*10**400", "0.0"},
      {"10**400", Op::Add, "1.5", "OverflowError: int too large to convert to float"},
      {"1.5", Op::Mul, "-10**400", "OverflowError: int too large to convert to float"},
      {"2.0", Op::Pow, "10**400", "OverflowError: int too large to convert to float"},
      {"2", Op::Pow, "10", "1024"},
      {"2", Op::Pow, "62", "4611686018427387904"},
      {"2", Op::Pow, "-1", "0.5"},
      {"0", Op::Pow, "-1", "inf"},
      {"2", Op::Pow, "4294967296", "OverflowError: too many digits in integer"},
      {"(-8.0)", Op::Pow, "(1/3)", "nan"},
      {"3", Op::Pow, "70", "2503155504993241601315571986085849"},
      {"0j", Op::Pow, "-1", "ZeroDivisionError: 0.0 to a negative or complex power"},
      {"1j", Op::Pow, "0", "(1+0j)"},
      {"1", Op::LShift, "46", "70368744177664"},
      {"1", Op::LShift, "63", "9223372036854775808"},
      {"35184372088832", Op::LShift, "19", "18446744073709551616"},
      {"-3", Op::LShift, "62", "-13835058055282163712"},
      {"3", Op::RShift, "1", "1"},
      {"-3", Op::RShift, "1", "-2"},
      {"1", Op::RShift, "64", "0"},
      {"-1", Op::RShift, "100", "-1"},
      {"-2**100", Op::RShift, "99", "-2"},
      {"1", Op::LShift, "-1", "ValueError: negative shift count"},
      {"1", Op::RShift, "-1", "ValueError: negative shift count"},
      {"1", Op::LShift, "2**40", "OverflowError: too many digits in integer"},
      {"-1", Op::BAnd, "2**80", "1208925819614629174706176"},
      {"2**80", Op::BXor, "2**80", "0"},
      {"True", Op::Add, "1", "2"},
      {"True", Op::BAnd, "False", "False"},
      {"'a'", Op::Add, "'b'", "'ab'"},
      {"'a'", Op::Lt, "'b'", "True"},
      {"'a'", Op::Sub, "1", "TypeError: unsupported operand type(s) for -: 'str' and 'int'"},
      {"float('nan')", Op::Eq, "float('nan')", "False"},
      {"float('nan')", Op::Ne, "float('nan')", "True"},
      {"float('nan')", Op::Lt, "1", "False"},
      {"2**80", Op::Eq, "2**80", "True"},
      {"2**80", Op::Gt, "2**79", "True"},
      {"2**80", Op::Lt, "1.5", "False"},
      {"1", Op::Eq, "1.0", "True"},
      {"None", Op::Eq, "None", "True"},
      {"None", Op::Ne, "0", "True"},
      {"(1, 2)", Op::Eq, "(1, 2)", "True"},
      {"1j", Op::Add, "1", "(1+1j)"},
      {"'a'", Op::AddInt, "'b'", "TypeError: unsupported operand types for +"},
      {"2**46", Op::SubInt, "1", "70368744177663"},
      {"3", Op::MulInt, "2**45", "105553116266496"},
      {"1.5", Op::AddFloat, "2.25", "3.75"},
      {"1", Op::AddFloat, "0.5", "1.5"},
      {"inf", Op::SubFloat, "inf", "nan"},
      {"1.0", Op::DivFloat, "0.0", "ZeroDivisionError: division by zero"},
      {"'a'", Op::DivFloat, "1", "TypeError: unsupported operand types for /"},
      {"1", Op::In, "[1, 2]", "True"},
      {"3", Op::NotIn, "[1, 2]", "True"},
      {"'b'", Op::In, "'abc'", "True"},
      {"1", Op::In, "5", "TypeError: argument of type 'int' is not iterable"},
      {"0.0", Op::Is, "-0.0", "False"},
      {"None", Op::Is, "None", "True"},
      {"5", Op::IsNot, "5", "False"},
      {"2**80", Op::Is, "2**80", "False"},
  };
  // Python has no built-in name inf, so the row that subtracts inf from inf needs it defined
  // before the loop.
  Py_XDECREF(PyRun_String("inf = float('inf')", Py_file_input, ns_, ns_));
  // Taken before the first row, so the comparison at the end covers the rows that fail as well: an
  // error must free its operands too.
  const std::int64_t bigints = value::live_bigint_count();
  const std::int64_t complexes = value::live_complex_count();
  for (const auto& c : cases) {
    EXPECT_EQ(binary(c.a, c.op, c.b), c.result) << c.a << " " << brisel::vm::opcode_name(c.op) << " " << c.b;
  }
  // Every operand and intermediate box was given back.
  EXPECT_EQ(value::live_bigint_count(), bigints);
  EXPECT_EQ(value::live_complex_count(), complexes);
}

TEST_F(VmArithTest, UnaryOperators) {
  // Neg of -2**46 leaves the range of the word and Neg of 2**46 comes back into it. Pos hands back
  // its operand whatever the type. Not follows Python's truth, so an empty list gives True, while
  // ToBool counts a list as true even when it is empty.
  const struct {
    Op op;
    const char* a;
    const char* result;
  } cases[] = {
      {Op::Neg, "-70368744177664", "70368744177664"},
      {Op::Neg, "70368744177664", "-70368744177664"},
      {Op::Neg, "0.0", "-0.0"},
      {Op::Neg, "2j", "(-0-2j)"},
      {Op::Neg, "'s'", "AttributeError: 'str' object has no attribute '__neg__'"},
      {Op::Neg, "True", "-1"},
      {Op::BNot, "5", "-6"},
      {Op::BNot, "2**80", "-1208925819614629174706177"},
      {Op::BNot, "1.5", "TypeError: bad operand type for unary ~: 'float'"},
      {Op::Pos, "None", "None"},
      {Op::Pos, "'s'", "'s'"},
      {Op::Not, "[]", "True"},
      {Op::Not, "2**80", "False"},
      {Op::ToBool, "[]", "True"},
      {Op::ToBool, "''", "True"},
      {Op::ToBool, "-0.0", "False"},
      {Op::ToBool, "float('nan')", "True"},
      {Op::ToBool, "0j", "False"},
      {Op::ToBool, "None", "False"},
      {Op::TypeOf, "1", "'int'"},
      {Op::TypeOf, "2**100", "'int'"},
      {Op::TypeOf, "True", "'bool'"},
      {Op::TypeOf, "1.5", "'float'"},
      {Op::TypeOf, "None", "'nil'"},
      {Op::TypeOf, "'s'", "'string'"},
      {Op::TypeOf, "[]", "'list'"},
      {Op::TypeOf, "()", "'tuple'"},
      {Op::TypeOf, "{}", "'dict'"},
      {Op::TypeOf, "set()", "'set'"},
      {Op::TypeOf, "frozenset()", "'set'"},
      {Op::TypeOf, "1j", "'object'"},
      {Op::TypeOf, "widget", "'Widget'"},
      {Op::TypeOf, "len", "'function'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unary(c.op, c.a), c.result) << brisel::vm::opcode_name(c.op) << " " << c.a;
  }
  // On an empty stack the operators act as if nil were there.
  EXPECT_EQ(run({}, {Op::TypeOf}), "'nil'");
  EXPECT_EQ(run({}, {Op::ToBool}), "False");
}

// A raising __bool__ is the run's error wherever the loop tests truth.
TEST_F(VmArithTest, FailingTruthTestFailsTheRun) {
  PyObject* r = PyRun_String("class Bad:\n  def __bool__(self): raise ValueError('no truth')\nbad = Bad()\n",
                             Py_file_input, ns_, ns_);
  Py_XDECREF(r);
  // Unlike value_truthy, which takes a raising __bool__ as true, the loop passes the exception on.
  EXPECT_EQ(unary(Op::Not, "bad"), "ValueError: no truth");
  // The jump's argument is 0 like any other, but its target does not matter: the truth test fails
  // before a jump is made.
  EXPECT_EQ(run({py("bad")}, {Op::JumpIfTrue}), "ValueError: no truth");
  EXPECT_EQ(run({py("bad")}, {Op::JumpIfFalseOrPop}), "ValueError: no truth");
}

// Random operands at the 47-, 53- and 64-bit edges through every
// arithmetic opcode give Python's results.
TEST_F(VmArithTest, EdgeOperandsAgreeWithPython) {
  std::vector<std::string> ints;
  // Thirteen sizes with three offsets make 39 numbers. For 46 and -1 the text is "(1<<46)+(-1)",
  // or 70368744177663, the largest integer the word holds. Size 0 shifts a zero and so gives just
  // -1, 0 and 1.
  for (int bits : {0, 1, 45, 46, 47, 52, 53, 54, 62, 63, 64, 65, 100}) {
    for (int delta : {-1, 0, 1}) {
      ints.push_back("(" + std::to_string(bits == 0 ? 0 : 1) + "<<" + std::to_string(bits == 0 ? 0 : bits) + ")+(" +
                     std::to_string(delta) + ")");
    }
  }
  struct Operand {
    std::string text;
    bool is_float;
  };
  std::vector<Operand> operands;
  for (const auto& i : ints) {
    operands.push_back({i, false});
    // The added parentheses make the minus apply to the whole sum and not just to its first term.
    operands.push_back({"-(" + i + ")", false});
  }
  for (const char* f : {"0.5", "-2.5", "3.0", "2.0**53", "-(2.0**63)", "1e300", "-0.0", "7.25"}) {
    operands.push_back({f, true});
  }
  // Errors agree in their class; the texts are the VM's own.
  auto error_class = [](const std::string& text) {
    // Cuts the text after the class name: "ZeroDivisionError: division by zero" has "Error:" at
    // 12, so the first 17 characters remain. A text without "Error:" is a result and is compared
    // whole.
    const auto colon = text.find("Error:");
    return colon == std::string::npos ? text : text.substr(0, colon + 5);
  };

  // Pairs each opcode with the Python operator that gives the expected answer. The bitwise ones
  // also meet floats, where both sides have to fail with the same class of error.
  const struct {
    Op op;
    const char* py;
  } ops[] = {{Op::Add, "+"}, {Op::Sub, "-"},  {Op::Mul, "*"},  {Op::Div, "/"},  {Op::FloorDiv, "//"},
             {Op::Mod, "%"}, {Op::Lt, "<"},   {Op::Le, "<="}, {Op::Gt, ">"},   {Op::Ge, ">="},
             {Op::Eq, "=="}, {Op::Ne, "!="},  {Op::BAnd, "&"}, {Op::BOr, "|"}, {Op::BXor, "^"}};
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(47);
  std::uniform_int_distribution<std::size_t> pick(0, operands.size() - 1);
  for (int n = 0; n < 600; ++n) {
    const Operand& x = operands[pick(rng)];
    const Operand& y = operands[pick(rng)];
    const std::string& a = x.text;
    const std::string& b = y.text;
    for (const auto& op : ops) {
      const bool floats = x.is_float || y.is_float;
      // Float floor division and modulo follow floor(a / b) and
      // a - b * floor(a / b), which can round apart from Python's divmod.
      if (floats && (op.op == Op::FloorDiv || op.op == Op::Mod)) continue;
      // Both operands are put in parentheses, as they contain operators of their own: without them
      // 1<<46 with an offset would be regrouped around the operator under test.
      const std::string expr = "(" + a + ")" + op.py + "(" + b + ")";
      EXPECT_EQ(error_class(binary(a, op.op, b)), error_class(python(expr))) << expr;
    }
  }
  // Integer powers and shifts.
  for (const char* base : {"2", "-3", "(1<<46)-1", "-(1<<46)", "(1<<53)+1", "7", "0", "1", "-1"}) {
    for (const char* exp : {"0", "1", "2", "3", "5", "17", "40", "63", "64", "65", "-1", "-2"}) {
      const std::string expr = std::string("(") + base + ")**(" + exp + ")";
      const std::string expected = python(expr);
      if (expected.rfind("ZeroDivisionError", 0) == 0) continue;  // 0 to a negative power is infinity here
      // Compared in full and not just by class: with zero bases to negative powers skipped, no
      // pair here is meant to fail. Negative powers of the other bases are floats on both sides.
      EXPECT_EQ(binary(base, Op::Pow, exp), expected) << expr;
    }
    // The counts lie around the 47-bit and 64-bit edges: 1 << 46 no longer fits in the word, and a
    // right shift by 64 or more has to leave 0 or -1 for a small number. Negative counts are
    // errors and are covered by the table in BinaryOperators.
    for (const char* s : {"0", "1", "17", "46", "47", "63", "64", "100"}) {
      for (auto [op, text] : {std::pair{Op::LShift, "<<"}, std::pair{Op::RShift, ">>"}}) {
        const std::string expr = std::string("(") + base + ")" + text + "(" + s + ")";
        EXPECT_EQ(binary(base, op, s), python(expr)) << expr;
      }
    }
  }
}

}  // namespace
}  // namespace brisel::kiln::vm
