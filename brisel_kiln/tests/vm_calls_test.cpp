// Calls and returns, function values, closures and scopes on the embedded
// interpreter, with hand-built code and a small in-test host over a
// standalone Globals map.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/frame/globals.h"
#include "brisel_kiln/src/vm/frame/py_closure_scope.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"
#include "brisel_kiln/tests/vm_test_support.h"

namespace brisel::kiln::vm {
namespace {

using Op = brisel::vm::VMOpCode;

// A host over a shared Globals map: the parent of new closures is the map,
// the context is an optional Python object.
struct TestHost {
  std::shared_ptr<Globals> globals = std::make_shared<Globals>();
  PyObject* context = nullptr;  // borrowed
};

TestHost& th(void* h) { return *static_cast<TestHost*>(h); }

HostInterface test_table() {
  HostInterface t{};
  t.get_global = [](void* h, std::string_view name) -> HostResult<std::optional<Value>> {
    auto r = th(h).globals->get(name);
    if (!r) return std::optional<Value>();
    return *r;
  };
  t.set_global = [](void* h, std::string_view name, Value v) -> HostResult<std::optional<Value>> {
    value_clone(v);
    auto r = th(h).globals->insert(name, v);
    if (!r) return std::optional<Value>();
    return *r;
  };
  t.has_global = [](void* h, std::string_view name) {
    auto r = th(h).globals->contains(name);
    return r && *r;
  };
  t.capture_scope = [](void* h, const std::shared_ptr<NativeClosureScope>& scope) {
    return scope ? ParentScope::closure(scope) : ParentScope::globals(th(h).globals);
  };
  t.context = [](void* h) { return th(h).context; };
  t.release = [](void* h) { delete static_cast<TestHost*>(h); };
  return t;
}

const HostInterface kTable = test_table();

// What VMFunction calls from Python run with.
const StandaloneRunner kRunner{
    [](std::shared_ptr<Globals> g, PyObject* context) -> std::optional<Host> {
      auto* h = new TestHost;
      if (g) h->globals = std::move(g);
      h->context = context;
      return Host{h, &kTable};
    },
    [](VM& vm, SharedCode code, std::span<const Value> args, const Host& host, SharedScope closure) {
      return run_standalone(vm, std::move(code), args, host, std::move(closure));
    },
    [](Host host) { host.release(); }};

struct Code {
  std::vector<Instruction> code;
  std::vector<Value> constants = {};
  std::vector<std::string> names = {};
  std::vector<std::string> varnames = {};
  std::uint64_t nargs = 0;
  std::vector<Value> defaults = {};
  std::string name = "<module>";
  std::int32_t vararg = -1;
  std::vector<std::uint32_t> lines = {};
};

SharedCode build(Code p) {
  CodeObject c;
  c.bytecode = std::move(p.code);
  c.constants = std::move(p.constants);
  c.names = std::move(p.names);
  c.varnames = std::move(p.varnames);
  c.nlocals = c.varnames.size();
  for (std::size_t i = 0; i < c.varnames.size(); ++i) c.slotmap[c.varnames[i]] = i;
  c.nargs = p.nargs;
  c.defaults = std::move(p.defaults);
  c.vararg_idx = p.vararg;
  c.name = std::move(p.name);
  c.line_table = std::move(p.lines);
  c.refresh_bounds();
  return share(std::move(c));
}

// A CodeObject instance as a constant (an object-table handle).
Value code_constant(Code p) {
  PyObject* obj = code_object_to_py(build(std::move(p)));
  auto v = value_from_py(obj);
  Py_DECREF(obj);
  return *v;
}

Value I(std::int64_t n) { return Value::int47(n); }

// A Python object as a value (the reference moves in).
Value py(PyObject* obj) {
  auto v = value_from_py(obj);
  Py_DECREF(obj);
  return *v;
}

PyObject* eval(const char* expr) {
  PyObject* g = PyDict_New();
  PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
  PyObject* r = PyRun_String(expr, Py_eval_input, g, g);
  Py_DECREF(g);
  if (!r) PyErr_Print();
  return r;
}

class VmCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    install_vmfunction_ops();
    install_standalone_runner(&kRunner);
    saved_ = current_tables();
  }
  void TearDown() override { current_tables() = saved_; }

  RunResult run(Code p, std::vector<Value> args = {}, SharedScope closure = nullptr) {
    return run_standalone(vm, build(std::move(p)), std::move(args), Host{&host, &kTableNoRelease}, closure);
  }
  std::int64_t run_int(Code p, std::vector<Value> args = {}) {
    RunResult r = run(std::move(p), std::move(args));
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return -999;
    }
    EXPECT_TRUE(r->is_int()) << value_debug_text(*r);
    return r->is_int() ? r->as_int() : -999;
  }
  // The global's value as a Python object (new reference).
  PyObject* global_py(const char* name) {
    auto v = host.globals->get(name);
    if (!v || !*v) return nullptr;
    PyObject* obj = value_to_py(**v);
    value_release(**v);
    return obj;
  }
  void set_global(const char* name, Value v) {
    auto old = host.globals->insert(name, v);
    if (old && *old) value_release(**old);
  }

  static HostInterface no_release() {
    HostInterface t = test_table();
    t.release = nullptr;
    return t;
  }
  static inline const HostInterface kTableNoRelease = no_release();

  CurrentTables saved_;
  VM vm;
  TestHost host;
};

