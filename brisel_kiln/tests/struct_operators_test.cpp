// Operator methods of structs: the VM's lookups in the registry and the
// Python slots of struct objects, with a tuple standing in for a VM function.
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/structs/struct_operators.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/struct_object_fake.h"

namespace brisel::kiln::vm {
namespace {

using testing::eval_python;
using testing::make_fake_struct;

// A method counts as a VM function when it is a tuple ("fn", name).
const FunctionOps kTupleFunctions = {
    [](PyObject* o) { return PyTuple_Check(o) != 0; },
    [](PyObject*, FunctionTable&) -> std::optional<std::uint32_t> { return std::nullopt; },
    [](const FunctionTable&) -> std::size_t { return 0; },
    [](FunctionTable&, std::uint32_t) -> PyObject* { return nullptr; },
};

// The registry holds one instance of type W, which has operator methods, and one of type N, which
// has none. They are created in that order and appear as 0 and 1 in the expected strings.
class StructOperatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_fake_struct_objects();
    install_function_ops(&kTupleFunctions);
    registry_ = StructRegistry::create();
    StructType with;
    with.name = "W";
    for (const char* m : {"op_sub", "op_add", "op_gt", "op_eq"}) {
      // Each tuple carries its method's name, which lets describe() tell from a plan which method
      // was chosen.
      with.methods.insert(m, Py_BuildValue("(ss)", "fn", m));
    }
    with.methods.insert("op_mul", eval_python("len"));  // a Python callable: no VM method
    StructType plain;
    plain.name = "N";
    std::uint32_t tw = registry_->register_type(std::move(with));
    std::uint32_t tn = registry_->register_type(std::move(plain));
    w_ = Value::struct_handle(registry_->create_instance(tw, {}));
    n_ = Value::struct_handle(registry_->create_instance(tn, {}));
  }
  void TearDown() override {
    // The registry goes first, so it is torn down while the function table is still installed.
    registry_.reset();
    install_function_ops(nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  // The method's name and the argument order of a plan, "-" for none.
  static std::string describe(const std::optional<StructOperatorCall>& call) {
    if (!call) return "-";
    std::string s = PyUnicode_AsUTF8(PyTuple_GET_ITEM(call->method, 1));
    // The low byte of the bits is enough to tell these small operands apart: 0 for w_, 1 for n_
    // and 5 for the integer. A plan for w_ - 5 therefore reads "op_sub(0,5)", in call order.
    for (std::uint8_t i = 0; i < call->argc; ++i) s += i == 0 ? "(" : ",", s += std::to_string(call->args[i].bits & 0xFF);
    return s + ")" + (call->negate ? "!" : "");
  }
  std::shared_ptr<StructRegistry> registry_;
  Value w_, n_;
};

// The lookups only plan a call and run nothing. Each gives the method together with its arguments
// in the order to pass them, or no plan at all.
TEST_F(StructOperatorsTest, VmLookupsGiveMethodAndArguments) {
  const StructRegistry& r = *registry_;
  Value five = Value::int47(5);
  // The direct lookup asks only the left operand, so 5 - w finds nothing. The reflected one asks
  // the right operand and puts it first. Mul finds nothing because op_mul is a Python callable and
  // not a VM function, and handle 77, which names no instance, gives no plan instead of failing.
  struct Case {
    std::optional<StructOperatorCall> call;
    const char* expected;
  } cases[] = {
      {find_struct_operator(r, w_, five, StructOperator::Sub), "op_sub(0,5)"},
      {find_struct_operator(r, n_, five, StructOperator::Sub), "-"},
      {find_struct_operator(r, five, w_, StructOperator::Sub), "-"},
      // 5 - w has no reflected form; 5 + w reuses op_add with w first.
      {find_reflected_struct_operator(r, five, w_, StructOperator::Sub), "-"},
      {find_reflected_struct_operator(r, five, w_, StructOperator::Add), "op_add(0,5)"},
      // 5 < w asks w for op_gt.
      {find_reflected_struct_operator(r, five, w_, StructOperator::Lt), "op_gt(0,5)"},
      {find_struct_operator(r, w_, five, StructOperator::Mul), "-"},
      {find_unary_struct_operator(r, w_, StructOperator::Neg), "-"},
      {find_struct_operator(r, Value::struct_handle(77), five, StructOperator::Sub), "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.call), c.expected);
  // For these operators swapping the operands changes the result, so a reflected method would
  // compute something else.
  for (StructOperator op : {StructOperator::Sub, StructOperator::Div, StructOperator::FloorDiv, StructOperator::Mod,
                            StructOperator::Pow, StructOperator::LShift, StructOperator::RShift}) {
    EXPECT_FALSE(reflected_struct_operator(op)) << struct_operator_method(op);
  }
  // a >= b means the same as b <= a, so the mirror of Ge is Le and not Lt.
  EXPECT_EQ(reflected_struct_operator(StructOperator::Ge), StructOperator::Le);
}

// A plan has three forms: a call to op_eq, a field-by-field comparison when neither struct has
// op_eq, and the generic path when the left side or the right side is not a struct. Asking for
// "not equal" picks the same form and only sets the negate flag, shown as "!".
TEST_F(StructOperatorsTest, VmNotEqualIsTheNegationOfEqual) {
  const StructRegistry& r = *registry_;
  auto plan = [&](Value a, Value b, bool ne) -> std::string {
    EqualityPlan p = plan_struct_equality(r, a, b, ne);
    if (auto* call = std::get_if<StructOperatorCall>(&p)) return describe(*call);
    if (auto* fields = std::get_if<FieldWiseEquality>(&p)) return fields->negate ? "fields!" : "fields";
    return "generic";
  };
  EXPECT_EQ(plan(w_, n_, false), "op_eq(0,1)");
  EXPECT_EQ(plan(w_, n_, true), "op_eq(0,1)!");  // no op_ne: not op_eq
  // The struct that owns op_eq always comes first, so n_ against w_ still reads (0,1), with w_ as
  // the receiver.
  EXPECT_EQ(plan(n_, w_, true), "op_eq(0,1)!");  // op_eq of the right operand
  EXPECT_EQ(plan(n_, n_, false), "fields");
  EXPECT_EQ(plan(n_, n_, true), "fields!");
  EXPECT_EQ(plan(n_, Value::int47(3), true), "generic");
  EXPECT_EQ(plan(Value::int47(3), w_, false), "generic");  // only a struct on the left asks
}

// These tests share the setup above but work on Python struct objects and the slot functions, not
// on registry handles.
class StructSlotsTest : public StructOperatorsTest {};

// This uses up the reference it is given, so a call can be passed in directly. A null result
// clears the exception and becomes "error", and repr keeps the quotes around strings.
std::string result(PyObject* r) {
  if (!r) {
    PyErr_Clear();
    return "error";
  }
  PyObject* s = PyObject_Repr(r);
  std::string text = PyUnicode_AsUTF8(s);
  Py_DECREF(s);
  Py_DECREF(r);
  return text;
}

// When a method is absent, the binary slots return NotImplemented so that Python can try the other
// operand. The unary and contains slots have no other operand to ask and raise TypeError.
TEST_F(StructSlotsTest, BinaryAndReflectedMethods) {
  PyObject* p = make_fake_struct(
      "P", "[1]",
      "{'op_sub': lambda s, o: ('sub', o), 'op_add': lambda s, o: ('add', o), 'op_neg': lambda s: 'neg'}");
  PyObject* five = PyLong_FromLong(5);
  EXPECT_EQ(result(struct_binary_op(p, five, StructOperator::Sub)), "('sub', 5)");
  // The struct is passed first although it is the right operand: this stands for 5 - p, which has
  // no reflected form, whereas 5 + p below reuses op_add.
  EXPECT_EQ(result(struct_reflected_binary_op(p, five, StructOperator::Sub)), "NotImplemented");
  EXPECT_EQ(result(struct_reflected_binary_op(p, five, StructOperator::Add)), "('add', 5)");
  EXPECT_EQ(result(struct_binary_op(p, five, StructOperator::Mul)), "NotImplemented");
  EXPECT_EQ(result(struct_unary_op(p, StructOperator::Neg)), "'neg'");
  PyObject* q = make_fake_struct("Q", "[]");
  EXPECT_EQ(struct_unary_op(q, StructOperator::Neg), nullptr);
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  EXPECT_EQ(t, PyExc_TypeError);
  // The outer double quotes come from repr, which chooses them because the message itself contains
  // single quotes.
  EXPECT_EQ(result(PyObject_Str(v)), "\"bad operand type for unary op: 'Q'\"");
  // PyErr_Fetch hands over all three references and clears the error. The traceback can be null,
  // hence the X form.
  for (PyObject* o : {t, v, tb}) Py_XDECREF(o);
  // The contains slot answers with an int, so -1 and not null signals the exception.
  EXPECT_EQ(struct_contains(q, five), -1);
  PyErr_Fetch(&t, &v, &tb);
  EXPECT_EQ(result(PyObject_Str(v)), "\"argument of type 'Q' is not iterable\"");
  for (PyObject* o : {t, v, tb}) Py_XDECREF(o);
  for (PyObject* o : {p, q, five}) Py_DECREF(o);
}

TEST_F(StructSlotsTest, EqualityAndItsNegationNeverAgree) {
  // op_eq says equal although the fields differ; there is no op_ne.
  PyObject* lenient = make_fake_struct("P", "[1]", "{'op_eq': lambda s, o: True}");
  PyObject* other = make_fake_struct("P", "[2]");
  PyObject* same = make_fake_struct("P", "[1]");
  PyObject* renamed = make_fake_struct("R", "[1]");
  PyObject* three = PyLong_FromLong(3);
  // Without op_eq two structs are equal when both type name and fields match: P [1] equals P [1.0]
  // because Python's 1 == 1.0, but differs from R [1]. An op_eq overrides the fields, so `lenient`
  // equals `other` despite 1 against 2.
  struct Case {
    PyObject* a;
    PyObject* b;
    const char* eq;
    const char* ne;
  } cases[] = {
      {lenient, other, "True", "False"},
      {other, same, "False", "True"},
      {same, other, "False", "True"},
      {same, make_fake_struct("P", "[1.0]"), "True", "False"},
      {same, renamed, "False", "True"},
      {same, three, "False", "True"},
  };
  // Both comparisons run on every pair and must give opposite answers.
  for (const Case& c : cases) {
    EXPECT_EQ(result(struct_rich_compare(c.a, c.b, Py_EQ)), c.eq);
    EXPECT_EQ(result(struct_rich_compare(c.a, c.b, Py_NE)), c.ne);
  }
  // Ordering has no field-wise fallback, so without a method it is left to Python.
  EXPECT_EQ(result(struct_rich_compare(same, other, Py_LT)), "NotImplemented");
  // The only field raises when it is compared. The comparison must pass that on as -1 with the
  // ZeroDivisionError pending and not report "unequal".
  PyObject* raising = make_fake_struct("P", "[type('B', (), {'__eq__': lambda s, o: 1/0})()]");
  EXPECT_EQ(struct_py_eq(raising, same), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ZeroDivisionError));
  PyErr_Clear();
  // This object was created inside the table and has no variable of its own, so it is released
  // through its entry.
  Py_DECREF(cases[3].b);
  for (PyObject* o : {lenient, other, same, renamed, three, raising}) Py_DECREF(o);
}

}  // namespace
}  // namespace brisel::kiln::vm
