// Exceptions and handlers (with the frame driver's unwinding across parked
// frames), iteration, collection building, unpacking and the broadcast and
// ND opcodes, on the embedded interpreter with a small in-test host.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/ops/handlers.h"
#include "brisel_kiln/src/vm/ops/iteration.h"
#include "brisel_kiln/src/vm/ops/nd_calls.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using Op = brisel::vm::VMOpCode;

// Records the broadcast and ND calls it gets; a broadcast answers the list
// [target, op, operand or None, is_filter], an ND operation [name, first].
struct FakeHost {
  // Counts get_iter, broadcast and nd_map calls; get_global and broadcast_nd_recursion leave it
  // alone. Tests read it to prove that a list or tuple was walked without asking the host for an
  // iterator.
  int calls = 0;
};

// Returns a new list that the caller owns. PyList_Append takes its own reference to each item, so
// the arguments stay the caller's to release, and a null item, such as a missing operand, becomes
// None.
PyObject* answer(std::initializer_list<PyObject*> items) {
  PyObject* list = PyList_New(0);
  for (PyObject* o : items) PyList_Append(list, o ? o : Py_None);
  return list;
}

HostInterface fake_table() {
  HostInterface t{};
  t.get_global = [](void*, std::string_view) -> HostResult<std::optional<Value>> { return std::optional<Value>(); };
  t.get_iter = [](void* h, PyObject* obj) -> HostResult<PyObject*> {
    ++static_cast<FakeHost*>(h)->calls;
    PyObject* it = PyObject_GetIter(obj);
    // A failed PyObject_GetIter leaves a Python exception pending, so it is turned into a VM error
    // here.
    if (!it) return unexpected(runtime_error_from_pyerr());
    return it;
  };
  t.broadcast = [](void* h, PyObject* target, PyObject* op, PyObject* operand, bool filter,
                   PyObject*) -> HostResult<PyObject*> {
    ++static_cast<FakeHost*>(h)->calls;
    return answer({target, op, operand, filter ? Py_True : Py_False});
  };
  t.nd_map = [](void* h, PyObject* data, PyObject*) -> HostResult<PyObject*> {
    ++static_cast<FakeHost*>(h)->calls;
    PyObject* name = PyUnicode_FromString("nd_map");
    PyObject* out = answer({name, data});
    Py_DECREF(name);
    return out;
  };
  t.broadcast_nd_recursion = [](void*, PyObject*, PyObject*) -> HostResult<PyObject*> {
    return unexpected(VMError::value_error("from the host"));
  };
  return t;
}

const HostInterface kFakeTable = fake_table();

// A Python expression's value as a VM value.
Value py(const char* expr) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* obj = PyRun_String(expr, Py_eval_input, globals, globals);
  Py_DECREF(globals);
  EXPECT_TRUE(obj) << expr;
  // EXPECT_TRUE does not stop the function, so a failed expression has to leave here before the
  // null pointer is used; nil takes the place of its value.
  if (!obj) {
    PyErr_Print();
    return Value::nil();
  }
  // The value must not depend on obj, whose local reference is dropped next. A caller that does
  // not pass the value on as a constant releases it, as the range test does with its list.
  Value v = *value_from_py(obj);
  Py_DECREF(obj);
  return v;
}

std::string repr(Value v) {
  PyObject* obj = value_to_py(v);
  PyObject* r = PyObject_Repr(obj);
  std::string out = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  Py_DECREF(obj);
  return out;
}

Value I(std::int64_t n) { return Value::int47(n); }

SharedCode build(std::vector<Instruction> bytecode, std::vector<Value> constants = {}, std::uint64_t nlocals = 0,
                 std::string name = "<module>") {
  CodeObject c;
  c.bytecode = std::move(bytecode);
  c.constants = std::move(constants);
  c.nlocals = nlocals;
  c.name = std::move(name);
  c.complexity = c.bytecode.size();
  c.refresh_bounds();
  return share(std::move(c));
}

class VmFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { brisel::testing::ensure_python(); }

  Host the_host() { return Host{&fake_host, &kFakeTable}; }
  RunResult run(std::vector<Instruction> bytecode, std::vector<Value> constants = {}, std::uint64_t nlocals = 0) {
    // The same vm serves each run within a test, so state such as the profile counts carries over
    // from one run to the next unless the test clears it.
    return run_standalone(vm, build(std::move(bytecode), std::move(constants), nlocals), {}, the_host());
  }
  // The repr of the result, or the error's display text.
  std::string outcome(std::vector<Instruction> bytecode, std::vector<Value> constants = {},
                      std::uint64_t nlocals = 0) {
    RunResult r = run(std::move(bytecode), std::move(constants), nlocals);
    if (!r) return "error " + r.error().display();
    // The text is taken first, because release_owned_value gives up the reference behind the
    // result.
    std::string out = repr(*r);
    release_owned_value(*r);
    return out;
  }

  VM vm;
  FakeHost fake_host;
};

// ---- exceptions -------------------------------------------------------------

// Raises constant 0, then tests the current exception against the name in
// constant 1 and returns the answer.
TEST_F(VmFlowTest, ExceptClausesMatchByResolutionOrder) {
  const struct {
    const char* raised;
    const char* name;
    bool match;
  } cases[] = {
      {"ValueError('M')", "ValueError", true},     {"IndexError('i')", "LookupError", true},
      {"KeyError('k')", "LookupError", true},      {"ValueError('M')", "LookupError", false},
      {"ZeroDivisionError()", "ArithmeticError", true}, {"KeyError('k')", "Exception", true},
      {"Exception('M')", "Exception", true},       {"Exception('M')", "ValueError", false},
  };
  for (const auto& c : cases) {
    // SetupExcept 3 names instruction 3, CheckExcMatch, as the handler, so the raise at
    // instruction 2 lands there. An IndexError matches LookupError because base classes count too.
    // The name is wrapped in quotes so that py gives a string, not the class.
    EXPECT_EQ(outcome({{Op::SetupExcept, 3}, {Op::LoadConst, 0}, {Op::Raise, 0}, {Op::CheckExcMatch, 1}, {Op::Halt, 0}},
                      {py(c.raised), py((std::string("'") + c.name + "'").c_str())}),
              c.match ? "True" : "False")
        << c.raised << " as " << c.name;
  }
}

TEST_F(VmFlowTest, CaughtExceptionIsCurrentUntilCleared) {
  // try: raise ValueError("M") except ValueError as e: e  -- then the
  // current exception is gone and LoadException 0 gives nil.
  const std::vector<Instruction> code = {
      {Op::SetupExcept, 4}, {Op::LoadConst, 0}, {Op::Raise, 0},      {Op::Halt, 0},
      {Op::CheckExcMatch, 1}, {Op::JumpIfTrue, 7}, {Op::Raise, 1},
      {Op::LoadException, 0}, {Op::LoadException, 1}, {Op::ClearException, 0}, {Op::LoadException, 0},
      {Op::BuildTuple, 3},  {Op::Halt, 0}};
  // The raise at 2 jumps to the handler at 4, and the match sends control from 5 to 7. The two
  // loads there give the message and then a triple of type, exception and None; the final None of
  // the result is the load after ClearException.
  EXPECT_EQ(outcome(code, {py("ValueError('M')"), py("'ValueError'")}),
            "('M', (<class 'ValueError'>, ValueError('M'), None), None)");
  // No clause matches: Raise 1 re-raises the exception unchanged.
  RunResult r = run(code, {py("IndexError('gone')"), py("'ValueError'")});
  ASSERT_FALSE(r);
  // IndexError has a VMErrorKind of its own, but once a handler has seen the exception the
  // re-raise comes back as UserException, with the class name kept in the record.
  ASSERT_TRUE(r.error().is(VMErrorKind::UserException));
  EXPECT_EQ(r.error().exception()->type_name, "IndexError");
  EXPECT_EQ(r.error().display(), "IndexError: gone");
}