// f(a, b=5): a + b through the Python callable `add`.
Code adder() {
  return {{{Op::LoadScope, 0}, {Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Call, 2}, {Op::Return, 0}},
          {},
          {"add"},
          {"a", "b"},
          2,
          {I(5)},
          "f"};
}

TEST_F(VmCallsTest, DefaultsKeywordsAndTheirErrors) {
  set_global("add", py(eval("__import__('operator').add")));
  // f = <make f>; then one call per case.
  auto program = [&](std::vector<Instruction> call, std::vector<Value> extra = {}) {
    std::vector<Value> constants = {code_constant(adder()), I(1), I(2)};
    for (Value v : extra) constants.push_back(v);
    std::vector<Instruction> code = {{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::StoreLocal, 0},
                                     {Op::LoadLocal, 0}};
    code.insert(code.end(), call.begin(), call.end());
    code.push_back({Op::Return, 0});
    return Code{code, constants, {"f"}, {"f"}};
  };
  EXPECT_EQ(run_int(program({{Op::LoadConst, 1}, {Op::Call, 1}})), 6);
  EXPECT_EQ(run_int(program({{Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::Call, 2}})), 3);
  // f(1, b=10), f(1, b=None) and f(a=1, a=2 by keyword over a positional).
  EXPECT_EQ(run_int(program({{Op::LoadConst, 1}, {Op::LoadConst, 3}, {Op::LoadConst, 4}, {Op::CallKw, (1 << 8) | 1}},
                            {I(10), py(eval("('b',)"))})),
            11);
  EXPECT_EQ(run_int(program({{Op::LoadConst, 1}, {Op::LoadConst, 3}, {Op::LoadConst, 4}, {Op::CallKw, (1 << 8) | 1}},
                            {Value::nil(), py(eval("('b',)"))})),
            6);
  EXPECT_EQ(run_int(program({{Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::LoadConst, 3}, {Op::CallKw, (1 << 8) | 1}},
                            {py(eval("('a',)"))})),
            7);
  RunResult listed = run(program({{Op::LoadConst, 1}, {Op::LoadConst, 3}, {Op::LoadConst, 4}, {Op::CallKw, (1 << 8) | 1}},
                                 {I(10), py(eval("['b']"))}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "TypeError: expected tuple for kw_names");
  // Too many positional arguments are dropped: f(1, 2, 3) is 3.
  EXPECT_EQ(run_int(program({{Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::LoadConst, 2}, {Op::Call, 3}})), 3);
  // A function index beyond the table.
  RunResult bad = run({{{Op::LoadConst, 0}, {Op::Call, 0}}, {Value::vmfunc(99)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid function index 99 (table has " +
                                       std::to_string(vm.function_table->entries.size()) + " entries)");
}

// The largest frame-stack height the probe saw, read by `dec`.
std::size_t max_frames = 0;
VM* probed = nullptr;

PyObject* dec(PyObject*, PyObject* arg) {
  if (probed) max_frames = std::max(max_frames, probed->frames.size());
  return PyNumber_Subtract(arg, PyLong_FromLong(1) /* leaked small int is immortal */);
}
PyMethodDef dec_def{"dec", dec, METH_O, nullptr};

// countdown(n): n ? countdown(dec(n)) : n, as a plain call or a tail call.
Code countdown(Op call) {
  return {{{Op::LoadLocal, 0},
           {Op::JumpIfFalse, 8},
           {Op::LoadScope, 0},
           {Op::LoadScope, 1},
           {Op::LoadLocal, 0},
           {Op::Call, 1},
           {call, 1},
           {Op::Return, 0},
           {Op::LoadLocal, 0},
           {Op::Return, 0}},
          {},
          {"countdown", "dec"},
          {"n"},
          1,
          {},
          "countdown"};
}

// countdown = <make>; countdown(start)
Code run_countdown(Op call, std::int64_t start) {
  std::vector<Instruction> code = {{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::StoreLocal, 0},
                                   {Op::LoadLocal, 0}, {Op::LoadConst, 1},     {Op::Call, 1},
                                   {Op::Return, 0}};
  return {code, {code_constant(countdown(call)), I(start)}, {"countdown"}, {"countdown"}};
}

TEST_F(VmCallsTest, DeepRecursionAndTailCallsInConstantSpace) {
  set_global("dec", py(PyCFunction_New(&dec_def, nullptr)));
  probed = &vm;
  max_frames = 0;
  EXPECT_EQ(run_int(run_countdown(Op::Call, 9000)), 0);
  EXPECT_GE(max_frames, 9000u);
  EXPECT_TRUE(vm.frames.empty());
  EXPECT_TRUE(vm.call_stack.empty());
  EXPECT_LE(vm.frames.spare(), FrameStack::kMaxSpare);

  // Depth is bounded by memory: 100,000 calls pass; past the budget the run
  // fails, its frames released.
  EXPECT_EQ(run_int(run_countdown(Op::Call, 100000)), 0);
  RunResult deep = run(run_countdown(Op::Call, 2000000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "RecursionError: maximum recursion depth exceeded");
  EXPECT_TRUE(vm.frames.empty());
  EXPECT_LE(vm.frames.spare(), FrameStack::kMaxSpare);

  max_frames = 0;
  EXPECT_EQ(run_int(run_countdown(Op::TailCall, 1000000)), 0);
  EXPECT_EQ(max_frames, 2u);  // the module frame and one function frame, reused
  probed = nullptr;
}

// A call with exactly the parameters may leave out the block the body
// opens at instruction 0 only when nothing but a Return follows its end:
// where the body reads the block's slot after it, the block's end clears it
// on every road of the call.
TEST_F(VmCallsTest, AFunctionBlockEndedBeforeTheBodyEndsClearsItsSlots) {
  const auto f = [](std::vector<Instruction> code) { return Code{std::move(code), {}, {}, {"x", "y"}, 1, {}, "f"}; };
  // { y = x }; y
  const Code read_after = f({{Op::PushBlock, 1}, {Op::LoadLocal, 0}, {Op::StoreLocal, 1}, {Op::PopBlock, 0},
                             {Op::LoadLocal, 1}, {Op::Return, 0}});
  // { y = x; y }
  const Code ends = f({{Op::PushBlock, 1}, {Op::LoadLocal, 0}, {Op::StoreLocal, 1}, {Op::LoadLocal, 1},
                       {Op::PopBlock, 0}, {Op::Return, 0}});
  EXPECT_FALSE(build(read_after)->hot_entry_block);
  EXPECT_TRUE(build(ends)->hot_entry_block);
  for (const auto& [callee, want] : {std::pair{read_after, std::string("nil")}, std::pair{ends, std::string("Int(5)")}}) {
    // f(5), twice: the second call enters the frame the first one left.
    RunResult r = run({{{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0},
                        {Op::LoadConst, 1}, {Op::Call, 1}, {Op::PopTop, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 1},
                        {Op::Call, 1}, {Op::Return, 0}},
                       {code_constant(callee), I(5)},
                       {"f"},
                       {"f"}});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->is_nil() ? "nil" : value_debug_text(*r), want);
  }
}

// The hot return takes a frame the hot call entered in one test of its
// marks, one of which stands for block saves: a frame that returns with a
// block's saves held takes the general return (which releases them), and
// one whose block gave its saves back before the return takes the plain
// one. Either way the frame kept for the next call is a fresh one.
TEST_F(VmCallsTest, HotReturnsWithAndWithoutBlockSaves) {
  const auto f = [](std::vector<Instruction> body) {
    std::vector<Instruction> code = {{Op::LoadLocal, 0}, {Op::StoreLocal, 1}, {Op::PushBlock, 1}};
    code.insert(code.end(), body.begin(), body.end());
    return Code{std::move(code), {}, {}, {"x", "y"}, 1, {}, "f"};
  };
  // y = x; { return y }   and   y = x; { }; y
  const Code inside = f({{Op::LoadLocal, 1}, {Op::Return, 0}});
  const Code after = f({{Op::PopBlock, 0}, {Op::LoadLocal, 1}, {Op::Return, 0}});
  for (const Code& callee : {inside, after}) {
    ASSERT_EQ(build(callee)->hot_call_argc, 1u);
    // f(5) + f(7): the second call enters the frame the first one left.
    RunResult r = run({{{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0},
                        {Op::LoadConst, 1}, {Op::Call, 1}, {Op::LoadLocal, 0}, {Op::LoadConst, 2}, {Op::Call, 1},
                        {Op::Add, 0}, {Op::Return, 0}},
                       {code_constant(callee), I(5), I(7)},
                       {"f"},
                       {"f"}});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(value_debug_text(*r), "Int(12)");
    EXPECT_TRUE(vm.frames.empty());
    EXPECT_TRUE(vm.call_stack.empty());
    // The kept frame over the module's: no blocks, no saves, no marks.
    Frame* outer = vm.frames.push(build(callee));
    Frame* kept = vm.frames.push(build(callee));
    ASSERT_TRUE(outer && kept);
    EXPECT_TRUE(kept->blocks.empty());
    EXPECT_TRUE(kept->block_saves.empty());
    EXPECT_EQ(kept->hot_marks, 0u);
    vm.frames.clear(nullptr);
  }
}

// A function whose hot form waits for its first run runs on the general
// loop until then, gets the form as its first frame starts and is entered
// hot after, with the same results; a copy with its own defaults (made at
// the definition) keeps the verdict the original holds back and defers its
// own form the same way.
TEST_F(VmCallsTest, DeferredHotFormIsMadeAtTheFirstRun) {
  // f(x, y) => x + y
  const Code f{{{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Add, 0}, {Op::Return, 0}}, {}, {}, {"x", "y"}, 2, {}, "f"};
  const auto deferred = [&f] {
    SharedCode code = build(f);
    CodeObject copy;
    copy.bytecode = code->bytecode;
    copy.varnames = code->varnames;
    copy.slotmap = code->slotmap;
    copy.nlocals = code->nlocals;
    copy.nargs = code->nargs;
    copy.name = code->name;
    copy.bounds = code->bounds;
    return share_deferring_hot_form(std::move(copy));
  };
  const auto constant = [](const SharedCode& code) { return py(code_object_to_py(code)); };

  SharedCode code = deferred();
  ASSERT_TRUE(code->hot_deferred);
  EXPECT_FALSE(code->bounds.runs_unchecked);
  EXPECT_TRUE(code->proven_bounds().runs_unchecked);
  EXPECT_TRUE(code->hot_bytecode.empty());
  EXPECT_EQ(code->hot_call_argc, CodeObject::kNoHotCall);
  // f(5, 1) + f(7, 2), the first call on the general loop, the second hot.
  RunResult r = run({{{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0},
                      {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::Call, 2}, {Op::LoadLocal, 0}, {Op::LoadConst, 3},
                      {Op::LoadConst, 4}, {Op::Call, 2}, {Op::Add, 0}, {Op::Return, 0}},
                     {constant(code), I(5), I(1), I(7), I(2)},
                     {"f"},
                     {"f"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(value_debug_text(*r), "Int(15)");
  EXPECT_FALSE(code->hot_deferred);
  EXPECT_TRUE(code->bounds.runs_unchecked);
  EXPECT_EQ(code->hot_bytecode.size(), code->bytecode.size());
  EXPECT_EQ(code->hot_call_argc, 2u);

  // f = (x, y = 10) => x + y; f(5) + f(7, 5): the definition's copy.
  SharedCode original = deferred();
  r = run({{{Op::LoadConst, 1}, {Op::LoadConst, 0}, {Op::MakeFunction, (1u << 24) | 1u}, {Op::StoreLocal, 0},
            {Op::LoadLocal, 0}, {Op::LoadConst, 2}, {Op::Call, 1}, {Op::LoadLocal, 0}, {Op::LoadConst, 3},
            {Op::LoadConst, 2}, {Op::Call, 2}, {Op::Add, 0}, {Op::Return, 0}},
           {constant(original), I(10), I(5), I(7)},
           {"f"},
           {"f"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(value_debug_text(*r), "Int(27)");
  EXPECT_TRUE(original->hot_deferred);
  ASSERT_TRUE(vm.function_table && !vm.function_table->entries.empty());
  const CodeObject& made = *vm.function_table->entries.back().code;
  EXPECT_NE(&made, original.get());
  EXPECT_FALSE(made.hot_deferred);
  EXPECT_EQ(made.hot_call_argc, 2u);
}

// The hot call leaves the current line to the callee's first step: an
// interrupt polled before that step reports the call's line (the caller's
// record keeps it), never the line the caller last wrote. The polls are
// placed at every step of the run in turn.
TEST_F(VmCallsTest, AnInterruptAtAHotCalleesEntryReportsTheCallsLine) {
  const Code f{{{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Add, 0}, {Op::Return, 0}},
               {I(1)}, {}, {"x"}, 1, {}, "f", -1, {20, 20, 20, 20}};
  ASSERT_EQ(build(f)->hot_call_argc, 1u);
  // f = <function>; f(5) at line 7
  const auto program = [&f] {
    return Code{{{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0},
                 {Op::LoadConst, 1}, {Op::Call, 1}, {Op::Return, 0}},
                {code_constant(f), I(5)},
                {"f"},
                {"f"},
                0,
                {},
                "<module>",
                -1,
                {5, 5, 5, 7, 7, 7, 8}};
  };
  // A first run leaves the frame the hot call takes (it makes none).
  ASSERT_TRUE(run(program()));
  bool at_entry = false;
  for (std::uint64_t left = 1; left <= 12; ++left) {
    vm.instruction_count = 65536 - left;
    vm.interrupt_flag->store(true);
    RunResult r = run(program());
    if (r) continue;  // the run ended before the poll
    ASSERT_TRUE(r.error().is(VMErrorKind::Interrupted)) << r.error().display();
    ASSERT_TRUE(vm.last_error);
    if (vm.last_error->call_stack.empty()) continue;  // polled in the module's code
    EXPECT_EQ(vm.last_error->call_stack.back().start_byte, 7u);
    const std::uint32_t line = vm.last_error->start_byte;
    EXPECT_TRUE(line == 7 || line == 20) << "polled " << left << " steps in: line " << line;
    at_entry = at_entry || line == 7;
  }
  vm.interrupt_flag->store(false);
  EXPECT_TRUE(at_entry);
}

TEST_F(VmCallsTest, TailCallOfNilFailsAsPythonDoes) {
  RunResult r = run({{{Op::LoadConst, 0}, {Op::TailCall, 1}}, {I(1)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "TypeError: 'NoneType' object is not callable");
}

// make g (named, self-binding) capturing the module frame's locals a and b.
Code closure_program(std::vector<Instruction> tail, std::vector<Value> extra = {}) {
  // g names itself (as a recursive function does) besides a.
  Code g{{{Op::LoadScope, 0}, {Op::Return, 0}}, {}, {"a", "g"}, {}, 0, {}, "g"};
  std::vector<Value> constants = {I(1), I(2), Value::nil(), code_constant(g)};
  for (Value v : extra) constants.push_back(v);
  std::vector<Instruction> code = {{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadConst, 1}, {Op::StoreLocal, 1},
                                   {Op::LoadConst, 3}, {Op::MakeFunction, 1}};
  code.insert(code.end(), tail.begin(), tail.end());
  return {code, constants, {"g", "a"}, {"a", "b", "c"}};
}

TEST_F(VmCallsTest, NamedFunctionsCloseOverTheFrameAndThemselves) {
  RunResult made = run(closure_program({{Op::Return, 0}}));
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(made->is_vmfunc());
  const FunctionEntry& e = vm.function_table->entries[made->index()];
  ASSERT_TRUE(e.closure);
  auto self = e.closure->lookup_native("g");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->bits, made->bits);
  EXPECT_FALSE(e.closure->lookup_native("c"));  // nil locals are not captured
  EXPECT_EQ(e.closure->parent().kind(), ParentScope::Kind::Globals);

  PyObject* f = value_to_py(*made);
  PyObject* scope = PyObject_GetAttrString(f, "closure_scope");
  ASSERT_TRUE(scope);
  PyObject* r = PyObject_Repr(scope);
  // g names a only: b, which no code of g can read, is not kept.
  EXPECT_STREQ(PyUnicode_AsUTF8(r), "<ClosureScope captured=[\"a\"]>");
  PyObject* again = PyObject_GetAttrString(f, "closure_scope");
  EXPECT_NE(again, scope);  // converted anew on each access
  EXPECT_STREQ(PyUnicode_AsUTF8(PyObject_Repr(f)), "<VMFunction g>");
  Py_DECREF(again);
  Py_DECREF(r);
  Py_DECREF(scope);
  Py_DECREF(f);

  // Each MakeFunction appends its own entry; calling g reads the capture.
  const std::size_t before = vm.function_table->entries.size();
  EXPECT_EQ(run_int(closure_program({{Op::Call, 0}, {Op::Return, 0}})), 1);
  EXPECT_EQ(vm.function_table->entries.size(), before + 1);

  // PatchClosure: a non-function operand changes nothing.
  EXPECT_EQ(run_int(closure_program({{Op::DupTop, 0}, {Op::LoadConst, 0}, {Op::PatchClosure, 1}, {Op::Call, 0},
                                     {Op::Return, 0}})),
            1);
  // MakeFunction of something that is no code object.
  RunResult none = run({{{Op::MakeFunction, 0}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "TypeError: Expected CodeObject: 'None' is not an instance of 'CodeObject'");
}

TEST_F(VmCallsTest, ScopesReadAndWriteThroughTheirChain) {
  // A ClosureScope whose parent is a plain dict: StoreScope of a name the
  // dict holds writes into that dict; LoadScope reads the capture first.
  PyObject* parent = eval("{'x': 1}");
  PyObject* cs = PyObject_CallFunction(reinterpret_cast<PyObject*>(type_object_ClosureScope()), "({s:i}O)", "y", 7,
                                       parent);
  ASSERT_TRUE(cs);
  SharedScope scope = py_scope_to_native(cs);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->parent().kind(), ParentScope::Kind::PyGlobals);
  Code body{{{Op::LoadConst, 0}, {Op::StoreScope, 0}, {Op::LoadScope, 1}, {Op::Return, 0}},
            {I(42)}, {"x", "y"}, {}, 0, {}, "h"};
  RunResult r = run(body, {}, scope);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->as_int(), 7);
  EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(parent, "x")), 42);
  EXPECT_FALSE(host.globals->get("x").value());  // the chain took the write
  // A name nobody holds goes to vm_globals and the host.
  RunResult fresh = run({{{Op::LoadConst, 0}, {Op::StoreScope, 0}, {Op::LoadScope, 0}, {Op::Return, 0}},
                         {I(3)}, {"z"}, {}, 0, {}, "h"},
                        {}, scope);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->as_int(), 3);
  PyObject* z = global_py("z");
  EXPECT_EQ(PyLong_AsLong(z), 3);
  Py_XDECREF(z);
  // A captured nil is skipped by lookups but written by assignments.
  CaptureMap m;
  m.emplace("x", Value::nil());
  SharedScope inner = NativeClosureScope::make(std::move(m), ParentScope::closure(scope));
  EXPECT_FALSE(inner->lookup_native("x"));
  auto up = inner->resolve("x");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->as_int(), 42);
  EXPECT_TRUE(inner->assign_existing("x", I(5), nullptr));
  EXPECT_EQ(inner->lookup_native("x")->as_int(), 5);
  // py_scope_to_native refuses a plain dict.
  EXPECT_FALSE(py_scope_to_native(parent));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
  RunResult unbound = run({{{Op::LoadScope, 0}}, {}, {"nowhere"}});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().display(), "NameError: name 'nowhere' is not defined");
  Py_DECREF(cs);
  Py_DECREF(parent);
}

// Two code objects, the second made in the first one's place once it was
// freed, with its names where the first one's were but in another order
// (as a later program's code may be): their closures capture the same
// names, yet the second's must not be read by what the first's reads found.
TEST_F(VmCallsTest, ACodeObjectInAFreedOnesPlaceMakesNoSiblingClosures) {
  // Static: a code object still held when a check fails goes later.
  alignas(CodeObject) static unsigned char storage[sizeof(CodeObject)];
  static std::vector<std::string> left_names;  // the freed code's names, where they were
  auto placed = [](std::vector<std::string> names) {
    CodeObject c;
    c.bytecode = {{Op::LoadScope, 0}, {Op::Return, 0}};
    c.names = std::move(names);
    c.name = "f";
    c.refresh_bounds();
    c.refresh_hot_form();
    return SharedCode(new (storage) CodeObject(std::move(c)), [](CodeObject* code) {
      left_names = std::move(code->names);
      code->~CodeObject();
    });
  };
  // v = 5; (a closure of `code` capturing v)(): the maker's code, which a
  // program runs again and again.
  auto maker_of = [&](SharedCode code) {
    PyObject* obj = code_object_to_py(std::move(code));
    return build(Code{{{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadConst, 1}, {Op::MakeFunction, 0},
                       {Op::Call, 0}, {Op::Return, 0}},
                      {I(5), py(obj)},
                      {},
                      {"v"}});
  };
  // The maker runs in a closure of its own, as a function body does.
  auto call = [&](const SharedCode& maker) {
    return run_standalone(vm, maker, {}, Host{&host, &kTableNoRelease},
                          NativeClosureScope::make({}, ParentScope::globals(host.globals)));
  };
  set_global("scale", I(3));
  SharedCode first_code = placed({"v", "scale"});  // reads v
  SharedCode first_maker = maker_of(first_code);
  for (int i = 0; i < 2; ++i) {
    RunResult first = call(first_maker);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->as_int(), 5);
  }
  // The two closures of the live code are siblings.
  std::vector<std::uint64_t> layouts;
  for (const FunctionEntry& e : vm.function_table->entries)
    if (e.code == first_code) layouts.push_back(e.closure->layout_id());
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0], layouts[1]);
  first_code.reset();
  first_maker.reset();
  vm.function_table = std::make_shared<FunctionTable>();
  ASSERT_EQ(left_names.size(), 2u) << "the first code object is still held";
  left_names[0] = "scale";
  left_names[1] = "v";
  RunResult second = call(maker_of(placed(std::move(left_names))));  // reads scale
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->as_int(), 3);
  vm.function_table = std::make_shared<FunctionTable>();
  EXPECT_EQ(left_names.size(), 2u);
}

TEST_F(VmCallsTest, ContextForPythonCallables) {
  PyObject* fn = eval("(lambda: (f := lambda ctx, x: (ctx, x), setattr(f, 'pass_context', True), f)[-1])()");
  set_global("wants", py(fn));
  Code call{{{Op::LoadScope, 0}, {Op::LoadConst, 0}, {Op::Call, 1}, {Op::Return, 0}}, {I(4)}, {"wants"}};
  RunResult none = run(call);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Function requires context but VM has no context available");
  PyObject* ctx = eval("object()");
  host.context = ctx;
  RunResult got = run(call);
  ASSERT_TRUE(got) << got.error().display();
  PyObject* pair = value_to_py(*got);
  EXPECT_EQ(PyTuple_GetItem(pair, 0), ctx);
  EXPECT_EQ(PyLong_AsLong(PyTuple_GetItem(pair, 1)), 4);
  value_release(*got);
  Py_DECREF(pair);
  host.context = nullptr;
  Py_DECREF(ctx);
}

// `poke` is a VM function that assigns the global x (through its closure's
// Globals parent); Python calls it through `call`.
Code poke() {
  return {{{Op::LoadConst, 0}, {Op::StoreScope, 0}, {Op::LoadConst, 0}, {Op::Return, 0}},
          {I(99)}, {"x"}, {}, 0, {}, "poke"};
}

TEST_F(VmCallsTest, PythonCallsRefreshTheModuleFrame) {
  set_global("call", py(eval("lambda f: f()")));
  Code module{{{Op::LoadConst, 0}, {Op::MakeFunction, 0}, {Op::StoreScope, 0},    // poke = ...
               {Op::LoadConst, 1}, {Op::StoreScope, 1},                           // x = 1
               {Op::LoadScope, 2}, {Op::LoadScope, 0}, {Op::Call, 1}, {Op::PopTop, 0},  // call(poke)
               {Op::LoadLocal, 1}, {Op::Return, 0}},
              {code_constant(poke()), I(1)},
              {"poke", "x", "call"},
              {"poke", "x"}};
  RunResult r = run(module);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->as_int(), 99);
}

TEST_F(VmCallsTest, FunctionLocalsSurviveAPythonCall) {
  set_global("call", py(eval("lambda f: f()")));
  set_global("x", I(1));
  Code inner{{{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadScope, 0}, {Op::LoadScope, 1}, {Op::Call, 1},
              {Op::PopTop, 0}, {Op::LoadLocal, 0}, {Op::Return, 0}},
             {I(1)}, {"call", "poke"}, {"x"}, 0, {}, "inner"};
  Code module{{{Op::LoadConst, 0}, {Op::MakeFunction, 0}, {Op::StoreScope, 0}, {Op::LoadConst, 1},
               {Op::MakeFunction, 0}, {Op::Call, 0}, {Op::Return, 0}},
              {code_constant(poke()), code_constant(inner)},
              {"poke"}};
  RunResult r = run(module);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->as_int(), 1);
  PyObject* x = global_py("x");
  EXPECT_EQ(PyLong_AsLong(x), 99);
  Py_XDECREF(x);
}

