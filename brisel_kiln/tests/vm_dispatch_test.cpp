// The interpreter loop's core opcodes, the frame driver, the standalone run
// entry and argument binding, on the embedded interpreter with a small
// in-test host (a map of globals) standing in for the hosts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/frame/bind_args.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/host/host_shared_ops.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"
#include "brisel_kiln/tests/vm_test_support.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::VMOpCode;
using Op = VMOpCode;

using vm_testing::FakeHost;
// One table of host functions serves the fixture; the state those functions work on is the
// FakeHost passed beside it, so sharing the table does not share globals between tests.
const HostInterface& kFakeTable = vm_testing::fake_host_table();

// An aggregate filled by position throughout the tests: code, constants, names, varnames, nlocals,
// lines, name. Reordering the fields, or adding one anywhere but at the end, silently changes what
// the nested braces below mean.
struct Prog {
  std::vector<Instruction> code;
  std::vector<Value> constants = {};
  std::vector<std::string> names = {};
  std::vector<std::string> varnames = {};
  // Slots beyond the named ones. build takes the larger of this and the number of varnames, so 0
  // means "as many as are named", while the third loop of InterruptEndsALoop asks for 2 unnamed
  // slots.
  std::uint64_t nlocals = 0;
  // Source positions, indexed like the code: with {3, 11, 20} an error in instruction 1 reports
  // start byte 11. Tests that don't look at positions leave it empty.
  std::vector<std::uint32_t> lines = {};
  // The name changes behaviour: Locals in code called "<module>" yields the globals, and in code
  // called "f" the frame's own slots, as GlobalsAndLocalsAsDicts shows.
  std::string name = "<module>";
};

// Turns a Prog into the shared, finished code object that run_standalone takes. It consumes its
// argument, so callers that need the program again pass a copy.
SharedCode build(Prog p) {
  CodeObject c;
  c.bytecode = std::move(p.code);
  c.constants = std::move(p.constants);
  c.names = std::move(p.names);
  c.varnames = std::move(p.varnames);
  // Reads c.varnames, not p.varnames, which the line above has already emptied by moving it. Two
  // varnames with nlocals 0 give 2 slots; no varnames with nlocals 2 give 2 as well.
  c.nlocals = std::max<std::uint64_t>(p.nlocals, c.varnames.size());
  // Maps a name to its slot by position. With a duplicate name the later slot would win, since the
  // assignment overwrites.
  for (std::size_t i = 0; i < c.varnames.size(); ++i) c.slotmap[c.varnames[i]] = i;
  c.line_table = std::move(p.lines);
  c.name = std::move(p.name);
  c.complexity = c.bytecode.size();
  // Comes after the code, tables and slot count are filled in: the verdicts the tests read from
  // bounds (in_range, runs_unchecked) concern the finished object, so a field set after this call
  // would leave them stale.
  c.refresh_bounds();
  return share(std::move(c));
}

// googletest builds a new fixture for every test, so vm and host start empty each time. Inside one
// test they persist from run to run, which several tests rely on: globals stay set, and the
// debugger state has to be reset by hand.
class VmDispatchTest : public ::testing::Test {
 protected:
  // The interpreter has to be up before a value is turned into a Python object or a callback is
  // created.
  void SetUp() override { brisel::testing::ensure_python(); }

  // Takes the Prog by value, so a test may pass the same named program repeatedly. The returned
  // value belongs to the caller: tests that get an object back release it with value_release.
  RunResult run(Prog p, std::vector<Value> args = {}) {
    return run_standalone(vm, build(std::move(p)), std::move(args), Host{&host, &kFakeTable});
  }
  // For programs expected to end in an Int. googletest's ASSERT macros return void and cannot be
  // used here, so an error is recorded with ADD_FAILURE and -999 returned, a number no caller
  // expects, which fails the comparison at the call as well.
  std::int64_t run_int(Prog p) {
    RunResult r = run(std::move(p));
    if (!r) {
      ADD_FAILURE() << r.error().debug();
      return -999;
    }
    // Not fatal: a result of another type is reported with its debug text, and as_int is still
    // called on it.
    EXPECT_TRUE(r->is_int()) << value_debug_text(*r);
    return r->as_int();
  }

  VM vm;
  FakeHost host;
};

Value I(std::int64_t n) { return Value::int47(n); }

TEST_F(VmDispatchTest, StoreAndLoadALocal) {
  // 42 is pushed, popped into slot 0 and pushed again from there, and Halt returns the top of the
  // stack. A store that lost the value could not give 42.
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0}, {Op::Halt, 0}}, {I(42)}, {}, {"x"}}),
            42);
  // A program without instructions is valid and yields nil, and its frame has to be gone from
  // vm.frames afterwards.
  RunResult empty = run({{}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_nil());
  EXPECT_TRUE(vm.frames.empty());
  // The end of the bytecode returns the top of the stack.
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::LoadConst, 1}}, {I(1), I(2)}}), 2);
  EXPECT_EQ(vm.frames.spare(), 1u);  // each run reused the one frame kept
}

// Covers code whose indexes lie outside its tables. Such code is still run, with checks on the
// accesses, so bad indexes end in nil or a dropped value instead of an error.
TEST_F(VmDispatchTest, OutOfRangeIndexesOfUncheckedCode) {
  // There is one constant and no slot, so 5, 9 and 7 are all out of range while the LoadConst 0
  // between them is good. Had StoreLocal 7 left its operand on the stack, Halt would return 3.
  Prog p{{{Op::LoadConst, 5}, {Op::LoadLocal, 9}, {Op::LoadConst, 0}, {Op::StoreLocal, 7}, {Op::Halt, 0}}, {I(3)}};
  // Guards the premise of the test: if the bounds counted as in range, the run would not exercise
  // the checked path. p is copied here and again by the run below.
  EXPECT_FALSE(build(p)->bounds.in_range());
  RunResult r = run(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_nil());  // LoadLocal 9 pushed nil; StoreLocal 7 dropped the 3
}

// Follows a global lookup through its outcomes: an index past the names, a name found nowhere, one
// the host knows, and one in the VM's own globals, which win over the host's.
TEST_F(VmDispatchTest, GlobalLookups) {
  // Unlike a constant or slot index, a bad name index is an error. Three names with index 7 give
  // the message with both numbers.
  RunResult bad = run({{{Op::LoadGlobal, 7}, {Op::Halt, 0}}, {}, {"a", "b", "c"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid name index 7 (names len=3)");

  // The Nop puts the failing load at index 1, so the position has to be the middle entry, 11.
  // Reporting the first entry would give 3 and the one after the failure 20.
  RunResult missing = run({{{Op::Nop, 0}, {Op::LoadGlobal, 0}, {Op::Halt, 0}}, {}, {"zz"}, {}, 0, {3, 11, 20}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "NameError: name 'zz' is not defined");
  ASSERT_TRUE(vm.last_error);
  EXPECT_EQ(vm.last_error->error_type, "NameError");
  // last_error keeps the bare name and the error type apart, whereas display() joins them into the
  // full sentence checked above.
  EXPECT_EQ(vm.last_error->message, "zz");
  EXPECT_EQ(vm.last_error->start_byte, 11u);
  // The error path has to pop the frame as well, or the next run would start on top of a dead one.
  EXPECT_TRUE(vm.frames.empty());
  // The next run starts with no last error.
  ASSERT_TRUE(run({{}}));
  EXPECT_FALSE(vm.last_error);

  host.globals["g"] = I(5);
  EXPECT_EQ(run_int({{{Op::LoadGlobal, 0}, {Op::Halt, 0}}, {}, {"g"}}), 5);
  // The same name now exists in both places with different values, so the result tells which was
  // read: 6 from the VM, 5 from the host.
  vm.vm_globals["g"] = I(6);
  // The run just before asked the host, so the counter is cleared to count the next run's lookups
  // alone. It staying at 0 shows that the host is not consulted once the VM has the name.
  host.lookups = 0;
  EXPECT_EQ(run_int({{{Op::LoadGlobal, 0}, {Op::Halt, 0}}, {}, {"g"}}), 6);
  EXPECT_EQ(host.lookups, 0);
}

// Exit travels back as an error of kind Exit carrying a code, not as a result value, so callers
// must check the kind before treating a failed run as a fault.
TEST_F(VmDispatchTest, ExitCodes) {
  // With a nonzero argument the code comes from the stack: -1 and 2 pass through, and the float
  // 2.0, not being an Int, gives 1. With argument 0 the 9 on the stack is ignored and the code is
  // 0.
  const struct {
    Value constant;
    std::uint32_t arg;
    std::int32_t code;
  } cases[] = {{I(-1), 1, -1}, {I(2), 1, 2}, {Value::from_double(2.0), 1, 1}, {I(9), 0, 0}};
  for (const auto& c : cases) {
    RunResult r = run({{{Op::LoadConst, 0}, {Op::Exit, c.arg}}, {c.constant}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(VMErrorKind::Exit));
    EXPECT_EQ(r.error().exit_code(), c.code);
    EXPECT_FALSE(vm.last_error);  // Exit records nothing
  }
  // Argument 1 asks for a code from the stack, but there is none. This counts as a value that is
  // no Int, hence 1.
  RunResult empty = run({{{Op::Exit, 1}}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().exit_code(), 1);
}

// Each case: the opcode under test with target 4 on an empty stack, then
// "LoadConst 0 (1); Halt" when it falls through and "LoadConst 1 (2); Halt"
// at the target. Stack-only opcodes fall through to 1 as well.
TEST_F(VmDispatchTest, EmptyStackRules) {
  // The results follow from reading an empty stack as nil: nil is false, so JumpIfFalse jumps (2)
  // and JumpIfTrue falls through (1), and nil is None, so JumpIfNone jumps and JumpIfNotNoneOrPop
  // does not.
  const struct {
    Op op;
    std::int64_t result;
  } cases[] = {
      {Op::JumpIfFalse, 2},        {Op::JumpIfTrue, 1},       {Op::JumpIfNone, 2},
      {Op::JumpIfFalseOrPop, 2},   {Op::JumpIfTrueOrPop, 1},  {Op::JumpIfNotNoneOrPop, 1},
      {Op::PopTop, 1},             {Op::RotTwo, 1},           {Op::Jump, 2},
  };
  for (const auto& c : cases) {
    // Index 3 is filler that keeps the target at 4 apart from the fall-through code at 1 and 2.
    // The tested opcodes that take no target get the 4 too, and it must not disturb them.
    Prog p{{{c.op, 4}, {Op::LoadConst, 0}, {Op::Halt, 0}, {Op::Nop, 0}, {Op::LoadConst, 1}, {Op::Halt, 0}},
           {I(1), I(2)}};
    EXPECT_EQ(run_int(p), c.result) << brisel::vm::opcode_name(c.op);
  }
  // Duplicating nothing does not fail; the run ends with nil.
  RunResult dup = run({{{Op::DupTop, 0}, {Op::Halt, 0}}});
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->is_nil());
  // JumpIfFalseOrPop jumps and keeps nothing: the end returns nil.
  RunResult kept = run({{{Op::JumpIfFalseOrPop, 1}}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is_nil());
  // StoreLocal on an empty stack stores nil.
  RunResult stored = run({{{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0}},
                          {I(4)}, {}, {"x"}});
  ASSERT_TRUE(stored);
  // The first store puts 4 in the slot and empties the stack. If the second store were skipped for
  // lack of an operand, the load would bring the 4 back instead of nil.
  EXPECT_TRUE(stored->is_nil());
}

// The value-carrying side of the jumps that EmptyStackRules checks on an empty stack: which
// operands are kept, popped or swapped when there is something to work on.
TEST_F(VmDispatchTest, JumpsOnValues) {
  // RotTwo swaps; JumpIfTrueOrPop keeps a true value when it jumps.
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::RotTwo, 0}, {Op::Halt, 0}}, {I(1), I(2)}}), 1);
  // 7 is true, so the jump goes to the Halt at index 3 with the 7 still on the stack. Falling
  // through would have pushed 8 and returned that.
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::JumpIfTrueOrPop, 3}, {Op::LoadConst, 1}, {Op::Halt, 0}},
                     {I(7), I(8)}}),
            7);
  // The stack is 9, 7 at the branch. 7 is true, so JumpIfFalseOrPop pops it and falls through, 8
  // is pushed on the 9, and Halt returns 8. Jumping to index 4 would have returned 7.
  EXPECT_EQ(run_int({{{Op::LoadConst, 2}, {Op::LoadConst, 0}, {Op::JumpIfFalseOrPop, 4}, {Op::LoadConst, 1},
                      {Op::Halt, 0}},
                     {I(7), I(8), I(9)}}),
            8);
  // JumpIfNone pops the nil it jumps on.
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::JumpIfNone, 4}, {Op::LoadConst, 1}, {Op::Halt, 0},
                      {Op::LoadConst, 2}, {Op::Halt, 0}},
                     {Value::nil(), I(5), I(6)}}),
            6);
}

