// VM errors and Python exceptions both ways, and the tuple and registry
// reads, on the embedded interpreter.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/py_interop/tuple_read.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

std::string text_of(PyObject* obj) {
  PyObject* s = PyObject_Repr(obj);
  std::string out = s ? PyUnicode_AsUTF8(s) : "<repr failed>";
  Py_XDECREF(s);
  return out;
}

// A new reference to the value of a Python expression.
using brisel::testing::eval;

// The exception the statements raise (a new reference), or null.
PyObject* raised_by(const char* code) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* r = PyRun_String(code, Py_file_input, globals, globals);
  Py_DECREF(globals);
  Py_XDECREF(r);
  // Takes the pending exception out of the thread state, so the caller starts with no error set.
  // Code that finishes normally gives null.
  return PyErr_GetRaisedException();
}

class ErrorConvertTest : public ::testing::Test {
 protected:
  void SetUp() override { brisel::testing::ensure_python(); }
  // An error left pending would disturb later Python calls, so it counts as a failure of the test
  // that caused it.
  void TearDown() override { EXPECT_EQ(PyErr_Occurred(), nullptr); }
};

TEST_F(ErrorConvertTest, PythonExceptionsKeepTheirKind) {
  // An exit code of True reads as 1 because bool is an int, while None, 'x', 2**40 and 2.5 give 0.
  // The unbound local counts as a NameError, its base class. X and Y list the same two bases in
  // opposite order and both become TypeError, so the order of the bases does not decide.
  // Exceptions without a kind of their own become RuntimeError with the qualified class name in
  // front, as in "Outer.Inner: z".
  struct Case {
    const char* code;
    VMErrorKind kind;
    const char* text;  // the payload; for Exit the code in decimal
  } cases[] = {
      {"raise SystemExit(3)", VMErrorKind::Exit, "3"},
      {"raise SystemExit(-1)", VMErrorKind::Exit, "-1"},
      {"raise SystemExit(True)", VMErrorKind::Exit, "1"},
      {"raise SystemExit(None)", VMErrorKind::Exit, "0"},
      {"raise SystemExit('x')", VMErrorKind::Exit, "0"},
      {"raise SystemExit(2**40)", VMErrorKind::Exit, "0"},
      {"raise SystemExit(2.5)", VMErrorKind::Exit, "0"},
      {"def f():\n  y = x\n  x = 1\nf()", VMErrorKind::NameError,
       "cannot access local variable 'x' where it is not associated with a value"},
      {"raise ModuleNotFoundError('m')", VMErrorKind::RuntimeError, "ModuleNotFoundError: m"},
      {"class X(TypeError, ValueError): pass\nraise X('both')", VMErrorKind::TypeError, "both"},
      {"class Y(ValueError, TypeError): pass\nraise Y('both')", VMErrorKind::TypeError, "both"},
      {"raise KeyError('x')", VMErrorKind::KeyError, "'x'"},
      {"raise KeyError()", VMErrorKind::KeyError, ""},
      {"1/0", VMErrorKind::ZeroDivisionError, "division by zero"},
      {"[][1]", VMErrorKind::IndexError, "list index out of range"},
      {"int('q')", VMErrorKind::ValueError, "invalid literal for int() with base 10: 'q'"},
      {"None.q", VMErrorKind::AttributeError, "'NoneType' object has no attribute 'q'"},
      {"raise KeyboardInterrupt", VMErrorKind::Interrupted, ""},
      {"raise LookupError('l')", VMErrorKind::RuntimeError, "LookupError: l"},
      {"raise OverflowError('o')", VMErrorKind::RuntimeError, "OverflowError: o"},
      {"class Outer:\n  class Inner(Exception): pass\nraise Outer.Inner('z')", VMErrorKind::RuntimeError,
       "Outer.Inner: z"},
  };
  for (const Case& c : cases) {
    PyObject* exc = raised_by(c.code);
    ASSERT_NE(exc, nullptr) << c.code;
    VMError e = vm_error_from_pyerr(exc);
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.code;
    EXPECT_EQ(e.kind(), c.kind) << c.code << " gave " << e.debug();
    if (c.kind == VMErrorKind::Exit) {
      EXPECT_EQ(std::to_string(e.exit_code()), c.text) << c.code;
    } else {
      // KeyError('x') keeps the quotes in its text because str() of a KeyError with one argument
      // is the repr of that argument.
      EXPECT_EQ(e.text(), c.text) << c.code;
    }
  }
}

