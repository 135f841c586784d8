// The embedding's runtime helpers and the host operator table on the
// embedded interpreter.
#include <bit>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/hash/siphash.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/host/host_ops.h"
#include "brisel_kiln/src/vm/py_interop/runtime_helpers.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using standalone::PureRef;
using standalone::PureValue;
using standalone::ValueKey;

using brisel::testing::eval;

using brisel::testing::repr;

// The fixture turns every test into a leak check. SetUp records how many object-table slots and
// big integers are live, and TearDown demands the same numbers, so a test that skips a
// value_release or a Py_DECREF on a tabled object fails even when its own expectations hold.
class RuntimeHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    // These are baselines to compare against, not expected to be zero, since the table and the
    // bigint count belong to the process. Python must be running before they are read.
    slots_ = object_table().live_counts().slots;
    bigs_ = value::live_bigint_count();
  }
  void TearDown() override {
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    EXPECT_EQ(value::live_bigint_count(), bigs_);
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  std::size_t slots_ = 0;
  std::int64_t bigs_ = 0;
};

// The iterator fixes its length when it is made. A list that grows yields only the first items,
// while a list that shrinks below that length gives an error instead of a quiet end.
TEST_F(RuntimeHelpersTest, SequenceIteratorStopsAtTheLengthItStartedWith) {
  PyObject* list = eval("[1, 2]");
  std::vector<std::int64_t> seen;
  {
    SeqIter it(list);
    // Each of the two rounds appends one element, so the list ends at 2 + 2 = 4 while only 1 and 2
    // are seen. An iterator that read the live length would never finish here.
    for (SeqStep s = seq_iter_next(it); s.kind == SeqStep::Kind::Item; s = seq_iter_next(it)) {
      seen.push_back(s.value.as_int());
      PyObject* three = PyLong_FromLong(3);
      PyList_Append(list, three);
      Py_DECREF(three);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(PyList_GET_SIZE(list), 4);

  {
    SeqIter it(list);
    SeqStep first = seq_iter_next(it);
    ASSERT_EQ(first.kind, SeqStep::Kind::Item);
    EXPECT_EQ(first.value.as_int(), 1);
    // The iterator still expects a second item at index 1, but the list is now empty, so the step
    // must be Error with an IndexError set.
    PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr);  // clear
    SeqStep next = seq_iter_next(it);
    ASSERT_EQ(next.kind, SeqStep::Kind::Error);
    // This takes the exception out of the interpreter, so the pending-error check in TearDown
    // finds nothing.
    PyObject* exc = PyErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(exc, PyExc_IndexError));
    EXPECT_EQ(repr(exc), "IndexError('sequence index out of range')");
    Py_DECREF(exc);
  }
  Py_DECREF(list);

  // The string arrives as a Python object handle and 2**70, too large for the inline integer, as a
  // bigint. Both hold counted resources, unlike the small integers above.
  PyObject* tuple = eval("('a', 2**70)");
  {
    SeqIter it(tuple);
    SeqStep a = seq_iter_next(it);
    ASSERT_EQ(a.kind, SeqStep::Kind::Item);
    EXPECT_TRUE(a.value.is_pyobj());
    SeqStep big = seq_iter_next(it);
    ASSERT_EQ(big.kind, SeqStep::Kind::Item);
    EXPECT_TRUE(big.value.is_bigint());
    // Asking again after the end must keep answering End and set no error.
    EXPECT_EQ(seq_iter_next(it).kind, SeqStep::Kind::End);
    EXPECT_EQ(seq_iter_next(it).kind, SeqStep::Kind::End);
    // Items handed out by the iterator belong to the caller. Without these two calls the slot and
    // bigint counts would not return to their baselines.
    value_release(a.value);
    value_release(big.value);
  }
  Py_DECREF(tuple);
}

// The hash of the bytes a key should feed.
std::uint64_t hash_bytes(std::uint8_t tag, const void* data, std::size_t len, bool terminated = false) {
  // The seeds 7 and 9 must match those in hash_key, or the two digests could not be compared.
  hash::SipHasher13 h(7, 9);
  h.write_u8(tag);
  h.write(data, len);
  // The closing 0xFF follows variable-length data such as hex digits. The eight-byte payloads are
  // fed without it.
  if (terminated) h.write_u8(0xFF);
  return h.finish();
}

