// The standalone globals map: order, the removal rule, value ownership,
// borrows, bulk insert from a dict and draining.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/frame/deferred_globals.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using brisel::testing::eval;

std::vector<std::string> order(const Globals& g) { return *g.names(); }

class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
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

TEST_F(GlobalsTest, InsertionOrderAndTheRemovalRule) {
  Globals g;
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(*g.insert(name, Value::int47(name[0])));
  // Re-assigning keeps the position and hands the old value back.
  std::optional<Value> previous = *g.insert("b", Value::int47(20));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->as_int(), 'b');
  EXPECT_EQ(order(g), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Removing moves the last entry into the hole.
  std::optional<Value> removed = *g.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->as_int(), 'a');
  EXPECT_EQ(order(g), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_FALSE(*g.remove("a"));
  EXPECT_FALSE(*g.remove("missing"));
  EXPECT_EQ(*g.remove("c"), Value::int47('c'));  // the last one: nothing moves
  EXPECT_EQ(order(g), (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(*g.size(), 2u);
  EXPECT_TRUE(*g.contains("b"));
  EXPECT_FALSE(*g.contains("a"));
  EXPECT_EQ(**g.get("b"), Value::int47(20));
  EXPECT_FALSE(*g.get("a"));
  std::string long_name(100, 'x');
  EXPECT_FALSE(*g.insert(long_name, Value::nil()));
  EXPECT_TRUE(*g.contains(long_name));
}

TEST_F(GlobalsTest, StoredValuesHoldTheirOwnReferences) {
  PyObject* list = eval("[1]");
  const Py_ssize_t refs = Py_REFCNT(list);
  {
    Globals g;
    EXPECT_FALSE(*g.insert("xs", *value_from_py(list)));
    EXPECT_FALSE(*g.insert("big", value::bigint_value_from_i64(std::int64_t{1} << 60)));
    std::optional<Value> copy = *g.get("xs");  // a copy: one more handle
    ASSERT_TRUE(copy);
    value_release(*copy);
    auto snap = *g.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0].first, "xs");
    for (auto& [name, v] : snap) value_release(v);
    EXPECT_EQ(Py_REFCNT(list), refs + 1);  // the table's one reference
  }
  // The map released what it held.
  EXPECT_EQ(Py_REFCNT(list), refs);
  Py_DECREF(list);
}

// What the map answered while a bulk insert held it.
struct ProbeReport {
  Globals* map = nullptr;
  int calls = 0;
  bool any_access_granted = false;
};
ProbeReport probe_report;

PyObject* probe_map(PyObject*, PyObject*) {
  Globals& g = *probe_report.map;
  ++probe_report.calls;
  probe_report.any_access_granted |= g.get("a").has_value() || g.contains("a").has_value() ||
                                     g.names().has_value() || g.insert("c", Value::nil()).has_value() ||
                                     g.remove("a").has_value();
  g.drain(nullptr);  // tolerated: does nothing on a borrowed map
  Py_RETURN_NONE;
}

TEST_F(GlobalsTest, BorrowConflictsAreReportedNotWaitedFor) {
  Globals g;
  EXPECT_FALSE(*g.insert("a", Value::int47(1)));
  probe_report = ProbeReport{&g};
  static PyMethodDef probe_def = {"probe", probe_map, METH_NOARGS, nullptr};
  PyObject* probe = PyCFunction_New(&probe_def, nullptr);
  PyObject* builtins = PyEval_GetBuiltins();
  PyDict_SetItemString(builtins, "_brisel_probe", probe);
  // A mirror whose __setitem__ reaches back into the map.
  PyObject* mirror = eval("type('Mirror', (dict,), {'__setitem__': lambda s, k, v: _brisel_probe()})()");
  ASSERT_NE(mirror, nullptr);
  PyObject* dict = eval("{'b': 2}");

  std::vector<Value> replaced;
  ASSERT_TRUE(*g.insert_from_dict(dict, mirror, replaced));
  EXPECT_EQ(probe_report.calls, 1);
  EXPECT_FALSE(probe_report.any_access_granted);
  EXPECT_FALSE(g.is_borrowed());
  EXPECT_EQ(order(g), (std::vector<std::string>{"a", "b"}));

  PyDict_DelItemString(builtins, "_brisel_probe");
  Py_DECREF(dict);
  Py_DECREF(mirror);
  Py_DECREF(probe);
}

