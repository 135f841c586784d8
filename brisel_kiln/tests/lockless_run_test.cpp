// Function code run without the interpreter lock: which code qualifies, and
// that its runs give the loops' own words or leave the call to them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/core/lockless_run.h"
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/tests/embedded_python.h"
#include "brisel_kiln/tests/vm_test_support.h"

namespace brisel::kiln::vm {
namespace {

using vm_testing::compile_source;
using vm_testing::repr_text;
using vm_testing::run_source;

// The code of the function `f = <fn>` defines (its module's one code constant).
SharedCode function_code(const std::string& fn) {
  std::string error;
  SharedCode module = compile_source("f = " + fn + "\n0", error);
  EXPECT_TRUE(module) << error;
  if (!module) return nullptr;
  for (Value c : module->constants) {
    if (!c.is_pyobj()) continue;
    PyObject* obj = value_to_py(c);
    SharedCode code = obj ? code_object_from_py(obj) : nullptr;
    Py_XDECREF(obj);
    PyErr_Clear();
    if (code) return code;
  }
  ADD_FAILURE() << "no code constant for " << fn;
  return nullptr;
}

TEST(LocklessRun, CodeOfNumbersInLocalsQualifies) {
  const struct {
    const char* fn;
    bool qualifies;
  } cases[] = {
      {"(n) => { s = 0\n i = 0\n while i < n { s = (s + i * 7) % 1000003\n i = i + 1 }\n s }", true},
      {"(x) => { for i in range(3) { x = x + i }\n x }", true},
      {"(x) => { if x > 1 and x != 3 { -x } else { x // 2 } }", true},
      {"(x) => { x * 2.5 }", true},
      // A global and a call qualify (their steps leave where the program
      // has no word for the name); a list, a text constant, two parameters
      // do not.
      {"(x) => { x + base }", true},
      {"(x) => { abs(x) }", true},
      {"(x) => { [x][0] }", false},
      {"(x) => { \"a\" }", false},
      {"(x, y) => { x + y }", false},
  };
  for (const auto& c : cases) {
    SharedCode code = function_code(c.fn);
    ASSERT_TRUE(code) << c.fn;
    EXPECT_EQ(lockless_program_of(*code, 1).has_value(), c.qualifies) << c.fn;
  }
}

TEST(LocklessRun, RunsGiveTheLoopsWordsOrLeaveTheCallToThem) {
  const struct {
    const char* fn;
    const char* arg;
    Value word;   // the argument's word
    bool leaves;  // the ordinary run decides: a big integer, a failure, no number
  } cases[] = {
      {"(n) => { s = 0\n i = 0\n while i < n { s = (s + i * 7) % 1000003\n i = i + 1 }\n s }", "5000",
       Value::int47(5000), false},
      {"(x) => { y = 0.5\n for i in range(200) { y = y * 1.0001 + x / (i + 1.5) }\n y }", "2.5",
       Value::from_double(2.5), false},
      {"(x) => { if x > 1 and x != 3 or x == -1 { -x } else { x // 2 } }", "-1", Value::int47(-1), false},
      {"(x) => { if x > 1 and x != 3 or x == -1 { -x } else { x // 2 } }", "3", Value::int47(3), false},
      // A value kept on the stack while its local changes; chained stores.
      {"(x) => { a = x\n b = a\n a = a + 1\n b * 10 + a }", "4", Value::int47(4), false},
      {"(x) => { a = b = x + 1\n a * b }", "3", Value::int47(3), false},
      {"(x) => { t = x\n for i in range(3) { t = t ^ i | 4 & x }\n (t >> 1) + ~t }", "9", Value::int47(9), false},
      {"(x) => { not x or x < 0.5 }", "0.25", Value::from_double(0.25), false},
      {"(x) => { x == 1.0 }", "True", Value::boolean(true), true},
      {"(x) => { p = 1\n for i in range(x) { p = p * 3 }\n p }", "60", Value::int47(60), true},
      {"(x) => { 10 / (x - 2) }", "2", Value::int47(2), true},
      {"(x) => { x % 0 }", "1", Value::int47(1), true},
      {"(x) => { x * 2 }", "None", Value::nil(), true},
      {"(x) => { abs(x) }", "-2", Value::int47(-2), true},
  };
  for (const auto& c : cases) {
    SharedCode code = function_code(c.fn);
    ASSERT_TRUE(code) << c.fn;
    auto form = lockless_program_of(*code, 1);
    ASSERT_TRUE(form) << c.fn;
    const LocklessOutcome out = run_lockless(*form, std::span<const Value>(&c.word, 1), nullptr);
    const std::string ordinary = run_source(std::string("f = ") + c.fn + "\nf(" + c.arg + ")");
    if (c.leaves) {
      EXPECT_EQ(out.end, LocklessEnd::LeftTheSet) << c.fn << " on " << c.arg;
    } else {
      ASSERT_EQ(out.end, LocklessEnd::Result) << c.fn << " on " << c.arg;
      EXPECT_EQ(repr_text(out.value), ordinary) << c.fn << " on " << c.arg;
    }
  }
}

TEST(LocklessRun, TheStopFlagEndsALoopAtABackEdge) {
  SharedCode code = function_code("(x) => { i = 0\n while i >= 0 { i = (i + 1) % 1000 }\n i }");
  ASSERT_TRUE(code);
  auto form = lockless_program_of(*code, 1);
  ASSERT_TRUE(form);
  const std::atomic<bool> stop{true};
  const Value arg = Value::int47(1);
  EXPECT_EQ(run_lockless(*form, std::span<const Value>(&arg, 1), &stop).end, LocklessEnd::Stopped);
}

}  // namespace
}  // namespace brisel::kiln::vm