// Two kinds of block: a plain one, which puts slots back to their values at entry, and one with
// the module bit, which removes globals that came into being inside it.
TEST_F(VmDispatchTest, BlocksRestoreLocalsAndDropModuleGlobals) {
  // Slot a holds 1 when the block opens and is overwritten with 2 inside it. After PopBlock the
  // load gives 1 again, so the assignment did not outlive the block.
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::PushBlock, 0}, {Op::LoadConst, 1},
                      {Op::StoreLocal, 0}, {Op::LoadConst, 1}, {Op::StoreLocal, 1}, {Op::PopBlock, 0},
                      {Op::LoadLocal, 0}, {Op::Halt, 0}},
                     {I(1), I(2)}, {}, {"a", "b"}}),
            1);

  // One name is placed in the host's globals and one in the VM's, both before the block, so the
  // test sees that a name counts as already defined whichever of the two holds it.
  host.globals["y"] = I(4);
  vm.vm_globals["z"] = I(9);
  // Looking up define_x makes the fake host define x while the block is open. The varnames y, x
  // and z are the names in question at PopBlock: x is new and goes, y and z were there at
  // PushBlock and stay.
  RunResult r = run({{{Op::PushBlock, brisel::vm::kPushBlockModuleBit}, {Op::LoadGlobal, 0}, {Op::PopTop, 0},
                      {Op::PopBlock, 1}, {Op::Halt, 0}},
                     {}, {"define_x"}, {"y", "x", "z"}});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(host.globals.count("x"), 0u);  // defined inside the block: gone
  EXPECT_EQ(host.globals.count("y"), 1u);  // defined before: kept
  EXPECT_EQ(vm.vm_globals.count("z"), 1u);
  // The exact list matters: it shows that the removal went through the host and that y was not
  // deleted and put back.
  EXPECT_EQ(host.deleted, std::vector<std::string>{"x"});
  // PushBlock with the module bit leaves a record here that the matching PopBlock has to take off,
  // or the next block would be compared with the wrong state.
  EXPECT_TRUE(vm.block_globals.empty());

  // The frame has no slots, so a block argument of 5 is refused with an error. rfind with position
  // 0 is a prefix test: it yields 0 when the text starts with the given words.
  RunResult beyond = run({{{Op::PushBlock, 5}}});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display().rfind("WeirdError: ", 0), 0u);
}

// At Halt the module's slots are written back to the VM's globals, but just for names already
// present there; the write-back creates no new ones.
TEST_F(VmDispatchTest, HaltUpdatesKnownGlobals) {
  // The old value 0 makes the update visible. The program sets a to 3 and b to 4: a must read 3
  // afterwards, and b, which the globals don't know, must still be absent.
  vm.vm_globals["a"] = I(0);
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadConst, 1}, {Op::StoreLocal, 1},
                      {Op::LoadConst, 1}, {Op::Halt, 0}},
                     {I(3), I(4)}, {}, {"a", "b"}}),
            4);
  EXPECT_EQ(vm.vm_globals.at("a"), I(3));
  EXPECT_EQ(vm.vm_globals.count("b"), 0u);
}

// Each result is compared as Python repr text, so the order of the keys is checked along with the
// values: the VM's globals come first, then the host's.
TEST_F(VmDispatchTest, GlobalsAndLocalsAsDicts) {
  host.globals["h"] = I(1);
  vm.vm_globals["v"] = I(2);
  // Returns the repr of the resulting dict, or the error's debug text, so that a failed run shows
  // up in the comparison. The text is copied into a std::string before s is released, because the
  // UTF-8 buffer belongs to s. value_release then gives back the run's own hold on the dict.
  auto dict_text = [&](Prog p) {
    RunResult r = run(std::move(p));
    if (!r) return r.error().debug();
    PyObject* obj = value_to_py(*r);
    PyObject* s = PyObject_Repr(obj);
    std::string text = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    Py_DECREF(obj);
    value_release(*r);
    return text;
  };
  EXPECT_EQ(dict_text({{{Op::Globals, 0}, {Op::Halt, 0}}}), "{'v': 2, 'h': 1}");
  EXPECT_EQ(dict_text({{{Op::Locals, 0}, {Op::Halt, 0}}}), "{'v': 2, 'h': 1}");
  // Named "f", so Locals describes the frame. Slot a was not stored to and is left out instead of
  // appearing as None; b was given 5.
  EXPECT_EQ(dict_text({{{Op::LoadConst, 0}, {Op::StoreLocal, 1}, {Op::Locals, 0}, {Op::Halt, 0}},
                       {I(5)}, {}, {"a", "b"}, 0, {}, "f"}),
            "{'b': 5}");
}

// The trace line is written before its instruction executes: stack_len is 0 at the LoadConst and 1
// at the Halt. Tracing and profiling are on together, and neither may change the result.
TEST_F(VmDispatchTest, TraceLinesAndProfile) {
  vm.trace_enabled = true;
  vm.profile_enabled = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_int({{{Op::LoadConst, 0}, {Op::Halt, 0}}, {I(1)}}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[TRACE] ip=0 LoadConst arg=0 stack_len=0\n[TRACE] ip=1 Halt arg=0 stack_len=1\n");
  // The counts are keyed by the opcode's byte. at() throws for a missing key, so an opcode that
  // was not counted fails the test too.
  EXPECT_EQ(vm.profile_counts.at(static_cast<std::uint8_t>(Op::LoadConst)), 1u);
  EXPECT_EQ(vm.profile_counts.at(static_cast<std::uint8_t>(Op::Halt)), 1u);
}

// Sets the interrupt flag before a loop starts and checks the exact instruction at which the loop
// notices it, whichever of the interpreter's loops is running at the time.
TEST_F(VmDispatchTest, InterruptEndsALoop) {
  // The second loop hands every Pow to the general loop and takes the frame
  // back: the poll still comes after 65536 instructions, counted across both.
  // The third runs fused pairs and triples (two and three instructions a
  // step) around a poll that, from counts started at every point of one
  // round, falls between and inside each of them; its 20000 rounds would
  // end on their own, past the poll, if a step overran the budget.
  const std::vector<Prog> loops = {
      {{{Op::Nop, 0}, {Op::Jump, 0}}},
      {{{Op::LoadConst, 0}, {Op::LoadConst, 0}, {Op::Pow, 0}, {Op::PopTop, 0}, {Op::Jump, 0}}, {I(2)}},
      {{{Op::LoadConst, 2}, {Op::StoreLocal, 0}, {Op::LoadConst, 0}, {Op::StoreLocal, 1}, {Op::LoadLocal, 0},
        {Op::LoadConst, 0}, {Op::Add, 0}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 1}, {Op::Lt, 0},
        {Op::JumpIfTrue, 2}, {Op::LoadLocal, 0}, {Op::Return, 0}},
       {I(1), I(20000), I(0)},
       {},
       {},
       2},
  };
  // Without this the third program might run in the general loop, where fused steps do not occur,
  // and the test would pass without covering them.
  ASSERT_TRUE(build(loops.back())->bounds.runs_unchecked);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    // One round of the last program is the ten instructions at indexes 2 to 11, so starting counts
    // 0 to 9 shift the poll over every point of a round. Its 20000 rounds make 200000
    // instructions, well past the poll at 65536. The other loops need one start.
    const std::uint64_t starts = i + 1 == loops.size() ? 10 : 1;
    for (std::uint64_t start = 0; start < starts; ++start) {
      vm.instruction_count = start;
      // Set again for each run, because the poll that ends a run also clears the flag, as the
      // check on it below demands.
      vm.interrupt_flag->store(true);
      RunResult r = run(loops[i]);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(VMErrorKind::Interrupted));
      EXPECT_FALSE(vm.interrupt_flag->load());
      // The count is absolute: started at 3, the run executes 65533 instructions. A fused step
      // that crossed the limit would leave a larger number here.
      EXPECT_EQ(vm.instruction_count, 65536u) << i << " from " << start;
      ASSERT_TRUE(vm.last_error);
      EXPECT_EQ(vm.last_error->error_type, "KeyboardInterrupt");
    }
  }
}

