// The standalone host: its builtins, its globals through the proxy, its 21
// operations, broadcasts and ND work.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/host/install_builtins.h"
#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

// Every expression runs in a fresh dict that holds only the builtins, so no names carry over
// between calls. The result is a new reference, or null after the Python error has been printed
// and thereby cleared.
PyObject* eval(const char* expr) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* obj = PyRun_String(expr, Py_eval_input, globals, globals);
  Py_DECREF(globals);
  if (!obj) PyErr_Print();
  return obj;
}

using brisel::testing::repr;

// Joining kind and text lets one comparison check both. "TypeError: ..." is the VM's own kind,
// while "RuntimeError: TypeError: ..." is a Python exception whose type name sits in the text.
std::string kind_and_text(const VMError& e) { return std::string(vm_error_kind_name(e.kind())) + ": " + e.text(); }

// Each test gets a new standalone host and a proxy over the same globals map, so a write through
// `g` in Python is visible through the host operations and the other way round.
class StandaloneHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(brisel::testing::own_kiln_module(), nullptr);
    host_ = install_builtins(nullptr, 0);
    // Printing comes before the assertion, so that a failed build shows its Python cause.
    if (!host_) PyErr_Print();
    ASSERT_NE(host_, nullptr);
    proxy_ = new_globals_proxy(host_->globals, nullptr, 0);
    ASSERT_NE(proxy_, nullptr);
  }
  void TearDown() override {
    // The proxy may be null here, either because SetUp stopped early or because a test cleared it,
    // hence the X form.
    Py_XDECREF(proxy_);
    host_.reset();
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // Operations may set the current globals while they run, but none may leave them set behind.
    EXPECT_FALSE(has_current_globals());
    EXPECT_FALSE(brisel::value::take_fatal_error().has_value());
  }
  // Runs Python statements with `g` (the proxy) and `kiln` bound.
  bool py(const char* code) {
    return brisel::testing::run_python(code, {{"g", proxy_}, {"kiln", brisel::testing::own_kiln_module()}});
  }
  Host host() { return as_host(host_.get()); }

  // The broadcast operation on Python expressions; "" for no operand.
  std::string broadcast(const char* target, const char* op, const char* operand, bool is_filter = false) {
    PyObject* t = eval(target);
    PyObject* o = eval(op);
    PyObject* x = *operand ? eval(operand) : nullptr;
    HostResult<PyObject*> r = host().broadcast(t, o, x, is_filter);
    Py_XDECREF(t);
    Py_XDECREF(o);
    Py_XDECREF(x);
    // Checking here, right after the call, ties left-over current globals to the broadcast that
    // left them.
    EXPECT_FALSE(has_current_globals());
    // A failure is turned into a string starting with "error", so a test table can state both
    // outcomes in one column.
    if (!r) return "error " + kind_and_text(r.error());
    std::string out = repr(*r);
    Py_DECREF(*r);
    return out;
  }

  std::unique_ptr<VMHost> host_;
  PyObject* proxy_ = nullptr;
};