TEST_F(VmCallsTest, VMFunctionsFromPython) {
  set_global("add", py(eval("__import__('operator').add")));
  set_global("g", I(10));
  Code inc{{{Op::LoadScope, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Call, 2}, {Op::Return, 0}},
           {I(1)}, {"add"}, {"n"}, 1, {}, "f"};
  RunResult made = run({{{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::Return, 0}}, {code_constant(inc)}, {"f"}});
  ASSERT_TRUE(made);
  PyObject* f = value_to_py(*made);
  EXPECT_STREQ(PyUnicode_AsUTF8(PyObject_Repr(f)), "<VMFunction f>");
  PyObject* two = PyObject_CallFunction(f, "i", 1);
  ASSERT_TRUE(two) << (PyErr_Print(), "");
  EXPECT_EQ(PyLong_AsLong(two), 2);
  Py_DECREF(two);
  // Keywords are accepted and ignored.
  PyObject* kw = PyObject_Call(f, Py_BuildValue("(i)", 5), Py_BuildValue("{s:i}", "zzz", 1));
  ASSERT_TRUE(kw);
  EXPECT_EQ(PyLong_AsLong(kw), 6);
  Py_DECREF(kw);

  // A callback sees the program's globals on every call: sorted() calls
  // the key function once per item.
  Code key{{{Op::LoadScope, 0}, {Op::LoadScope, 1}, {Op::LoadLocal, 0}, {Op::Call, 2}, {Op::Return, 0}},
           {}, {"add", "g"}, {"v"}, 1, {}, "key"};
  RunResult k = run({{{Op::LoadConst, 0}, {Op::MakeFunction, 0}, {Op::Return, 0}}, {code_constant(key)}});
  ASSERT_TRUE(k);
  PyObject* kf = value_to_py(*k);
  set_current_globals(host.globals);
  PyObject* sorted = eval("sorted");
  PyObject* out = PyObject_Call(sorted, Py_BuildValue("([iii])", 3, 1, 2), Py_BuildValue("{s:O}", "key", kf));
  ASSERT_TRUE(out) << (PyErr_Print(), "");
  EXPECT_EQ(PyList_Size(out), 3);
  set_current_globals(nullptr);
  // Made from a code object alone, with no program running and no
  // context, a function sees the builtins and nothing else.
  PyObject* bare = PyObject_CallFunction(reinterpret_cast<PyObject*>(type_object_VMFunction()), "N",
                                         code_object_to_py(build(key)));
  ASSERT_TRUE(bare);
  PyObject* lost = PyObject_CallFunction(bare, "i", 1);
  ASSERT_FALSE(lost);
  PyObject* exc = PyErr_GetRaisedException();
  EXPECT_TRUE(PyErr_GivenExceptionMatches(exc, PyExc_RuntimeError));
  PyObject* text = PyObject_Str(exc);
  EXPECT_STREQ(PyUnicode_AsUTF8(text), "NameError: name 'add' is not defined");
  Py_DECREF(text);
  Py_DECREF(exc);
  Py_DECREF(bare);
  Py_DECREF(out);
  Py_DECREF(sorted);
  Py_DECREF(kf);
  Py_DECREF(f);
}