TEST_F(VmFlowTest, RaisedValuesBecomeErrors) {
  const struct {
    const char* value;
    const char* display;
    // ValueError has a kind of its own and keeps it; Exception and LookupError become
    // UserException, and values that are not exceptions become RuntimeError with their plain text.
    VMErrorKind kind;
  } cases[] = {
      {"ValueError('M')", "ValueError: M", VMErrorKind::ValueError},
      {"Exception('M')", "Exception: M", VMErrorKind::UserException},
      {"LookupError('L')", "LookupError: L", VMErrorKind::UserException},
      {"'plain text'", "plain text", VMErrorKind::RuntimeError},
      {"None", "None", VMErrorKind::RuntimeError},
  };
  for (const auto& c : cases) {
    RunResult r = run({{Op::LoadConst, 0}, {Op::Raise, 0}}, {py(c.value)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_TRUE(r.error().is(c.kind)) << c.value;
  }
  RunResult lookup = run({{Op::LoadConst, 0}, {Op::Raise, 0}}, {py("LookupError('L')")});
  // The recorded order stops at Exception; BaseException and object, which Python's own __mro__
  // lists after it, are left out.
  EXPECT_EQ(lookup.error().exception()->mro, (std::vector<std::string>{"LookupError", "Exception"}));

  RunResult none = run({{Op::Raise, 1}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(VMErrorKind::RuntimeError));
  EXPECT_EQ(none.error().display(), "no active exception to re-raise");
  // Empty handler and exception stacks: PopHandler and ClearException do nothing.
  EXPECT_EQ(outcome({{Op::PopHandler, 0}, {Op::ClearException, 0}, {Op::LoadException, 0}, {Op::Halt, 0}}), "None");
}

// try { raise } finally { ... }: the finally block runs and the error leaves
// it as it came in.
TEST_F(VmFlowTest, FinallyReraisesTheError) {
  // Switches on the per-opcode counts, which show below that ResumeUnwind ran exactly once, so the
  // error came out through the finally block and not past it.
  vm.profile_enabled = true;
  RunResult r = run({{Op::SetupFinally, 3}, {Op::LoadConst, 0}, {Op::Raise, 0}, {Op::LoadConst, 1}, {Op::PopTop, 0},
                     {Op::ResumeUnwind, 0}},
                    {py("ValueError('M')"), I(1)});
  ASSERT_FALSE(r);
  // The re-raise works from the exception record, so the kind is UserException, unlike that of the
  // unhandled ValueError in RaisedValuesBecomeErrors, while type name and resolution order are
  // preserved.
  ASSERT_TRUE(r.error().is(VMErrorKind::UserException));
  EXPECT_EQ(r.error().exception()->type_name, "ValueError");
  EXPECT_EQ(r.error().exception()->mro, (std::vector<std::string>{"ValueError", "Exception"}));
  EXPECT_EQ(vm.profile_counts[static_cast<std::uint8_t>(Op::ResumeUnwind)], 1u);
}

// exit() and an interruption pass a finally block and an enclosing
// `except Exception` unchanged: the finally block runs once, the except
// clause never.
TEST_F(VmFlowTest, UncatchableErrorsStayUncatchableAfterFinally) {
  const std::vector<Instruction> code = {
      {Op::SetupExcept, 8}, {Op::SetupFinally, 5}, {Op::LoadConst, 0}, {Op::Exit, 1}, {Op::Halt, 0},
      {Op::LoadConst, 1},   {Op::PopTop, 0},       {Op::ResumeUnwind, 0},
      {Op::CheckExcMatch, 2}, {Op::ClearException, 0}, {Op::Halt, 0}};
  // The exit round goes first, so the flag and the instruction count set for the interruption
  // cannot affect it.
  for (bool interrupt : {false, true}) {
    const std::vector<Value> constants = {I(3), I(0), py("'Exception'")};  // the code owns them
    vm.profile_enabled = true;
    vm.profile_counts.clear();
    // Starting at 65535 - 3 = 65532 lets SetupExcept, SetupFinally and LoadConst run first, so
    // both handlers are in place when the interruption is noticed.
    if (interrupt) {
      // The poll fires as the fourth instruction (Exit) is fetched.
      vm.instruction_count = 0xFFFF - 3;
      vm.interrupt_flag->store(true);
    }
    RunResult r = run(code, constants);
    ASSERT_FALSE(r);
    if (interrupt) {
      EXPECT_TRUE(r.error().is(VMErrorKind::Interrupted)) << r.error().debug();
    } else {
      EXPECT_TRUE(r.error().is(VMErrorKind::Exit)) << r.error().debug();
      EXPECT_EQ(r.error().exit_code(), 3);
    }
    EXPECT_EQ(vm.profile_counts[static_cast<std::uint8_t>(Op::ResumeUnwind)], 1u);
    // CheckExcMatch is the first instruction of the except clause, so a count of zero shows that
    // the clause was not entered.
    EXPECT_EQ(vm.profile_counts[static_cast<std::uint8_t>(Op::CheckExcMatch)], 0u);
  }
}

// A return offered to a finally handler waits on the stack under the
// block's own value; ResumeUnwind then returns it.
TEST_F(VmFlowTest, ReturnPassesFinally) {
  Frame f = Frame::make(build({{Op::Nop, 0}, {Op::LoadConst, 0}, {Op::PopTop, 0}, {Op::ResumeUnwind, 0}}, {I(5)}));
  // A leftover operand. The finally handler is set up for an empty stack, so unwinding has to drop
  // this 1 before it puts the return value 7 there; the size check below relies on it.
  f.stack.push_back(I(1));
  f.handlers.push_back(Handler{1, 0, 0, true});
  f.handlers.push_back(Handler{9, 0, 0, false});  // above the finally handler: discarded
  ASSERT_TRUE(handle_exception(vm, f, VMError::return_signal(I(7))));
  EXPECT_EQ(f.ip, 1u);
  EXPECT_TRUE(f.handlers.empty());
  ASSERT_EQ(f.stack.size(), 1u);
  EXPECT_EQ(f.stack.back().as_int(), 7);
  EXPECT_EQ(f.pending_unwind.kind, PendingUnwind::Kind::Return);
  // The frame is moved, so f must not be read after this. The driver picks it up at instruction 1,
  // loads and pops the 5, and then returns 7.
  vm.frames.push(std::move(f));
  RunResult r = run_frames(vm, the_host());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->as_int(), 7);
}

// An error raised three frames deep is caught by the outermost frame: the
// inner frames are taken off, the call stack loses their entries and
// their ND call records are dropped.
TEST_F(VmFlowTest, ErrorsUnwindToACallersHandler) {
  for (int round = 0; round < 3; ++round) {
    Frame outer = Frame::make(build({{Op::Halt, 0}, {Op::LoadException, 0}, {Op::ClearException, 0}, {Op::Halt, 0}}));
    outer.handlers.push_back(Handler{1, 0, 0, false});
    // The middle frame has a finally handler: it runs on the way out.
    Frame mid = Frame::make(build({{Op::LoadConst, 0}, {Op::PopTop, 0}, {Op::ResumeUnwind, 0}}, {I(0)}, 0, "mid"));
    // The handler address is 0 while ip is 3, past the last instruction, so the block can run only
    // if unwinding resets ip.
    mid.handlers.push_back(Handler{0, 0, 0, true});
    mid.ip = 3;  // parked after its call
    Frame inner = Frame::make(build({{Op::LoadConst, 0}, {Op::Raise, 0}}, {py("KeyError('deep')")}, 0, "inner"));
    vm.frames.push(std::move(outer));
    vm.frames.push(std::move(mid));
    vm.frames.push(std::move(inner));
    // The outermost frame has no entry, so three frames go with two calls, and a catch in the
    // outermost frame must leave this list empty.
    vm.call_stack = {{"mid", 1}, {"inner", 2}};
    auto record = std::make_shared<NDCallRecord>();
    record->frame_depth = 3;  // the inner frame's
    vm.nd_calls.push_back(record);

    RunResult r = run_frames(vm, the_host());
    ASSERT_TRUE(r) << r.error().debug();
    // The str() of a KeyError is the repr of its key, so the message already contains single
    // quotes, and repr puts double quotes around them.
    EXPECT_EQ(repr(*r), "\"'deep'\"");
    release_owned_value(*r);
    EXPECT_TRUE(vm.call_stack.empty());
    EXPECT_TRUE(vm.nd_calls.empty());
    EXPECT_TRUE(vm.frames.empty());
    // The count is 3 after each round, not 3, 6 and 9, so spare frames do not pile up when one vm
    // unwinds again and again.
    EXPECT_EQ(vm.frames.spare(), 3u);
  }
}

TEST_F(VmFlowTest, UncaughtErrorsKeepTheCallStackForTheReport) {
  vm.frames.push(Frame::make(build({{Op::Halt, 0}})));
  vm.frames.push(Frame::make(build({{Op::LoadConst, 0}, {Op::Raise, 0}}, {py("ValueError('x')")}, 0, "f")));
  vm.call_stack = {{"f", 4}};
  RunResult r = run_frames(vm, the_host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ValueError: x");
  // Unlike the caught error above, an uncaught one takes the frames off but leaves the entry of f
  // in place.
  EXPECT_EQ(vm.call_stack.size(), 1u);
  EXPECT_TRUE(vm.frames.empty());
}

// ---- iteration ----------------------------------------------------------------

// A range loop over counter slot 0 and stop slot 1 that pushes every counter
// above a nil sentinel, then gathers them: BuildList(n + 1) has the sentinel
// first exactly when n values were visited.
std::vector<Instruction> range_loop(std::int64_t step, std::uint32_t expected) {
  const std::uint32_t descending = step <= 0 ? 1u << 15 : 0;
  // ForRangeInt sits at 5. Its argument has the stop slot, 1, from bit 16 up, the direction in bit
  // 15 and the exit distance, 3, in the low bits, so the loop leaves to 5 + 3 = 8, BuildList.
  // ForRangeStep jumps back to 5 and carries the step as one byte: -2 travels as 254, and a step
  // has to fit in -128 to 127.
  return {{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadConst, 1}, {Op::StoreLocal, 1}, {Op::LoadConst, 2},
          {Op::ForRangeInt, (1u << 16) | descending | 3},
          {Op::LoadLocal, 0},
          {Op::ForRangeStep, ((static_cast<std::uint32_t>(step) & 0xFF) << 16) | 5},
          {Op::BuildList, expected + 1}, {Op::Halt, 0}};
}

TEST_F(VmFlowTest, RangeLoopsVisitWhatPythonsRangeVisits) {
  const struct {
    const char* start;
    const char* stop;
    // Some rows cross the edge of the 47-bit integers in mid-loop: from 2**46 - 2 to 2**46 + 2 the
    // counter takes four values, and the last two, 2**46 and 2**46 + 1, no longer fit.
    std::int64_t step;
  } cases[] = {
      {"0", "10", 1},          {"5", "5", 1},          {"5", "5", -1},         {"5", "0", -2},
      {"2**46 - 2", "2**46 + 2", 1}, {"2**50", "2**50 + 3", 1}, {"-2**46 + 1", "-2**46 - 2", -1},
      {"2**46 - 1", "2**46 + 300", 127}, {"True", "3", 1},
  };
  for (const auto& c : cases) {
    const std::string range = std::string("range(") + c.start + ", " + c.stop + ", " + std::to_string(c.step) + ")";
    const Value items = py(("list(" + range + ")").c_str());
    // The opening bracket of Python's list is cut off and the sentinel put in front: [5, 3, 1]
    // becomes [None, 5, 3, 1]. An empty list would leave a stray comma, hence the separate
    // "[None]" below.
    const std::string want = "[None, " + repr(items).substr(1);
    release_owned_value(items);
    const Value n = py(("len(" + range + ")").c_str());
    const auto expected = static_cast<std::uint32_t>(n.as_int());
    std::string got = outcome(range_loop(c.step, expected), {py(c.start), py(c.stop), Value::nil()}, 2);
    EXPECT_EQ(got, expected == 0 ? "[None]" : want) << range;
  }
  // A float stop is refused with a TypeError and not cut down to 2.
  EXPECT_EQ(outcome(range_loop(1, 0), {I(0), py("2.5"), Value::nil()}, 2),
            "error TypeError: 'float' object cannot be interpreted as an integer");
}

TEST_F(VmFlowTest, SeqIterKeepsItsLengthAndNoticesShrinking) {
  PyObject* list = PyList_New(0);
  for (int i = 1; i <= 3; ++i) PyList_Append(list, PyLong_FromLong(i));
  Value lv = *value_from_py(list);
  // get_iter is handed a reference of its own, so lv stays valid for the second half of the test
  // and for its final release; the second clone below serves the same purpose.
  value_clone(lv);
  auto it = get_iter(lv, the_host(), nullptr);
  ASSERT_TRUE(it);
  EXPECT_EQ(fake_host.calls, 0);  // lists need no Python iterator
  std::vector<std::int64_t> seen;
  for (;;) {
    auto step = for_iter_next(*it);
    // There are two layers: a failed step is an error, while a good step holding an empty optional
    // is the normal end.
    ASSERT_TRUE(step);
    if (!*step) break;
    seen.push_back((*step)->as_int());
    PyObject* four = PyLong_FromLong(4);
    PyList_Append(list, four);  // appended while iterating: not visited
    Py_DECREF(four);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  release_owned_value(*it);

  value_clone(lv);
  auto shrink = get_iter(lv, the_host(), nullptr);
  ASSERT_TRUE(for_iter_next(*shrink));
  // A null replacement deletes the slice in place, so the iterator's own list becomes empty and
  // its next index, 1, is out of range. Python's own list iterator would just end here, but this
  // one reports an error.
  PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr);
  auto gone = for_iter_next(*shrink);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "IndexError: sequence index out of range");
  release_owned_value(*shrink);
  release_owned_value(lv);
  Py_DECREF(list);
}

TEST_F(VmFlowTest, ForIterLoops) {
  // The last item of a tuple and of a generator that ends by raising
  // StopIteration; the iterator is gone at the exit (the stack holds the
  // sentinel only).
  const std::vector<Instruction> loop = {{Op::LoadConst, 1}, {Op::LoadConst, 0}, {Op::GetIter, 0}, {Op::ForIter, 6},
                                         {Op::StoreLocal, 0}, {Op::Jump, 3}, {Op::LoadLocal, 0}, {Op::BuildTuple, 2},
                                         {Op::Halt, 0}};
  // ForIter leaves to instruction 6 when the items run out. BuildTuple 2 takes the two top
  // entries, so an iterator still on the stack would show up in place of the sentinel 0.
  EXPECT_EQ(outcome(loop, {py("(1, 2, 3)"), I(0)}, 1), "(0, 3)");
  PyObject* ns = PyDict_New();
  PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
  PyRun_String("class Stops:\n  def __init__(s): s.n = 0\n  def __iter__(s): return s\n"
               "  def __next__(s):\n    s.n += 1\n    if s.n > 2: raise StopIteration\n    return s.n\n"
               "class Fails(Stops):\n  def __next__(s): raise ValueError('boom')\n",
               Py_file_input, ns, ns);
  PyObject* stops = PyObject_CallNoArgs(PyDict_GetItemString(ns, "Stops"));
  PyObject* fails = PyObject_CallNoArgs(PyDict_GetItemString(ns, "Fails"));
  EXPECT_EQ(outcome(loop, {*value_from_py(stops), I(0)}, 1), "(0, 2)");
  // The one call is for the Stops object; the tuple before it was walked without the host.
  EXPECT_EQ(fake_host.calls, 1);
  // Fails inherits __iter__, so it gets through GetIter and raises at the first ForIter. An
  // exception other than StopIteration has to come out as an error and not end the loop quietly.
  EXPECT_EQ(outcome(loop, {*value_from_py(fails), I(0)}, 1), "error ValueError: boom");
  Py_DECREF(stops);
  Py_DECREF(fails);
  Py_DECREF(ns);
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::ForIter, 2}, {Op::Halt, 0}}, {I(5)}),
            "error ForIter: object of type 'int' is not a valid iterator (NULL tp_iternext)");
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::GetIter, 0}, {Op::Halt, 0}}, {I(5)}),
            "error TypeError: 'int' object is not iterable");
}