// The hot form is a second instruction list in which the first instruction of a recognised group
// gets a combined opcode. The instructions behind it stay in place, so a jump into the middle of a
// group still finds valid code.
TEST_F(VmDispatchTest, HotFormFusesLoadsWithTheOperatorBehind) {
  // Index for index the code's own instructions, but for the first of each
  // fused pair or triple; a pair's second never starts another, and a
  // triple's pair keeps its own form. A constant leads a triple too.
  const SharedCode code = build({{{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Add, 0}, {Op::LoadConst, 0},
                                  {Op::StoreLocal, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Lt, 0},
                                  {Op::LoadConst, 0}, {Op::LoadLocal, 1}, {Op::Mul, 0}, {Op::Return, 0}},
                                 {I(1)},
                                 {},
                                 {"a", "b"}});
  // The hot form is made for code that can run unchecked; the opposite case, further down in this
  // test, has an empty one.
  ASSERT_TRUE(code->bounds.runs_unchecked);
  // Fused opcodes share the opcode field with the ordinary ones but have an enum of their own, so
  // the expected values have to be cast.
  const auto fused = [](FusedOp op) { return static_cast<Op>(op); };
  // Indexes 0 to 2 form a triple, and index 1 with 2 still forms the pair LocalAdd for a jump that
  // lands there. Then come the pair at 3, the triple at 5 with its pair at 6, and the constant-led
  // triple at 8 with its pair at 9.
  const std::vector<Op> want = {fused(FusedOp::LocalLocalAdd), fused(FusedOp::LocalAdd), Op::Add,
                                fused(FusedOp::ConstStore),    Op::StoreLocal,           fused(FusedOp::LocalConstLt),
                                fused(FusedOp::ConstLt),       Op::Lt,                   fused(FusedOp::ConstLocalMul),
                                fused(FusedOp::LocalMul),      Op::Mul,                  Op::Return};
  // The length has to match, since jump targets are plain indexes used with either list.
  ASSERT_EQ(code->hot_bytecode.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(code->hot_bytecode[i].opcode, want[i]) << i;
    // The argument of a fused instruction is still its own slot or constant index here; the
    // operands of the others are read from the instructions behind it. Later tests cover the
    // groups that do pack more into it.
    EXPECT_EQ(code->hot_bytecode[i].arg, code->bytecode[i].arg) << i;
  }
  // Code the hot loop does not run has no hot form.
  EXPECT_TRUE(build({{{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Add, 0}}, {I(1)}, {}, {"a"}})->hot_bytecode.empty());
  // A return of a slot and a return at a plain block's end are pairs too.
  const SharedCode returns = build({{{Op::PushBlock, 1}, {Op::LoadLocal, 0}, {Op::JumpIfFalse, 5}, {Op::LoadLocal, 0},
                                     {Op::Return, 0}, {Op::LoadConst, 0}, {Op::PopBlock, 0}, {Op::Return, 0}},
                                    {I(1)},
                                    {},
                                    {"a"}});
  ASSERT_TRUE(returns->bounds.runs_unchecked);
  const std::vector<Op> want_returns = {Op::PushBlock,  Op::LoadLocal, Op::JumpIfFalse, fused(FusedOp::LocalReturn),
                                        Op::Return,     Op::LoadConst, fused(FusedOp::BlockReturn), Op::Return};
  ASSERT_EQ(returns->hot_bytecode.size(), want_returns.size());
  for (std::size_t i = 0; i < want_returns.size(); ++i) EXPECT_EQ(returns->hot_bytecode[i].opcode, want_returns[i]) << i;
  // A slot compared with a constant and branched on is one group, its
  // pieces keeping their forms; a JumpIfTrue behind leaves the triple.
  const SharedCode branch = build({{{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Lt, 0}, {Op::JumpIfFalse, 6},
                                    {Op::LoadLocal, 0}, {Op::Return, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 0},
                                    {Op::Lt, 0}, {Op::JumpIfTrue, 0}, {Op::LoadConst, 0}, {Op::Return, 0}},
                                   {I(1)},
                                   {},
                                   {"a"}});
  ASSERT_TRUE(branch->bounds.runs_unchecked);
  const std::vector<Op> want_branch = {fused(FusedOp::LocalConstLtJump), fused(FusedOp::ConstLt),  Op::Lt,
                                       Op::JumpIfFalse,                  fused(FusedOp::LocalReturn), Op::Return,
                                       fused(FusedOp::LocalConstLt),     fused(FusedOp::ConstLt),  Op::Lt,
                                       Op::JumpIfTrue,                   Op::LoadConst,            Op::Return};
  ASSERT_EQ(branch->hot_bytecode.size(), want_branch.size());
  for (std::size_t i = 0; i < want_branch.size(); ++i) EXPECT_EQ(branch->hot_bytecode[i].opcode, want_branch[i]) << i;
  // A slot tested against a constant with `is` is a triple.
  const SharedCode is_const =
      build({{{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Is, 0}, {Op::Return, 0}}, {I(1)}, {}, {"a"}});
  ASSERT_TRUE(is_const->bounds.runs_unchecked);
  const std::vector<Op> want_is = {fused(FusedOp::LocalConstIs), fused(FusedOp::ConstIs), Op::Is, Op::Return};
  ASSERT_EQ(is_const->hot_bytecode.size(), want_is.size());
  for (std::size_t i = 0; i < want_is.size(); ++i) EXPECT_EQ(is_const->hot_bytecode[i].opcode, want_is[i]) << i;
}

// An operator followed by a StoreLocal can write its result straight to the slot. These cases call
// fuse_hot_pairs directly, without names or constants, so they depend on the instructions alone.
TEST_F(VmDispatchTest, HotFormStoresResultsIntoTheSlotBehind) {
  using brisel::vm::Instruction;
  const auto fused = [](FusedOp op) { return static_cast<Op>(op); };
  // The description is printed with each failed comparison, and want lists the hot opcode for
  // every index, not just the changed ones.
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    std::vector<Op> want;
  };
  // In the first case the groups starting at 0, 1 and 2 all end with the store at 3, so entering
  // at any of them does the same remaining work. In the Mul case the longest group has no store
  // form: the triple stops at the operator, and the store is left to run by itself.
  const std::vector<Case> cases = {
      {"`n = n + 1`: the triple, its pair and the operator, each with the store",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Add, 0}, {Op::StoreLocal, 0}, {Op::Return, 0}},
       {fused(FusedOp::LocalConstAddStore), fused(FusedOp::ConstAddStore), fused(FusedOp::AddStore), Op::StoreLocal,
        Op::Return}},
      {"`j = j - 1` the same",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Sub, 0}, {Op::StoreLocal, 0}, {Op::Return, 0}},
       {fused(FusedOp::LocalConstSubStore), fused(FusedOp::ConstSubStore), fused(FusedOp::SubStore), Op::StoreLocal,
        Op::Return}},
      {"a triple without a store form keeps it on its pair",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Mul, 0}, {Op::StoreLocal, 0}, {Op::Return, 0}},
       {fused(FusedOp::LocalLocalMul), fused(FusedOp::LocalMulStore), fused(FusedOp::MulStore), Op::StoreLocal,
        Op::Return}},
      {"a typed operator on the stack",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Mul, 0}, {Op::LoadLocal, 1}, {Op::DivFloat, 0},
        {Op::StoreLocal, 1}, {Op::Return, 0}},
       {fused(FusedOp::LocalLocalMul), fused(FusedOp::LocalMul), Op::Mul, fused(FusedOp::LocalDivStore),
        fused(FusedOp::DivStore), Op::StoreLocal, Op::Return}},
      {"a comparison, and a store the other groups took, have none",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Lt, 0}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0},
        {Op::StoreLocal, 1}, {Op::Return, 0}},
       {fused(FusedOp::LocalConstLt), fused(FusedOp::ConstLt), Op::Lt, Op::StoreLocal,
        fused(FusedOp::LocalStore), Op::StoreLocal, Op::Return}},
  };
  for (const Case& c : cases) {
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code);
    ASSERT_EQ(hot.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < hot.size(); ++i) {
      EXPECT_EQ(hot[i].opcode, c.want[i]) << c.what << " at " << i;
      // No constants are passed in, so no step can be packed into the argument and all arguments
      // stay as they were. HotFormMarksSlotsSteppedByAnIntConstant covers the packed form.
      EXPECT_EQ(hot[i].arg, c.code[i].arg) << c.what << " at " << i;
    }
  }
}

// For `n = n + c` with a small Int c, the step goes into the argument next to the slot, and the
// constant need not be loaded. The cases find the limits: same slot, Int constant, step within a
// signed byte.
TEST_F(VmDispatchTest, HotFormMarksSlotsSteppedByAnIntConstant) {
  using brisel::vm::Instruction;
  using brisel::value::Value;
  const auto fused = [](FusedOp op) { return static_cast<Op>(op); };
  // Builds the expected argument. The step passes through uint8_t first: -3 becomes 0xFD and fills
  // one byte, whereas widening it directly would sign-extend to 0xFFFFFFFD and set every bit above
  // the shift.
  const auto step_mark = [](std::uint32_t slot, std::int8_t step) {
    return kSlotStepMark | slot | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(step)) << kSlotStepShift);
  };
  struct Case {
    const char* what;
    Op op;
    Value constant;
    std::uint32_t target;
    Instruction want;  // the first instruction's hot form
  };
  // A subtraction is stored as the negated step, so `n - 3` carries -3 and `n - -127` carries 127.
  // 128 no longer fits a signed byte, so there the argument stays the plain slot 2, as it does for
  // another target slot, a float or a bool. The opcode is the same either way.
  const std::vector<Case> cases = {
      {"`n = n + 1`", Op::Add, Value::int47(1), 2, {fused(FusedOp::LocalConstAddStore), step_mark(2, 1)}},
      {"`n = n - 3`: the step negated", Op::Sub, Value::int47(3), 2, {fused(FusedOp::LocalConstSubStore), step_mark(2, -3)}},
      {"`n = n - -127`", Op::Sub, Value::int47(-127), 2, {fused(FusedOp::LocalConstSubStore), step_mark(2, 127)}},
      {"into another slot", Op::Add, Value::int47(1), 1, {fused(FusedOp::LocalConstAddStore), 2}},
      {"a step past a byte", Op::Add, Value::int47(128), 2, {fused(FusedOp::LocalConstAddStore), 2}},
      {"a float constant", Op::Add, Value::from_double(1.0), 2, {fused(FusedOp::LocalConstAddStore), 2}},
      {"a bool constant", Op::Sub, Value::boolean(true), 2, {fused(FusedOp::LocalConstSubStore), 2}},
  };
  for (const Case& c : cases) {
    // Slot 2 is read and constant 0 added or subtracted; the case chooses the operator, the
    // constant and the slot written. The step can be marked when that slot is 2 again.
    const std::vector<Instruction> code = {
        {Op::LoadLocal, 2}, {Op::LoadConst, 0}, {c.op, 0}, {Op::StoreLocal, c.target}, {Op::Return, 0}};
    const std::vector<Value> constants = {c.constant};
    // The empty second argument is the list of names, which these programs don't use; the
    // constants are what allows the step to be recognised.
    const std::vector<Instruction> hot = fuse_hot_pairs(code, {}, constants);
    EXPECT_EQ(hot[0].opcode, c.want.opcode) << c.what;
    EXPECT_EQ(hot[0].arg, c.want.arg) << c.what;
    for (std::size_t i = 1; i < hot.size(); ++i) EXPECT_EQ(hot[i].arg, code[i].arg) << c.what << " at " << i;
  }
}