TEST_F(VmCallsTest, PicklingKeepsLambdasAndRecursiveFunctions) {
  set_global("add", py(eval("__import__('operator').add")));
  set_global("dec", py(PyCFunction_New(&dec_def, nullptr)));
  // A lambda and the named recursive countdown, both made by the program.
  Code lam{{{Op::LoadLocal, 0}, {Op::Return, 0}}, {}, {}, {"v"}, 1, {}, "<lambda>"};
  RunResult l = run({{{Op::LoadConst, 0}, {Op::MakeFunction, 0}, {Op::Return, 0}}, {code_constant(lam)}});
  RunResult c = run({{{Op::LoadConst, 0}, {Op::MakeFunction, 1}, {Op::Return, 0}},
                     {code_constant(countdown(Op::Call))}, {"countdown"}});
  ASSERT_TRUE(l && c);
  PyObject* lf = value_to_py(*l);
  PyObject* cf = value_to_py(*c);
  // Pickling finds the classes under their module's name.
  ASSERT_TRUE(brisel::testing::run_python(
      "import sys, types\n"
      "try:\n    import brisel\nexcept ImportError:\n    sys.modules['brisel'] = types.ModuleType('brisel')\n"
      "m = types.ModuleType('brisel._kiln')\n"
      "m.VMFunction, m.ClosureScope, m.CodeObject = vf, cs, co\n"
      "sys.modules['brisel._kiln'] = m\n"
      "sys.modules['brisel']._kiln = m\n",
      {{"vf", reinterpret_cast<PyObject*>(type_object_VMFunction())},
       {"cs", reinterpret_cast<PyObject*>(type_object_ClosureScope())},
       {"co", reinterpret_cast<PyObject*>(type_object_CodeObject())}}));
  PyObject* pickle = PyImport_ImportModule("pickle");
  PyObject* lf2 = PyObject_CallMethod(pickle, "loads", "N", PyObject_CallMethod(pickle, "dumps", "O", lf));
  PyObject* cf2 = PyObject_CallMethod(pickle, "loads", "N", PyObject_CallMethod(pickle, "dumps", "O", cf));
  ASSERT_TRUE(lf2 && cf2) << (PyErr_Print(), "");
  // The restored function finds itself under its own name again; the
  // globals it needs come from the program's Globals.
  set_current_globals(host.globals);
  PyObject* seven = PyObject_CallFunction(lf2, "i", 7);
  ASSERT_TRUE(seven) << (PyErr_Print(), "");
  EXPECT_EQ(PyLong_AsLong(seven), 7);
  PyObject* zero = PyObject_CallFunction(cf2, "i", 5);
  ASSERT_TRUE(zero) << (PyErr_Print(), "");
  EXPECT_EQ(PyLong_AsLong(zero), 0);
  set_current_globals(nullptr);
  for (PyObject* o : {seven, zero, lf, cf, lf2, cf2, pickle}) Py_DECREF(o);
  EXPECT_TRUE(brisel::testing::run_python("import sys\nsys.modules.pop('brisel._kiln', None)\n"));
}

