// Arithmetic on values against Python's own arithmetic, and the typed
// parameter check on Python objects.
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/arith/arith.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using arith::ArithOutcome;

// Python evaluates an expression such as "-2**63 + (-4)". The offset runs from -4 to 4, so
// operands fall on both sides of each edge, and around 1 they include zero, which exercises
// division by zero.
PyObject* int_near(std::mt19937_64& rng) {
  static const char* edges[] = {"2**46", "2**53", "2**63", "2**64", "2**100", "1"};
  std::string expr = std::string(rng() % 2 ? "-" : "") + edges[rng() % 6] + " + (" +
                     std::to_string(static_cast<int>(rng() % 9) - 4) + ")";
  return PyRun_String(expr.c_str(), Py_eval_input, PyEval_GetBuiltins(), nullptr);
}

PyObject* random_float(std::mt19937_64& rng) {
  // Half of the eight cases are special values, which uniformly drawn bits would hardly produce.
  switch (rng() % 8) {
    case 0: return PyFloat_FromDouble(0.0);
    case 1: return PyFloat_FromDouble(-0.0);
    case 2: return PyFloat_FromDouble(rng() % 2 ? INFINITY : -INFINITY);
    case 3: return PyFloat_FromDouble(NAN);
    default: {
      // The shift leaves 53 random bits, as many as a double holds exactly, and the exponent of
      // -100 to 39 spreads the magnitudes from tiny to just under 2**92.
      double mag = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 100);
      return PyFloat_FromDouble(rng() % 2 ? -mag : mag);
    }
  }
}

PyObject* operand(std::mt19937_64& rng) { return rng() % 3 ? int_near(rng) : random_float(rng); }

// True for an integer beyond 2**53 in either direction, where a double can no longer hold every
// integer. 2**53 itself is not wide, and a value too large for long long is caught through
// `overflow`.
bool wide_int(PyObject* o) {
  if (!PyLong_Check(o)) return false;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
  return overflow || n > (1LL << 53) || n < -(1LL << 53);
}

std::string show(PyObject* o) {
  if (!o) return "<error>";
  PyObject* r = PyObject_Repr(o);
  std::string s = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  return s;
}

