// The builtin table's order and the embedded Python texts, run on the
// embedded interpreter.
#include <set>
#include <string>

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/host/builtin_table.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

class BuiltinTableTest : public ::testing::Test {
 protected:
  void SetUp() override { brisel::testing::ensure_python(); }
  // A test that provokes an exception must clear it itself. One left pending would fail here and
  // could disturb the next test's Python calls.
  void TearDown() override { EXPECT_EQ(PyErr_Occurred(), nullptr); }
};

// Checks that the Python builtins form an unbroken run at the start of the table. The index and
// the running count advance together until the first other entry; after that, a further Python
// builtin has a larger index. With two builtins, one other entry and a third builtin, the last has
// index 2 + 1 = 3 but count 2, and fails.
TEST_F(BuiltinTableTest, EightySixNamesFromAbsToImport) {
  EXPECT_EQ(kBuiltinTable.front().name, "abs");
  EXPECT_EQ(kBuiltinTable.back().name, "import");
  std::set<std::string_view> distinct;
  std::size_t python = 0;
  PyObject* builtins = PyImport_ImportModule("builtins");
  ASSERT_NE(builtins, nullptr);
  for (std::size_t i = 0; i < kBuiltinTable.size(); ++i) {
    const BuiltinEntry& e = kBuiltinTable[i];
    EXPECT_TRUE(distinct.insert(e.name).second) << e.name;
    if (e.source != BuiltinSource::PythonBuiltin) continue;
    EXPECT_EQ(i, python) << "the Python builtins come first: " << e.name;
    ++python;
    // The string copy guarantees the terminating null that the C call relies on.
    std::string name(e.name);
    EXPECT_EQ(PyObject_HasAttrString(builtins, name.c_str()), 1) << name;
  }
  Py_DECREF(builtins);
  EXPECT_EQ(python, kPythonBuiltinCount);
  // Pins the boundary by name as well, since a swap of two entries within the run would leave both
  // the count and the order check satisfied.
  EXPECT_EQ(kBuiltinTable[kPythonBuiltinCount - 1].name, "LookupError");
  EXPECT_EQ(kBuiltinTable[kPythonBuiltinCount].name, "True");
}

// Runs `check` (statements that assert) with the functions of the builtin
// texts bound in its namespace.
bool check_with(const char* text, const char* check) {
  // Gives a new reference to the namespace the text filled, or null with an exception set, which
  // is printed here so that it doesn't stay pending for TearDown.
  PyObject* ns = run_builtin_text(text);
  if (!ns) {
    PyErr_Print();
    return false;
  }
  // Without this, the update() in the check would overwrite the `__builtins__` of the check's own
  // namespace with the text's. The functions already took their builtins when they were defined,
  // so they don't miss the entry.
  PyDict_DelItemString(ns, "__builtins__");
  // The added first line makes the functions globals of the check, and it shifts line numbers in
  // tracebacks by one.
  std::string code = std::string("globals().update(fns)\n") + check;
  bool ok = brisel::testing::run_python(code.c_str(), {{"fns", ns}});
  Py_DECREF(ns);
  return ok;
}

// The recorded calls pin the order from left to right and the accumulator as first argument: 10+1
// is 11, 11+2 is 13, 13+3 is 16. The function isn't called for an empty fold or a one-element
// reduce. Passing an iterator shows that reduce needs neither a length nor a second pass.
TEST_F(BuiltinTableTest, FoldAndReduce) {
  EXPECT_TRUE(check_with(kFoldText,
                         "calls = []\n"
                         "def f(a, x):\n"
                         "    calls.append((a, x))\n"
                         "    return a + x\n"
                         "assert fold([], 0, f) == 0 and calls == []\n"
                         "assert reduce([7], f) == 7 and calls == []\n"
                         "assert fold([1, 2, 3], 10, f) == 16\n"
                         "assert calls == [(10, 1), (11, 2), (13, 3)]\n"
                         "assert reduce(iter([1, 2, 3]), f) == 6\n"
                         "try:\n"
                         "    reduce([], f)\n"
                         "    raise AssertionError('no error')\n"
                         "except ValueError as e:\n"
                         "    assert str(e) == 'reduce() of empty sequence with no initial value', e\n"
                         "assert fold.__code__.co_filename == '<string>'\n"));
}