// ---- collections ----------------------------------------------------------------

TEST_F(VmFlowTest, CollectionsAndStrings) {
  const struct {
    // The code without its closing Halt, which the loop below adds. The rows show FormatValue's
    // arguments: 1 takes a format spec from above the value, 2 gives str, 4 gives repr and 6 gives
    // ascii. BuildString joins the string parts and passes over the 5.
    std::vector<Instruction> code;
    // Python source for py, so "'a'" is a string and "1" an integer. BuildDict reads keys and
    // values in pairs; for a repeated key the later value wins but the first position stays, so
    // a=1, b=2, a=2 prints as {'a': 2, 'b': 2}.
    std::vector<const char*> constants;
    const char* want;
  } cases[] = {
      {{{Op::LoadConst, 0}, {Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::BuildSet, 3}}, {"1", "2"}, "{1, 2}"},
      {{{Op::BuildList, 0}, {Op::BuildTuple, 0}, {Op::BuildSet, 0}, {Op::BuildDict, 0}, {Op::BuildString, 0},
        {Op::BuildTuple, 5}}, {}, "([], (), set(), {}, '')"},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::BuildList, 1}, {Op::BuildSet, 2}}, {"1", "2"},
       "error TypeError: unhashable type: 'list'"},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::LoadConst, 3}, {Op::BuildDict, 2}},
       {"'a'", "1", "'b'", "2"}, "{'a': 1, 'b': 2}"},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::LoadConst, 3}, {Op::LoadConst, 0},
        {Op::LoadConst, 3}, {Op::BuildDict, 3}}, {"'a'", "1", "'b'", "2"}, "{'a': 2, 'b': 2}"},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 0}, {Op::LoadConst, 3}, {Op::BuildDict, 2}},
       {"'a'", "1", "'b'", "2"}, "{'a': 2}"},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::BuildSlice, 3}}, {"1", "2", "3"},
       "slice(1, 2, 3)"},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 0}, {Op::LoadConst, 0}, {Op::LoadConst, 0}, {Op::BuildSlice, 4}},
       {"1"}, "error BUILD_SLICE expects 2 or 3 args, got 4"},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::FormatValue, 1}}, {"42", "'>5'"}, "'   42'"},
      {{{Op::LoadConst, 0}, {Op::FormatValue, 4}}, {"'x'"}, "\"'x'\""},
      {{{Op::LoadConst, 0}, {Op::FormatValue, 2}}, {"3.5"}, "'3.5'"},
      {{{Op::LoadConst, 0}, {Op::FormatValue, 6}}, {"'é'"}, "\"'\\\\xe9'\""},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 0}, {Op::BuildString, 3}}, {"'ab'", "5"}, "'abab'"},
  };
  for (const auto& c : cases) {
    std::vector<Value> constants;
    for (const char* e : c.constants) constants.push_back(py(e));
    std::vector<Instruction> code = c.code;
    code.push_back({Op::Halt, 0});
    EXPECT_EQ(outcome(code, constants), c.want);
  }
}