TEST_F(VmCallsTest, FunctionObjectsNameEntriesOfTheirOwnTableOnly) {
  // Entry 0 of this VM returns 1; entry 0 of another VM returns 2.
  Code one{{{Op::LoadConst, 0}, {Op::Return, 0}}, {I(1)}, {}, {}, 0, {}, "one"};
  Code two{{{Op::LoadConst, 0}, {Op::Return, 0}}, {I(2)}, {}, {}, 0, {}, "two"};
  Code make{{{Op::LoadConst, 0}, {Op::MakeFunction, 0}, {Op::Return, 0}}, {code_constant(one)}};
  RunResult mine = run(make);
  ASSERT_TRUE(mine);
  PyObject* mine_obj = value_to_py(*mine);
  VM other;
  RunResult theirs = run_standalone(other, build({{{Op::LoadConst, 0}, {Op::MakeFunction, 0}, {Op::Return, 0}},
                                                  {code_constant(two)}}),
                                    {}, Host{&host, &kTableNoRelease});
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->index(), mine->index());
  PyObject* theirs_obj = value_to_py(*theirs);
  // Back in this VM, the other VM's function is called through its code.
  current_tables() = vm.tables();
  Value back = py(Py_NewRef(theirs_obj));
  EXPECT_TRUE(back.is_pyobj());
  Value same = py(Py_NewRef(mine_obj));
  EXPECT_TRUE(same.is_vmfunc());
  RunResult called = run({{{Op::LoadConst, 0}, {Op::Call, 0}, {Op::Return, 0}}, {back}});
  ASSERT_TRUE(called) << called.error().display();
  EXPECT_EQ(called->as_int(), 2);
  Py_DECREF(theirs_obj);
  Py_DECREF(mine_obj);
}

}  // namespace
}  // namespace brisel::kiln::vm

