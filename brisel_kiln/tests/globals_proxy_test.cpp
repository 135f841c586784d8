// GlobalsProxy over a standalone Globals map, driven from Python code on the
// embedded interpreter.
#include <memory>

#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

class GlobalsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    // The number of object-table slots in use is recorded so that TearDown can tell whether the
    // test left a handle behind.
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override {
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  std::size_t slots_ = 0;
};

TEST_F(GlobalsProxyTest, ReadsAndWritesTheMap) {
  auto globals = std::make_shared<Globals>();
  // The star unwraps the result; what remains is the optional previous value, empty for a new
  // name.
  EXPECT_FALSE(*globals->insert("abs", Value::int47(1)));
  PyObject* proxy = new_globals_proxy(globals, nullptr, 0);
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(is_globals_proxy(proxy));
  // Among the rules the script pins down: assigning to an existing name keeps its position, and an
  // iterator works on the names as they were when it was made, so `it` lacks 'z'. update ignores a
  // list of pairs and skips the key 1 of a dict, whereas indexing with 1 raises TypeError.
  // Deletion is refused.
  EXPECT_TRUE(brisel::testing::run_python(
      "assert type(g).__name__ == 'GlobalsProxy' and type(g).__module__ == 'builtins'\n"
      "g['x'] = 1\n"
      "assert g.get('x') == 1 and g['x'] == 1\n"
      "assert g.get('nope') is None and g.get('nope', 5) == 5 and g.get('nope', None) is None\n"
      "try:\n"
      "    g['nope']\n"
      "    raise AssertionError('no KeyError')\n"
      "except KeyError as e:\n"
      "    assert e.args == ('nope',)\n"
      "for bad in ('g[1] = 2', '1 in g', 'g[1]', 'g.get(1)'):\n"
      "    try:\n"
      "        exec(bad, {'g': g})\n"
      "        raise AssertionError(bad)\n"
      "    except TypeError as e:\n"
      "        assert 'PyString' in str(e), e\n"
      "try:\n"
      "    del g['x']\n"
      "    raise AssertionError('deleted')\n"
      "except NotImplementedError:\n"
      "    pass\n"
      "assert 'x' in g and 'nope' not in g and len(g) == 2\n"
      "g['y'] = [1, 2]\n"
      "g['x'] = 'again'\n"
      "assert g.keys() == ['abs', 'x', 'y'] and list(g) == g.keys()\n"
      "assert g.items() == [('abs', 1), ('x', 'again'), ('y', [1, 2])]\n"
      "it = iter(g)\n"
      "g['z'] = 3\n"
      "assert list(it) == ['abs', 'x', 'y']\n"
      "assert g.update([('a', 1)]) is None and 'a' not in g\n"
      "assert g.update({1: 2, 'a': 3}) is None\n"
      "assert g.keys() == ['abs', 'x', 'y', 'z', 'a'] and g['a'] == 3\n"
      "import inspect\n"
      "assert str(inspect.signature(type(g).get)) == '(self, /, key, default=None)'\n",
      {{"g", proxy}}));
  // The map itself saw every write.
  EXPECT_EQ(**globals->get("a"), Value::int47(3));
  // These are abs, x, y, z and a; the ignored and skipped writes added nothing.
  EXPECT_EQ(*globals->size(), 5u);
  Py_DECREF(proxy);
  PyGC_Collect();
  // With the proxy gone only the test's own pointer is left. A higher count would mean that
  // something still shares the map.
  EXPECT_EQ(globals.use_count(), 1);
}

TEST_F(GlobalsProxyTest, MirrorReceivesEveryWrite) {
  auto globals = std::make_shared<Globals>();
  PyObject* mirror = PyDict_New();
  PyObject* proxy = new_globals_proxy(globals, mirror, 0);
  ASSERT_NE(proxy, nullptr);
  // The mirror gets the very same object as the map, and the key 3 that the map skips is left out
  // of the mirror too.
  EXPECT_TRUE(brisel::testing::run_python(
      "obj = object()\n"
      "g['a'] = obj\n"
      "assert m['a'] is obj and g['a'] is obj\n"
      "g.update({'b': 2, 3: 'skipped'})\n"
      "assert m == {'a': obj, 'b': 2}\n"
      "'a' in g\n",
      {{"g", proxy}, {"m", mirror}}));
  Py_DECREF(proxy);
  Py_DECREF(mirror);

  // A mirror that refuses: the map keeps the new value, the error propagates.
  PyObject* refusing = nullptr;
  {
    PyObject* ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    // A dict subclass whose __setitem__ divides by zero. It fails only if the proxy writes through
    // the overridden method, which PyDict_SetItem would bypass.
    refusing = PyRun_String("type('R', (dict,), {'__setitem__': lambda s, k, v: 1 / 0})()", Py_eval_input, ns, ns);
    Py_DECREF(ns);
  }
  ASSERT_NE(refusing, nullptr);
  proxy = new_globals_proxy(globals, refusing, 0);
  // The map is written before the mirror. In the update, the map takes 'd', the mirror raises, and
  // the pass ends before it reaches 'e'.
  EXPECT_TRUE(brisel::testing::run_python(
      "try:\n"
      "    g['c'] = 1\n"
      "    raise AssertionError('no error')\n"
      "except ZeroDivisionError:\n"
      "    pass\n"
      "assert g['c'] == 1\n"
      "try:\n"
      "    g.update({'d': 1, 'e': 2})\n"
      "    raise AssertionError('no error')\n"
      "except ZeroDivisionError:\n"
      "    pass\n"
      "assert 'd' in g and 'e' not in g\n",
      {{"g", proxy}}));
  Py_DECREF(proxy);
  Py_DECREF(refusing);
}

TEST_F(GlobalsProxyTest, BoundToItsThreadAndNotConstructible) {
  auto globals = std::make_shared<Globals>();
  PyObject* proxy = new_globals_proxy(globals, nullptr, 0);
  ASSERT_NE(proxy, nullptr);
  // An exception in the other thread would not reach this script by itself, so the thread records
  // it in `seen`, which is checked after the join.
  EXPECT_TRUE(brisel::testing::run_python(
      "import threading\n"
      "seen = []\n"
      "def use():\n"
      "    try:\n"
      "        len(g)\n"
      "    except BaseException as e:\n"
      "        seen.append((type(e).__name__, str(e)))\n"
      "t = threading.Thread(target=use)\n"
      "t.start(); t.join()\n"
      "assert seen and seen[0][0] == 'PanicException', seen\n"
      "assert 'GlobalsProxy' in seen[0][1], seen\n"
      "try:\n"
      "    type(g)()\n"
      "    raise AssertionError('constructed')\n"
      "except TypeError:\n"
      "    pass\n",
      {{"g", proxy}}));
  // The start value 7 shows that the call writes the id, since 0 is what new_globals_proxy was
  // given.
  std::uint64_t id = 7;
  EXPECT_EQ(globals_of_proxy(proxy, &id), globals);
  EXPECT_EQ(id, 0u);
  Py_DECREF(proxy);
  PyGC_Collect();  // the test's namespace held the proxy in a cycle
  // The pointer returned by globals_of_proxy was a temporary and is gone by now, so it does not
  // add to the count.
  EXPECT_EQ(globals.use_count(), 1);
}

}  // namespace
}  // namespace brisel::kiln::vm