TEST_F(VmFlowTest, Unpacking) {
  const struct {
    // For UnpackEx the high byte counts the targets before the starred one and the low byte those
    // after it: (2 << 8) | 0 on (1, 2) gives 1, 2 and an empty list. Their sum is the minimum
    // length, so (1 << 8) | 1 refuses a single item.
    Instruction unpack;
    // The map row fails at its third item, after two good ones, and the error from the iteration
    // is reported, not a wrong count.
    const char* value;
    const char* want;
  } cases[] = {
      {{Op::UnpackSequence, 3}, "[1, 2, 3]", "(3, 2, 1)"},
      {{Op::UnpackSequence, 3}, "('a', (1,), None)", "(None, (1,), 'a')"},
      {{Op::UnpackSequence, 3}, "'xyz'", "('z', 'y', 'x')"},
      {{Op::UnpackSequence, 2}, "[1, 2, 3]", "error Cannot unpack 3 values into 2 variables"},
      {{Op::UnpackSequence, 3}, "(1, 2)", "error Cannot unpack 2 values into 3 variables"},
      {{Op::UnpackSequence, 2}, "7", "error TypeError: Cannot unpack non-iterable int"},
      {{Op::UnpackSequence, 3}, "map(lambda x: 1 // x, [1, 1, 0])", "error ZeroDivisionError: integer division or modulo by zero"},
      {{Op::UnpackEx, 2}, "iter('abcd')", "('d', 'c', ['a', 'b'])"},
      {{Op::UnpackEx, (1 << 8) | 1}, "[1, 2, 3, 4]", "(4, [2, 3], 1)"},
      {{Op::UnpackEx, (2 << 8) | 0}, "(1, 2)", "([], 2, 1)"},
      {{Op::UnpackEx, (1 << 8) | 1}, "[1]", "error Not enough values to unpack (expected at least 2, got 1)"},
  };
  for (const auto& c : cases) {
    // The items end with the first on top; BuildTuple 3 shows them deepest first.
    EXPECT_EQ(outcome({{Op::LoadConst, 0}, c.unpack, {Op::BuildTuple, 3}, {Op::Halt, 0}}, {py(c.value)}), c.want)
        << c.value;
  }
  // More values than the handlers keep in place.
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::UnpackSequence, 10}, {Op::BuildTuple, 10}, {Op::Halt, 0}},
                    {py("tuple(str(i) for i in range(10))")}),
            "('9', '8', '7', '6', '5', '4', '3', '2', '1', '0')");
  // Eleven items with four targets before and five after leave 11 - 9 = 2 for the starred list,
  // [4, 5].
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::UnpackEx, (4 << 8) | 5}, {Op::BuildList, 10}, {Op::Halt, 0}},
                    {py("list(range(11))")}),
            "[10, 9, 8, 7, 6, [4, 5], 3, 2, 1, 0]");
}