std::uint64_t hash_key(const ValueKey& key) {
  hash::SipHasher13 h(7, 9);
  hash_value_key(key, h);
  return h.finish();
}

// Python treats 1, 1.0, True and a big integer of value 1 as equal, so as keys they must hash
// alike. All four have to feed tag 0 and the eight bytes of the integer 1.
TEST_F(RuntimeHelpersTest, EqualNumericKeysFeedTheSameBytes) {
  const std::uint64_t one = 1;
  const std::uint64_t expected = hash_bytes(0, &one, 8);
  PureRef big_one(PureValue::from_bits(value::bigint_value_from_i64(1).bits));
  ValueKey keys[] = {ValueKey::int_key(1), ValueKey::float_key(std::bit_cast<std::uint64_t>(1.0)),
                     ValueKey::bool_key(true), ValueKey::bigint_key(big_one)};
  for (const ValueKey& k : keys) EXPECT_EQ(hash_key(k), expected) << k.debug();

  const std::uint64_t zero = 0;
  // Negative zero equals 0 although its sign bit is set, so hashing its raw bits would separate
  // two equal keys. It has to be fed as the integer 0.
  EXPECT_EQ(hash_key(ValueKey::float_key(std::bit_cast<std::uint64_t>(-0.0))), hash_bytes(0, &zero, 8));

  // 1.5 keeps its bit pattern, 2^70 its hex digits: neither hashes like an Int.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(1.5);
  EXPECT_EQ(hash_key(ValueKey::float_key(bits)), hash_bytes(1, &bits, 8));
  mpz_t z;
  mpz_init_set_ui(z, 1);
  // Shifting 1 left by 70 bits gives 2^70. Since 70 = 4 * 17 + 2, its hex form is a 4 followed by
  // 17 zeros, which is the string expected below.
  mpz_mul_2exp(z, z, 70);
  PureRef huge(PureValue::from_bits(value::bigint_value_adopt(z).bits));
  const char* hex = "400000000000000000";
  EXPECT_EQ(hash_key(ValueKey::bigint_key(huge)), hash_bytes(2, hex, std::strlen(hex), true));
}

// With false the very same list comes back, with true a tuple of its items. Either way the caller
// gets a reference of its own, so each result is released apart from `list`.
TEST_F(RuntimeHelpersTest, NdResultShape) {
  PyObject* list = eval("[1, 'b']");
  HostResult<PyObject*> same = nd_result_shape(list, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, list);
  Py_DECREF(*same);
  HostResult<PyObject*> tuple = nd_result_shape(list, true);
  ASSERT_TRUE(tuple);
  EXPECT_EQ(repr(*tuple), "(1, 'b')");
  Py_DECREF(*tuple);
  Py_DECREF(list);
}

TEST_F(RuntimeHelpersTest, ConstantNamespaces) {
  std::optional<ConstantNamespace> nd = nd_mode_constants();
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->name, "ND");
  ASSERT_EQ(nd->attributes.size(), 3u);
  // The attribute order is part of the check, and each mode's value is the string of its own name.
  const char* modes[] = {"sequential", "thread", "process"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nd->attributes[i].first, modes[i]);
    EXPECT_EQ(repr(nd->attributes[i].second), "'" + std::string(modes[i]) + "'");
  }
  std::optional<ConstantNamespace> rt = smallint_constants();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->name, "RUNTIME");
  ASSERT_EQ(rt->attributes.size(), 2u);
  EXPECT_EQ(rt->attributes[0].first, "smallint_max");
  // The limits are 2^46 - 1 and -2^46, the range of a 47-bit two's complement integer.
  EXPECT_EQ(repr(rt->attributes[0].second), "70368744177663");
  EXPECT_EQ(rt->attributes[1].first, "smallint_min");
  EXPECT_EQ(repr(rt->attributes[1].second), "-70368744177664");
}