TEST_F(ErrorConvertTest, AnExceptionWhoseStrRaisesStillConverts) {
  PyObject* exc = raised_by(
      "class Bad(Exception):\n  def __str__(self): raise ValueError('nope')\nraise Bad()");
  ASSERT_NE(exc, nullptr);
  // exc is still needed for the conversion below, so this call must leave it usable. The
  // ValueError raised inside __str__ has to be swallowed, not left pending.
  EXPECT_NE(py_error_message(exc).find("Bad"), std::string::npos);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  VMError e = vm_error_from_pyerr(exc);
  EXPECT_EQ(e.kind(), VMErrorKind::RuntimeError);
  // The class name does not depend on str(), so it stays readable, and only the part after it
  // tells of the failure.
  EXPECT_TRUE(e.text().starts_with("Bad: ")) << e.text();
  EXPECT_NE(e.text().find("str() failed"), std::string::npos) << e.text();

  // A SystemExit whose code cannot be read exits with 0.
  exc = raised_by(
      "class E(SystemExit):\n  @property\n  def code(self): raise RuntimeError('x')\nraise E()");
  ASSERT_NE(exc, nullptr);
  e = vm_error_from_pyerr(exc);
  EXPECT_EQ(e.kind(), VMErrorKind::Exit);
  EXPECT_EQ(e.exit_code(), 0);
}

TEST_F(ErrorConvertTest, PendingExceptionIsConsumed) {
  PyErr_SetString(PyExc_TypeError, "bad operand");
  // Consumes the pending exception, which is why the same error is set again for the second call.
  // This function keeps the kind and the bare message; runtime_error_from_pyerr below turns the
  // error into a RuntimeError and puts the class name into the text.
  VMError e = vm_error_from_pending_pyerr();
  EXPECT_EQ(e.kind(), VMErrorKind::TypeError);
  EXPECT_EQ(e.text(), "bad operand");
  PyErr_SetString(PyExc_TypeError, "bad operand");
  e = runtime_error_from_pyerr();
  EXPECT_EQ(e.kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(e.text(), "TypeError: bad operand");
}

TEST_F(ErrorConvertTest, VmErrorsRaiseTheirPythonClass) {
  ExceptionInfo info;
  info.type_name = "MyError";
  info.message = "went wrong";
  // The text is passed on unchanged as the single argument, so name_error("x") gives ('x',) with
  // no sentence built around it. The return, break and continue signals have no Python counterpart
  // and become RuntimeError. An interrupt has no arguments, and an exit carries its code as an
  // int.
  struct Case {
    VMError error;
    PyObject* cls;
    const char* args;  // repr of the exception's args
  } cases[] = {
      {VMError::type_error("unsupported operand types for +"), PyExc_TypeError,
       "('unsupported operand types for +',)"},
      {VMError::name_error("x"), PyExc_NameError, "('x',)"},
      {VMError::name_error("name 'x' is not defined"), PyExc_NameError, "(\"name 'x' is not defined\",)"},
      {VMError::attribute_error("a"), PyExc_AttributeError, "('a',)"},
      {VMError::value_error("v"), PyExc_ValueError, "('v',)"},
      {VMError::index_error("i"), PyExc_IndexError, "('i',)"},
      {VMError::key_error("k"), PyExc_KeyError, "('k',)"},
      {VMError::zero_division("z"), PyExc_ZeroDivisionError, "('z',)"},
      {VMError::memory_limit("m"), PyExc_MemoryError, "('m',)"},
      {VMError::runtime_error("plain"), PyExc_RuntimeError, "('plain',)"},
      {VMError::user_exception(info), PyExc_RuntimeError, "('MyError: went wrong',)"},
      {VMError::stack_underflow(), PyExc_RuntimeError, "('WeirdError: VM stack underflow',)"},
      {VMError::frame_overflow(), PyExc_RuntimeError, "('WeirdError: VM frame stack overflow',)"},
      {VMError::interrupted(), PyExc_KeyboardInterrupt, "()"},
      {VMError::return_signal(Value::int47(1)), PyExc_RuntimeError, "('return signal',)"},
      {VMError::break_signal(), PyExc_RuntimeError, "('break signal',)"},
      {VMError::continue_signal(), PyExc_RuntimeError, "('continue signal',)"},
      {VMError::exit(-1), PyExc_SystemExit, "(-1,)"},
      {VMError::exit(3), PyExc_SystemExit, "(3,)"},
  };
  for (Case& c : cases) {
    // The label is taken before the move below, after which c.error should not be read.
    std::string name = c.error.debug();
    vm_error_to_pyerr(std::move(c.error));
    PyObject* exc = PyErr_GetRaisedException();
    ASSERT_NE(exc, nullptr) << name;
    // Compares the exact type, so a subclass of the expected class would fail.
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(exc)), c.cls) << name;
    PyObject* args = PyObject_GetAttrString(exc, "args");
    EXPECT_EQ(text_of(args), c.args) << name;
    Py_XDECREF(args);
    Py_DECREF(exc);
  }
}