// ---- broadcast and ND ---------------------------------------------------------

TEST_F(VmFlowTest, BroadcastsGoThroughTheHost) {
  // Flags 2: an operand above the operator.
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::Broadcast, 2}, {Op::Halt, 0}},
                    {py("[1, 2]"), py("'add'"), I(10)}),
            "[[1, 2], 'add', 10, False]");
  // Flag 1 marks a filter. Flag 2 is not set, so there is no operand on the stack, and the answer
  // shows None in its place.
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::Broadcast, 1}, {Op::Halt, 0}},
                    {py("[1, 2]"), py("'odd'")}),
            "[[1, 2], 'odd', None, True]");
  // Flag 4 sends the call to broadcast_nd_recursion, which in this table does nothing but fail, so
  // the error text shows which entry was reached.
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::Broadcast, 4}, {Op::Halt, 0}},
                    {py("[1]"), py("'f'")}),
            "error ValueError: from the host");
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::NdMap, 0}, {Op::Halt, 0}}, {py("[3]"), py("'f'")}),
            "['nd_map', [3]]");
  // The declaration form of NdMap leaves the value as it is.
  EXPECT_EQ(outcome({{Op::LoadConst, 0}, {Op::NdMap, 1}, {Op::Halt, 0}}, {py("'f'")}), "'f'");
}