// The two functions must not keep the context alive. While it lives they return its globals and
// locals as dicts, and once it is gone they return empty dicts instead of failing.
TEST_F(RuntimeHelpersTest, ContextBoundGlobalsAndLocals) {
  ASSERT_TRUE(brisel::testing::run_python(
      "class Scope:\n"
      "  def items(self): return {'x': 1}\n"
      "class Ctx: pass\n"
      "ctx = Ctx()\n"
      "ctx.globals = {'g': 2}\n"
      "ctx.locals = Scope()\n"
      "import builtins\n"
      "builtins._brisel_test_ctx = ctx\n"));
  PyObject* builtins = PyEval_GetBuiltins();
  // PyDict_GetItemString only lends its result and the next line removes the entry, so a reference
  // is taken first.
  PyObject* ctx = Py_NewRef(PyDict_GetItemString(builtins, "_brisel_test_ctx"));
  PyDict_DelItemString(builtins, "_brisel_test_ctx");
  PyObject* g = make_context_globals_fn(ctx);
  PyObject* l = make_context_locals_fn(ctx);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(l, nullptr);

  PyObject* gd = PyObject_CallNoArgs(g);
  ASSERT_NE(gd, nullptr);
  EXPECT_EQ(repr(gd), "{'g': 2}");
  PyObject* original = PyObject_GetAttrString(ctx, "globals");
  EXPECT_NE(gd, original);  // a copy
  Py_DECREF(original);
  Py_DECREF(gd);
  // Here ctx.locals is no dict but an object with an items() method, and that is enough to build
  // {'x': 1}.
  PyObject* ld = PyObject_CallNoArgs(l);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(repr(ld), "{'x': 1}");
  Py_DECREF(ld);

  // globals must be a dict.
  PyObject_SetAttrString(ctx, "globals", Py_None);
  EXPECT_EQ(PyObject_CallNoArgs(g), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();

  Py_DECREF(ctx);
  PyGC_Collect();  // the namespace that defined the classes held it in a cycle
  for (PyObject* fn : {g, l}) {
    PyObject* empty = PyObject_CallNoArgs(fn);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(repr(empty), "{}");
    Py_DECREF(empty);
    Py_DECREF(fn);
  }
}

// Two loads must give the same callables as the operator module itself, compared by identity and
// not by behaviour.
TEST_F(RuntimeHelpersTest, HostOperatorsAreTheOperatorModulesCallables) {
  std::optional<HostOperators> a = load_host_operators();
  std::optional<HostOperators> b = load_host_operators();
  ASSERT_TRUE(a && b);
  // The order here is the index order of the table: 0 is add, 3 truediv, 6 pow, 7 lt, 11 iter and
  // 12 contains. Other tests pass these numbers directly, so reordering the table breaks them too.
  const char* names[] = {"operator.add", "operator.sub", "operator.mul", "operator.truediv",
                         "operator.floordiv", "operator.mod", "operator.pow", "operator.lt",
                         "operator.le", "operator.gt", "operator.ge", "iter", "operator.contains"};
  // The names above are evaluated as Python expressions, so `operator` has to be reachable as a
  // builtin. The entry is removed again at the end of the test.
  ASSERT_TRUE(brisel::testing::run_python("import operator\nimport builtins\nbuiltins.operator = operator\n"));
  for (std::size_t i = 0; i < kHostOperatorCount; ++i) {
    PyObject* expected = eval(names[i]);
    EXPECT_EQ(a->at(i), expected) << names[i];
    EXPECT_EQ(b->at(i), expected) << names[i];
    Py_XDECREF(expected);
  }
  // An index one past the last operator gives null.
  EXPECT_EQ(a->at(kHostOperatorCount), nullptr);
  EXPECT_EQ(host_contains_fn(*a), a->at(12));
  PyDict_DelItemString(PyEval_GetBuiltins(), "operator");
}

TEST_F(RuntimeHelpersTest, FailingOperatorImportLeavesNoTable) {
  // The shared table is loaded once: a host made while the module cannot
  // be imported still gets it, while a load of its own fails whole.
  ASSERT_TRUE(load_host_operators());
  // A None entry in sys.modules makes the import raise ModuleNotFoundError, a kind of ImportError.
  // The real module is parked in builtins and put back at the end, or later imports of it would
  // fail as well.
  ASSERT_TRUE(brisel::testing::run_python(
      "import sys, builtins, operator\nbuiltins._saved_operator = operator\nsys.modules['operator'] = None\n"));
  EXPECT_EQ(fetch_host_operator_table(), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ImportError));
  PyErr_Clear();
  EXPECT_TRUE(load_host_operators());
  ASSERT_TRUE(brisel::testing::run_python(
      "import sys, builtins\nsys.modules['operator'] = builtins._saved_operator\ndel builtins._saved_operator\n"));
}