// Small Int constants of `n < c` and `n - c` are written into the argument together with the slot.
// The cases sit on both sides of each limit and show what is used when a value doesn't fit.
TEST_F(VmDispatchTest, HotFormWritesSmallIntConstantsIntoTheArgument) {
  using brisel::vm::Instruction;
  using brisel::value::Value;
  const auto fused = [](FusedOp op) { return static_cast<Op>(op); };
  const Op jump = fused(FusedOp::LocalConstLtJump);
  // The form used when `<` applies but its constant cannot be packed: the relation is marked above
  // the slot, and the constant is still found through the LoadConst behind.
  const std::uint32_t below = kCompareBelow << kCompareShift;
  // `if n < c` (a slot, an operator) and `f(n - c)` read from the scope.
  const auto branch = [](std::uint32_t slot, Op op) {
    return std::vector<Instruction>{{Op::LoadLocal, slot}, {Op::LoadConst, 0}, {op, 0},
                                    {Op::JumpIfFalse, 5},  {Op::Nop, 0},       {Op::Return, 0}};
  };
  // Here the scope load comes first, so the triple starts at index 1. That is why each case names
  // the index it checks.
  const auto call = [](std::uint32_t slot, Op op) {
    return std::vector<Instruction>{{Op::LoadScope, 0}, {Op::LoadLocal, slot}, {Op::LoadConst, 0},
                                    {op, 0},            {Op::Call, 1},         {Op::Return, 0}};
  };
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    Value constant;
    // 0 for the programs made by branch and 1 for those made by call. All other instructions must
    // keep their arguments.
    std::size_t at;
    Instruction want;  // the hot form of code[at]
  };
  // Values from -16384 to 16383 fit, as do slots up to 8191 in a comparison. One step beyond, a
  // comparison keeps its group with the marked argument, whereas the subtraction in a call loses
  // its triple and its load stays plain. The addition has a triple too, but its argument is the
  // bare slot.
  const std::vector<Case> cases = {
      {"`n < 2`", branch(1, Op::Lt), Value::int47(2), 0, {jump, compare_immediate_arg(1, 2)}},
      {"the lowest value", branch(1, Op::Lt), Value::int47(-16384), 0, {jump, compare_immediate_arg(1, -16384)}},
      {"the highest value and slot", branch(8191, Op::Lt), Value::int47(16383), 0,
       {jump, compare_immediate_arg(8191, 16383)}},
      {"a value past the field: marked", branch(1, Op::Lt), Value::int47(16384), 0, {jump, 1 | below}},
      {"a float constant: marked", branch(1, Op::Lt), Value::from_double(2.0), 0, {jump, 1 | below}},
      {"a slot past the field: marked", branch(8192, Op::Lt), Value::int47(2), 0, {jump, 8192 | below}},
      {"a marked relation keeps its constant", branch(1, Op::Ne), Value::int47(0), 0,
       {jump, 1 | ((kCompareBelow | kCompareAbove) << kCompareShift)}},
      {"`f(n - 1)`", call(2, Op::Sub), Value::int47(1), 1, {fused(FusedOp::LocalConstSub), slot_const_arg(2, 1)}},
      {"`f(n - -16384)`", call(2, Op::Sub), Value::int47(-16384), 1,
       {fused(FusedOp::LocalConstSub), slot_const_arg(2, -16384)}},
      {"`f(n - 16384)`: the load alone", call(2, Op::Sub), Value::int47(16384), 1, {Op::LoadLocal, 2}},
      {"`f(n - 0.5)` the same", call(2, Op::Sub), Value::from_double(0.5), 1, {Op::LoadLocal, 2}},
      {"`f(n + 1)`", call(2, Op::Add), Value::int47(1), 1, {fused(FusedOp::LocalConstAdd), 2}},
      {"a slot past the mask: no triple", call(kSlotConstLimit, Op::Sub), Value::int47(1), 1,
       {Op::LoadLocal, kSlotConstLimit}},
  };
  for (const Case& c : cases) {
    const std::vector<Value> constants = {c.constant};
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code, {}, constants);
    EXPECT_EQ(hot[c.at].opcode, c.want.opcode) << c.what;
    EXPECT_EQ(hot[c.at].arg, c.want.arg) << c.what;
    // The load of the constant keeps its index, for a jump landing on it.
    for (std::size_t i = 0; i < hot.size(); ++i) {
      if (i == c.at) continue;
      EXPECT_EQ(hot[i].arg, c.code[i].arg) << c.what << " at " << i;
    }
  }
}

// A module-level assignment stores its result twice, in a slot and in a scope entry. The hot form
// avoids the duplicate on the stack by storing to the slot first and filling the entry from there.
TEST_F(VmDispatchTest, HotFormStoresAModuleResultFromItsSlot) {
  using brisel::vm::Instruction;
  const Op store_scope = static_cast<Op>(FusedOp::LocalStoreScope);
  // `x = f()` at the top level: the result into the slot, then the slot's
  // value into the entry; a jump landing after the DupTop keeps the three.
  const std::vector<Instruction> code = {{Op::Call, 0},       {Op::DupTop, 0}, {Op::StoreLocal, 3},
                                         {Op::StoreScope, 1}, {Op::Nop, 0},    {Op::Return, 0}};
  // Indexes 1 and 2 change from DupTop, StoreLocal 3 to StoreLocal 3, LocalStoreScope 3. The
  // length stays 6, and the StoreScope at 3 is kept with its entry number 1.
  const std::vector<Instruction> hot = fuse_hot_pairs(code);
  const std::vector<Instruction> want = {{Op::Call, 0},       {Op::StoreLocal, 3}, {store_scope, 3},
                                         {Op::StoreScope, 1}, {Op::Nop, 0},        {Op::Return, 0}};
  ASSERT_EQ(hot.size(), want.size());
  for (std::size_t i = 0; i < hot.size(); ++i) {
    EXPECT_EQ(hot[i].opcode, want[i].opcode) << i;
    EXPECT_EQ(hot[i].arg, want[i].arg) << i;
  }
  std::vector<Instruction> landing = code;
  // The filler at index 4 now jumps to the StoreScope at 3, which takes its value from the stack.
  // In the changed form the StoreLocal has already taken the one copy, so the DupTop and the
  // StoreLocal have to stay as written.
  landing[4] = {Op::JumpIfFalse, 3};
  const std::vector<Instruction> kept = fuse_hot_pairs(landing);
  EXPECT_EQ(kept[1].opcode, Op::DupTop);
  EXPECT_EQ(kept[2].opcode, Op::StoreLocal);
}

// One opcode, LocalConstLtJump, serves several comparisons. The argument tells which: bits for
// "below" and "above" say when the relation holds, and another bit says that the right operand is
// a slot.
TEST_F(VmDispatchTest, HotFormMarksTheComparisonsOfABranch) {
  using brisel::vm::Instruction;
  const Op jump = static_cast<Op>(FusedOp::LocalConstLtJump);
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    Instruction want;  // the first instruction's hot form
  };
  // `!=` holds below and above, so both bits are set over slot 3. For two slots the argument has
  // the left slot, 1, and the right-slot mark; the right slot's number stays in the second
  // instruction. The third case gets the mark, not a packed value, because no constants are handed
  // to fuse_hot_pairs here.
  const std::vector<Case> cases = {
      {"a slot against a constant with !=",
       {{Op::LoadLocal, 3}, {Op::LoadConst, 0}, {Op::Ne, 0}, {Op::JumpIfFalse, 5}, {Op::Nop, 0}, {Op::Return, 0}},
       {jump, 3 | ((kCompareBelow | kCompareAbove) << kCompareShift)}},
      {"two slots with <",
       {{Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::Lt, 0}, {Op::JumpIfFalse, 5}, {Op::Nop, 0}, {Op::Return, 0}},
       {jump, 1 | (kCompareBelow << kCompareShift) | kCompareRightSlot}},
      {"< on a constant not known to be a small Int is marked",
       {{Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Lt, 0}, {Op::JumpIfFalse, 5}, {Op::Nop, 0}, {Op::Return, 0}},
       {jump, 1 | (kCompareBelow << kCompareShift)}},
      {"a JumpIfTrue behind: no group",
       {{Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Ge, 0}, {Op::JumpIfTrue, 5}, {Op::Nop, 0}, {Op::Return, 0}},
       {Op::LoadLocal, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code);
    EXPECT_EQ(hot[0].opcode, c.want.opcode) << c.what;
    EXPECT_EQ(hot[0].arg, c.want.arg) << c.what;
    // The operands behind the first instruction are still needed: the group finds its right
    // operand and its jump target there.
    for (std::size_t i = 1; i < hot.size(); ++i) EXPECT_EQ(hot[i].arg, c.code[i].arg) << c.what << " at " << i;
  }
}