TEST_F(VmFlowTest, EmptyToposIsLookedUpOncePerVm) {
  // The test module goes straight into sys.modules, where an import finds it first. instance()
  // makes a new object at each call and counts it, so two lookups would give two different
  // objects.
  ASSERT_TRUE(brisel::testing::run_python(
      "import sys, types\n"
      "m = types.ModuleType('brisel.nd')\n"
      "class NDTopos:\n"
      "    made = 0\n"
      "    @classmethod\n"
      "    def instance(cls):\n"
      "        cls.made += 1\n"
      "        return object()\n"
      "m.NDTopos = NDTopos\n"
      "sys.modules['brisel.nd'] = m\n"));
  RunResult r = run({{Op::NdEmptyTopos, 0}, {Op::NdEmptyTopos, 0}, {Op::BuildTuple, 2}, {Op::Halt, 0}});
  ASSERT_TRUE(r) << r.error().debug();
  PyObject* pair = value_to_py(*r);
  // Compares pointers, not values: both opcodes must have given the same object. PyTuple_GET_ITEM
  // lends its references, so just the pair is released.
  EXPECT_EQ(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
  Py_DECREF(pair);
  release_owned_value(*r);
  // sys.modules belongs to the whole process, so the entry is removed again, or later tests would
  // find it. The made count confirms the single lookup from the Python side.
  ASSERT_TRUE(brisel::testing::run_python(
      "import sys\nassert sys.modules['brisel.nd'].NDTopos.made == 1\ndel sys.modules['brisel.nd']\n"));
}

}  // namespace
}  // namespace brisel::kiln::vm
