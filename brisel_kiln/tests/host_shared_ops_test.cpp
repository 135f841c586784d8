// The item, attribute-write and containment operations both hosts share.
#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/host/host_shared_ops.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

// A value for the Python object of `expr`, released with the fixture.
class HostSharedOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    // The object table is process-wide, so the count of live slots at the start is the baseline,
    // not zero.
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override {
    // Held values must go before the slot count is compared. Any value a test took from an
    // operation and did not release then shows up as an extra slot.
    for (Value v : held_) value_release(v);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  // The fixture keeps ownership through `held_`, so a test must not release the returned value
  // itself. The expression must evaluate without error, since the result is used unconditionally.
  Value py(const char* expr) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* obj = PyRun_String(expr, Py_eval_input, globals, globals);
    Py_DECREF(globals);
    if (!obj) PyErr_Print();
    std::optional<Value> v = value_from_py(obj);
    Py_DECREF(obj);
    held_.push_back(*v);
    return *v;
  }
  std::string repr(Value v) {
    PyObject* obj = value_to_py(v);
    PyObject* s = PyObject_Repr(obj);
    // The UTF-8 buffer belongs to `s`, so its text is copied into `out` before `s` is released.
    std::string out = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    Py_DECREF(obj);
    return out;
  }
  std::vector<Value> held_;
  std::size_t slots_ = 0;
};

TEST_F(HostSharedOpsTest, ItemsAndAttributes) {
  Value d = py("{'a': [1]}");
  HostResult<Value> a = host_getitem(d, py("'a'"));
  ASSERT_TRUE(a);
  EXPECT_EQ(repr(*a), "[1]");
  // A value returned by the operation is not in `held_`; without this release TearDown would count
  // one slot too many.
  value_release(*a);
  ASSERT_TRUE(host_setitem(d, py("'b'"), Value::int47(2)));
  EXPECT_EQ(repr(d), "{'a': [1], 'b': 2}");

  HostResult<Value> missing = host_getitem(d, py("'zz'"));
  ASSERT_FALSE(missing);
  // A failed subscript is RuntimeError with the Python error's text.
  EXPECT_EQ(missing.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(missing.error().display(), "KeyError: 'zz'");
  HostResult<void> refused = host_setitem(py("(1,)"), Value::int47(0), Value::nil());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(refused.error().display(), "TypeError: 'tuple' object does not support item assignment");

  Value ns = py("__import__('types').SimpleNamespace()");
  ASSERT_TRUE(host_setattr(ns, "x", Value::int47(3)));
  EXPECT_EQ(repr(ns), "namespace(x=3)");
  HostResult<void> frozen = host_setattr(py("object()"), "x", Value::nil());
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().text(), "AttributeError: 'object' object has no attribute 'x' and no __dict__ for setting new attributes");
}

TEST_F(HostSharedOpsTest, ContainmentAsksTheContainer) {
  std::optional<HostOperators> ops = load_host_operators();
  ASSERT_TRUE(ops);
  // For 7 the lambda returns True; for 8 it evaluates `False or []` and returns the empty list.
  // The second case shows that a non-bool answer is reduced to its truth value, not passed
  // through.
  Value box = py("type('Box', (), {'__contains__': lambda s, x: x == 7 or []})()");
  EXPECT_EQ(*host_is_true(*ops, Value::int47(7), box), Value::boolean(true));
  EXPECT_EQ(*host_is_true(*ops, Value::int47(8), box), Value::boolean(false));  // [] is false
  EXPECT_EQ(*host_is_true(*ops, py("'b'"), py("'abc'")), Value::boolean(true));
  // An int offers neither `__contains__` nor iteration, so the test fails with an error value
  // instead of answering false.
  HostResult<Value> bad = host_is_true(*ops, Value::int47(1), Value::int47(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(bad.error().text(), "TypeError: argument of type 'int' is not iterable");
}

}  // namespace
}  // namespace brisel::kiln::vm