TEST_F(ErrorConvertTest, TupleReads) {
  // The -1 at index 3 and the 2**64 at index 4 lie just outside the unsigned 64-bit range, whose
  // largest value is 2**64 - 1.
  PyObject* t = eval("('a', 1, True, -1, 2**64, 'é')");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*tuple_item_str(t, 0), "a");
  EXPECT_EQ(*tuple_item_str(t, 5), "é");
  EXPECT_EQ(*tuple_item_u64(t, 1), 1u);
  EXPECT_EQ(*tuple_item_u64(t, 2), 1u);  // bool supports the index protocol
  EXPECT_TRUE(*tuple_item_bool(t, 2));
  HostResult<PyObject*> item = tuple_item_object(t, 0);
  ASSERT_TRUE(item);
  // The same object, not a copy, with a reference of its own that the test releases.
  EXPECT_EQ(*item, PyTuple_GET_ITEM(t, 0));
  Py_DECREF(*item);

  PyObject* one = eval("(1,)");
  PyObject* not_tuple = eval("['a']");
  // Generic because the readers return results of different value types. A success gives "<no
  // error>", which matches none of the expected prefixes and so fails the check in the loop.
  auto fails = [](auto result) -> std::string {
    if (result) return "<no error>";
    EXPECT_EQ(result.error().kind(), VMErrorKind::RuntimeError);
    return result.error().text();
  };
  // The reads run while this array is built, before the loop looks for a pending error. Index 6 is
  // one past the end. The bool reader is strict and refuses 1, though the u64 reader above accepts
  // True.
  struct Case {
    std::string text;
    const char* prefix;
  } cases[] = {
      {fails(tuple_item_str(t, 1)), "TypeError: "},
      {fails(tuple_item_str(t, 6)), "IndexError: "},
      {fails(tuple_item_object(one, 5)), "IndexError: "},
      {fails(tuple_item_u64(t, 0)), "TypeError: "},
      {fails(tuple_item_u64(t, 3)), "OverflowError: "},
      {fails(tuple_item_u64(t, 4)), "OverflowError: "},
      {fails(tuple_item_bool(one, 0)), "TypeError: "},
      {fails(tuple_item_str(not_tuple, 0)), "TypeError: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.text.starts_with(c.prefix)) << c.text;
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
  Py_DECREF(not_tuple);
  Py_DECREF(one);
  Py_DECREF(t);
}

TEST_F(ErrorConvertTest, ContextRegistry) {
  HostResult<PyObject*> none = context_registry(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(none.error().text(), "Context not available");

  // An instance of an empty class has no _registry yet, but it has a __dict__, so the attribute
  // can be set later.
  PyObject* bare = eval("type('Ctx', (), {})()");
  HostResult<PyObject*> missing = context_registry(bare);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("AttributeError: ")) << missing.error().text();

  // Ellipsis is a singleton, so comparing pointers proves that the attribute itself came back.
  PyObject_SetAttrString(bare, "_registry", Py_Ellipsis);
  HostResult<PyObject*> found = context_registry(bare);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, Py_Ellipsis);
  Py_DECREF(*found);
  Py_DECREF(bare);
}

}  // namespace
}  // namespace brisel::kiln::vm
