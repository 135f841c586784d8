// Binary calls into Python with VM operands.
#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/py_interop/python_calls.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using brisel::testing::eval;

// Drops eval's reference once the Value is made, so the caller is left owning only the Value. A
// handle must then be consumed by a call or passed to value_release, or the slot check in TearDown
// fails.
Value handle_of(const char* expr) {
  PyObject* obj = eval(expr);
  std::optional<Value> v = value_from_py(obj);
  Py_DECREF(obj);
  return *v;
}

class PythonCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    // Read after Python is up and once per test, so slots already held elsewhere do not count
    // against this test.
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override {
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // Every PyObj operand was consumed by its call.
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  std::size_t slots_ = 0;
};

TEST_F(PythonCallsTest, OperatorFunctionsByName) {
  HostResult<Value> u = call_operator_function("or_", handle_of("{1}"), handle_of("{2}"));
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->is_pyobj());
  // value_to_py hands back a reference of its own and leaves the handle in *u held, so both are
  // released below.
  PyObject* set = value_to_py(*u);
  PyObject* expected = eval("{1, 2}");
  EXPECT_EQ(PyObject_RichCompareBool(set, expected, Py_EQ), 1);
  Py_DECREF(expected);
  Py_DECREF(set);
  value_release(*u);

  // 110 xor 011 is 101, so 6 and 3 give 5.
  HostResult<Value> x = call_operator_function("xor", Value::int47(6), Value::int47(3));
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, Value::int47(5));

  // The set handle is not released here because the call consumes its operands even when the
  // operator raises.
  HostResult<Value> bad = call_operator_function("or_", Value::int47(1), handle_of("{2}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VMErrorKind::TypeError);
  EXPECT_EQ(bad.error().text(), "unsupported operand type(s) for |: 'int' and 'set'");

  Value kept = handle_of("[1]");
  HostResult<Value> missing = call_operator_function("no_such_operator", kept, Value::int47(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VMErrorKind::AttributeError);
  value_release(kept);  // not touched by the failed lookup
}

TEST_F(PythonCallsTest, AFailingCallKeepsTheExceptionKindAndConsumesHandles) {
  // Both calls below only borrow fn, so it is released once, after the second. With [1] and 0 it
  // computes 1 / 0.
  PyObject* fn = eval("lambda a, b: a[0] / b");
  HostResult<Value> r = call_python_binary(fn, handle_of("[1]"), Value::int47(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VMErrorKind::ZeroDivisionError);
  EXPECT_EQ(r.error().text(), "division by zero");

  // The same function is called again after the failure, and 3 / 2.0 gives 1.5.
  HostResult<Value> ok = call_python_binary(fn, handle_of("[3]"), Value::from_double(2.0));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_double(), 1.5);
  Py_DECREF(fn);
}

}  // namespace
}  // namespace brisel::kiln::vm