// Scripts can see the order of the globals through keys(), so positions are pinned: 68 entries
// from 'abs' to 'LookupError' fill 0 to 67, the next five end at 72, 'cached' is 73, and the last
// ten fill 76 to 85 of 86.
TEST_F(StandaloneHostTest, BuiltinsInTheirOrder) {
  // freeze and thaw are the module's own functions.
  EXPECT_TRUE(py(R"(
keys = g.keys()
assert keys[0] == 'abs' and keys[67] == 'LookupError' and keys[-1] == 'import', keys
assert len(g) == 86 == len(keys) and g['freeze'] is kiln.freeze and g['thaw'] is kiln.thaw
assert keys[68:73] == ['True', 'False', 'None', 'jit', 'pure'] and keys[73] == 'cached'
assert keys[-10:] == ['fold', 'reduce', '__brisel_spread_list', '__brisel_spread_tuple', '__brisel_spread_set',
                      '__brisel_spread_dict', 'META', 'ND', 'RUNTIME', 'import'], keys[-10:]
assert list(g) == keys
assert g['len'] is len and g['True'] is True and g['None'] is None
f = lambda x: x
assert g['jit'](f) is f and g['pure'](f) is f and g['jit'] is g['pure']
assert g['fold']([], 0, lambda a, x: 1 / 0) == 0
assert g['fold']([1, 2, 3], 10, lambda a, x: a - x) == 4
assert g['reduce']([7], lambda a, x: 1 / 0) == 7
try:
    g['reduce']([], f)
    raise AssertionError
except ValueError as e:
    assert str(e) == 'reduce() of empty sequence with no initial value'
assert g['__brisel_spread_list']([(True, [1, 2]), (False, 3)]) == [1, 2, 3]
assert g['__brisel_spread_tuple']([(True, [1, 2]), (False, 3)]) == (1, 2, 3)
assert g['__brisel_spread_set']([(True, [1, 2]), (False, 2)]) == {1, 2}
assert g['__brisel_spread_dict']([(False, 'a', 1), (True, {'a': 2})]) == {'a': 2}
R = g['RUNTIME']
assert R.smallint_max == 70368744177663 and R.smallint_min == -70368744177664
assert g['ND'].thread == 'thread' and g['ND'].process == 'process' and repr(g['ND']) == 'ND(ND.process, ND.sequential, ND.thread)'
assert g['META'].main is True and type(g['META']) is kiln.BriselMeta
assert g['cached'](lambda n: n * 2)(4) == 8
)"));
}

// A repeated import must return the same namespace object. The helper module lives in a temporary
// directory, so it is found through caller_dir, and 42 shows that its code ran. Passing the path
// itself is refused.
TEST_F(StandaloneHostTest, ImportBuiltin) {
  EXPECT_TRUE(py(R"(
import json, os, tempfile
imp = g['import']
assert type(imp) is kiln.ImportLoader
ns = imp('json')
assert type(ns) is kiln.ModuleNamespace and ns.dumps is json.dumps and imp('json') is ns
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, 'helper.py')
    with open(path, 'w') as f:
        f.write('VALUE = 41 + 1\n')
    assert imp('helper', caller_dir=d).VALUE == 42
    try:
        imp(path)
        raise AssertionError('a path loaded')
    except RuntimeError as e:
        assert str(e).startswith('file paths in import() are no longer supported'), e
)"));
}

// Rebinding a name keeps its place: x stays before y after the second write, the length grows by
// one and not two, and 'print' remains at index 29. Reading an absent name, using a key that is
// not a string and deleting each raise a different exception type.
TEST_F(StandaloneHostTest, ProxyReadsAndWrites) {
  EXPECT_TRUE(py(R"(
g['x'] = 1
assert g.get('x') == 1 and g.get('nope') is None and g.get('nope', 5) == 5 and g['x'] == 1
for bad in ("g['nope']", "g[1] = 2", "1 in g", "del g['x']"):
    try:
        exec(bad)
        raise AssertionError(bad)
    except (KeyError, TypeError, NotImplementedError) as e:
        kind = {"g['nope']": KeyError, "g[1] = 2": TypeError, "1 in g": TypeError, "del g['x']": NotImplementedError}[bad]
        assert type(e) is kind, (bad, e)
n = len(g)
g['y'] = 2
g['x'] = 3
assert g.keys()[-2:] == ['x', 'y'] and g['x'] == 3 and len(g) == n + 1
g['print'] = 'mine'
assert g['print'] == 'mine' and g.keys()[29] == 'print'
)"));
}

TEST_F(StandaloneHostTest, GlobalsOperations) {
  Host h = host();
  for (const char* name : {"a", "b", "c"}) {
    // Setting returns the previous value, which is empty for a new name. Each value is the
    // character code of its name, so 'a' stores 97, and the checks below can tell the entries
    // apart.
    auto prev = h.set_global(name, Value::int47(name[0]));
    ASSERT_TRUE(prev);
    EXPECT_FALSE(*prev);
  }
  auto removed = h.delete_global("a");
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->bits, Value::int47('a').bits);
  // Removal moves the last entry into the gap: a, b, c becomes c, b. Insertion order therefore
  // does not survive a delete.
  EXPECT_TRUE(py("assert g.keys()[-2:] == ['c', 'b'], g.keys()[-3:]"));
  // Deleting an absent name succeeds with an empty result and is no error.
  auto missing = h.delete_global("a");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(h.has_global("b"));
  EXPECT_FALSE(h.has_global("a"));
  auto got = h.get_global("c");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->bits, Value::int47('c').bits);

  auto reg = h.registry();
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().text(), "Registry not available in standalone mode");
  // Without a context the captured scope refers to the host's own globals map, not to a copy of
  // it.
  ParentScope scope = h.capture_scope(nullptr);
  EXPECT_EQ(scope.kind(), ParentScope::Kind::Globals);
  EXPECT_EQ(scope.standalone_globals(), host_->globals);
  EXPECT_EQ(h.context(), nullptr);

  PyObject* d = eval("{'k': 1}");
  EXPECT_TRUE(h.update_globals(d));
  // The dict passed in must come out unchanged by the update.
  EXPECT_EQ(repr(d), "{'k': 1}");
  Py_DECREF(d);
}

