// Broadcast operations and their fast paths, driven from Python snippets:
// the operations are bound as functions of the snippets' namespace, and the
// fast paths are checked against the generic path and Python's operators.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "brisel_kiln/src/core/broadcast/class_hooks.h"
#include "brisel_kiln/src/core/broadcast/ops.h"
#include "brisel_kiln/src/core/broadcast/simd.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::core::broadcast {
namespace {

// The fast paths' "declined", as Python sees it in the snippets.
PyObject* declined_marker = nullptr;

// Turns a fast path's outcome into what a bound function must return: a new reference on success,
// or null with an exception set. A decline becomes the shared marker object, which the snippets
// compare by identity, so it can't be mistaken for an empty result list or for None.
PyObject* outcome_to_py(SimdOutcome out) {
  switch (out.kind) {
    case SimdOutcome::Kind::Declined:
      // A pending error takes the place of the marker, so the snippet raises at the call and run()
      // reports failure.
      if (PyErr_Occurred()) return nullptr;  // declining must leave no error behind
      return Py_NewRef(declined_marker);
    // No reference is added here: the one held by the outcome passes to the interpreter as the
    // function's result.
    case SimdOutcome::Kind::Done: return out.list;
    // The exception set by the fast path travels on to the snippet. Null with no exception set
    // would make the interpreter raise SystemError instead.
    case SimdOutcome::Kind::Failed: return nullptr;
  }
  // Reached only if kind holds a value outside the three cases above.
  return nullptr;
}

// Arguments are the target, the operator text and the scalar, in that order. The UTF-8 buffer
// belongs to the string a[1], which the caller keeps alive during the call, so the view needs no
// copy. A non-string operator makes the conversion fail with its own exception.
PyObject* simd_call(PyObject* const* a, bool filter) {
  Py_ssize_t len = 0;
  const char* op = PyUnicode_AsUTF8AndSize(a[1], &len);
  if (!op) return nullptr;
  std::string_view text(op, static_cast<std::size_t>(len));
  return outcome_to_py(filter ? simd_broadcast_filter(a[0], text, a[2]) : simd_broadcast_scalar(a[0], text, a[2]));
}

// The argument count is unnamed and never read, so a snippet must pass at least as many arguments
// as the body indexes. Commas in a body must sit inside parentheses: braces don't shield them from
// the preprocessor, which would see extra macro arguments.
#define BINDING(name, body) \
  PyObject* name(PyObject*, PyObject* const* a, Py_ssize_t) { body }

// These bodies return the operation's own result, so null with an exception set surfaces in the
// snippet as a raised Python exception, whose type and text raises() can compare. py_is_mask has
// to translate instead: a negative result means an error, while 0 and 1 become False and True.
BINDING(py_map, return broadcast_map(a[0], a[1]);)
BINDING(py_filter, return broadcast_filter(a[0], a[1]);)
BINDING(py_is_mask, {
  int r = is_boolean_mask(a[0]);
  return r < 0 ? nullptr : PyBool_FromLong(r);
})
BINDING(py_mask_filter, return broadcast_mask_filter(a[0], a[1]);)
BINDING(py_binary, return broadcast_binary(a[0], a[1], a[2], PyObject_IsTrue(a[3]) == 1);)
BINDING(py_over, return map_over_target(a[0], a[1]);)
BINDING(py_prepare, return prepare_broadcast_arg(a[0], a[1]);)
BINDING(py_simd, return simd_call(a, false);)
BINDING(py_simd_filter, return simd_call(a, true);)
BINDING(py_opname, {
  std::string_view name = operator_function_name(PyUnicode_AsUTF8(a[0]));
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
})

#define DEF(name, fn) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL, nullptr}
PyMethodDef kBindings[] = {
    DEF("bmap", py_map),       DEF("bfilter", py_filter),   DEF("is_mask", py_is_mask),
    DEF("mask_filter", py_mask_filter), DEF("binary", py_binary), DEF("over", py_over),
    DEF("prepare", py_prepare), DEF("simd", py_simd),       DEF("simd_filter", py_simd_filter),
    DEF("opname", py_opname),
};

// Checks shared by the snippets.
const char* kPrelude = R"(
import math, operator
nan, inf = float("nan"), float("inf")

def raises(exc, text, fn, *args):
    try:
        fn(*args)
    except exc as e:
        assert str(e) == text, (str(e), text)
    else:
        raise AssertionError(f"no {exc.__name__}: {text}")

def same(a, b):
    # value for value and type for type (repr tells 1 from 1.0 and True, -0.0 from 0.0)
    return type(a) is type(b) and repr(a) == repr(b)
)";