TEST(ArithAgainstPython, EveryOperatorAgreesWithPython) {
  brisel::testing::ensure_python();
  // The count is taken before any operand exists and compared at the end, so a big integer that is
  // not released fails the test.
  std::int64_t bigs = value::live_bigint_count();
  // The fixed seed draws the same random sequence in each run, so a failure can be reproduced.
  std::mt19937_64 rng(2024);
  using Ours = ArithOutcome (*)(Value, Value);
  using Theirs = PyObject* (*)(PyObject*, PyObject*);
  const struct {
    Ours ours;
    Theirs theirs;
    const char* name;
  } ops[] = {{arith::arith_add, PyNumber_Add, "+"},
             {arith::arith_sub, PyNumber_Subtract, "-"},
             {arith::arith_mul, PyNumber_Multiply, "*"},
             {arith::arith_truediv, PyNumber_TrueDivide, "/"}};
  for (int i = 0; i < 3000; ++i) {
    PyObject* a = operand(rng);
    PyObject* b = operand(rng);
    ASSERT_TRUE(a && b);
    // Both values pass through all four operators and are released once afterwards, so the test
    // counts on the operators leaving ownership of their operands with the caller.
    Value va = *value_from_py(a), vb = *value_from_py(b);
    for (const auto& op : ops) {
      PyObject* expected;
      // Python rounds the exact quotient of two integers, which can differ in the last bit from
      // dividing two already rounded doubles. For such pairs the expected value is therefore
      // computed from floats.
      if (op.ours == arith::arith_truediv && PyLong_Check(a) && PyLong_Check(b) && (wide_int(a) || wide_int(b))) {
        // Beyond 2**53 both integers are converted to doubles first.
        PyObject* fa = PyNumber_Float(a);
        PyObject* fb = PyNumber_Float(b);
        expected = PyNumber_TrueDivide(fa, fb);
        Py_DECREF(fa);
        Py_DECREF(fb);
      } else {
        expected = op.theirs(a, b);
      }
      // A division by zero leaves `expected` null with an exception set. It is cleared before
      // further Python calls, and the null alone then says that our operator must fail too.
      PyErr_Clear();
      ArithOutcome got = op.ours(va, vb);
      std::string where = show(a) + " " + op.name + " " + show(b);
      if (!expected) {
        EXPECT_FALSE(got.ok()) << where;
        continue;
      }
      ASSERT_TRUE(got.ok()) << where << ": " << got.message;
      PyObject* result = value_to_py(got.value);
      if (PyFloat_Check(expected)) {
        ASSERT_TRUE(got.value.is_float()) << where;
        double x = PyFloat_AsDouble(expected);
        // NaN has many bit patterns, so it is checked against the single canonical one instead of
        // Python's bits.
        if (std::isnan(x)) {
          EXPECT_EQ(got.value.bits, value::kCanonicalNan) << where;
        } else {
          // Comparing bits tells -0.0 from 0.0, which a plain == would treat as equal.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(x), got.value.bits) << where << " = " << show(result);
        }
      } else {
        EXPECT_EQ(PyObject_RichCompareBool(expected, result, Py_EQ), 1) << where << " = " << show(result);
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(expected, &overflow);
        // The representation matters as well as the number: a result that fits must be a small
        // integer. The difference of two equal huge operands, for instance, has to come back as a
        // small 0.
        EXPECT_EQ(got.value.is_int(), !overflow && value::fits_int47(n)) << where;
      }
      Py_DECREF(result);
      Py_DECREF(expected);
      value_release(got.value);
    }
    value_release(va);
    value_release(vb);
    Py_DECREF(a);
    Py_DECREF(b);
  }
  EXPECT_EQ(value::live_bigint_count(), bigs);
}

TEST(ArithAgainstPython, TypedParametersReadTheObjectsType) {
  brisel::testing::ensure_python();
  // The rows show that subclasses of str and set are accepted while frozenset, which is no
  // subclass of set, is refused. In the messages a rejected list, dict or frozenset is called
  // 'value', but a str is called 'str'.
  struct Case {
    const char* expr;
    std::uint8_t kind;
    const char* error;  // null: accepted
  } cases[] = {
      {"'s'", 2, nullptr},
      {"type('S', (str,), {})('x')", 2, nullptr},
      {"[1]", 2, "typed parameter expects 'str' but got 'value'"},
      {"'s'", 0, "typed parameter expects 'int' but got 'str'"},
      {"[1]", 5, nullptr},
      {"{}", 6, nullptr},
      {"{}", 5, "typed parameter expects 'list' but got 'value'"},
      {"(1,)", 8, nullptr},
      {"{1}", 7, nullptr},
      {"type('S', (set,), {})()", 7, nullptr},
      {"[1]", 7, "typed parameter expects 'set' but got 'value'"},
      {"frozenset()", 7, "typed parameter expects 'set' but got 'value'"},
      {"[1]", 8, "typed parameter expects 'tuple' but got 'value'"},
  };
  for (const Case& c : cases) {
    PyObject* o = PyRun_String(c.expr, Py_eval_input, PyEval_GetBuiltins(), nullptr);
    Value v = *value_from_py(o);
    // The object is released before the check, so `v` has to keep alive whatever it needs.
    Py_DECREF(o);
    arith::TypedValue r = arith::check_typed_value(v, c.kind);
    EXPECT_EQ(r.ok, c.error == nullptr) << c.expr;
    if (c.error) {
      EXPECT_EQ(r.error, c.error) << c.expr;
    }
    value_release(v);
  }
}

}  // namespace
}  // namespace brisel::kiln::vm
