// The boundary of the binding layer: C++ exceptions and errors recorded by
// the value layer, thrown or left behind by methods, slots, accessors,
// class attributes and module functions, reach Python as exceptions.
#include <array>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::bind {
namespace {

// An empty payload, there because layout_of and new_instance need some C++ type to store in the
// object.
struct Nothing {};

// What a call does: 0 returns normally, 1 throws bad_alloc, 2 throws a
// runtime_error, 3 records a value-layer error and returns a result.
int mode = 0;

// Mode 3 hands back a good result together with the recorded error, so the guard must look at the
// record even when a call seems to have succeeded.
PyObject* act(PyObject* result) {
  if (mode == 1) throw std::bad_alloc();
  if (mode == 2) throw std::runtime_error("broken invariant");
  if (mode == 3) value::note_fatal_error("ObjectTable: dead handle");
  return result;
}

PyObject* thrower_call(PyObject*, PyObject*) { return act(PyLong_FromLong(1)); }
PyObject* thrower_fast(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return act(PyLong_FromLong(2)); }
PyObject* thrower_get(PyObject*) { return act(PyLong_FromLong(3)); }
int thrower_set(PyObject*, PyObject*) {
  // Setters, hashes and exec slots return a number instead of an object, so act gets a throwaway
  // object that is dropped again.
  Py_XDECREF(act(PyLong_FromLong(0)));
  return 0;
}
PyObject* thrower_repr(PyObject*) { return act(PyUnicode_FromString("<Thrower>")); }
Py_hash_t thrower_hash(PyObject*) {
  Py_XDECREF(act(PyLong_FromLong(0)));
  return 7;
}
PyObject* module_fn(PyObject*, PyObject*) { return act(PyLong_FromLong(4)); }

// Declared ahead because the definitions are circular: make_thrower needs the spec, and the spec's
// items name make_thrower.
extern const ClassSpec thrower_spec;
TypeCell thrower_cell;
PyTypeObject* type_object_Thrower() { return get_type_object(thrower_cell, thrower_spec); }

PyObject* make_thrower(PyTypeObject* type, PyObject*, PyObject*) {
  // In mode 3 this returns null without a Python exception set, so the recorded error is the only
  // source for the one that Python sees. Instances can be created in mode 0 only.
  if (mode) return act(nullptr);
  return new_instance(type, thrower_spec, Nothing{});
}

const Signature thrower_fast_sig("Thrower.fast", "(*args)");
const ClassItem thrower_items[] = {
    method("call", thrower_call),
    method("fast", thrower_fast, thrower_fast_sig),
    getter("value", thrower_get),
    setter("value", thrower_set),
    slot(Py_tp_new, make_thrower),
    slot(Py_tp_repr, thrower_repr),
    slot(Py_tp_hash, thrower_hash),
};
const ClassSpec thrower_spec = {
    .name = "Thrower",
    .layout = layout_of<Nothing>(),
    .declared_items = thrower_items,
};

PyMethodDef module_fn_def = {"module_fn", module_fn, METH_NOARGS, "module_fn()\n--\n\n"};

int exec_module(PyObject*) {
  Py_XDECREF(act(PyLong_FromLong(0)));
  return 0;
}

// This function does not go through act, so the script can still change the mode while another one
// is active.
PyObject* set_mode(PyObject*, PyObject* arg) {
  mode = static_cast<int>(PyLong_AsLong(arg));
  Py_RETURN_NONE;
}
PyMethodDef set_mode_def = {"set_mode", set_mode, METH_O, nullptr};

TEST(BindGuard, ExceptionsAndRecordedErrorsBecomePythonErrors) {
  testing::ensure_python();
  PyTypeObject* tp = type_object_Thrower();
  ASSERT_TRUE(tp);
  PyObject* module = PyModule_New("guard_probe");
  ASSERT_TRUE(module);
  ASSERT_EQ(add_function(module, &module_fn_def), 0);
  ASSERT_EQ(add_function(module, &set_mode_def), 0);
  // The script runs eight kinds of call under three failing modes. It sets the mode just before
  // each call and resets it in `finally`, so one failure cannot leak into the next. The exception
  // type is compared by identity, so a subclass would not pass.
  EXPECT_TRUE(testing::run_python(R"(
m.set_mode(0)
t = Thrower()
assert (t.call(), t.fast(), t.value, repr(t), hash(t), m.module_fn()) == (1, 2, 3, '<Thrower>', 7, 4)
t.value = 5
calls = [lambda: t.call(), lambda: t.fast(1), lambda: t.value, lambda: setattr(t, 'value', 1),
         lambda: repr(t), lambda: hash(t), lambda: m.module_fn(), lambda: Thrower()]
for mode, want, text in [(1, MemoryError, ''), (2, RuntimeError, 'internal error: broken invariant'),
                         (3, PanicException, 'ObjectTable: dead handle')]:
    for i, call in enumerate(calls):
        m.set_mode(mode)
        try:
            call()
        except BaseException as e:
            assert type(e) is want, (mode, i, type(e))
            assert str(e) == text, (mode, i, str(e))
        else:
            raise AssertionError((mode, i))
        finally:
            m.set_mode(0)
# nothing is left behind for the next call
assert t.call() == 1
)",
                                  {{"Thrower", reinterpret_cast<PyObject*>(tp)},
                                   {"m", module},
                                   {"PanicException", panic_type()}}));
  // Turning a recorded error into an exception must also clear the record, or a later successful
  // call would be reported as failed.
  EXPECT_FALSE(value::has_fatal_error());

  // A module's exec slot: the import fails with the error instead.
  mode = 1;
  // The wrapper is called directly, without an import, so the test itself has to check and clear
  // the exception that an import would pass on.
  EXPECT_EQ(guarded_exec<exec_module>(module), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
  PyErr_Clear();
  mode = 0;
  EXPECT_EQ(guarded_exec<exec_module>(module), 0);
  Py_DECREF(module);
}

template <int I>
PyObject* numbered(PyObject*, PyObject*) {
  return PyLong_FromLong(I);
}
template <int... I>
std::array<PyCFunction, sizeof...(I)> numbered_table(std::integer_sequence<int, I...>) {
  return {&numbered<I>...};
}

// One target gets one trampoline, taken again on every later request (in
// any order), and each trampoline calls its own target.
TEST(BindGuard, OneTrampolinePerTarget) {
  testing::ensure_python();
  const auto targets = numbered_table(std::make_integer_sequence<int, 96>{});
  std::array<PyCFunction, targets.size()> first{};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    first[i] = guard_method(METH_O, targets[i]);
    ASSERT_NE(first[i], nullptr);
    // Getting the target itself back would mean that it had not been wrapped.
    EXPECT_NE(first[i], targets[i]);
  }
  // The loop runs from 95 down to 0; testing before the decrement keeps the unsigned index from
  // wrapping. The added METH_CLASS flag must not lead to a second trampoline for the same target.
  for (std::size_t i = targets.size(); i-- > 0;) {
    EXPECT_EQ(guard_method(METH_O | METH_CLASS, targets[i]), first[i]) << i;
  }
  // A set drops duplicates, so it holds 96 entries only if no two targets share a trampoline.
  std::set<PyCFunction> distinct(first.begin(), first.end());
  EXPECT_EQ(distinct.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The targets ignore their parameters, which is why null can stand for both self and the
    // argument.
    PyObject* r = first[i](nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PyLong_AsLong(r), static_cast<long>(i));
    Py_DECREF(r);
  }
}

}  // namespace
}  // namespace brisel::kiln::bind
