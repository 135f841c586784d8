// Trace recording in the interpreter loop: programs through the real parser,
// compiler and VM with a recording open from their first instruction, and
// the traces the recorder makes of them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/jit/hot_loop_detector.h"
#include "brisel_kiln/src/vm/jit/jit_switches.h"
#include "brisel_kiln/src/vm/jit/recording.h"
#include "brisel_kiln/tests/vm_test_support.h"

namespace brisel::kiln::vm {
namespace {

using brisel::jit::Trace;
using vm_testing::FakeHost;

// One string per op, in trace order, so an index into the result is also an index into the trace's
// ops and offsets.
std::vector<std::string> texts(const Trace& t) {
  std::vector<std::string> out;
  for (const auto& op : t.ops) out.push_back(brisel::jit::trace_op_text(op));
  return out;
}

// Whether `part` occurs in `whole` as a run of consecutive ops.
bool has_run(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  // The bound adds instead of subtracting because the sizes are unsigned: with 3 ops in `whole`
  // and 4 in `part`, 3 - 4 would wrap to a huge number, while 0 + 4 <= 3 simply ends the loop. An
  // empty `part` matches at once.
  for (std::size_t i = 0; i + part.size() <= whole.size(); ++i) {
    if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  }
  return false;
}

// One op per line, used as the message of a failed expectation so that the complete trace can be
// read.
std::string joined(const std::vector<std::string>& ops) {
  std::string out;
  for (const auto& s : ops) out += s + "\n";
  return out;
}

// What a test sees of one recorded run: the program's result as repr or error text, the trace if
// the recorder gave one, and whether the recording was still open when the program ended.
struct Recorded {
  std::string result;
  std::optional<Trace> trace;
  bool still_recording = false;
};

// Runs `code` on `vm` with a loop recording open at its first instruction,
// then finishes it.
Recorded record_run(VM& vm, FakeHost& host, SharedCode code, std::vector<Value> args = {}) {
  brisel::testing::ensure_python();
  // The VM has no recorder until the JIT is enabled, so this comes before the recorder is used.
  enable_jit(vm, 100);
  // The slot count is read now because `code` is moved away by the run below.
  vm.trace_recorder->start_loop(0, code->nlocals);
  begin_recording(vm);
  RunResult r = run_standalone(vm, std::move(code), std::move(args), Host{&host, &vm_testing::fake_host_table()});
  Recorded out;
  // The repr is taken before the value is released on the next line. An error becomes its display
  // text, so a failing program still yields a Recorded.
  out.result = r ? vm_testing::repr_text(*r) : r.error().display();
  if (r) value_release(*r);
  // Read before the flag is cleared below: false means the recording ended during the run itself,
  // by a fallback or by being abandoned.
  out.still_recording = vm.trace_recording;
  out.trace = vm.trace_recorder->finish();
  // The caller may go on using this VM, so it is not left in recording mode.
  vm.trace_recording = false;
  return out;
}

// Compiles and records on a fresh VM. A test passes `host_in` when the program needs globals
// prepared or inspected; otherwise an empty host is used. A compile failure is reported here and
// gives an empty Recorded, whose missing trace then stops the caller at its ASSERT_TRUE.
Recorded record_source(std::string_view source, FakeHost* host_in = nullptr) {
  std::string error;
  SharedCode code = vm_testing::compile_source(source, error);
  EXPECT_TRUE(code) << error;
  if (!code) return {};
  VM vm;
  FakeHost local;
  return record_run(vm, host_in ? *host_in : local, std::move(code));
}

// A Python builtin as a VM value, meant to be stored in a FakeHost's globals, whose destructor
// releases it. The Python references taken here are dropped on every path, and a failed lookup
// fails the test and gives nil.
Value py_builtin(const char* name) {
  brisel::testing::ensure_python();
  PyObject* builtins = PyImport_ImportModule("builtins");
  PyObject* fn = builtins ? PyObject_GetAttrString(builtins, name) : nullptr;
  auto v = fn ? value_from_py(fn) : std::nullopt;
  Py_XDECREF(fn);
  Py_XDECREF(builtins);
  EXPECT_TRUE(v);
  return v ? *v : Value::nil();
}

TEST(VmRecording, IntArithmeticOnALocal) {
  Recorded r = record_source("x = 5\nx = x + 1\nx");
  EXPECT_EQ(r.result, "6");
  ASSERT_TRUE(r.trace);
  const auto ops = texts(*r.trace);
  // The type guard on a slot precedes the load of that slot, while the constant 1 needs no guard.
  EXPECT_TRUE(has_run(ops, {"GuardInt(0)", "LoadLocal(0)", "LoadConstInt(1)", "AddInt"})) << joined(ops);
  EXPECT_TRUE(has_run(ops, {"StoreLocal(0)"})) << joined(ops);
  // Exit closes a trace that was recorded to the program's end; one cut short ends in a Fallback
  // op instead.
  EXPECT_EQ(ops.back(), "Exit");
  EXPECT_TRUE(r.trace->int_only);
  // The top-level name is a slot and a scope name: its store is listed.
  ASSERT_FALSE(r.trace->scope_stores.empty());
  EXPECT_EQ(r.trace->scope_stores[0].name, "x");
  EXPECT_EQ(r.trace->scope_stores[0].slot, 0u);
  // Offsets run parallel to ops, which BranchGuards relies on when it reads offsets[i] for ops[i].
  EXPECT_EQ(r.trace->offsets.size(), r.trace->ops.size());
}

TEST(VmRecording, FloatsAndConstants) {
  Recorded r = record_source("x = 1.5\ny = x + 2.0\nz = True\ny");
  EXPECT_EQ(r.result, "3.5");
  ASSERT_TRUE(r.trace);
  const auto ops = texts(*r.trace);
  EXPECT_TRUE(has_run(ops, {"GuardFloat(0)", "LoadLocal(0)", "LoadConstFloat(2.0)", "AddFloat"})) << joined(ops);
  // The source has no integer literal, so this op can come only from `z = True`: a Bool constant
  // is recorded as the Int 1.
  EXPECT_TRUE(has_run(ops, {"LoadConstInt(1)"})) << joined(ops);
  EXPECT_FALSE(r.trace->int_only);
}

TEST(VmRecording, BoolsInSlotsAreRefused) {
  // A comparison's Bool stored into a slot, and a Bool local read back:
  // compiled code would hand both back as Int 1. The first fallback ends
  // the recording: nothing after it is recorded.
  Recorded r = record_source("x = 5\nfound = x == 5\nx = x + 1\n[found, x]");
  // The interpreter carries on after the recording ends, so the program's result still has a true
  // Bool and the updated x.
  EXPECT_EQ(r.result, "[True, 6]");
  EXPECT_FALSE(r.still_recording);
  ASSERT_TRUE(r.trace);
  const auto ops = texts(*r.trace);
  // The fallback for storing `found` is the last op, so the later `x = x + 1` leaves no AddInt
  // behind.
  EXPECT_EQ(ops.back(), "Fallback(41)") << joined(ops);
  EXPECT_FALSE(has_run(ops, {"AddInt"})) << joined(ops);

  // To read a Bool local without first storing one, a function is run directly with True as its
  // argument. The module is run first only to put that function in the VM's function table.
  std::string error;
  SharedCode module = vm_testing::compile_source("f = (b) => { if b { 1 } else { 2 } }\nf", error);
  ASSERT_TRUE(module) << error;
  VM vm;
  FakeHost host;
  RunResult defined = run_standalone(vm, module, {}, Host{&host, &vm_testing::fake_host_table()});
  ASSERT_TRUE(defined && defined->is_vmfunc());
  // This must be the same VM, since the function's index has meaning only in that VM's function
  // table.
  Recorded load = record_run(vm, host, vm.function_table->entries[defined->index()].code, {Value::boolean(true)});
  EXPECT_EQ(load.result, "1");
  ASSERT_TRUE(load.trace);
  EXPECT_TRUE(has_run(texts(*load.trace), {"Fallback(40)"})) << joined(texts(*load.trace));

  // A None stored into a slot is refused just as a Bool is.
  Recorded nil = record_source("y = None\n1");
  ASSERT_TRUE(nil.trace);
  EXPECT_TRUE(has_run(texts(*nil.trace), {"Fallback(41)"})) << joined(texts(*nil.trace));
}

// A guard records the outcome seen in this run. With x = 5, `x == 4` is false and leaves
// GuardFalse, while `x == 5` is true and leaves GuardTrue.
TEST(VmRecording, BranchGuards) {
  Recorded r = record_source("x = 5\nif x == 4 { x = 1 }\nif x == 5 { x = 2 }\nx");
  EXPECT_EQ(r.result, "2");
  ASSERT_TRUE(r.trace);
  const auto ops = texts(*r.trace);
  EXPECT_TRUE(has_run(ops, {"EqInt", "GuardFalse", "PopTop"})) << joined(ops);
  EXPECT_TRUE(has_run(ops, {"EqInt", "GuardTrue", "PopTop"})) << joined(ops);
  // The taken branch's guard carries the target's index minus one.
  const std::string source = "x = 5\nif x == 4 { x = 1 }\nx";
  std::string error;
  SharedCode code = vm_testing::compile_source(source, error);
  ASSERT_TRUE(code) << error;
  // The program has a single `if`, so the one JumpIfFalse found below gives the target. Zero
  // stands for none found, as a forward jump cannot land on the first instruction.
  std::uint64_t target = 0;
  for (const auto& ins : code->bytecode) {
    if (ins.opcode == brisel::vm::VMOpCode::JumpIfFalse) target = ins.arg;
  }
  ASSERT_NE(target, 0u);
  VM vm;
  FakeHost host;
  Recorded taken = record_run(vm, host, code);
  ASSERT_TRUE(taken.trace);
  // Without this flag the loop would pass on a trace that has no GuardFalse at all.
  bool found = false;
  for (std::size_t i = 0; i < taken.trace->ops.size(); ++i) {
    if (taken.trace->ops[i].kind == brisel::jit::TraceOpKind::GuardFalse) {
      EXPECT_EQ(taken.trace->offsets[i], target - 1);
      found = true;
    }
  }
  EXPECT_TRUE(found) << joined(texts(*taken.trace));
}

// x is 2 - 5 = -3, so abs gives 3, min(x, 2) gives -3 and float gives -3.0. Calls with a matching
// trace op are recorded as that op, not as a call.
TEST(VmRecording, BuiltinCalls) {
  FakeHost host;
  // FakeHost knows only the globals put into it, so each builtin the program names has to be
  // supplied.
  for (const char* name : {"abs", "min", "len", "float", "print"}) host.globals[name] = py_builtin(name);
  // The len call stands after the other three on purpose: it is the call that falls back, and a
  // fallback ends the recording, so anything after it would be missing from the trace.
  Recorded r = record_source("x = 2 - 5\na = abs(x)\nb = min(x, 2)\nd = float(x)\nc = len(\"ab\")\n[a, b, c, d]", &host);
  EXPECT_EQ(r.result, "[3, -3, 2, -3.0]");
  ASSERT_TRUE(r.trace);
  const auto ops = texts(*r.trace);
  EXPECT_TRUE(has_run(ops, {"LoadLocal(0)", "AbsInt"})) << joined(ops);
  EXPECT_TRUE(has_run(ops, {"MinInt"})) << joined(ops);
  EXPECT_TRUE(has_run(ops, {"Fallback(59)"})) << joined(ops);
  // float of an Int is the conversion itself.
  EXPECT_TRUE(has_run(ops, {"LoadLocal(0)", "IntToFloat"})) << joined(ops);
  // The comparison is on the op's exact text, so this rules out only a pure call with that id and
  // one argument.
  EXPECT_FALSE(has_run(ops, {"CallBuiltinPure { builtin_id: 0, num_args: 1 }"})) << joined(ops);
  // Loading the pure builtins' names records nothing; another global does.
  EXPECT_FALSE(has_run(ops, {"Fallback(44)"})) << joined(ops);
}

TEST(VmRecording, GlobalLoads) {
  // No compiler emits LoadGlobal: a code object made by hand.
  FakeHost host;
  for (const char* name : {"len", "print"}) host.globals[name] = py_builtin(name);
  CodeObject code;
  code.name = "<module>";
  code.names = {"len", "print"};
  using brisel::vm::VMOpCode;
  // Loading `len` adds no op but the PopTop after it does, and loading `print` then gives the
  // fallback. The closing LoadConst runs unrecorded and supplies the result 1.
  code.bytecode = {{VMOpCode::LoadGlobal, 0}, {VMOpCode::PopTop, 0}, {VMOpCode::LoadGlobal, 1},
                   {VMOpCode::PopTop, 0},     {VMOpCode::LoadConst, 0}, {VMOpCode::Halt, 0}};
  code.constants = {Value::int47(1)};
  VM vm;
  Recorded r = record_run(vm, host, share(std::move(code)));
  EXPECT_EQ(r.result, "1");
  ASSERT_TRUE(r.trace);
  // The fallback ends the recording.
  EXPECT_EQ(texts(*r.trace), (std::vector<std::string>{"PopTop", "Fallback(44)"}));
  EXPECT_FALSE(r.still_recording);
}

TEST(VmRecording, CalledFunctionsAreNotRecorded) {
  // g's body recorded, f its parameter (a function value made before).
  std::string error;
  // The module ends in a list of both functions, but the test takes them from the host's globals,
  // where the top-level assignments put them.
  SharedCode module =
      vm_testing::compile_source("f = (a) => { b = a * 3\n b }\ng = (h) => { x = h(2)\n y = x + 1\n y }\n[f, g]", error);
  ASSERT_TRUE(module) << error;
  VM vm;
  FakeHost host;
  RunResult defined = run_standalone(vm, module, {}, Host{&host, &vm_testing::fake_host_table()});
  ASSERT_TRUE(defined);
  // These are plain copies of the host's values. The host keeps its references and releases them
  // itself, so they are not released here.
  const Value f = host.globals["f"], g = host.globals["g"];
  ASSERT_TRUE(f.is_vmfunc() && g.is_vmfunc());
  // g is run with f as `h`: h(2) is 2 * 3 = 6 and y is 7. The result shows that both the callee
  // and the rest of g ran after the recording had ended.
  Recorded r = record_run(vm, host, vm.function_table->entries[g.index()].code, {f});
  EXPECT_EQ(r.result, "7");
  ASSERT_TRUE(r.trace);
  const auto ops = texts(*r.trace);
  // The call is one op, the last (a call the trace cannot make ends the
  // recording): the callee's MulInt is not in the trace, and the callee
  // runs unrecorded.
  EXPECT_EQ(ops.back(), "Fallback(59)") << joined(ops);
  EXPECT_FALSE(has_run(ops, {"MulInt"})) << joined(ops);
  EXPECT_FALSE(r.still_recording);
  // The local that held the function is noted, its load not recorded.
  ASSERT_EQ(r.trace->function_slots.size(), 1u);
  // `h` is g's first parameter, hence slot 0.
  EXPECT_EQ(r.trace->function_slots[0].slot, 0u);
  value_release(*defined);
}

TEST(VmRecording, ScopeStoresGoThroughTraceSlots) {
  // A name without a slot of its own gets the first slot past the locals;
  // the store still reaches the scope.
  FakeHost host;
  CodeObject code;
  code.name = "<module>";
  code.names = {"g"};
  // With one local, slot 0 is taken and the first scope name gets slot 1, the slot seen in the ops
  // and in scope_stores below.
  code.nlocals = 1;
  using brisel::vm::VMOpCode;
  code.bytecode = {{VMOpCode::LoadConst, 0}, {VMOpCode::StoreScope, 0}, {VMOpCode::LoadScope, 0},
                   {VMOpCode::Halt, 0}};
  code.constants = {Value::int47(5)};
  VM vm;
  Recorded r = record_run(vm, host, share(std::move(code)));
  EXPECT_EQ(r.result, "5");
  ASSERT_TRUE(r.trace);
  EXPECT_EQ(texts(*r.trace), (std::vector<std::string>{"LoadConstInt(5)", "StoreLocal(1)", "LoadLocal(1)", "Exit"}));
  EXPECT_EQ(r.trace->scope_stores, (std::vector<brisel::jit::ScopeStore>{{"g", 1}}));
  // Read after its store: no scope input.
  EXPECT_TRUE(r.trace->scope_inputs.empty());
  // Checked before the subscript below, because operator[] on a map would insert a missing name.
  ASSERT_TRUE(host.globals.count("g"));
  EXPECT_EQ(host.globals["g"].bits, Value::int47(5).bits);
}

TEST(VmRecording, ScopeLoadsAndFunctionValues) {
  // A function's body recorded as the recorded frame: g is a scope name.
  std::string error;
  // The module's result is `h`, so f has to be fetched from the host's globals by name.
  SharedCode module = vm_testing::compile_source("g = 10\nf = (a) => { b = g + a\n b }\nh = (a) => { a }\nh", error);
  ASSERT_TRUE(module) << error;
  VM vm;
  FakeHost host;
  RunResult defined = run_standalone(vm, module, {}, Host{&host, &vm_testing::fake_host_table()});
  ASSERT_TRUE(defined);
  auto f = host.globals.find("f");
  ASSERT_NE(f, host.globals.end());
  ASSERT_TRUE(f->second.is_vmfunc());
  SharedCode f_code = vm.function_table->entries[f->second.index()].code;
  Recorded r = record_run(vm, host, f_code, {Value::int47(4)});
  EXPECT_EQ(r.result, "14");
  ASSERT_TRUE(r.trace);
  const auto ops = texts(*r.trace);
  // f's locals fill the slots from 0 to nlocals - 1, so g, the first scope name it reads, is given
  // slot nlocals.
  const std::uint64_t first_name_slot = f_code->nlocals;
  EXPECT_TRUE(has_run(ops, {"LoadLocal(" + std::to_string(first_name_slot) + ")", "GuardInt(0)", "LoadLocal(0)",
                            "AddInt"}))
      << joined(ops);
  // g is read without having been stored in this trace, so it becomes an input, noted with the
  // value it had while recording. Here that is 10, and 10 + 4 gives the result 14.
  ASSERT_EQ(r.trace->scope_inputs.size(), 1u);
  EXPECT_EQ(r.trace->scope_inputs[0].name, "g");
  EXPECT_EQ(r.trace->scope_inputs[0].value, 10);
  // The flag is false although both operands are ints, unlike in the trace of a plain local above.
  EXPECT_FALSE(r.trace->int_only);
  value_release(*defined);
}

// g(3) calls g(2), g(1) and g(0), and the last returns 0. The recorder is started by hand because
// record_run opens only loop recordings.
TEST(VmRecording, AFunctionTraceRecordsItsSelfCall) {
  std::string error;
  SharedCode module = vm_testing::compile_source("g = (n) => {\n  if n < 1 { return 0 }\n  g(n - 1)\n}\ng", error);
  ASSERT_TRUE(module) << error;
  VM vm;
  FakeHost host;
  RunResult defined = run_standalone(vm, module, {}, Host{&host, &vm_testing::fake_host_table()});
  ASSERT_TRUE(defined && defined->is_vmfunc());
  SharedCode g = vm.function_table->entries[defined->index()].code;
  const std::string id = function_hash_id(*g);

  enable_jit(vm, 100);
  vm.trace_recorder->start_function(id, g->nlocals, g->nargs);
  // The VM and the recorder are given the same id, computed from g's own code.
  vm.traced_function = id;
  begin_recording(vm);
  const Value three[] = {Value::int47(3)};
  // Runs on the VM and host that defined g, since the body finds g by name for its self call.
  RunResult r = run_standalone(vm, g, three, Host{&host, &vm_testing::fake_host_table()});
  ASSERT_TRUE(r);
  EXPECT_EQ(vm_testing::repr_text(*r), "0");
  auto trace = vm.trace_recorder->finish();
  ASSERT_TRUE(trace);
  auto ops = texts(*trace);
  // One level only: the recursive calls run unrecorded.
  EXPECT_TRUE(has_run(ops, {"LoadConstInt(1)", "SubInt", "CallSelf { num_args: 1 }"})) << joined(ops);
  // The run makes three recursive calls, yet only the one made by the outermost frame is in the
  // trace.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "CallSelf { num_args: 1 }"), 1) << joined(ops);
  EXPECT_EQ(ops.back(), "Exit");
  // This rewrites the ops in place, so their texts are taken anew below; `ops` still holds the
  // earlier form. The self call qualifies because its result is g's own result.
  brisel::jit::mark_trace_tail_calls(trace->ops);
  EXPECT_TRUE(has_run(texts(*trace), {"TailCallSelf { num_args: 1 }"})) << joined(texts(*trace));
  EXPECT_EQ(trace->function_name, id);
}

// An abandoned recording gives no trace at all, whereas a fallback keeps the ops recorded up to
// it. The program's result is the same as without recording.
TEST(VmRecording, AnOperandOfAnotherKindAbandonsTheRecording) {
  Recorded r = record_source("s = \"a\" + \"b\"\ns");
  EXPECT_EQ(r.result, "'ab'");
  EXPECT_FALSE(r.still_recording);
  EXPECT_FALSE(r.trace);
}

// The assignment before the `try` does not save the recording: no partial trace is handed out.
TEST(VmRecording, ATryStopsTheRecording) {
  Recorded r = record_source("x = 1\ntry { x = 2 } except { e: ValueError => { x = 3 } }\nx");
  EXPECT_EQ(r.result, "2");
  EXPECT_FALSE(r.still_recording);
  EXPECT_FALSE(r.trace);
}

TEST(VmRecording, TheSwitchesResetTheRecording) {
  VM vm;
  EXPECT_FALSE(vm.trace_recorder);
  enable_jit(vm, 50);
  ASSERT_TRUE(vm.trace_recorder);
  EXPECT_TRUE(vm.jit_enabled);
  EXPECT_EQ(vm.hot_loop_detector->threshold, 50u);
  // The header, an open recording and a traced function are all set by hand, so that disable_jit
  // has each piece of state to clear.
  vm.trace_recorder->loop_header = 3;
  vm.trace_recorder->start_loop(3, 2);
  begin_recording(vm);
  vm.traced_function = "fn_1";
  disable_jit(vm);
  EXPECT_FALSE(vm.jit_enabled || vm.trace_recording || vm.traced_function);
  EXPECT_FALSE(vm.trace_recorder->recording || vm.trace_recorder->current || vm.trace_recorder->loop_header);
  // Disabling puts the threshold at 100 and does not keep the 50 passed to enable_jit.
  EXPECT_EQ(vm.hot_loop_detector->threshold, 100u);
}

TEST(VmRecording, FunctionHashIdDependsOnCodeNameAndArity) {
  CodeObject a;
  a.name = "f";
  a.nargs = 1;
  a.bytecode = {{brisel::vm::VMOpCode::LoadLocal, 0}, {brisel::vm::VMOpCode::Return, 0}};
  CodeObject b;
  b.name = "f";
  b.nargs = 1;
  b.bytecode = a.bytecode;
  // b now differs from a only in its constants, which do not enter the id: the two ids below are
  // equal.
  b.constants.push_back(Value::int47(3));
  const std::string id = function_hash_id(a);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("fn_", 0), 0u);
  EXPECT_EQ(function_hash_id(b), id);
  // Changing the arity alone is enough to change the id.
  b.nargs = 2;
  EXPECT_NE(function_hash_id(b), id);
  b.constants.clear();
}

}  // namespace
}  // namespace brisel::kiln::vm