// A branch on a constant True or False is decided when the hot form is made, and the load of the
// constant becomes a direct jump.
TEST_F(VmDispatchTest, HotFormJumpsOverBranchesOnBoolConstants) {
  using brisel::vm::Instruction;
  using brisel::value::Value;
  // The cases refer to these by index: 0 is True, 1 is False and 2 is the Int 1, which is true as
  // well but must not be folded.
  const std::vector<Value> constants = {Value::boolean(true), Value::boolean(false), Value::int47(1)};
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    Instruction want;  // the first instruction's hot form
  };
  // `while True` loads True and would jump to 4 if it were false, so it goes on at 2, the
  // instruction after the branch. With False the same branch is taken, giving Jump 4. For
  // JumpIfTrue the roles swap: True goes to its target, 3.
  const std::vector<Case> cases = {
      {"while True: on to the body",
       {{Op::LoadConst, 0}, {Op::JumpIfFalse, 4}, {Op::Nop, 0}, {Op::Nop, 0}, {Op::Return, 0}}, {Op::Jump, 2}},
      {"if False: to the branch's target",
       {{Op::LoadConst, 1}, {Op::JumpIfFalse, 4}, {Op::Nop, 0}, {Op::Nop, 0}, {Op::Return, 0}}, {Op::Jump, 4}},
      {"JumpIfTrue on True: to its target",
       {{Op::LoadConst, 0}, {Op::JumpIfTrue, 3}, {Op::Nop, 0}, {Op::Return, 0}}, {Op::Jump, 3}},
      {"an Int constant: left to the branch",
       {{Op::LoadConst, 2}, {Op::JumpIfFalse, 3}, {Op::Nop, 0}, {Op::Return, 0}}, {Op::LoadConst, 2}},
      {"a jump landing on the branch",
       {{Op::LoadConst, 0}, {Op::JumpIfFalse, 4}, {Op::Nop, 0}, {Op::Jump, 1}, {Op::Return, 0}}, {Op::LoadConst, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code, {}, constants);
    EXPECT_EQ(hot[0].opcode, c.want.opcode) << c.what;
    EXPECT_EQ(hot[0].arg, c.want.arg) << c.what;
    // The branch itself stays at index 1, unchanged even where the new jump skips it.
    EXPECT_EQ(hot[1], c.code[1]) << c.what;
  }
  // Without the constants, nothing.
  EXPECT_EQ(fuse_hot_pairs(cases[0].code)[0], cases[0].code[0]);
}

// Pieces of an f-string can be left unformatted on the stack and turned into text by the
// BuildString that joins them. The join's argument holds two masks, one for the pieces whose
// formatting is put off and one for constants that are lent to it.
TEST_F(VmDispatchTest, HotFormDefersTheIntsOfFStringPieces) {
  using brisel::vm::Instruction;
  const Op deferred = static_cast<Op>(FusedOp::FormatDeferred);
  const Op join = static_cast<Op>(FusedOp::BuildStringDeferred);
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    std::vector<Instruction> want;  // the changed instructions' hot forms, in place
  };
  // In the first case the four parts are constant 0, slot 0, constant 1 and slot 1, numbered from
  // 0. The formatted parts are 1 and 3, so the mask is 0b1010; the lent constant is part 0, so its
  // mask is 1. Constant 1 is a number and is loaded as usual. In the append case the first load is
  // the receiver and not a part, so counting starts behind it.
  const std::vector<Case> cases = {
      {"both pieces, str() among them, the object constant lent; the masks count parts from the deepest",
       {{Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::FormatValue, 0}, {Op::LoadConst, 1}, {Op::LoadLocal, 1},
        {Op::FormatValue, 2}, {Op::BuildString, 4}, {Op::Return, 0}},
       {{deferred, 0 | kDeferredConstMark}, {Op::LoadLocal, 0}, {deferred, 0}, {Op::LoadConst, 1}, {Op::LoadLocal, 1},
        {deferred, 2}, {join, 4 | (1u << kDeferredConstShift) | (0b1010u << 16)}, {Op::Return, 0}}},
      {"a jump landing between: only the piece after it",
       {{Op::LoadLocal, 0}, {Op::FormatValue, 0}, {Op::LoadLocal, 1}, {Op::FormatValue, 0}, {Op::BuildString, 2},
        {Op::Return, 0}, {Op::Jump, 2}},
       {{Op::LoadLocal, 0}, {Op::FormatValue, 0}, {Op::LoadLocal, 1}, {deferred, 0}, {join, 2 | (0b10u << 16)},
        {Op::Return, 0}, {Op::Jump, 2}}},
      {"an append behind; a formatted constant is not lent",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::FormatValue, 0}, {Op::LoadConst, 0}, {Op::BuildString, 2},
        {Op::CallMethod, 1}, {Op::PopTop, 0}},
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {deferred, 0}, {deferred, 0 | kDeferredConstMark},
        {join, 2 | kDeferredAppend | (0b10u << kDeferredConstShift) | (0b01u << 16)}, {Op::CallMethod, 1},
        {Op::PopTop, 0}}},
      {"a spec, repr() and a jump onto the join: nothing deferred",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::FormatValue, 1}, {Op::BuildString, 1}, {Op::LoadLocal, 0},
        {Op::FormatValue, 4}, {Op::BuildString, 1}, {Op::LoadLocal, 0}, {Op::FormatValue, 0}, {Op::BuildString, 1},
        {Op::Jump, 9}},
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::FormatValue, 1}, {Op::BuildString, 1}, {Op::LoadLocal, 0},
        {Op::FormatValue, 4}, {Op::BuildString, 1}, {Op::LoadLocal, 0}, {Op::FormatValue, 0}, {Op::BuildString, 1},
        {Op::Jump, 9}}},
  };
  // Constant 0 is an object (a handle the hot form only tells apart, never
  // reads), constant 1 a number.
  const std::vector<brisel::value::Value> objects = {brisel::value::Value::pyobj(0), brisel::value::Value::int47(1)};
  // Index 0, which the CallMethod 1 of the append case refers to: name 0 with one argument.
  const std::vector<std::string> names = {"append"};
  for (const Case& c : cases) {
    // The lists are compared whole, since one group changes instructions far apart: loads of
    // constants, the FormatValues and the join.
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code, names, objects);
    ASSERT_EQ(hot.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < hot.size(); ++i) {
      EXPECT_EQ(hot[i].opcode, c.want[i].opcode) << c.what << " at " << i;
      EXPECT_EQ(hot[i].arg, c.want[i].arg) << c.what << " at " << i;
    }
  }
}

TEST_F(VmDispatchTest, HotFormGroupsSlotLoadsWithTheirReader) {
  using brisel::vm::Instruction;
  const Op item = static_cast<Op>(FusedOp::LocalItem);
  const Op method = static_cast<Op>(FusedOp::LocalMethod);
  // A CallMethod argument has the index into these names in its upper 16 bits and the number of
  // arguments in the lower 16: (2u << 16) | 1 is append with one argument, (1u << 16) | 1 is pop
  // with one.
  const std::vector<std::string> names = {"get", "pop", "append"};
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    Op first;  // the hot form's first instruction
  };
  // Apart from the two reads and calls that match, each case breaks one condition: GetItem 1 is a
  // slice, a jump to index 1 enters the group, pop is not among the grouped methods, and a
  // constant receiver has no slot.
  const std::vector<Case> cases = {
      {"an item read", {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::GetItem, 0}, {Op::Return, 0}}, item},
      {"a slice is no item read",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::GetItem, 1}, {Op::Return, 0}}, Op::LoadLocal},
      {"a jump landing inside",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::GetItem, 0}, {Op::Return, 0}, {Op::Jump, 1}}, Op::LoadLocal},
      {"dict.get with a default",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::CallMethod, (0u << 16) | 2},
        {Op::Return, 0}},
       method},
      {"list.append", {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::CallMethod, (2u << 16) | 1}, {Op::Return, 0}},
       method},
      {"another method",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::CallMethod, (1u << 16) | 1}, {Op::Return, 0}}, Op::LoadLocal},
      {"a receiver that is no slot",
       {{Op::LoadConst, 0}, {Op::LoadLocal, 1}, {Op::CallMethod, (0u << 16) | 1}, {Op::Return, 0}}, Op::LoadConst},
  };
  for (const Case& c : cases) {
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code, names);
    ASSERT_EQ(hot.size(), c.code.size()) << c.what;
    EXPECT_EQ(hot[0].opcode, c.first) << c.what;
    for (std::size_t i = 1; i < hot.size(); ++i) EXPECT_EQ(hot[i].opcode, c.code[i].opcode) << c.what << " at " << i;
  }
}

