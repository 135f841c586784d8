// Values across the plugin interface: Python objects to standalone words
// and back, on the embedded interpreter.
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/collections/set.h"
#include "brisel_vm/src/value/blocks.h"
#include "brisel_kiln/src/vm/py_interop/plugin_objects.h"
#include "brisel_kiln/src/vm/py_interop/plugin_values.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using standalone::PureTag;

using brisel::testing::eval;

using brisel::testing::repr;

// The Python object is released before the word is returned, so the checks that follow read a word
// that must stand without it. An empty result leaves a Python exception pending; the caller has to
// take it with error_text, or TearDown reports it.
std::optional<PureValue> to_plugin(const char* expr) {
  PyObject* obj = eval(expr);
  std::optional<PureValue> v = value_to_plugin(obj);
  Py_DECREF(obj);
  return v;
}

// Fetching the exception also clears it, so one refusal cannot leak into the next case. The caller
// owns the fetched object; it is null when nothing was raised, which gives "<no error>".
std::string error_text() {
  PyObject* exc = PyErr_GetRaisedException();
  std::string out = exc ? repr(exc) : "<no error>";
  Py_XDECREF(exc);
  return out;
}

class PluginValuesTest : public ::testing::Test {
 protected:
  // The baselines are taken per test, since the counters are shared and may not stand at zero when
  // a test begins.
  void SetUp() override {
    brisel::testing::ensure_python();
    slots_ = object_table().live_counts().slots;
    bigs_ = value::live_bigint_count();
    complexes_ = value::live_complex_count();
  }
  // Runs after each test body and compares against SetUp's numbers, so a lost or doubled release
  // of a big integer, a complex or a table slot fails the test that caused it.
  void TearDown() override {
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    EXPECT_EQ(value::live_bigint_count(), bigs_);
    EXPECT_EQ(value::live_complex_count(), complexes_);
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  std::size_t slots_ = 0;
  std::int64_t bigs_ = 0, complexes_ = 0;
};

TEST_F(PluginValuesTest, NumbersAndImmediates) {
  struct Case {
    const char* expr;
    PureTag tag;
  } cases[] = {
      {"2**46 - 1", PureTag::Int},     {"-2**46", PureTag::Int},    {"2**46", PureTag::BigInt},
      {"-2**46 - 1", PureTag::BigInt}, {"2**70", PureTag::BigInt},  {"-2**70", PureTag::BigInt},
      {"True", PureTag::Bool},         {"None", PureTag::Nil},      {"type('I', (int,), {})(3)", PureTag::Int},
  };
  // The cases sit on both edges of the 47-bit signed range: 2**46 - 1 and -2**46 are still
  // immediates, one step further out on either side becomes a BigInt. The int subclass instance is
  // reduced to a plain Int.
  for (const Case& c : cases) {
    std::optional<PureValue> v = to_plugin(c.expr);
    ASSERT_TRUE(v) << c.expr;
    EXPECT_TRUE(v->has_tag(c.tag)) << c.expr;
    // Back through the VM value and Python: the same number.
    PyObject* back = value_from_plugin(*v);
    // The word is not decref'd after value_from_plugin, because that call uses up the caller's
    // count. The tests that need a word afterwards clone it first.
    PyObject* expected = eval(c.expr);
    EXPECT_EQ(PyObject_RichCompareBool(back, expected, Py_EQ), 1) << c.expr << " gave " << repr(back);
    // Python holds True == 1, so equality alone would accept a bool that came back as an int.
    // Exact types are not compared, as the int subclass comes back as a plain int.
    EXPECT_EQ(Py_TYPE(back) == &PyBool_Type, Py_TYPE(expected) == &PyBool_Type) << c.expr;
    Py_DECREF(expected);
    Py_DECREF(back);
  }
  // Words are compared by bits because a NaN is unequal to itself. Both NaN signs must collapse
  // into one pattern, which differs from infinity only in its lowest bit.
  EXPECT_EQ(to_plugin("True")->bits, PureValue::boolean(true).bits);
  EXPECT_EQ(to_plugin("float('nan')")->bits, 0x7FF0000000000001ull);
  EXPECT_EQ(to_plugin("-float('nan')")->bits, 0x7FF0000000000001ull);
  EXPECT_EQ(to_plugin("float('inf')")->bits, std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(to_plugin("2.5")->as_double(), 2.5);
}

TEST_F(PluginValuesTest, ContainersAndText) {
  std::optional<PureValue> v = to_plugin("['s', b'\\x00b', (1, 2**70), {'k': [None]}]");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->has_tag(PureTag::List));
  std::vector<PureValue> items = standalone::list_block(*v)->to_vec();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(standalone::str_block(items[0])->view(), "s");
  EXPECT_TRUE(items[1].has_tag(PureTag::Bytes));
  // The zero byte counts: b'\x00b' is two bytes, so the length cannot come from a search for a
  // terminator.
  EXPECT_EQ(standalone::bytes_block(items[1])->length, 2u);
  EXPECT_TRUE(items[2].has_tag(PureTag::Tuple));
  EXPECT_TRUE(items[3].has_tag(PureTag::Dict));
  // to_vec gave each item a count of its own. They are returned here, before the list itself is
  // used up below.
  for (PureValue x : items) standalone::decref(x);
  PyObject* back = value_from_plugin(*v);
  EXPECT_EQ(repr(back), "['s', b'\\x00b', (1, 1180591620717411303424), {'k': [None]}]");
  Py_DECREF(back);

  // Equal keys from distinct Python keys: the first position, the last value.
  v = to_plugin(
      "(lambda I: {1: 'first', I(1): 'second', 2: 'x'})"
      "(type('I', (int,), {'__hash__': lambda s: 99, '__eq__': lambda s, o: s is o}))");
  ASSERT_TRUE(v);
  // In Python the dict has three entries, because I(1) hashes to 99 and equals only itself. As
  // words both keys are Int 1, so the second insert overwrites 'first' and two entries remain.
  EXPECT_EQ(standalone::dict_block(*v)->len(), 2u);
  back = value_from_plugin(*v);
  EXPECT_EQ(repr(back), "{1: 'second', 2: 'x'}");
  Py_DECREF(back);

  // A set and a complex built by the standalone side.
  PureValue set = standalone::make_set();
  standalone::set_block(set)->insert(standalone::ValueKey::int_key(4));
  back = value_from_plugin(set);
  EXPECT_EQ(repr(back), "{4}");
  Py_DECREF(back);
  back = value_from_plugin(standalone::make_complex(1.0, -2.0));
  EXPECT_EQ(repr(back), "(1-2j)");
  Py_DECREF(back);
}

TEST_F(PluginValuesTest, Refusals) {
  struct Case {
    const char* expr;
    const char* error;
  } cases[] = {
      {"{1, 2}", "TypeError(\"cannot pass value of type 'set' to a native plugin\")"},
      {"'\\ud800'", "TypeError(\"cannot pass value of type 'str' to a native plugin\")"},
      {"[1, complex(1, 2)]", "TypeError(\"cannot pass value of type 'complex' to a native plugin\")"},
      {"{2**70: 1, b'k': 3}", "TypeError(\"TypeError: unhashable type: 'bytes'\")"},
      {"{2**70: [2**71]}", nullptr},
  };
  // A null error marks the case that must succeed. The big-integer keys are there for the
  // counters: in {2**70: 1, b'k': 3} the first key is already converted when the bytes key is
  // refused, and it has to be freed on that path too.
  for (const Case& c : cases) {
    std::optional<PureValue> v = to_plugin(c.expr);
    if (!c.error) {
      ASSERT_TRUE(v) << c.expr;
      // This word is not passed to value_from_plugin, so it is released by hand, and with it the
      // big integers 2**70 and 2**71.
      standalone::decref(*v);
      continue;
    }
    EXPECT_FALSE(v) << c.expr;
    EXPECT_EQ(error_text(), c.error) << c.expr;
  }

  // Words Python has no form for.
  for (PureValue w : {PureValue::symbol(1), PureValue::type_ref(3)}) {
    EXPECT_EQ(value_from_plugin(w), nullptr);
    EXPECT_EQ(error_text(), "TypeError('cannot convert brisel_vm value: unsupported type')");
  }
  PureValue nested = standalone::make_list({PureValue::int47(1), PureValue::symbol(2)});
  EXPECT_EQ(value_from_plugin(nested), nullptr);
  EXPECT_EQ(error_text(), "TypeError('cannot convert brisel_vm value: unsupported type')");
}

TEST_F(PluginValuesTest, FunctionIndexesAndPluginObjects) {
  // Without a function table, a function-table reference of the same index.
  std::optional<Value> f = pure_value_to_py(PureValue::func_index(5));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, Value::vmfunc(5));
  // The table holds one function, so index 0 is looked up and yields 100 + 0, while index 1 is out
  // of range and falls back to the plain function reference instead of yielding 101.
  PureFunctionTable table{1, [](std::uint32_t i) { return PyLong_FromLong(100 + i); }};
  f = pure_value_to_py(PureValue::func_index(0), &table);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, Value::int47(100));
  f = pure_value_to_py(PureValue::func_index(1), &table);
  EXPECT_EQ(*f, Value::vmfunc(1));

  // A plugin object on its own becomes a NativePluginObject holding the
  // word, which goes back to a plugin as the same word; nested, it has no
  // Python form.
  PureValue handle = standalone::make_plugin_object(7, standalone::ObjectCallbacks{}, nullptr);
  PyObject* obj = value_from_plugin(standalone::clone_refcount(handle));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(Py_TYPE(obj), type_object_NativePluginObject());
  // The conversion back adds a count, released below; the object keeps its own until it is
  // decref'd, and `handle` still holds the one it was created with.
  std::optional<PureValue> back = value_to_plugin(obj);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bits, handle.bits);
  standalone::decref(*back);
  Py_DECREF(obj);
  // The new list takes over the last count of `handle`, so the handle must not be used or released
  // after this line.
  EXPECT_EQ(value_from_plugin(standalone::make_list({handle})), nullptr);
  EXPECT_EQ(error_text(), "TypeError('cannot convert brisel_vm value: unsupported type')");
}

}  // namespace
}  // namespace brisel::kiln::vm
