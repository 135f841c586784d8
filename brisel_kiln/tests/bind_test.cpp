// The binding layer through its probe classes, on the embedded interpreter.
#include <thread>

#include <gtest/gtest.h>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/tests/bind_probe.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::bind_probe {
namespace {

using testing::run_python;

// Valid because a type object starts with the ordinary object header. No reference is added.
PyObject* as_obj(PyTypeObject* tp) { return reinterpret_cast<PyObject*>(tp); }

// Runs a Python snippet with the probe classes bound to their names, and returns false if a class
// can't be created or the snippet fails. Fresh, Flaky and Orphan are left out on purpose: type
// cells last for the whole process, and their own tests need the first request.
bool run_with_probes(const char* code) {
  // The interpreter must be running before the getters create any type.
  testing::ensure_python();
  PyTypeObject* types[] = {type_object_Probe(), type_object_Bound(), type_object_Open(), type_object_Derived(),
                           type_object_Sealed()};
  for (PyTypeObject* tp : types) {
    if (!tp) {
      PyErr_Print();
      return false;
    }
  }
  PyObject* panic = bind::panic_type();
  // The indices follow the order of the types array, so the two lists have to change together.
  return run_python(code, {{"Probe", as_obj(types[0])},
                           {"Bound", as_obj(types[1])},
                           {"Open", as_obj(types[2])},
                           {"Derived", as_obj(types[3])},
                           {"Sealed", as_obj(types[4])},
                           {"PanicException", panic}});
}

// Checks what Python sees of each ClassSpec: names, docs, signatures, finality, the instance dict,
// the base class and computed class attributes. Sub(1, 2, k=3) has tag 2 because open_new counts
// only positional arguments.
TEST(BindClass, IdentityDocsAndFlags) {
  EXPECT_TRUE(run_with_probes(R"(
import weakref
assert Probe.__module__ == 'brisel._kiln' and Probe.__qualname__ == 'Probe'
assert Bound.__module__ == 'builtins' and Bound.__name__ == 'Bound'
assert Probe.__text_signature__ == '(value=0, payload=None)', Probe.__text_signature__
assert Probe.__doc__ == 'A probe of the binding layer.'
assert Bound.__doc__ is None and Bound.__text_signature__ == '()'
assert Sealed.__doc__ is None and Sealed.__text_signature__ is None
assert Probe.add.__text_signature__ == '($self, amount, times=1)', Probe.add.__text_signature__
assert Probe.add.__doc__ == 'Adds amount times times.'
assert Probe.get.__text_signature__ == '($self)'
assert Probe.gather.__text_signature__ == '($self, *items)'

# final classes refuse to be bases; subclassable ones accept
for final in (Probe, Bound, Sealed, Derived):
    try:
        type('X', (final,), {})
    except TypeError:
        pass
    else:
        raise AssertionError(final)
class Sub(Open):
    pass
s = Sub(1, 2, k=3)
assert s.tag() == 2 and isinstance(s, Open)

# no constructor: the class cannot be called
try:
    Sealed()
except TypeError as e:
    assert 'cannot create' in str(e), e
else:
    raise AssertionError('Sealed() worked')

# no weak references, for direct instances of every class
for obj in (Probe(), Bound(), Open(), Derived()):
    try:
        weakref.ref(obj)
    except TypeError:
        pass
    else:
        raise AssertionError(type(obj))

# only the class with an instance dict takes new attributes
o = Open()
o.anything = 5
assert o.__dict__ == {'anything': 5}
p = Probe()
try:
    p.anything = 5
except AttributeError:
    pass
else:
    raise AssertionError('Probe took a new attribute')

# a base other than object: inherited methods read the base's state
d = Derived(tag=4)
assert Derived.__mro__ == (Derived, Open, object)
assert isinstance(d, Open) and d.tag() == 4 and d.extra() == 7

# class attributes are computed after the type exists: ZERO is a Probe
assert type(Probe.ZERO) is Probe and Probe.ZERO.get() == 0
)"));
}

// Each failing call must raise TypeError with the exact text, except p.get(1), whose message comes
// from the interpreter and is not compared. None of them may change p: it still holds 1 at the
// end, so adding 2 * 3 gives 7 and adding 1 * 2 then gives 9.
TEST(BindArgs, MessagesReadLikeTheInterpreters) {
  EXPECT_TRUE(run_with_probes(R"(
p = Probe(1)
cases = [
    (lambda: p.add(), "Probe.add() missing 1 required positional argument: 'amount'"),
    (lambda: p.add(1, 2, 3), "Probe.add() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: p.level(1, 2), "Probe.level() takes 1 positional argument but 2 were given"),
    (lambda: p.add(1, amount=2), "Probe.add() got multiple values for argument 'amount'"),
    (lambda: p.add(1, step=2), "Probe.add() got an unexpected keyword argument 'step'"),
    (lambda: p.gather(1, x=2), "Probe.gather() got an unexpected keyword argument 'x'"),
    (lambda: Probe(1, 2, 3), "Probe.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: Probe(**{'value': 1, 'size': 2}), "Probe.__new__() got an unexpected keyword argument 'size'"),
    (lambda: Bound(1), "Bound.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: p.get(1), None),
]
for call, text in cases:
    try:
        call()
    except TypeError as e:
        assert text is None or str(e) == text, (str(e), text)
    else:
        raise AssertionError(text)

# keyword and positional forms bind the same way; *items collects the rest
assert p.add(amount=2, times=3) == 7 and p.add(1, times=2) == 9
assert p.gather() == () and p.gather(1, 'a') == (1, 'a')
)"));
}

// A failed conversion keeps its exception type and gains a note naming the argument or property.
// The limits tried are those of a 32-bit integer: 2**31 - 1 and -2**31 pass, while 2**31 fails the
// range check. The last same_kind call is true because both probes hold 0.
TEST(BindConvert, ConversionErrorsCarryTheArgumentName) {
  EXPECT_TRUE(run_with_probes(R"(
p = Probe()
def fails(call, kind, text):
    try:
        call()
    except kind as e:
        assert text is None or str(e) == text, (str(e), text)
        return e.__notes__
    raise AssertionError(text)

assert fails(lambda: p.level(2**31), OverflowError,
             'out of range integral type conversion attempted') == ["while processing 'n'"]
assert p.level(-2**31) == -2**31 and p.level(2**31 - 1) == 2**31 - 1
# beyond 64 bits the interpreter's own overflow error, still with the note
notes = fails(lambda: p.level(2**70), OverflowError, None)
assert notes == ["while processing 'n'"]
assert fails(lambda: p.text(3), TypeError, "'int' object is not an instance of 'PyString'") == [
    "while processing 's'"]
fails(lambda: p.flag(None), TypeError, "'None' is not an instance of 'PyBool'")
fails(lambda: p.flag(1), TypeError, "'int' object is not an instance of 'PyBool'")
assert p.flag(True) is True and p.flag(False) is False
fails(lambda: p.same_kind(Open()), TypeError, "'Open' object is not an instance of 'Probe'")
assert p.same_kind(Probe(0)) is True
# property values get the property's name in the note
def set_label():
    p.label = 5
assert fails(set_label, TypeError, "'int' object is not an instance of 'PyString'") == [
    "while processing 'label'"]
p.label = 'ok'
assert p.label == 'ok'
)"));
}

// Writing to value fails for want of a setter, and deleting fails for all three properties,
// including the two that can be set. The final check shows that the refused operations left the
// value at 3.
TEST(BindProperty, ReadOnlyAndNoDeleter) {
  EXPECT_TRUE(run_with_probes(R"(
p = Probe(3)
assert p.value == 3
try:
    p.value = 4
except AttributeError as e:
    assert 'not writable' in str(e), e
else:
    raise AssertionError('read-only property was set')
for name in ('value', 'payload', 'label'):
    try:
        delattr(p, name)
    except AttributeError as e:
        assert str(e) == 'property has no deleter', e
    else:
        raise AssertionError(name)
assert p.value == 3
)"));
}

// The callbacks use the same p whose borrow is still held by the running method, so the conflict
// arises on a single thread. The text depends on what was asked for: a refused write says 'Already
// borrowed' even when the holder is a writer, and a refused read says 'Already mutably borrowed'.
// The closing add returns 2 from a value of 1, so no refused add took effect and no borrow was
// left behind.
TEST(BindBorrow, ConflictsFailAtOnceWithTheTwoTexts) {
  EXPECT_TRUE(run_with_probes(R"(
p = Probe(1)
def expect(fn, text):
    try:
        fn()
    except RuntimeError as e:
        assert str(e) == text, e
        return 'seen'
    raise AssertionError(text)

# a writer while a reader holds the object; a reader while the writer does
assert p.read_during(lambda: expect(lambda: p.add(1), 'Already borrowed')) == 'seen'
assert p.write_during(lambda: expect(p.get, 'Already mutably borrowed')) == 'seen'
assert p.write_during(lambda: expect(lambda: p.add(1), 'Already borrowed')) == 'seen'
# property setters and getters take the same borrows
def set_payload():
    p.payload = 1
assert p.read_during(lambda: expect(set_payload, 'Already borrowed')) == 'seen'
assert p.write_during(lambda: expect(lambda: p.value, 'Already mutably borrowed')) == 'seen'
# readers share; nothing changed and every borrow was given back
assert p.read_during(lambda: p.get() + p.value) == 2
assert p.add(1) == 2
)"));
}

// Covers both ways a Bound can meet a foreign thread: being used there, which raises
// PanicException, and losing its last reference there. In the second case drops() rises only after
// Probe(0) has entered the binding layer on the owning thread. PanicException is not an Exception,
// so the snippet has to catch BaseException.
TEST(BindThread, BoundInstancesRefuseOtherThreads) {
  EXPECT_TRUE(run_with_probes(R"(
import sys, threading
b = Bound()
assert b.ping() == 1
seen = []
def use():
    try:
        b.ping()
    except BaseException as e:
        seen.append(e)
t = threading.Thread(target=use)
t.start(); t.join()
[e] = seen
assert type(e) is PanicException and not isinstance(e, Exception)
assert PanicException.__module__ == 'brisel._kiln' and issubclass(PanicException, BaseException)
assert str(e) == '_kiln::test::Bound is unsendable, but sent to another thread', e
assert b.ping() == 2   # the owner still can
dropped = Bound.drops()
del b
assert Bound.drops() == dropped + 1

# dropped on another thread: not reported; the owner drops the native state
# when it next enters the binding layer
raised = []
old_hook = sys.unraisablehook
sys.unraisablehook = lambda u: raised.append(u.exc_value)
try:
    box = [Bound.make()]
    assert type(box[0]) is Bound
    dropped = Bound.drops()
    t = threading.Thread(target=box.clear)
    t.start(); t.join()
finally:
    sys.unraisablehook = old_hook
assert not raised, raised
Probe(0)
assert Bound.drops() == dropped + 1

# instances of other classes work from any thread
p = Probe(1)
t = threading.Thread(target=lambda: p.add(1))
t.start(); t.join()
assert p.get() == 2
)"));
}

// The Probe and the Holder refer to each other, so reference counts alone can't free them. The
// collector finds the pair only because Probe's traverse hook reports its payload. Returning id(h)
// instead of h lets the test look for the Holder without keeping it alive. Bound has no such hooks
// and stays untracked.
TEST(BindGc, CyclesThroughInstancesAreCollected) {
  EXPECT_TRUE(run_with_probes(R"(
import gc
class Holder:
    pass
def make():
    p = Probe(1)
    h = Holder()
    h.p = p
    p.payload = h        # Probe -> Holder -> Probe
    return id(h)
gc.collect()
hid = make()
assert gc.collect() >= 2
assert not any(id(o) == hid for o in gc.get_objects())

# an instance dict takes part too
o = Open()
o.me = o
del o
assert gc.collect() >= 1
assert gc.is_tracked(Probe()) and not gc.is_tracked(Bound())
)"));
}

// The error of a failed fetch, checked in Python: `exc` is bound to it.
bool check_fetch_error(PyTypeObject* fetched, const char* checks) {
  // A fetch that succeeds counts as a failure here, since the callers expect an error.
  if (fetched) return false;
  // Takes ownership of the exception and clears the error indicator, so that the checks run
  // without a pending error. The reference is dropped again below.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return false;
  bool ok = run_python(checks, {{"exc", exc}, {"PanicException", bind::panic_type()}});
  Py_DECREF(exc);
  return ok;
}

int count_visit(PyObject*, void* arg) {
  ++*static_cast<int*>(arg);
  // Zero tells traverse to go on; any other value would stop it early.
  return 0;
}

// Calls the collector's hooks directly while borrows are held, since a real collection would not
// happen at a chosen moment.
TEST(BindGc, HooksRespectBorrows) {
  testing::ensure_python();
  PyObject* payload = PyList_New(0);
  PyObject* probe = PyObject_CallFunction(as_obj(type_object_Probe()), "iO", 1, payload);
  ASSERT_NE(probe, nullptr);
  traverseproc traverse = Py_TYPE(probe)->tp_traverse;
  inquiry clear = Py_TYPE(probe)->tp_clear;
  int visits = 0;
  EXPECT_EQ(traverse(probe, count_visit, &visits), 0);
  // Instances of heap types own a reference to their type, so traverse has to report it along with
  // the payload.
  EXPECT_EQ(visits, 2);  // its type and the payload
  {
    // While a writer is active the state may be half changed, so traverse must not read it.
    // Skipping it is harmless for the collector: a reference that goes unreported only makes the
    // payload look used from outside, so it is kept.
    auto writing = bind::borrow_mut<ProbeState>(probe);
    ASSERT_TRUE(writing);
    visits = 0;
    EXPECT_EQ(traverse(probe, count_visit, &visits), 0);
    EXPECT_EQ(visits, 1);  // only the type: the native part is skipped
  }
  {
    auto reading = bind::borrow<ProbeState>(probe);
    ASSERT_TRUE(reading);
    // Clearing changes the state and so needs the exclusive borrow. With a reader active it
    // returns -1 and leaves a RuntimeError set, which is cleared before the test goes on.
    EXPECT_EQ(clear(probe), -1);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
  }
  // Taken after the refused clear, so the drop by exactly one below belongs to the successful one.
  // The probe's destructor then finds a null payload and releases nothing more.
  Py_ssize_t held = Py_REFCNT(payload);
  EXPECT_EQ(clear(probe), 0);
  EXPECT_EQ(Py_REFCNT(payload), held - 1);
  Py_DECREF(probe);
  Py_DECREF(payload);
}

TEST(BindTypeCell, FailuresAreWrappedAndRetried) {
  testing::ensure_python();
  // Exactly two failures are needed: the Flaky fetch uses the first, and the Orphan fetch uses the
  // second when it asks for its base. The third attempt, through type_object_Flaky() below, then
  // succeeds.
  set_flaky_failures(2);
  // A failing class attribute: two wrappers around the underlying error.
  EXPECT_TRUE(check_fetch_error(type_object_Flaky(), R"(
assert type(exc) is RuntimeError and str(exc) == 'An error occurred while initializing class Flaky', exc
inner = exc.__cause__
assert type(inner) is RuntimeError and str(inner) == 'An error occurred while initializing `Flaky.FIRST`', inner
assert type(inner.__cause__) is ValueError and str(inner.__cause__) == 'not yet'
)"));
  // A failing base lookup has no error path of its own: it is reported as
  // unraisable and becomes the panic naming the base.
  EXPECT_TRUE(check_fetch_error(type_object_Orphan(), R"(
assert str(exc) == 'An error occurred while initializing class Orphan', exc
assert type(exc.__cause__) is PanicException, repr(exc.__cause__)
assert str(exc.__cause__) == 'failed to create type object for `Flaky`', exc.__cause__
)"));
  // Nothing was marked done: the next requests compute everything again.
  PyTypeObject* flaky = type_object_Flaky();
  ASSERT_NE(flaky, nullptr);
  // Once creation has succeeded, the cell must keep returning the same type.
  EXPECT_EQ(flaky, type_object_Flaky());
  PyTypeObject* orphan = type_object_Orphan();
  ASSERT_NE(orphan, nullptr);
  // Orphan defines no FIRST of its own, so reading it there goes through the base to the value 1.
  EXPECT_TRUE(run_python("assert Flaky.FIRST == 1 and Orphan.__mro__[1] is Flaky and Orphan.FIRST == 1",
                         {{"Flaky", as_obj(flaky)}, {"Orphan", as_obj(orphan)}}));
}

TEST(BindTypeCell, RacingFirstFetchesAgree) {
  testing::ensure_python();
  // Each thread attaches, fetches, and detaches; whoever comes first creates.
  PyTypeObject* seen[4] = {};
  // Gives up the interpreter lock. If this thread kept it, the workers would wait in
  // PyGILState_Ensure while the join below waited for them. The macro also opens a block, which is
  // why seen is declared before it.
  Py_BEGIN_ALLOW_THREADS;
  std::thread threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = std::thread([&seen, i] {
      PyGILState_STATE g = PyGILState_Ensure();
      // Each thread writes only its own slot, and the slots are read after the joins, so the array
      // needs no lock.
      seen[i] = type_object_Fresh();
      PyGILState_Release(g);
    });
  }
  for (auto& t : threads) t.join();
  Py_END_ALLOW_THREADS;
  // Checked first because four null results would also agree with each other.
  ASSERT_NE(seen[0], nullptr);
  for (PyTypeObject* tp : seen) EXPECT_EQ(tp, seen[0]);
}

// A thread without the interpreter lock may not change a reference count, so release_object has to
// queue the object and return. It can't wait for the lock either, because this thread holds it
// throughout the join.
TEST(BindDeferred, ReleaseWithoutTheLockWaitsForTheNextEntry) {
  testing::ensure_python();
  PyObject* obj = PyList_New(0);
  PyObject* probe = PyObject_CallNoArgs(as_obj(type_object_Probe()));
  ASSERT_NE(obj, nullptr);
  ASSERT_NE(probe, nullptr);
  // The list now has two references, one kept by this test and one to be given away, so before is
  // 2.
  Py_INCREF(obj);  // the reference the other thread drops
  Py_ssize_t before = Py_REFCNT(obj);
  // This thread keeps the lock, so the other one must not touch the count.
  std::thread([obj] { bind::release_object(obj); }).join();
  // The other thread has finished, yet the count is still 2 and the release sits in the queue.
  EXPECT_EQ(Py_REFCNT(obj), before);
  EXPECT_EQ(bind::deferred_pending(), 1u);
  // Any binding entry holding the lock drains the queue.
  PyObject* r = PyObject_CallMethod(probe, "get", nullptr);
  ASSERT_NE(r, nullptr);
  Py_DECREF(r);
  EXPECT_EQ(bind::deferred_pending(), 0u);
  // The call to get() carried out the queued release, taking the count from 2 to 1. The test's own
  // reference keeps the list alive, so reading the count is still valid.
  EXPECT_EQ(Py_REFCNT(obj), before - 1);
  // With the lock held the release is immediate.
  Py_INCREF(obj);
  // The count goes from 1 to 2 and straight back to 1, with nothing queued in between.
  bind::release_object(obj);
  EXPECT_EQ(Py_REFCNT(obj), before - 1);
  Py_DECREF(obj);
  Py_DECREF(probe);
}

}  // namespace
}  // namespace brisel::kiln::bind_probe