namespace brisel::kiln::vm {
namespace {

using vm_testing::run_source;

TEST(VmCallPrograms, FunctionsFromSource) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"f = (a, b = 5) => { a + b }\nf(1)", "6"},
      {"f = (a, b = 5) => { a + b }\nf(1, 2)", "3"},
      {"f = (a, b = 5) => { a + b }\nf(1, b = 10)", "11"},
      {"f = (a, b = 5) => { a + b }\nf(1, 2, 3)", "3"},
      {"fib = (n) => {\n  if n < 2 { return n }\n  fib(n - 1) + fib(n - 2)\n}\nfib(15)", "610"},
      {"count = (n) => { if n == 0 { return 0 }\n count(n - 1) }\ncount(9000)", "0"},
      {"count = (n) => { if n == 0 { return 0 }\n count(n - 1) }\ncount(100000)", "0"},
      {"count = (n) => { if n == 0 { return 0 }\n count(n - 1) }\ncount(2000000)",
       "RecursionError: maximum recursion depth exceeded"},
      {"loop = (n, acc) => { if n == 0 { return acc }\n loop(n - 1, acc + 1) }\nloop(9000, 0)", "9000"},
      {"k = 3\nadd_k = (x) => { x + k }\nadd_k(4)", "7"},
      {"mk = (a) => { (b) => { a + b } }\nmk(2)(5)", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_source(c.source), c.result) << c.source;
}