// Built on the first call and kept for the life of the process; callers get a borrowed pointer and
// must not release it. The same call sets declined_marker, so no fast path may be run through the
// bindings before it. Whatever a test adds to this dict is seen by each later run().
PyObject* snippet_globals() {
  static PyObject* globals = nullptr;
  if (globals) return globals;
  brisel::testing::ensure_python();
  globals = PyDict_New();
  // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own, so there is
  // nothing to release.
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  // The only instance of a throwaway class. The reference returned here is never dropped, which
  // lets outcome_to_py hand out further ones at any later time.
  declined_marker = PyRun_String("type('Declined', (), {'__repr__': lambda s: 'DECLINED'})()", Py_eval_input,
                                 globals, globals);
  PyDict_SetItemString(globals, "DECLINED", declined_marker);
  for (PyMethodDef& def : kBindings) {
    // The function object keeps a pointer to def rather than a copy, so the loop must take the
    // entries by reference and kBindings must outlive the functions.
    PyObject* fn = PyCFunction_New(&def, nullptr);
    PyDict_SetItemString(globals, def.ml_name, fn);
    // The dict holds its own reference by now; this drops the one from creation.
    Py_DECREF(fn);
  }
  // One dict serves as globals and locals, so the helpers land in it as plain entries. On failure
  // the error is printed and the dict is returned all the same, without the helpers that were not
  // yet defined.
  PyObject* r = PyRun_String(kPrelude, Py_file_input, globals, globals);
  if (!r) PyErr_Print();
  Py_XDECREF(r);
  return globals;
}

// Runs statements in a copy of the snippet namespace.
bool run(const char* code) {
  // A shallow copy: names a snippet assigns stay in its own dict and can't reach the next snippet,
  // while the objects behind the copied names are shared.
  PyObject* ns = PyDict_Copy(snippet_globals());
  PyObject* r = PyRun_String(code, Py_file_input, ns, ns);
  // The copy can go before the result is examined, since a pending exception's traceback keeps the
  // frames and globals it needs.
  Py_DECREF(ns);
  if (!r) {
    PyErr_Print();
    std::fflush(stderr);
    return false;
  }
  Py_DECREF(r);
  return true;
}