// The import builtin's proxy keeps the map alive through the map's own
// `import` entry; draining the map is what lets it go.
TEST_F(StandaloneHostTest, DrainingBreaksTheLoaderCycle) {
  // A weak pointer watches the map without prolonging its life, so expired() at the end shows that
  // no owner is left.
  std::weak_ptr<Globals> weak = host_->globals;
  drain_globals(*host_->globals, nullptr);
  EXPECT_EQ(*host_->globals->size(), 0u);
  // Py_CLEAR also sets the member to null, so TearDown does not release the proxy a second time.
  Py_CLEAR(proxy_);
  host_.reset();
  EXPECT_TRUE(weak.expired());
}

// The handles made from xs and ys are used up by the addition, but the Python references stay with
// the test and are dropped at the end.
TEST_F(StandaloneHostTest, PythonObjectOperations) {
  Host h = host();
  PyObject* xs = eval("[1, 2]");
  PyObject* ys = eval("[3]");
  Value a = *value_from_py(xs);
  Value b = *value_from_py(ys);
  HostResult<Value> sum = h.call_object(HostBinaryOp::Add, a, b);  // consumes both handles
  ASSERT_TRUE(sum);
  PyObject* s = value_to_py(*sum);
  EXPECT_EQ(repr(s), "[1, 2, 3]");
  Py_DECREF(s);

  // This asks whether 3 is in [1, 2, 3], item first and container second. The sum is only read,
  // since it serves the getattr calls below and is released once after them.
  HostResult<Value> in = h.is_true(Value::int47(3), *sum);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->bits, Value::boolean(true).bits);

  // A near miss such as "apend" gets a suggestion in the error text, while "zzzzzz" resembles no
  // attribute and gets none.
  HostResult<Value> attr = h.getattr(*sum, "apend");
  ASSERT_FALSE(attr);
  EXPECT_EQ(kind_and_text(attr.error()),
            "RuntimeError: AttributeError: 'list' object has no attribute 'apend'. Did you mean 'append'?");
  HostResult<Value> far = h.getattr(*sum, "zzzzzz");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text(), "AttributeError: 'list' object has no attribute 'zzzzzz'");
  HostResult<Value> method = h.getattr(*sum, "count");
  ASSERT_TRUE(method);
  // The bound method is a counted object too and needs its own release.
  value_release(*method);
  value_release(*sum);
  Py_DECREF(xs);
  Py_DECREF(ys);

  HostResult<PyObject*> it = h.get_iter(Py_None);
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().text(), "TypeError: 'NoneType' object is not iterable");
}

TEST_F(StandaloneHostTest, Broadcasts) {
  // An empty `operand` means that none is passed, and `want` is either the repr of the result or
  // the "error" form built by broadcast().
  struct Case {
    const char *target, *op, *operand;
    bool filter;
    std::string want;
  };
  // With an operator and filter set, the original items are kept where the result is truthy: for
  // 'and' 7, 0 gives 0 and is dropped, while 3 gives 7 and stays as 3. Two sequences combine item
  // by item and keep the target's type, so (1, 2) + [10, 20] is a tuple. A list as the operator is
  // a mask, filter or not, and must hold booleans only. Functions descend into nested lists, and
  // 'not' ignores its operand.
  const Case cases[] = {
      {"[1, 2, 3]", "'//'", "2", false, "[0, 1, 1]"},
      {"[1.5, 'a']", "'//'", "2", false,
       "error RuntimeError: TypeError: unsupported operand type(s) for //: 'str' and 'int'"},
      {"[1, 2, 3, 4]", "'>'", "2", true, "[3, 4]"},
      {"(1, 2)", "'+'", "[10, 20]", false, "(11, 22)"},
      {"[1, 2, 3]", "[True, False, True]", "", false, "[1, 3]"},
      {"[1, 2, 3]", "[True, False, True]", "", true, "[1, 3]"},
      {"[1, 2]", "[1, 2]", "", false,
       "error TypeError: Mask must be a list or tuple of booleans, got list with non-boolean elements"},
      {"[1, 2]", "3", "", false, "error RuntimeError: Unsupported broadcast operation in standalone mode: 3"},
      {"[1, 2]", "'%%'", "1", false, "error RuntimeError: Unsupported broadcast operation in standalone mode: %%"},
      {"[1, [2]]", "lambda x: x * 10", "", false, "[10, [20]]"},
      {"[1, 2, 3]", "lambda x: x != 2", "", true, "[1, 3]"},
      {"[1, -2]", "'-'", "", false, "[-1, 2]"},
      {"[1, -2]", "'abs'", "", false, "[1, 2]"},
      {"[0, 1]", "'not'", "99", false, "[True, False]"},
      {"[0, 3]", "'or'", "7", false, "[7, 3]"},
      {"[0, 3]", "'and'", "7", true, "[3]"},
  };
  // One failing item fails the whole broadcast: 1.5 // 2 works, but 'a' // 2 turns the result into
  // an error and no partial list comes back.
  for (const Case& c : cases) {
    EXPECT_EQ(broadcast(c.target, c.op, c.operand, c.filter), c.want) << c.target << " " << c.op;
  }
}