// The captured entries stay in insertion order at fixed positions while the
// map grows past the size at which it starts an index, and the index finds
// the same entries the scan did (also after a move and a second growth).
TEST(CaptureMapTest, PositionsAndLookupsAcrossTheIndex) {
  CaptureMap m;
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back("n" + std::to_string(i * 7919 % 1000));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto [it, inserted] = m.emplace(names[i], Value::int47(static_cast<std::int64_t>(i)));
    ASSERT_TRUE(inserted);
    EXPECT_EQ(it - m.begin(), static_cast<std::ptrdiff_t>(i));
    // A name already there keeps its entry and value.
    auto again = m.emplace(names[i / 2], Value::int47(-1));
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first->second.as_int(), static_cast<std::int64_t>(i / 2));
    if (i == 5 || i == 40) m = CaptureMap(std::move(m));
  }
  ASSERT_EQ(m.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = m.find(names[i]);
    ASSERT_NE(it, m.end()) << names[i];
    EXPECT_EQ(it - m.begin(), static_cast<std::ptrdiff_t>(i));
    EXPECT_EQ(m.values_container()[i].first, names[i]);
    it.value() = Value::int47(100 + static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(m.find("n1000"), m.end());
  EXPECT_FALSE(m.contains(""));
  EXPECT_EQ(m.find(names[3])->second.as_int(), 103);
  CaptureMap small;
  small.emplace("a", Value::int47(1));
  small.swap(m);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("a"));
  EXPECT_FALSE(m.contains(names[0]));
  EXPECT_TRUE(small.contains(names.back()));
}

}  // namespace
}  // namespace brisel::kiln::vm