TEST_F(GlobalsTest, BulkInsertSkipsWhatItCannotStoreAndStopsOnAFailingMirror) {
  Globals g;
  EXPECT_FALSE(*g.insert("keep", Value::int47(1)));
  PyObject* dict = eval("{'keep': 'new', 1: 'int key', 'x': [1], 'y': 2}");
  std::vector<Value> replaced;
  ASSERT_TRUE(*g.insert_from_dict(dict, nullptr, replaced));
  EXPECT_EQ(order(g), (std::vector<std::string>{"keep", "x", "y"}));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0], Value::int47(1));
  std::optional<Value> kept = *g.get("keep");
  PyObject* back = value_to_py(*kept);
  EXPECT_EQ(PyUnicode_CompareWithASCIIString(back, "new"), 0);
  Py_DECREF(back);
  value_release(*kept);

  // A mirror that refuses stops the pass with its error set.
  PyObject* frozen = eval("type('Refuse', (dict,), {'__setitem__': lambda s, k, v: 1 / 0})()");
  replaced.clear();
  PyObject* more = eval("{'p': 1, 'q': 2}");
  ASSERT_FALSE(*g.insert_from_dict(more, frozen, replaced));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ZeroDivisionError));
  PyErr_Clear();
  EXPECT_EQ(order(g), (std::vector<std::string>{"keep", "x", "y", "p"}));
  Py_DECREF(more);
  Py_DECREF(frozen);
  Py_DECREF(dict);
}

TEST_F(GlobalsTest, DrainEmptiesTheMapAndReleasesEveryValue) {
  PyObject* obj = eval("object()");
  const Py_ssize_t refs = Py_REFCNT(obj);
  Globals g;
  EXPECT_FALSE(*g.insert("o", *value_from_py(obj)));
  EXPECT_FALSE(*g.insert("big", value::bigint_value_from_i64(std::int64_t{1} << 60)));
  EXPECT_FALSE(*g.insert("s", Value::struct_handle(1)));  // no registry: nothing held
  g.drain(nullptr);
  EXPECT_EQ(*g.size(), 0u);
  EXPECT_EQ(Py_REFCNT(obj), refs);
  EXPECT_FALSE(*g.insert("o", Value::nil()));
  EXPECT_EQ(order(g), (std::vector<std::string>{"o"}));
  Py_DECREF(obj);
}

// A VM's module stores that the map takes later: every way of reading or
// changing the map takes them first, the end of the deferral takes the
// rest, and each value the map takes is a reference of its own.
TEST_F(GlobalsTest, DeferredStoresAreTakenBeforeAnyoneReadsTheMap) {
  PyObject* first = eval("['first']");
  PyObject* second = eval("['second']");
  const Py_ssize_t first_refs = Py_REFCNT(first);
  {
    Globals g;
    VM vm;
    int host = 0;
    EXPECT_FALSE(*g.insert("x", Value::int47(1)));
    vm.vm_globals.emplace("x", Value::int47(1));
    vm.vm_globals.emplace("y", Value::int47(0));
    // The VM stores `value` into entry `position` as a module store does.
    auto store = [&](std::size_t position, Value value) {
      auto entry = vm.vm_globals.begin() + static_cast<std::ptrdiff_t>(position);
      release_global_value(entry->second, nullptr);
      entry.value() = value;
      defer_global_store(vm, position);
    };
    {
      GlobalsDeferral deferral(vm, &host, &g);
      EXPECT_TRUE(defers_global_store(vm, &host));
      EXPECT_FALSE(defers_global_store(vm, &vm));
      const std::uint64_t writes = global_write_count();
      store(0, Value::int47(2));
      store(0, Value::int47(3));
      EXPECT_EQ(global_write_count(), writes);  // counted when the map takes them
      EXPECT_EQ(**g.get("x"), Value::int47(3));
      EXPECT_NE(global_write_count(), writes);
      store(1, *value_from_py(first));
      EXPECT_EQ(order(g), (std::vector<std::string>{"x", "y"}));
      store(1, *value_from_py(second));
      EXPECT_TRUE(*g.contains("y"));
      EXPECT_EQ(Py_REFCNT(first), first_refs);  // taken and replaced: nothing kept
      store(0, Value::int47(5));
    }
    EXPECT_EQ(**g.get("x"), Value::int47(5));
    EXPECT_TRUE(vm.deferred_positions.empty());
    EXPECT_EQ(vm.deferred_globals, nullptr);
    std::optional<Value> y = *g.get("y");
    ASSERT_TRUE(y);
    PyObject* back = value_to_py(*y);
    EXPECT_EQ(back, second);
    Py_XDECREF(back);
    value_release(*y);
  }
  EXPECT_EQ(Py_REFCNT(first), first_refs);
  Py_DECREF(first);
  Py_DECREF(second);
}

}  // namespace
}  // namespace brisel::kiln::vm