// Covers statements that read an item, change it and store it at the same key, and unpackings into
// slots. The groups are long, so many cases check that a single mismatch inside one gives it up or
// leaves a shorter group.
TEST_F(VmDispatchTest, HotFormGroupsCounterUpdatesAndSlotUnpacks) {
  using brisel::vm::Instruction;
  const Op bump = static_cast<Op>(FusedOp::LocalBump);
  const Op update = static_cast<Op>(FusedOp::LocalItemUpdate);
  const Op unpack = static_cast<Op>(FusedOp::LocalUnpack);
  const Op aside = static_cast<Op>(AsideOp::DictBump);
  const std::vector<std::string> names = {"get"};
  // Container and key are loaded twice: the first pair stays on the stack for the SetItem at the
  // end, the second feeds the read. CallMethod 2 is name 0, get, with two arguments, the key and
  // the default.
  const std::vector<Instruction> get_head = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0},
                                             {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::CallMethod, 2}};
  // The same beginning with a plain item read in place of get. It has five instructions, so what a
  // case appends starts at index 5.
  const std::vector<Instruction> item_head = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0},
                                              {Op::LoadLocal, 1}, {Op::GetItem, 0}};
  // Takes head by value, so the shared beginnings are not changed by the cases that extend them.
  const auto with = [](std::vector<Instruction> head, std::vector<Instruction> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    Op first;  // the hot form's first instruction
    // The value with all bits set means "don't compare the argument"; the loop below tests for it.
    // Cases without an expected argument leave it out.
    std::uint32_t arg = ~0u;  // its argument, where the form marks it
  };
  const std::vector<Case> cases = {
      // A counter update of a slot key starts aside (for an Int key), and is
      // LocalBump without the mark.
      {"get with a default, then a constant added",
       with(get_head, {{Op::LoadConst, 1}, {Op::Add, 0}, {Op::SetItem, 0}, {Op::Return, 0}}), aside,
       static_cast<std::uint32_t>(BumpRead::GetDefault) << kBumpReadShift},
      {"an item read, then a slot subtracted",
       with(item_head, {{Op::LoadLocal, 2}, {Op::SubInt, 0}, {Op::SetItem, 0}, {Op::Return, 0}}), aside, 0},
      {"a product is no count, but an item update",
       with(item_head, {{Op::LoadConst, 1}, {Op::Mul, 0}, {Op::SetItem, 0}, {Op::Return, 0}}), update},
      {"another key read",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0}, {Op::LoadLocal, 2}, {Op::GetItem, 0},
        {Op::LoadConst, 1}, {Op::Add, 0}, {Op::SetItem, 0}, {Op::Return, 0}},
       Op::LoadLocal},
      {"a jump landing on the store: the update's read alone",
       with(item_head, {{Op::LoadConst, 1}, {Op::Add, 0}, {Op::SetItem, 0}, {Op::Return, 0}, {Op::Jump, 7}}),
       update},
      // `d[i % m] = (d.get(i % m) ?? 0) + i` and its kin run aside.
      {"a computed key through ??",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Mod, 0}, {Op::LoadLocal, 0},
        {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Mod, 0}, {Op::CallMethod, 1}, {Op::JumpIfNotNoneOrPop, 11},
        {Op::LoadConst, 1}, {Op::LoadLocal, 1}, {Op::Add, 0}, {Op::SetItem, 0}, {Op::Return, 0}},
       aside, kBumpKeyOp | (static_cast<std::uint32_t>(BumpRead::GetOr) << kBumpReadShift)},
      {"another jump landing on the step",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Mod, 0}, {Op::LoadLocal, 0},
        {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Mod, 0}, {Op::CallMethod, 1}, {Op::JumpIfNotNoneOrPop, 11},
        {Op::LoadConst, 1}, {Op::LoadLocal, 1}, {Op::Add, 0}, {Op::SetItem, 0}, {Op::Return, 0}, {Op::Jump, 11}},
       Op::LoadLocal},
      {"a computed key with a get's default, subtracted",
       {{Op::LoadLocal, 2}, {Op::LoadLocal, 1}, {Op::LoadLocal, 3}, {Op::AddInt, 0}, {Op::LoadLocal, 2},
        {Op::LoadLocal, 1}, {Op::LoadLocal, 3}, {Op::AddInt, 0}, {Op::LoadConst, 0}, {Op::CallMethod, 2},
        {Op::LoadConst, 1}, {Op::Sub, 0}, {Op::SetItem, 0}, {Op::Return, 0}},
       aside, 2 | kBumpKeyOp | (static_cast<std::uint32_t>(BumpRead::GetDefault) << kBumpReadShift)},
      {"two keys computed apart",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Mod, 0}, {Op::LoadLocal, 0},
        {Op::LoadLocal, 1}, {Op::LoadConst, 1}, {Op::Mod, 0}, {Op::GetItem, 0}, {Op::LoadLocal, 1}, {Op::Add, 0},
        {Op::SetItem, 0}, {Op::Return, 0}},
       Op::LoadLocal},
      {"a slot key through ??",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::CallMethod, 1},
        {Op::JumpIfNotNoneOrPop, 7}, {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::Add, 0}, {Op::SetItem, 0},
        {Op::Return, 0}},
       aside, static_cast<std::uint32_t>(BumpRead::GetOr) << kBumpReadShift},
      {"a pair unpacked into slots",
       {{Op::LoadLocal, 0}, {Op::UnpackSequence, 2}, {Op::StoreLocal, 1}, {Op::StoreLocal, 2}, {Op::Return, 0}},
       unpack},
      {"an unpacking whose items go elsewhere",
       {{Op::LoadLocal, 0}, {Op::UnpackSequence, 2}, {Op::StoreLocal, 1}, {Op::StoreScope, 0}, {Op::Return, 0}},
       Op::LoadLocal},
      {"a jump landing between the stores",
       {{Op::LoadLocal, 0}, {Op::UnpackSequence, 2}, {Op::StoreLocal, 1}, {Op::StoreLocal, 2}, {Op::Return, 0},
        {Op::Jump, 3}},
       Op::LoadLocal},
  };
  for (const Case& c : cases) {
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code, names);
    ASSERT_EQ(hot.size(), c.code.size()) << c.what;
    EXPECT_EQ(hot[0].opcode, c.first) << c.what;
    if (c.arg != ~0u) {
      EXPECT_EQ(hot[0].arg, c.arg) << c.what;
    }
  }
  // Without the mark: LocalBump with its own marks, or the plain load.
  EXPECT_EQ(bump_site_without_mark(cases[0].code, 0, cases[0].arg), (Instruction{bump, kBumpGet | kBumpConstStep}));
  // Case 1 reads by item and subtracts a slot, so neither the get mark nor the constant-step mark
  // is set, only the one for subtraction. Its container is slot 0, which adds nothing to the
  // argument.
  EXPECT_EQ(bump_site_without_mark(cases[1].code, 0, cases[1].arg), (Instruction{bump, kBumpSub}));
  // A computed key has no LocalBump form, so taking the mark away gives back the plain load of the
  // container.
  EXPECT_EQ(bump_site_without_mark(cases[5].code, 0, cases[5].arg), cases[5].code[0]);
}

// Item statements over slots, each next to a near miss: stores, copies between containers,
// updates, and reads that go into a slot. The calls pass neither names nor constants, so just the
// instructions decide.
TEST_F(VmDispatchTest, HotFormGroupsItemStoresCopiesUpdatesAndSlotReads) {
  using brisel::vm::Instruction;
  const Op store = static_cast<Op>(FusedOp::LocalItemStore);
  const Op copy = static_cast<Op>(FusedOp::LocalItemCopy);
  const Op update = static_cast<Op>(FusedOp::LocalItemUpdate);
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    Op first;  // the hot form's first instruction
  };
  // Where a long group fails, a shorter one may still apply. Read into slot 2, an item gives
  // LocalItemSlot; with a jump landing on that store at index 3, the three instructions before it
  // still make LocalItem. The update needs the same key twice: constant 0 against constant 1
  // leaves the first load plain.
  const std::vector<Case> cases = {
      {"a slot stored at a constant",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::LoadLocal, 1}, {Op::SetItem, 0}, {Op::Return, 0}}, store},
      {"a computed value is no plain store",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::LoadLocal, 1}, {Op::Neg, 0}, {Op::SetItem, 0}, {Op::Return, 0}},
       Op::LoadLocal},
      {"a jump landing on the store",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::LoadLocal, 1}, {Op::SetItem, 0}, {Op::Return, 0},
        {Op::Jump, 3}},
       Op::LoadLocal},
      {"an item of another list stored",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::LoadLocal, 3}, {Op::GetItem, 0},
        {Op::SetItem, 0}, {Op::Return, 0}},
       copy},
      {"a slice is no item",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::LoadLocal, 3}, {Op::GetItem, 1},
        {Op::SetItem, 0}, {Op::Return, 0}},
       Op::LoadLocal},
      {"the same item read for an update",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::GetItem, 0},
        {Op::LoadLocal, 1}, {Op::Sub, 0}, {Op::SetItem, 0}, {Op::Return, 0}},
       update},
      {"a sum stored by the SetItem behind it",
       {{Op::Add, 0}, {Op::SetItem, 0}, {Op::Return, 0}}, static_cast<Op>(FusedOp::AddItemStore)},
      {"a typed product the same",
       {{Op::MulFloat, 0}, {Op::SetItem, 0}, {Op::Return, 0}}, static_cast<Op>(FusedOp::MulItemStore)},
      {"a jump landing on the SetItem", {{Op::Sub, 0}, {Op::SetItem, 0}, {Op::Jump, 1}}, Op::Sub},
      {"an item read into a slot",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::GetItem, 0}, {Op::StoreLocal, 2}, {Op::Return, 0}},
       static_cast<Op>(FusedOp::LocalItemSlot)},
      {"a jump landing on the slot's store",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::GetItem, 0}, {Op::StoreLocal, 2}, {Op::Return, 0},
        {Op::Jump, 3}},
       static_cast<Op>(FusedOp::LocalItem)},
      {"another key's item is no update",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 1}, {Op::GetItem, 0},
        {Op::LoadLocal, 1}, {Op::Sub, 0}, {Op::SetItem, 0}, {Op::Return, 0}},
       Op::LoadLocal},
  };
  for (const Case& c : cases) {
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code);
    ASSERT_EQ(hot.size(), c.code.size()) << c.what;
    EXPECT_EQ(hot[0].opcode, c.first) << c.what;
  }
}