// The function tags its argument, so each result shows which objects reached it and at what depth:
// [1, (2, 3), [4]] gives four calls and keeps its shape. Exact lists and tuples keep their type,
// while subclasses, sets, dicts (by key), bytes, ranges and generators come back as lists.
// Strings, None and numbers are passed whole. The operator must be callable even when the target
// is an atom, as the last check shows with 5 and None.
TEST(BroadcastMap, ReachesEveryLevelAndKeepsAtomsWhole) {
  EXPECT_TRUE(run(R"(
f = lambda x: ("f", x)
assert bmap([1, (2, 3), [4]], f) == [f(1), (f(2), f(3)), [f(4)]]
assert bmap("abc", f) == f("abc")
assert bmap(None, f) == f(None)
assert bmap(2.5, f) == f(2.5) and bmap(True, f) == f(True)
assert bmap({3}, f) == [f(3)] and bmap({"k": 1}, f) == [f("k")]
assert bmap(b"ab", f) == [f(97), f(98)]
class Pair(tuple): pass
class Row(list): pass
assert same(bmap(Pair((1, 2)), f), [f(1), f(2)]) and same(bmap(Row([1]), f), [f(1)])
assert bmap((x for x in [1, 2]), f) == [f(1), f(2)] and bmap(range(2), f) == [f(0), f(1)]
assert same(bmap((), f), ()) and same(bmap([], f), [])
# a type named like an atom is an atom
class int_like: pass
int_like.__name__ = "int"
o = int_like()
assert bmap(o, f) == f(o)
raises(TypeError, "Broadcast operator must be callable", bmap, [1], 3)
raises(TypeError, "Broadcast operator must be callable", bmap, 5, None)
)"));
}

// Separates two ways of failing to iterate. A class without __iter__ is treated as an atom and
// handed to the function, but an __iter__ that raises KeyError must let that error through. An
// exception from the function at any depth, here at the nested 3, also ends the call with no
// partial result.
TEST(BroadcastMap, ErrorsEndTheWholeOperation) {
  EXPECT_TRUE(run(R"(
def f(x):
    if x == 3: raise ValueError("three")
    return x
raises(ValueError, "three", bmap, [1, [2, 3]], f)
class BadIter:
    def __iter__(self): raise KeyError("iter")
try:
    bmap(BadIter(), f)
    raise AssertionError("no error")
except KeyError:
    pass
# not iterable: the object itself goes to the function
class Opaque: pass
o = Opaque()
assert bmap(o, lambda x: x) is o
)"));
}

// A list that is its own only element never leads down to an atom, so the descent must stop with a
// Python exception instead of exhausting the C stack. The limit must still leave room for real
// nesting: 200 lists around 1 come back as 200 lists around 2.
TEST(BroadcastMap, SelfContainingCollectionsRaiseRecursionError) {
  EXPECT_TRUE(run(R"(
a = []; a.append(a)
for call in (lambda: bmap(a, str), lambda: binary(a, operator.add, 1, False),
             lambda: binary(a, operator.add, [1], False)):
    try:
        call()
        raise AssertionError("no RecursionError")
    except RecursionError:
        pass
# deep but finite nesting still works
deep = 1
for _ in range(200): deep = [deep]
r = bmap(deep, lambda x: x + 1)
for _ in range(200): r = r[0]
assert r == 2
)"));
}

// The condition sees the inner lists whole: append returns None, so the `or` goes on to the length
// test, and seen records what was passed. An atom behaves as a list of one, so 7 gives [7] or [].
// A tuple subclass comes back as a plain tuple here, whereas map turns it into a list. The
// identity check uses 10**30 because so large an integer is not a cached object, which makes `is`
// meaningful.
TEST(BroadcastFilter, OneLevelWithTheElementsThemselves) {
  EXPECT_TRUE(run(R"(
assert bfilter(7, lambda x: x > 5) == [7] and bfilter(7, lambda x: x > 9) == []
seen = []
assert bfilter([[1], [2, 3]], lambda x: seen.append(x) or len(x) > 1) == [[2, 3]]
assert seen == [[1], [2, 3]]
assert same(bfilter((1, 2, 3), lambda x: x != 2), (1, 3))
class Pair(tuple): pass
assert same(bfilter(Pair((1, 2)), bool), (1, 2))
assert same(bfilter({1}, bool), [1])
x = 10**30
assert bfilter([x], lambda v: True)[0] is x
raises(TypeError, "Filter condition must be callable", bfilter, [1], 1)
raises(ZeroDivisionError, "division by zero", bfilter, [0], lambda v: 1 / v)
)"));
}

// An empty list or tuple counts as a mask, but [1, 0] does not, although 1 == True in Python: the
// elements must be real booleans. The result's type follows the target and not the mask, so a
// tuple filtered by a list stays a tuple, and sets and ranges give lists.
TEST(BroadcastMask, MasksAndMaskFilters) {
  EXPECT_TRUE(run(R"(
assert is_mask([]) and is_mask(()) and is_mask([True, False]) and is_mask((True,))
assert not is_mask([1, 0]) and not is_mask([True, 1]) and not is_mask({True}) and not is_mask(True)
assert same(mask_filter((1, 2, 3), [True, False, True]), (1, 3))
assert same(mask_filter([1, 2, 3], (False, False, True)), [3])
assert same(mask_filter({1}, [True]), [1])
assert same(mask_filter(range(3), [True, False, True]), [0, 2])
raises(TypeError, "Cannot filter int with boolean mask", mask_filter, 5, [True])
raises(ValueError, "Mask size mismatch: target has 2 elements, mask has 1", mask_filter, [1, 2], [True])
raises(TypeError, "Mask must be a list or tuple of booleans", mask_filter, [1, 2], [1, 0])
)"));
}

// With nested targets each row meets the whole operand: [1, 2] and [3, 4] with [10, 20] give 1+10,
// 2+20 and 3+10, 4+20. The sizes are therefore compared row by row, and a bare 3 among the rows is
// refused. The last argument asks for filtering, but it selects elements only with a scalar
// operand; against [0, 5, 1] the comparisons 1>0, 2>5 and 3>1 are themselves the result.
TEST(BroadcastBinary, ElementWiseAndScalarForms) {
  EXPECT_TRUE(run(R"(
add, gt = operator.add, operator.gt
assert binary([[1, 2], [3, 4]], add, [10, 20], False) == [[11, 22], [13, 24]]
assert same(binary(((1, 2), (3, 4)), add, (10, 20), False), ((11, 22), (13, 24)))
assert same(binary([], add, [], False), [])
raises(ValueError, "Broadcast size mismatch: 2 vs 1", binary, [[1, 2], [3, 4]], add, [10], False)
raises(TypeError, "Cannot broadcast set with list", binary, {1}, add, [1], False)
raises(TypeError, "Cannot broadcast int with list", binary, [[1, 2], 3], add, [10, 20], False)
# filters: a scalar operand selects, a sequence operand gives the comparisons themselves
assert binary([1, 2, 3], gt, 1, True) == [2, 3]
assert binary([1, 2, 3], gt, [0, 5, 1], True) == [True, False, True]
assert binary([[1, 5], (7,)], add, 1, False) == [[2, 6], (8,)]
assert binary(5, add, 1, False) == 6
raises(TypeError, "unsupported operand type(s) for +: 'int' and 'str'", binary, [1], add, "a", False)
)"));
}

// Unlike map, this stops after one level, so [[1], [2]] calls the function with [1] and [2] rather
// than with 1 and 2. Bytes go to the function whole here, where map would walk through their
// integers.
TEST(BroadcastOverTarget, OneLevelPerElementCall) {
  EXPECT_TRUE(run(R"(
f = lambda x: ("f", x)
assert same(over((1, 2), f), (f(1), f(2)))
assert over([[1], [2]], f) == [f([1]), f([2])]
assert over(b"ab", f) == f(b"ab") and over(3, f) == f(3)
assert over(None, f) == f(None)
class Pair(tuple): pass
assert same(over(Pair((1,)), f), [f(1)])
)"));
}

// Stand-ins for the VMFunction and BriselStruct classes behind the
// registration table.
PyTypeObject* fake_vmfunction = nullptr;
PyTypeObject* fake_struct = nullptr;
// This and the two type pointers above are borrowed from the shared snippet namespace, which is
// never released. They stay null until the prepare test fills them.
PyObject* fake_copy = nullptr;

// The lambdas capture nothing, so they convert to plain function pointers, and they read the
// globals at each call. The table can thus be a constant built before the interpreter and the fake
// classes exist.
const BroadcastClassOps kFakeClasses = {
    [] { return fake_vmfunction; },
    [] { return fake_struct; },
    [](PyObject* obj) { return PyObject_CallOneArg(fake_copy, obj); },
};

// Runs the same struct through the operations with and without the class table. copy_struct enters
// the copy in memo before it copies the fields, so the cycle s.fields[1] = s ends as c.fields[1]
// is c instead of recursing forever. Five operations call record once each, hence the five
// received copies. A VM function, or an instance of a subclass, gets the original object.
TEST(BroadcastPrepare, StructElementsAreCopiedExceptForVmFunctions) {
  // The fakes live in the shared namespace so that their types outlive the
  // snippets.
  PyObject* ns = snippet_globals();
  PyObject* r = PyRun_String(R"(
class FakeVMFunction:
    def __call__(self, x): return x
class FakeStruct:
    def __init__(self, *fields): self.fields = list(fields)
def copy_struct(s, memo=None):
    memo = {} if memo is None else memo
    if id(s) in memo: return memo[id(s)]
    c = memo[id(s)] = FakeStruct()
    c.fields = [copy_struct(v, memo) if isinstance(v, FakeStruct) else v for v in s.fields]
    return c
)",
                             Py_file_input, ns, ns);
  ASSERT_NE(r, nullptr);
  Py_DECREF(r);
  // Without the table nothing is a struct or a VM function.
  ASSERT_TRUE(run("s = FakeStruct(1)\nassert prepare(lambda x: x, s) is s"));
  // PyDict_GetItemString returns borrowed references, so these need no release. All three pointers
  // are set before the table is installed, because its hooks hand them out as they are.
  fake_vmfunction = reinterpret_cast<PyTypeObject*>(PyDict_GetItemString(ns, "FakeVMFunction"));
  fake_struct = reinterpret_cast<PyTypeObject*>(PyDict_GetItemString(ns, "FakeStruct"));
  fake_copy = PyDict_GetItemString(ns, "copy_struct");
  install_broadcast_class_ops(&kFakeClasses);
  EXPECT_TRUE(run(R"(
class SubVM(FakeVMFunction): pass
shared = [1]
s = FakeStruct(shared, None); s.fields[1] = s
received = []
def record(x):
    received.append(x)
    return x
bmap([s], record); bfilter([s], record); over([s], record); bmap(s, record)
binary(s, lambda a, b: record(a), 0, False)
assert len(received) == 5
for c in received:
    assert c is not s and isinstance(c, FakeStruct)
    assert c.fields[0] is shared and c.fields[1] is c  # shape kept, non-struct fields shared
# the filter keeps the element itself, not the copy
assert bfilter([s], lambda x: True)[0] is s
for vm in (FakeVMFunction(), SubVM()):
    assert bmap([s], vm) == [s] and bmap([s], vm)[0] is s and over([s], vm)[0] is s
assert prepare(FakeVMFunction(), s) is s and prepare(record, 5) == 5
)"));
  // Takes the table out again, so tests that run later in the process see no struct classes. The
  // check above is an EXPECT and not an ASSERT, so this line is reached even when the snippet
  // fails.
  install_broadcast_class_ops(nullptr);
}

// Each case gives target, operator, scalar and expected result, with D for a decline. The
// conditional in the assert picks the comparison: identity for the marker, same() otherwise, so 2
// in place of 2.0 fails. A list subclass is accepted and yields a plain list, but one with its own
// __iter__ is declined, since its iteration may differ from its stored items.
TEST(BroadcastFastPath, KnownResultsAndDeclines) {
  // The integer cases sit at the 64-bit edge: 2**62 * 2 is 2**63, one too many, so it declines,
  // while (-2)**63 just fits. -2**63 // -1 overflows too, yet the remainder is plainly 0. Division
  // and remainder follow Python's floor: -7 // 2 is -4 and 7 % -3 is -2. 2**53 + 1 has no exact
  // double, so mixing it with floats declines. The first item decides how a list is read: [1.5,
  // True, 2] becomes floats, [1, True] declines.
  EXPECT_TRUE(run(R"(
D = DECLINED
class Ints(list): pass
class OwnIter(list):
    def __iter__(self): return iter([0])
cases = [
    ([1, 2, 3], "*", 2, [2, 4, 6]), ([1, 2, 3], "/", 2, [0.5, 1.0, 1.5]),
    ([1, 2, 3], "/", 0, D), ([1, 2, 3], "*", 2.5, D),
    ([-7, 7], "//", 2, [-4, 3]), ([-7, 7], "//", -2, [3, -4]),
    ([-7, 7], "%", 3, [2, 1]), ([-7, 7], "%", -3, [-1, -2]),
    ([-1.5, 1.5], "%", 2.0, [0.5, 1.5]), ([-1.5, 1.5], "%", -2.0, [-1.5, -0.5]),
    ([-1.5, 1.5], "//", 2.0, [-1.0, 0.0]), ([1.0, -1.0], "//", 0.1, [9.0, -10.0]),
    ([2**62], "*", 2, D), ([-2**63], "//", -1, D), ([-2**63], "%", -1, [0]),
    ([2**63 - 1], "+", 1, D), ([-2**63], "-", 1, D), ([2**64], "+", 1, D),
    ([2, 3], "**", 3, [8, 27]), ([2, 3], "**", -1, D), ([0], "**", 0, [1]),
    ([3], "**", 40, D), ([1], "**", 2**40, [1]), ([-2], "**", 63, [-2**63]),
    ([2**53], "/", 3, [2**53 / 3]), ([2**53 + 1], "/", 3, D), ([1], "/", 2**53 + 1, D),
    ([0.0], "**", -1.0, D), ([-8.0], "**", 1 / 3, D), ([10.0], "**", 400.0, D),
    ([-2.0, 0.5], "**", 3, [-8.0, 0.125]), ([1e-300], "**", 2.0, [0.0]),
    ([1.0, nan], "==", 1.0, [True, False]), ([1.0, nan], "!=", 1.0, [False, True]),
    ([1.0, 2.0], "+", True, [2.0, 3.0]), ([1.0], "<", 2**53 + 1, D), ([1.0], "+", 1.0 + 0j, D),
    ([True, 2], "+", 1, D), ([1, True], "+", 1, D), ([1.5, True, 2], "+", 1, [2.5, 2.0, 3.0]),
    ([1.5, 2], "+", 1, [2.5, 3.0]), ([1.5, 2**53], "*", 2, [3.0, 2.0**54]), ([1.5, 2**53 + 1], "==", 0, D),
    ([1.5, "2"], "+", 1, D),
    ([], "+", 1, D), ((1, 2), "+", 1, D), ([1, 2], "&", 1, D), ([1, 2], "and", 1, D),
    (Ints([1, 2]), "+", 1, [2, 3]), (OwnIter([1, 2]), "+", 1, D), ([1, 2], "+", [1, 2], D),
]
for target, op, s, want in cases:
    got = simd(target, op, s)
    assert got is want if want is D else same(got, want), (target, op, s, got, want)
nan_obj = float("nan")
assert simd_filter([1.0, nan_obj], "!=", 1.0)[0] is nan_obj
filters = [
    ([5, 1, 7], ">", 4, [5, 7]), ([5, 1, 7], "+", 4, D), ([1.0, 2.0], ">", 5, []),
    ([1.5, 2.5], ">", 2, [2.5]), ([1.5, 2, False], ">=", 0, [1.5, 2.0, 0.0]), ([1, 2], ">", 1.5, D),
    ([True], "==", 1, D),
]
for target, op, s, want in filters:
    got = simd_filter(target, op, s)
    assert got is want if want is D else same(got, want), (target, op, s, got, want)
    if want is not D:
        # Items of the list's own kind are kept as they are.
        kind = type(target[0])
        assert all(a is b for a, b in zip(got, [x for x in target if x in got]) if type(b) is kind)
)"));
}

// Long lists are worked through in pieces: every piece must land in its
// place, and a decline or an error in a late piece must release what the
// earlier pieces built.
TEST(BroadcastFastPath, LongListsWholeOrDeclined) {
  // For n = 1537, -n // 2 floors to -769, so the range has 1538 items. The leak check uses 10**12
  // because it lies outside the small-integer cache and its reference count moves only with real
  // uses. Its list is spoiled at the very end, by a float or by an overflowing 2**63 - 1, after
  // many sums exist. Were those sums kept, five rounds would leave far more than the n // 2 blocks
  // allowed as slack.
  EXPECT_TRUE(run(R"(
import sys
D = DECLINED
for n in (1000, 1537):
    ints = list(range(-n // 2, n - n // 2))
    floats = [x / 4 for x in ints]
    for target, op, s in [(ints, "*", 3), (ints, "//", -7), (ints, "/", 2), (ints, "<", 5),
                          (floats, "-", 0.5), (floats, "%", 3.0), (floats, ">=", 1.0)]:
        fn = getattr(operator, opname(op))
        assert same(simd(target, op, s), [fn(x, s) for x in target]), (n, op)
        if op in ("<", ">="):
            got = simd_filter(target, op, s)
            want = [x for x in target if fn(x, s)]
            assert same(got, want) and all(a is b for a, b in zip(got, want)), (n, op)
    # the last element spoils the list
    for bad in (True, 1.0, 2**64, "x"):
        assert simd(ints + [bad], "+", 1) is D and simd_filter(ints + [bad], ">", 0) is D
    assert same(simd(floats + [1], "+", 1.0), [x + 1.0 for x in floats] + [2.0])
    assert simd(floats + ["x"], "+", 1.0) is D
    assert simd(ints + [2**62], "*", 2) is D and simd(ints + [3], "**", 40) is D
    big = 10**12
    spoiled = [big] * n + [1.5]
    before, blocks = sys.getrefcount(big), sys.getallocatedblocks()
    for _ in range(5):
        assert simd(spoiled, "+", 1) is D and simd_filter(spoiled, ">", 0) is D
        assert simd(spoiled[:-1] + [2**63 - 1], "+", 1) is D
    assert sys.getrefcount(big) == before
    assert sys.getallocatedblocks() - blocks < n // 2, sys.getallocatedblocks() - blocks
)"));
}

// Random lists against the generic path and Python's own operators: any
// result a fast path gives is theirs, element for element and type for type.
TEST(BroadcastFastPath, AgreesWithTheGenericPathOnRandomLists) {
  // The seed is fixed, so each run draws the same lists. python_result returns the string "raises"
  // when Python raises, which no list equals, so a fast path that answers there fails the test.
  // The generic path is compared only for lists of one type, because a mixed list led by a float
  // is read as floats. The closing counts, over 1000 scalar and over 300 filter results, stop the
  // test from passing on declines alone.
  EXPECT_TRUE(run(R"(
import random
rng = random.Random(20240601)
OPS = ["+", "-", "*", "/", "//", "%", "**", "<", "<=", ">", ">=", "==", "!="]
COMPARE = OPS[7:]
EDGE_INTS = [0, 1, -1, 2, -2, 3, 7, -7, 2**31, -2**31, 2**53, 2**53 + 1, -2**53 - 1,
             2**62, 2**63 - 1, -2**63, -2**63 + 1, 2**63, -2**63 - 1]
EDGE_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 0.1, 1e300, -1e300, 5e-324, inf, -inf, nan, 2.0**63]

def rand_int():
    r = rng.random()
    if r < 0.4: return rng.choice(EDGE_INTS)
    if r < 0.7: return rng.randint(-20, 20)
    return rng.randint(-2**63, 2**63 - 1)

def rand_float():
    r = rng.random()
    if r < 0.4: return rng.choice(EDGE_FLOATS)
    if r < 0.7: return float(rng.randint(-20, 20)) / rng.choice([1, 2, 4, 3])
    return rng.uniform(-1e6, 1e6)

def rand_list():
    n = rng.randint(0, 40)
    kind = rng.random()
    if kind < 0.4: return [rand_int() for _ in range(n)]
    if kind < 0.8: return [rand_float() for _ in range(n)]
    pool = [rand_int, rand_float, lambda: rng.choice([True, False])]
    return [rng.choice(pool)() for _ in range(n)]

def rand_scalar():
    r = rng.random()
    if r < 0.4: return rand_int() if rng.random() < 0.5 else rng.randint(-5, 5)
    if r < 0.9: return rand_float()
    return rng.choice([True, False])

def python_result(fn, target, s):
    try:
        return [fn(x, s) for x in target]
    except (ArithmeticError, ValueError):
        return "raises"

# A list whose first item is a float is read as floats (its ints and bools
# too): the results are those of its items as floats; a list of one kind
# gives what the generic path gives.
def as_read(target):
    return [float(x) for x in target] if target and type(target[0]) is float else target

done = {"scalar": 0, "filter": 0}
for _ in range(4000):
    target, op, s = rand_list(), rng.choice(OPS), rand_scalar()
    fn = getattr(operator, opname(op))
    one_kind = all(type(x) is type(target[0]) for x in target)
    fast = simd(target, op, s)
    if fast is not DECLINED:
        done["scalar"] += 1
        expected = python_result(fn, as_read(target), s)
        assert same(fast, expected), (target, op, s, fast, expected)
        if one_kind:
            assert same(fast, binary(target, fn, s, False)), (target, op, s, fast)
    if op in COMPARE:
        fast = simd_filter(target, op, s)
        if fast is not DECLINED:
            done["filter"] += 1
            assert same(fast, [x for x in as_read(target) if fn(x, s)]), (target, op, s, fast)
            kept = [x for x in target if fn(x, s)]
            assert len(fast) == len(kept) and all(a is b for a, b in zip(fast, kept) if type(b) is type(target[0]))
            if one_kind:
                assert same(fast, binary(target, fn, s, True)), (target, op, s, fast)
assert done["scalar"] > 1000 and done["filter"] > 300, done
)"));
}

}  // namespace
}  // namespace brisel::kiln::core::broadcast