TEST_F(RuntimeHelpersTest, BinaryOperatorsFallBackToPython) {
  std::optional<HostOperators> ops = load_host_operators();
  ASSERT_TRUE(ops);
  // The Python reference is dropped once the value exists, so the value's own hold is all that
  // keeps the object alive, and the operator call then consumes it.
  auto from = [](const char* expr) {
    PyObject* obj = eval(expr);
    std::optional<Value> v = value_from_py(obj);
    Py_DECREF(obj);
    return *v;
  };
  // Two lists: concatenation; the PyObj operands are released by the call.
  HostResult<Value> sum = call_host_operator(*ops, 0, from("[1]"), from("[2, 3]"));
  ASSERT_TRUE(sum);
  PyObject* back = value_to_py(*sum);
  EXPECT_EQ(repr(back), "[1, 2, 3]");
  Py_DECREF(back);
  value_release(*sum);

  HostResult<Value> lt = call_host_operator(*ops, 7, from("'a'"), from("'b'"));
  ASSERT_TRUE(lt);
  EXPECT_EQ(*lt, Value::boolean(true));

  // 2**70 does not fit the 47-bit integer, so the result is a bigint that has to be released.
  HostResult<Value> pow = call_host_operator(*ops, 6, Value::int47(2), Value::int47(70));
  ASSERT_TRUE(pow);
  EXPECT_TRUE(pow->is_bigint());
  value_release(*pow);

  // Division by zero keeps an error kind of its own, and its text carries no exception name in
  // front.
  HostResult<Value> div = call_host_operator(*ops, 3, Value::int47(1), Value::int47(0));
  ASSERT_FALSE(div);
  EXPECT_EQ(div.error().kind(), VMErrorKind::ZeroDivisionError);
  EXPECT_EQ(div.error().text(), "division by zero");

  // The call fails, yet the handle of 's' must still be given back, which the slot count in
  // TearDown confirms.
  HostResult<Value> mixed = call_host_operator(*ops, 0, from("'s'"), Value::int47(1));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind(), VMErrorKind::TypeError);

  // Index 11 is iter, which is not a binary operator, so the call is refused with a RuntimeError.
  HostResult<Value> bad = call_host_operator(*ops, 11, Value::int47(1), Value::int47(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VMErrorKind::RuntimeError);

  // contains takes (container, item).
  PyObject* container = eval("[5]");
  PyObject* five = PyLong_FromLong(5);
  PyObject* r = PyObject_CallFunctionObjArgs(host_contains_fn(*ops), container, five, nullptr);
  EXPECT_EQ(r, Py_True);
  Py_XDECREF(r);
  Py_DECREF(five);

  HostResult<PyObject*> it = host_get_iter(*ops, container);
  ASSERT_TRUE(it);
  EXPECT_TRUE(PyIter_Check(*it));
  Py_DECREF(*it);
  Py_DECREF(container);
  PyObject* num = PyLong_FromLong(4);
  // Unlike the operator errors above, a failed iter is reported as RuntimeError, with the Python
  // type name moved into the text.
  HostResult<PyObject*> not_iterable = host_get_iter(*ops, num);
  Py_DECREF(num);
  ASSERT_FALSE(not_iterable);
  EXPECT_EQ(not_iterable.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(not_iterable.error().text(), "TypeError: 'int' object is not iterable");
}

}  // namespace
}  // namespace brisel::kiln::vm