// Entries are pairs of a spread flag and a value, so (False, [1]) stays one nested element while
// (True, [1, 2]) contributes two. Dict entries are either (False, key, value) or (True, mapping),
// and the later one wins for a repeated key. Setting list, tuple, set and dict to None in the
// check's globals must not affect the helpers.
TEST_F(BuiltinTableTest, SpreadHelpers) {
  EXPECT_TRUE(check_with(kSpreadText,
                         "e = [(True, [1, 2]), (False, 3)]\n"
                         "assert __brisel_spread_list(e) == [1, 2, 3]\n"
                         "assert __brisel_spread_tuple(e) == (1, 2, 3)\n"
                         "assert __brisel_spread_set([(True, [1, 2]), (False, 2), (False, (4,))]) == {1, 2, (4,)}\n"
                         "assert __brisel_spread_dict([(False, 'a', 1), (True, {'a': 2})]) == {'a': 2}\n"
                         "assert __brisel_spread_dict([(True, {'a': 2}), (False, 'a', 1)]) == {'a': 1}\n"
                         "assert __brisel_spread_list([(False, [1])]) == [[1]]\n"
                         "# the program's names cannot change what they build\n"
                         "list = tuple = set = dict = None\n"
                         "assert type(__brisel_spread_tuple(e)).__name__ == 'tuple'\n"));
}

TEST_F(BuiltinTableTest, LoaderHookImportsTheLoaderOnlyWhenCalled) {
  EXPECT_TRUE(check_with(kLoaderText,
                         "import sys, types\n"
                         "made = []\n"
                         "class ModuleLoader:\n"
                         "    def __init__(self, ctx):\n"
                         "        made.append(ctx)\n"
                         "    def load_brisel_module(self, path, module_name=None):\n"
                         "        return (path, module_name)\n"
                         "saved = sys.modules.get('brisel.loader')\n"
                         "sys.modules['brisel.loader'] = types.SimpleNamespace(ModuleLoader=ModuleLoader)\n"
                         "try:\n"
                         "    proxy = object()\n"
                         "    load = _make_brs_loader(proxy)\n"
                         "    assert len(made) == 1 and made[0].globals is proxy\n"
                         "    assert load('p.brs', 'm') == ('p.brs', 'm')\n"
                         "    sys.modules['brisel.loader'] = None\n"
                         "    try:\n"
                         "        _make_brs_loader(proxy)\n"
                         "        raise AssertionError('no error')\n"
                         "    except ImportError:\n"
                         "        pass\n"
                         "finally:\n"
                         "    if saved is None:\n"
                         "        del sys.modules['brisel.loader']\n"
                         "    else:\n"
                         "        sys.modules['brisel.loader'] = saved\n"));
}

// The code the build compiled is the code of the text as it stands, under
// the file name a run-time compile gives it.
TEST_F(BuiltinTableTest, BuiltCodeIsTheCompiledText) {
  // The table ends at an entry whose text is null, so the loop needs no size. The count checked at
  // the end keeps an empty or shortened table from passing unnoticed.
  std::size_t count = 0;
  for (const BuiltinTextCode* entry = kBuiltinTextCode; entry->text; ++entry, ++count) {
    PyObject* built =
        PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(entry->data), static_cast<Py_ssize_t>(entry->size));
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(PyCode_Check(built));
    // Uses the entry's own start symbol, because the same source compiled in another mode gives a
    // different code object.
    PyObject* compiled = Py_CompileString(*entry->text, "<string>", entry->start);
    ASSERT_NE(compiled, nullptr);
    // Equality of code objects doesn't take the file name into account, which is why co_filename
    // is compared separately below.
    EXPECT_EQ(PyObject_RichCompareBool(built, compiled, Py_EQ), 1);
    PyObject* file = PyObject_GetAttrString(built, "co_filename");
    ASSERT_NE(file, nullptr);
    // The UTF-8 text belongs to file, so it must be compared before the reference is dropped.
    EXPECT_STREQ(PyUnicode_AsUTF8(file), "<string>");
    Py_DECREF(file);
    Py_DECREF(compiled);
    Py_DECREF(built);
  }
  EXPECT_EQ(count, 4u);
}

// Covers both stages: the first text compiles and raises while running, the second can't be
// compiled. Each must return null with its exception still set. The clears keep the first error
// out of the second call and the second out of TearDown.
TEST_F(BuiltinTableTest, AFailingTextReportsItsError) {
  EXPECT_EQ(run_builtin_text("raise KeyError('k')"), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
  EXPECT_EQ(run_builtin_text("def ("), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SyntaxError));
  PyErr_Clear();
}

}  // namespace
}  // namespace brisel::kiln::vm