// The longest groups cover whole statements, up to the fourteen instructions of a swap. Besides
// the opcode, the test checks how slots and operators are packed into the first argument.
TEST_F(VmDispatchTest, HotFormGroupsWholeListStatements) {
  using brisel::vm::Instruction;
  const auto fused = [](FusedOp op) { return static_cast<Op>(op); };
  const std::vector<std::string> names = {"sqrt", "floor"};
  // `t = s[i]; s[i] = s[j]; s[j] = t` over slots s=0, i=1, j=2, t=3, `key`
  // the load of i.
  const auto swap = [](Instruction key) {
    return std::vector<Instruction>{{Op::LoadLocal, 0}, key,           {Op::GetItem, 0},   {Op::StoreLocal, 3},
                                    {Op::LoadLocal, 0}, key,           {Op::LoadLocal, 0}, {Op::LoadLocal, 2},
                                    {Op::GetItem, 0},   {Op::SetItem, 0}, {Op::LoadLocal, 0}, {Op::LoadLocal, 2},
                                    {Op::LoadLocal, 3}, {Op::SetItem, 0}, {Op::Return, 0}};
  };
  std::vector<Instruction> landed_swap = swap({Op::LoadLocal, 1});
  // Index 10 is where `s[j] = t` begins. A jump there enters the third statement without the first
  // two.
  landed_swap.push_back({Op::Jump, 10});
  // `s[k] = s[k] - x * y` (slots 0, 1, 2, 3) and `+ x * m[j]` (m=4, j=5).
  const std::vector<Instruction> head = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0},
                                         {Op::LoadLocal, 1}, {Op::GetItem, 0}};
  const auto with = [](std::vector<Instruction> h, std::vector<Instruction> tail) {
    h.insert(h.end(), tail.begin(), tail.end());
    return h;
  };
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    Op first;  // the hot form's first instruction
  };
  // A swap keyed by slot 3 cannot be grouped: `t = s[i]` overwrites slot 3 before the second
  // statement reads its key from it. What remains is the item read into a slot. Likewise, an
  // update by a quotient is still an item update, though not one by a product.
  const std::vector<Case> cases = {
      {"a swap through a slot", swap({Op::LoadLocal, 1}), fused(FusedOp::LocalItemSwap)},
      {"a swap at a constant", swap({Op::LoadConst, 0}), fused(FusedOp::LocalItemSwap)},
      {"a key read from the slot the swap writes", swap({Op::LoadLocal, 3}), fused(FusedOp::LocalItemSlot)},
      {"a jump landing inside the swap", landed_swap, fused(FusedOp::LocalItemSlot)},
      {"a copy from a shifted key",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0},
        {Op::Add, 0}, {Op::GetItem, 0}, {Op::SetItem, 0}, {Op::Return, 0}},
       fused(FusedOp::LocalItemShift)},
      {"a shifted slice is no item",
       {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0},
        {Op::Sub, 0}, {Op::GetItem, 1}, {Op::SetItem, 0}, {Op::Return, 0}},
       Op::LoadLocal},
      {"an update by a product",
       with(head, {{Op::LoadLocal, 2}, {Op::LoadLocal, 3}, {Op::Mul, 0}, {Op::Sub, 0}, {Op::SetItem, 0},
                   {Op::Return, 0}}),
       fused(FusedOp::LocalItemUpdateProduct)},
      {"an update by a product with an item",
       with(head, {{Op::LoadLocal, 2}, {Op::LoadLocal, 4}, {Op::LoadLocal, 5}, {Op::GetItem, 0}, {Op::MulFloat, 0},
                   {Op::AddFloat, 0}, {Op::SetItem, 0}, {Op::Return, 0}}),
       fused(FusedOp::LocalItemUpdateItem)},
      {"a quotient is no such update",
       with(head, {{Op::LoadLocal, 2}, {Op::LoadLocal, 3}, {Op::Div, 0}, {Op::Sub, 0}, {Op::SetItem, 0},
                   {Op::Return, 0}}),
       fused(FusedOp::LocalItemUpdate)},
      {"two items' difference into a slot",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::GetItem, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0},
        {Op::GetItem, 0}, {Op::Sub, 0}, {Op::StoreLocal, 2}, {Op::Return, 0}},
       fused(FusedOp::LocalItemPairStore)},
      {"two items' product on the stack",
       {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::GetItem, 0}, {Op::LoadLocal, 1}, {Op::LoadConst, 0},
        {Op::GetItem, 0}, {Op::Mul, 0}, {Op::Return, 0}},
       fused(FusedOp::LocalItemPair)},
      {"a module's sqrt", {{Op::LoadScope, 0}, {Op::LoadLocal, 0}, {Op::CallMethod, 1}, {Op::Return, 0}},
       fused(FusedOp::ScopeSqrt)},
      {"another method, or two arguments",
       {{Op::LoadScope, 0}, {Op::LoadLocal, 0}, {Op::CallMethod, (1u << 16) | 1}, {Op::LoadScope, 0},
        {Op::LoadLocal, 0}, {Op::LoadLocal, 0}, {Op::CallMethod, 2}, {Op::Return, 0}},
       Op::LoadScope},
  };
  for (const Case& c : cases) {
    const std::vector<Instruction> hot = fuse_hot_pairs(c.code, names);
    ASSERT_EQ(hot.size(), c.code.size()) << c.what;
    EXPECT_EQ(hot[0].opcode, c.first) << c.what;
  }
  // The update by a product of two slots carries its outer operator in the
  // argument, above the slot; other operands leave the slot alone.
  struct Marked {
    const char* what;
    std::vector<Instruction> tail;
    std::uint32_t arg;
  };
  // The list is slot 0, so the expected numbers are the marks alone. The last two cases still form
  // the group, but with argument 0: one operand is a constant, or the inner operator is not a
  // multiplication.
  const std::vector<Marked> marks = {
      {"a decrease", {{Op::LoadLocal, 2}, {Op::LoadLocal, 3}, {Op::Mul, 0}, {Op::Sub, 0}},
       kSlotProductMark | kSlotProductSub},
      {"an increase", {{Op::LoadLocal, 2}, {Op::LoadLocal, 3}, {Op::MulFloat, 0}, {Op::AddFloat, 0}},
       kSlotProductMark},
      {"a constant operand", {{Op::LoadLocal, 2}, {Op::LoadConst, 0}, {Op::Mul, 0}, {Op::Sub, 0}}, 0},
      {"a scaled sum", {{Op::LoadLocal, 2}, {Op::LoadLocal, 3}, {Op::Add, 0}, {Op::Mul, 0}}, 0},
  };
  for (const Marked& m : marks) {
    // Copied because marks is const; the store and the return that complete the statement are the
    // same for all four cases.
    std::vector<Instruction> tail = m.tail;
    tail.push_back({Op::SetItem, 0});
    tail.push_back({Op::Return, 0});
    const std::vector<Instruction> hot = fuse_hot_pairs(with(head, tail), names);
    EXPECT_EQ(hot[0].opcode, fused(FusedOp::LocalItemUpdateProduct)) << m.what;
    EXPECT_EQ(hot[0].arg, m.arg) << m.what;
  }
  // A swap over slots carries all four in its argument; a constant key
  // leaves the list's slot alone.
  EXPECT_EQ(fuse_hot_pairs(swap({Op::LoadLocal, 1}), names)[0].arg,
            kSwapSlotsMark | 0u | (1u << 7) | (2u << 14) | (3u << 21));
  // A constant key has no slot number to pack, so without the mark the argument is just the list's
  // slot, 0.
  EXPECT_EQ(fuse_hot_pairs(swap({Op::LoadConst, 0}), names)[0].arg, 0u);
  // So does a copy `s[k] = m[j]` over four slots.
  const std::vector<Instruction> copy = {{Op::LoadLocal, 4}, {Op::LoadLocal, 5}, {Op::LoadLocal, 6},
                                         {Op::LoadLocal, 7}, {Op::GetItem, 0},   {Op::SetItem, 0},
                                         {Op::Return, 0}};
  const std::vector<Instruction> hot_copy = fuse_hot_pairs(copy, names);
  EXPECT_EQ(hot_copy[0].opcode, fused(FusedOp::LocalItemCopy));
  // Seven bits a slot, in the order list, key, source list, source key: 4, 5, 6 and 7 at bits 0,
  // 7, 14 and 21. Distinct numbers are used so that an exchanged pair would show.
  EXPECT_EQ(hot_copy[0].arg, kSwapSlotsMark | 4u | (5u << 7) | (6u << 14) | (7u << 21));
  // And a shifted copy `s[k] = m[j - c]`, its operator marked.
  const std::vector<Instruction> shift = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::LoadLocal, 0},
                                          {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Sub, 0},
                                          {Op::GetItem, 0},   {Op::SetItem, 0},   {Op::Return, 0}};
  const std::vector<Instruction> hot_shift = fuse_hot_pairs(shift, names);
  EXPECT_EQ(hot_shift[0].opcode, fused(FusedOp::LocalItemShift));
  // Source and target are both list 0 with key 1, so 0 and 1 appear twice. The constant c is not
  // packed; the argument just records that it is subtracted.
  EXPECT_EQ(hot_shift[0].arg, kSwapSlotsMark | kShiftSub | 0u | (1u << 7) | (0u << 14) | (1u << 21));
}

// Endings other than a value: a Break with no loop around it comes back as an error of kind Break,
// and code that cannot be given a frame or contains an unknown opcode is turned down with a
// WeirdError.
TEST_F(VmDispatchTest, SignalsAndRefusedCode) {
  RunResult brk = run({{{Op::Break, 0}}});
  ASSERT_FALSE(brk);
  EXPECT_TRUE(brk.error().is(VMErrorKind::Break));
  // A frame cannot hold the slots an absurd code object asks for.
  RunResult huge = run({{{Op::LoadLocal, 5}, {Op::Halt, 0}}, {}, {}, {}, std::uint64_t{1} << 60});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display().rfind("WeirdError: code object '<module>' needs", 0), 0u);
  // A byte that is no opcode never reaches the dispatch table.
  RunResult bad = run({{{static_cast<Op>(0), 0}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("WeirdError: refused code object: ", 0), 0u) << bad.error().display();
}

// A run puts the VM's tables in place for its duration. Afterwards the symbols and the depth are
// as before, while the struct registry stays the one of the VM that ran last.
TEST_F(VmDispatchTest, RunEntryLendsTheTables) {
  // A copy, taken before the run; current_tables() gives access to the live tables, as the
  // assignment at the end of the test shows.
  CurrentTables before = current_tables();
  ASSERT_TRUE(run({{}}));
  EXPECT_EQ(current_tables().symbols, before.symbols);
  EXPECT_EQ(current_tables().depth, before.depth);
  EXPECT_EQ(current_tables().structs, vm.struct_registry.get());
  // Puts the struct registry back as well, so that later tests don't find a pointer to the
  // registry of this fixture's VM.
  current_tables() = before;
}

// A debug callback that records its calls and answers from a list (None
// once the list is used up), or raises when asked to.
struct Callback {
  // Both are owned references. The callback appends to the very list that calls refers to, so the
  // records can be read while the VM still holds the function.
  PyObject* fn = nullptr;
  PyObject* calls = nullptr;
  // answers is the source text of a Python list, such as "[2, 2, 2]", pasted into a small script.
  // The script runs in a dict of its own, so each Callback has separate calls and answers.
  explicit Callback(const char* answers) {
    PyObject* ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    std::string code = std::string("calls = []\nanswers = ") + answers +
                       "\ndef cb(sb, local_vars, stack):\n"
                       "    calls.append((sb, local_vars, stack))\n"
                       "    a = answers.pop(0) if answers else None\n"
                       "    if a == 'raise':\n"
                       "        raise ValueError('from the callback')\n"
                       "    return a\n";
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, ns, ns);
    // A script that fails is printed, which also clears the pending Python error.
    if (!r) PyErr_Print();
    Py_XDECREF(r);
    // PyDict_GetItemString returns a borrowed reference, so fn and calls need their own before ns
    // is released. The function keeps the dict alive through its globals and still finds answers
    // and calls there.
    fn = Py_NewRef(PyDict_GetItemString(ns, "cb"));
    calls = Py_NewRef(PyDict_GetItemString(ns, "calls"));
    Py_DECREF(ns);
  }
  // The VM holds a reference of its own to the function, so a Callback may go out of scope while
  // it is still installed.
  ~Callback() {
    Py_XDECREF(fn);
    Py_XDECREF(calls);
  }
  std::string text() const {
    PyObject* s = PyObject_Repr(calls);
    std::string out = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    return out;
  }
};