// The list contains itself, so mapping over nested lists never reaches a bottom. The descent must
// end in a Python RecursionError and not exhaust the native stack.
TEST_F(StandaloneHostTest, SelfContainingListEndsInRecursionError) {
  PyObject* xs = eval("[1]");
  PyList_Append(xs, xs);
  PyObject* fn = eval("lambda x: x");
  HostResult<PyObject*> r = host().broadcast(xs, fn, nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("RecursionError: ")) << r.error().text();
  // Removing both elements cuts the list's reference to itself. Otherwise the final Py_DECREF
  // could not free it.
  PyList_SetSlice(xs, 0, 2, nullptr);
  Py_DECREF(xs);
  Py_DECREF(fn);
}

TEST_F(StandaloneHostTest, NdWork) {
  Host h = host();
  PyObject* data = eval("(1, 2, 3)");
  PyObject* inc = eval("lambda x: x + 1");
  // Both map forms must return a tuple for a tuple input.
  HostResult<PyObject*> mapped = h.broadcast_nd_map(data, inc);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(repr(*mapped), "(2, 3, 4)");
  Py_DECREF(*mapped);
  HostResult<PyObject*> single = h.nd_map(data, inc);
  ASSERT_TRUE(single);
  EXPECT_EQ(repr(*single), "(2, 3, 4)");
  Py_DECREF(*single);

  // This callable announces two parameters through `params`. The map compares that count with the
  // one it needs and reports the mismatch, although __call__ itself would accept a single
  // argument.
  PyObject* two = eval("type('F', (), {'params': ['a', 'b'], '__call__': lambda self, x: x})()");
  HostResult<PyObject*> wrong = h.nd_map(data, two);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(kind_and_text(wrong.error()), "TypeError: ~> expects a function with 1 parameters, got 2");
  HostResult<PyObject*> wrong_rec = h.nd_recursion(data, inc);  // a lambda is accepted unchecked
  ASSERT_FALSE(wrong_rec);

  // Guards are piled up until the depth reaches its limit, which brings the next recursion to the
  // limit without any real nesting. They are kept in a vector so that all stay alive during the
  // call.
  std::vector<std::unique_ptr<NdRecursionGuard>> nested;
  while (nd_recursion_depth() < kMaxNdRecursionDepth) nested.push_back(std::make_unique<NdRecursionGuard>());
  HostResult<PyObject*> deep = h.nd_recursion(data, two);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "maximum ND recursion depth exceeded");
  // The refused call must leave the counter as it found it. A stray step up or down would shift
  // the limit for later work.
  EXPECT_EQ(nd_recursion_depth(), kMaxNdRecursionDepth);
  // Destroying the guards brings the depth back to zero, where other tests expect it.
  nested.clear();
  EXPECT_EQ(nd_recursion_depth(), 0u);
  Py_DECREF(data);
  Py_DECREF(inc);
  Py_DECREF(two);
}

// Each case hides one module of the package from the import system.
TEST(StandaloneHostBuild, MissingPackageModules) {
  // These checks build hosts themselves and use no fixture, so the module has to be brought up
  // here first.
  ASSERT_NE(brisel::testing::own_kiln_module(), nullptr);
  // A None entry in sys.modules makes an import raise ModuleNotFoundError. The loader is required,
  // so the build gives null with that exception pending.
  ASSERT_TRUE(brisel::testing::run_python("import sys; sys.modules['brisel.loader'] = None"));
  EXPECT_EQ(install_builtins(nullptr, 0), nullptr);
  ASSERT_NE(PyErr_Occurred(), nullptr);
  VMError e = runtime_error_from_pyerr();
  EXPECT_TRUE(e.text().starts_with("ModuleNotFoundError: ")) << e.text();
  // Deleting the None entry, not just overwriting it, lets the next import find the module again.
  ASSERT_TRUE(brisel::testing::run_python("import sys; del sys.modules['brisel.loader']"));

  // This counts the globals of a complete host as the yardstick. The temporary host is gone by the
  // end of the statement.
  std::size_t full = *install_builtins(nullptr, 0)->globals->size();
  // The memoization module is optional: without it the host is still built and lacks exactly one
  // global, `cached`.
  ASSERT_TRUE(brisel::testing::run_python("import sys; sys.modules['brisel.cachesys.memoization'] = None"));
  std::unique_ptr<VMHost> host = install_builtins(nullptr, 0);
  ASSERT_NE(host, nullptr);
  auto names = host->globals->names();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), full - 1);
  EXPECT_EQ(std::count(names->begin(), names->end(), "cached"), 0);
  ASSERT_TRUE(brisel::testing::run_python("import sys; del sys.modules['brisel.cachesys.memoization']"));
}

}  // namespace
}  // namespace brisel::kiln::vm