// Four callbacks are installed in turn on one VM. Pause state carries over between them, so the
// later blocks reset step_mode before they run.
TEST_F(VmDispatchTest, DebugCallbackPausesAndSteps) {
  {
    Callback cb("[]");
    // The extra reference is the VM's. The blocks below replace it with Py_XSETREF, which releases
    // the old callback after storing the new one.
    vm.debug_callback = Py_NewRef(cb.fn);
    EXPECT_EQ(run_int({{{Op::Breakpoint, 0}, {Op::LoadConst, 0}, {Op::Halt, 0}}, {I(3)}}), 3);
    EXPECT_EQ(cb.text(), "[(0, {}, [])]");
  }
  {
    Callback cb("[2, 2, 2]");
    Py_XSETREF(vm.debug_callback, Py_NewRef(cb.fn));
    vm.step_mode = 0;
    // No position in this program is 99, so the remembered pause cannot suppress one of the pauses
    // expected here.
    vm.last_pause_start_byte = 99;
    // The position of each instruction is its index plus 1, so the recorded numbers tell where the
    // run stood. At position 4 the slot already reads 3, so the StoreLocal there had taken effect
    // when the callback was called.
    EXPECT_EQ(run_int({{{Op::Breakpoint, 0}, {Op::Nop, 0}, {Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0},
                        {Op::Halt, 0}},
                       {I(3)}, {}, {"x"}, 0, {1, 2, 3, 4, 5, 6}}),
            3);
    // Paused after the breakpoint, then stepped three times; the fourth
    // answer (None) continues.
    EXPECT_EQ(cb.text(), "[(1, {'x': None}, []), (2, {'x': None}, []), (3, {'x': None}, []), (4, {'x': 3}, [])]");
  }
  {
    // A breakpoint position: no second pause at the same position until
    // execution has been elsewhere; 7 is action 0 (run on).
    Callback cb("[7, 7, 7]");
    Py_XSETREF(vm.debug_callback, Py_NewRef(cb.fn));
    vm.step_mode = 0;
    // The positions run 5, 5, 9, 5, 9, 9. The first 5 pauses, the second is the same position and
    // does not, 9 moves away, and the next 5 pauses again: two calls, with the third answer
    // unused.
    vm.debug_breakpoints = {5};
    EXPECT_EQ(run_int({{{Op::Nop, 0}, {Op::Nop, 0}, {Op::Nop, 0}, {Op::Nop, 0}, {Op::LoadConst, 0}, {Op::Halt, 0}},
                       {I(1)}, {}, {}, 0, {5, 5, 9, 5, 9, 9}}),
            1);
    EXPECT_EQ(cb.text(), "[(5, {}, []), (5, {}, [])]");
    // Cleared so that the next block pauses because of its Breakpoint instruction and nothing
    // else.
    vm.debug_breakpoints.clear();
  }
  {
    // An exception raised in the callback ends the run, and it arrives as the matching kind of VM
    // error with its message intact.
    Callback cb("['raise']");
    Py_XSETREF(vm.debug_callback, Py_NewRef(cb.fn));
    vm.step_mode = 0;
    RunResult r = run({{{Op::Breakpoint, 0}, {Op::LoadConst, 0}, {Op::Halt, 0}}, {I(3)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VMErrorKind::ValueError);
    EXPECT_EQ(r.error().text(), "from the callback");
  }
  // With the callback gone, a Breakpoint has no effect and the same program runs through to its 3.
  Py_CLEAR(vm.debug_callback);
  EXPECT_EQ(run_int({{{Op::Breakpoint, 0}, {Op::LoadConst, 0}, {Op::Halt, 0}}, {I(3)}}), 3);
}

// Random code objects (random opcodes, arguments and table sizes) end with a
// value or an error, never out of bounds; the interrupt flag bounds loops.
TEST_F(VmDispatchTest, RandomCodeNeverReadsOutOfBounds) {
  // A fixed seed makes every run of the test use the same programs, so a failure can be repeated.
  // It must not be 0: the shifts and xors below would then yield 0 for ever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Gives random global loads a name that exists; the name list further down uses "g" whenever it
  // is not empty.
  host.globals["g"] = I(1);
  int values = 0;
  for (int round = 0; round < 10000; ++round) {
    Prog p;
    const std::size_t n = next() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      // Opcodes start at 1, as 0 is none and would have the whole code object refused.
      auto op = static_cast<Op>(1 + next() % brisel::vm::kOpcodeCount);
      // A finally handler takes the interrupt that ends a random loop, and
      // one set up inside the loop would take every later one.
      if (op == Op::SetupFinally || op == Op::SetupExcept) op = Op::Nop;
      // Small arguments often hit the tables, which have at most a few entries, or just miss them.
      // One in sixteen is replaced by a full 32-bit number to try indexes far outside.
      std::uint32_t arg = static_cast<std::uint32_t>(next() % 8);
      if (next() % 16 == 0) arg = static_cast<std::uint32_t>(next());
      p.code.push_back({op, arg});
    }
    for (std::uint64_t i = next() % 3; i > 0; --i) p.constants.push_back(I(static_cast<std::int64_t>(next() % 100)));
    // Counts down, so the entry pushed last is "g": two names give "n2", "g".
    for (std::uint64_t i = next() % 3; i > 0; --i) p.names.push_back(i == 1 ? "g" : "n" + std::to_string(i));
    for (std::uint64_t i = next() % 4; i > 0; --i) p.varnames.push_back("v" + std::to_string(i));
    // May be smaller than the number of varnames, in which case build raises it. One time in 64 it
    // becomes an arbitrary 64-bit number, which tries the refusal of oversized frames.
    p.nlocals = next() % 5;
    if (next() % 64 == 0) p.nlocals = next();
    // The length is drawn independently of the code's, so positions are missing for some
    // instructions and superfluous for others.
    for (std::uint64_t i = next() % 6; i > 0; --i) p.lines.push_back(static_cast<std::uint32_t>(next()));
    // Set before every round: a program that loops needs it to stop, and an interrupted round will
    // have cleared it.
    vm.interrupt_flag->store(true);
    RunResult r = run(std::move(p));
    if (r) {
      ++values;
      // A random program may return an object, and without the release such objects would pile up
      // over 10000 rounds.
      value_release(*r);
    }
    EXPECT_TRUE(vm.frames.empty());
    // A program can open a module block and end before closing it, and its record must not carry
    // over to the next round.
    vm.block_globals.clear();
  }
  // If every program ended in an error, the rounds would say little about the opcodes; at least
  // one has to reach a value.
  EXPECT_GT(values, 0);
}

// ---- argument binding ----

struct Bound {
  // Kept next to the texts so that the frame, and the lists it holds, live as long as the Bound
  // does. BindArgumentsTest counts on them being dropped with it.
  Frame frame;
  std::vector<std::string> slots;  // repr of each local's Python form
};

// Builds a code object with just the fields that concern parameters, binds the arguments to a new
// frame and records each slot as text. vararg is the slot of the variadic parameter, with -1 for
// none.
Bound bind(std::uint64_t nargs, std::int32_t vararg, std::vector<Value> defaults, std::vector<std::string> varnames,
           std::vector<Value> args, const char* keywords = nullptr) {
  CodeObject c;
  c.nargs = nargs;
  c.vararg_idx = vararg;
  c.defaults = std::move(defaults);
  c.varnames = varnames;
  // Slots may outnumber the parameters: with nargs 2 and three varnames, the third is an ordinary
  // local.
  c.nlocals = varnames.size();
  for (std::size_t i = 0; i < varnames.size(); ++i) c.slotmap[varnames[i]] = i;
  Bound b{Frame::make(share(std::move(c))), {}};
  PyObject* kw = nullptr;
  // keywords is the source of a Python dict, which allows keys and values that are awkward to
  // build by hand, such as a key that is no string. Without it, bind_arguments gets a null
  // pointer.
  if (keywords) {
    PyObject* globals = PyDict_New();
    kw = PyRun_String(keywords, Py_eval_input, globals, globals);
    Py_DECREF(globals);
  }
  bind_arguments(b.frame, nullptr, args, kw);
  Py_XDECREF(kw);
  // value_to_py and PyObject_Repr return new references, both released here once the text has been
  // copied. The values themselves remain with the frame.
  for (Value v : b.frame.locals) {
    PyObject* obj = value_to_py(v);
    PyObject* s = PyObject_Repr(obj);
    b.slots.emplace_back(PyUnicode_AsUTF8(s));
    Py_DECREF(s);
    Py_DECREF(obj);
  }
  return b;
}

using Slots = std::vector<std::string>;

TEST(BindArgumentsTest, PositionalDefaultsVariadicKeywords) {
  brisel::testing::ensure_python();
  // The number of live object slots before anything is bound, for comparison at the end. Each
  // Bound below is a temporary that dies with its statement.
  const std::size_t live = object_table().live_counts().slots;
  // Two parameters and three arguments without a variadic: the surplus 3 is dropped and does not
  // spill into the local t, which stays None.
  EXPECT_EQ(bind(2, -1, {}, {"a", "b", "t"}, {I(1), I(2), I(3)}).slots, (Slots{"1", "2", "None"}));
  // Defaults belong to the last parameters: the single 5 goes to b, the one left without an
  // argument.
  EXPECT_EQ(bind(2, -1, {I(5)}, {"a", "b"}, {I(1)}).slots, (Slots{"1", "5"}));
  // A keyword whose value is None does not replace the default, so b is still 5.
  EXPECT_EQ(bind(2, -1, {I(5)}, {"a", "b"}, {I(1)}, "{'b': None}").slots, (Slots{"1", "5"}));
  // The keyword a replaces the positional 1. The unknown name 'zz' and the key 4, which is not a
  // string, are passed over without an error, and b has neither argument nor default.
  EXPECT_EQ(bind(2, -1, {}, {"a", "b"}, {I(1)}, "{'a': 2, 'zz': 3, 4: 5}").slots, (Slots{"2", "None"}));
  // More defaults than parameters: the first entries are used.
  EXPECT_EQ(bind(2, -1, {I(7), I(8), I(9)}, {"a", "b"}, {}).slots, (Slots{"7", "8"}));
  // The variadic slot gets an empty list, not None, when no arguments are left for it.
  EXPECT_EQ(bind(1, 1, {}, {"a", "rest"}, {I(1)}).slots, (Slots{"1", "[]"}));
  // The list starts after the nargs parameters: 1 goes to a, and 2, 3 and 4 are collected in
  // order.
  EXPECT_EQ(bind(1, 1, {}, {"a", "rest"}, {I(1), I(2), I(3), I(4)}).slots, (Slots{"1", "[2, 3, 4]"}));
  EXPECT_EQ(object_table().live_counts().slots, live);  // frames dropped their lists
}

}  // namespace
}  // namespace brisel::kiln::vm
