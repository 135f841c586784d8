// Code objects, frames, the frame stack and the VM record on the embedded
// interpreter: bounds verdicts of code built from Python, the code id, the
// attribute reader for foreign code objects, frame reuse and release.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/py_interop/code_from_py.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::VMOpCode;

// Returns a new reference the caller must release, or null once the Python error has been printed.
// Printing also clears the error, so take_error after a failed eval finds nothing pending. The
// globals dict is built afresh per call, so names bound by one expression do not reach the next.
PyObject* eval(const char* expr, PyObject* bind_code = nullptr) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals, "CodeObject", reinterpret_cast<PyObject*>(type_object_CodeObject()));
  if (bind_code) PyDict_SetItemString(globals, "code", bind_code);
  PyObject* r = PyRun_String(expr, Py_eval_input, globals, globals);
  Py_DECREF(globals);
  if (!r) PyErr_Print();
  return r;
}

// The error text of the pending exception as "Type: message", cleared.
std::string take_error() {
  // Takes ownership of the exception and clears the indicator in one step, so the PyObject_Str
  // call below starts with no error set.
  PyObject* e = PyErr_GetRaisedException();
  if (!e) return "<no error>";
  PyObject* s = PyObject_Str(e);
  std::string out = std::string(Py_TYPE(e)->tp_name) + ": " + (s ? PyUnicode_AsUTF8(s) : "?");
  Py_XDECREF(s);
  Py_DECREF(e);
  return out;
}

// Compares the object table's live slot count before and after a test, so a test that leaves a
// value behind fails here. The starting count is a baseline, not zero, because slots may already
// be held when the test begins.
class VmFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override { EXPECT_EQ(object_table().live_counts().slots, slots_); }
  std::size_t slots_ = 0;
};

// Pastes the text between "CodeObject(" and ")" and evaluates it. The returned share keeps the
// code alive after the Python object is released. A failed expression gives an empty share, which
// callers must check before dereferencing.
SharedCode code_from(const char* ctor_args) {
  std::string expr = std::string("CodeObject(") + ctor_args + ")";
  PyObject* obj = eval(expr.c_str());
  if (!obj) return nullptr;
  SharedCode code = code_object_from_py(obj);
  Py_DECREF(obj);
  return code;
}

TEST_F(VmFrameTest, BoundsVerdictOfPythonBuiltCode) {
  // The failing cases sit at or past the end of a table: constant 1 of one, slot 2 of two, name 0
  // of none. Jumps are measured against the instruction count: with one instruction, target 3 is
  // out of range, but target 1, just past the end, is accepted. The two 'pattern' rows differ just
  // in the added table entry, which turns the verdict.
  struct Case {
    const char* args;
    bool in_range;
  } cases[] = {
      {"((39, 0), (86, 0)), (7,), (), 0, (), {}, 0, (), 'ok', (), -1", true},
      {"((39, 1), (86, 0)), (7,), (), 0, (), {}, 0, (), 'const', (), -1", false},
      {"((40, 2), (86, 0)), (), (), 2, (), {}, 0, (), 'slot', (), -1", false},
      {"((44, 0), (86, 0)), (), (), 0, (), {}, 0, (), 'name', (), -1", false},
      {"((48, 3),), (), (), 0, (), {}, 0, (), 'jump', (), -1", false},
      {"((48, 1),), (), (), 0, (), {}, 0, (), 'to_end', (), -1", true},
      {"((77, 0), (86, 0)), (), (), 0, (), {}, 0, (), 'pattern', (), -1", false},
      {"((77, 0), (86, 0)), (), (), 0, (), {}, 0, (), 'pattern', (), -1, [{'t': 'w'}]", true},
      {"((109, 0), (86, 0)), (), (), 0, (), {}, 0, (), 'union', (), -1", false},
  };
  for (const Case& c : cases) {
    SharedCode code = code_from(c.args);
    ASSERT_TRUE(code) << c.args;
    EXPECT_EQ(code->bounds.in_range(), c.in_range) << code->name;
    // Code that is out of range is still built and handed back; the range verdict and the refusal
    // are separate answers, and none of these cases is refused.
    EXPECT_FALSE(code->bounds.refused());
  }
}

TEST_F(VmFrameTest, SetStateRefreshesTheVerdict) {
  PyObject* obj = eval("CodeObject(((109, 0), (86, 0)), (), (), 0, (), {}, 0, (), 'u', (), -1)");
  ASSERT_TRUE(obj);
  // The temporary share dies at the end of this statement. That matters, because __setstate__
  // below raises RuntimeError when the code is shared with someone else.
  EXPECT_FALSE(code_object_from_py(obj)->bounds.in_range());
  // The "N" format hands the dict's reference over to the argument tuple, so the result of eval
  // needs no release here. The new state holds one union spec, which brings index 0 into range.
  PyObject* r = PyObject_CallMethod(obj, "__setstate__", "(N)",
                                    eval("{'line_table': (), 'is_pure': False, 'complexity': 2, "
                                         "'union_specs': [[(1, 0)]], 'composite_specs': [], 'generic_specs': []}"));
  ASSERT_TRUE(r) << take_error();
  Py_DECREF(r);
  // This share is kept on purpose: it makes the second __setstate__ fail.
  SharedCode code = code_object_from_py(obj);
  EXPECT_TRUE(code->bounds.in_range());
  // Now shared by this test as well: the state can no longer change.
  r = PyObject_CallMethod(obj, "__setstate__", "(N)",
                          eval("{'line_table': (), 'is_pure': True, 'complexity': 2, "
                               "'union_specs': [], 'composite_specs': [], 'generic_specs': []}"));
  EXPECT_FALSE(r);
  // rfind with position 0 is a prefix test: 0 means the text starts with the type name. The union
  // table must still hold its one entry afterwards, so the refused call changed nothing there.
  EXPECT_EQ(take_error().rfind("RuntimeError", 0), 0u);
  EXPECT_EQ(code->union_specs.size(), 1u);
  Py_DECREF(obj);
}

// Converting the same Python object twice yields the same underlying record, not a copy. Who else
// holds a share therefore decides whether setting is_pure takes effect.
TEST_F(VmFrameTest, InstancesGiveTheirOwnCode) {
  PyObject* obj = eval("CodeObject(((86, 0),), (), (), 0, (), {}, 0, (), 'same', (), -1)");
  ASSERT_TRUE(obj);
  SharedCode a = code_object_from_py(obj);
  SharedCode b = code_object_from_py(obj);
  EXPECT_EQ(a.get(), b.get());
  // A share held elsewhere keeps is_pure as it is, without an error.
  ASSERT_EQ(PyObject_SetAttrString(obj, "is_pure", Py_True), 0);
  EXPECT_FALSE(a->is_pure);
  // Dropping both shares leaves the Python object as the sole holder, and the same assignment that
  // was ignored above now goes through.
  a.reset();
  b.reset();
  ASSERT_EQ(PyObject_SetAttrString(obj, "is_pure", Py_True), 0);
  EXPECT_TRUE(code_object_from_py(obj)->is_pure);
  Py_DECREF(obj);
}

TEST_F(VmFrameTest, ForeignObjectsReadAttributeByAttribute) {
  // A class with plain attributes stands in for a code object of another type. The five %s places
  // take Python source text, so string values must bring their own quotes, as in "'p'".
  const char* klass =
      "type('C', (), dict(name=%s, bytecode=%s, constants=(1, 'k'), names=('n',), nlocals=%s, nargs=2, "
      "vararg_idx=%s, varnames=('a', 5), slotmap={'a': 0, 7: 1}, defaults=(None,), freevars=(), is_pure=%s))()";
  auto make = [&](const char* name, const char* bytecode, const char* nlocals, const char* vararg,
                  const char* pure) {
    char buf[1024];
    // snprintf cuts off text beyond the buffer instead of overrunning it; a longer template would
    // then show up as a Python syntax error.
    std::snprintf(buf, sizeof buf, klass, name, bytecode, nlocals, vararg, pure);
    return eval(buf);
  };
  // Scalars of the wrong type fall back instead of failing: name 3 becomes "<code>", nlocals None
  // becomes 0, vararg_idx 'x' becomes -1, and is_pure 1 counts as false because it is not a bool.
  // Names and slot keys are turned into text, so 5 reads as "5" and 7 as "7".
  PyObject* obj = make("3", "((39, 0), (86, 0), (1, 2, 3))", "None", "'x'", "1");
  ASSERT_TRUE(obj);
  SharedCode code = code_object_from_py(obj);
  ASSERT_TRUE(code) << take_error();
  EXPECT_EQ(code->name, "<code>");
  // The entry (1, 2, 3) is accepted with its third item ignored, giving opcode 1 with argument 2.
  // The class has no complexity attribute, and the value comes out as 3, equal to the instruction
  // count.
  EXPECT_EQ(code->bytecode.size(), 3u);
  EXPECT_EQ(code->bytecode[2].opcode, VMOpCode::Add);
  EXPECT_EQ(code->bytecode[2].arg, 2u);
  EXPECT_EQ(code->complexity, 3u);
  EXPECT_EQ(code->nlocals, 0u);
  EXPECT_EQ(code->nargs, 2u);
  EXPECT_EQ(code->vararg_idx, -1);
  EXPECT_FALSE(code->is_pure);
  EXPECT_EQ(code->varnames, (std::vector<std::string>{"a", "5"}));
  EXPECT_EQ(code->slotmap.at("7"), 1u);
  // The class defines neither line_table nor patterns. Their absence leaves the tables empty,
  // unlike the missing attributes of a bare object(), which raise AttributeError.
  EXPECT_TRUE(code->line_table.empty());
  EXPECT_TRUE(code->patterns.empty());
  code.reset();
  Py_DECREF(obj);

  // The same reader with well-typed scalars, which are now taken over as given.
  obj = make("'p'", "((86, 0),)", "4", "2", "True");
  code = code_object_from_py(obj);
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->is_pure);
  EXPECT_EQ(code->nlocals, 4u);
  EXPECT_EQ(code->vararg_idx, 2);
  code.reset();
  Py_DECREF(obj);

  // Errors inside the bytecode tuple name the index of the offending entry: in ((86, 0), (114, 0))
  // the first is fine, so the text says bytecode[1]. A wrong container type is a TypeError, while
  // a malformed entry is a ValueError.
  const struct {
    const char* bytecode;
    const char* error;
  } bad[] = {
      {"((0, 0),)", "ValueError: bytecode[0]: unknown VM opcode: 0"},
      {"((86, 0), (114, 0))", "ValueError: bytecode[1]: unknown VM opcode: 114"},
      {"((1,),)", "ValueError: bytecode[0]: expected tuple of length >= 2, got length 1"},
      {"(5,)", "ValueError: bytecode[0]: expected tuple (op, arg), got int"},
      {"[(1, 0)]", "TypeError: CodeObject.bytecode: expected tuple, got list"},
  };
  for (const auto& b : bad) {
    obj = make("'b'", b.bytecode, "0", "-1", "False");
    EXPECT_FALSE(code_object_from_py(obj));
    EXPECT_EQ(take_error(), b.error);
    Py_DECREF(obj);
  }
  // 256 does not fit in a byte, so it is reported as an overflow and not as an unknown opcode. The
  // check covers just the exception type.
  obj = make("'b'", "((256, 0),)", "0", "-1", "False");
  EXPECT_FALSE(code_object_from_py(obj));
  EXPECT_EQ(take_error().rfind("OverflowError", 0), 0u);
  Py_DECREF(obj);
}

TEST_F(VmFrameTest, ForeignObjectTypeErrors) {
  // A complete set of valid attributes. Later keys win in a dict display, so appending one entry
  // after **base replaces exactly that attribute and leaves it as the sole cause of the error.
  const char* base = "dict(name='x', bytecode=(), constants=(), names=(), nlocals=0, nargs=0, vararg_idx=-1, "
                     "varnames=(), slotmap={}, defaults=(), freevars=(), is_pure=False)";
  const struct {
    const char* attr;
    const char* value;
    const char* error;
  } cases[] = {
      {"bytecode", "[]", "TypeError: CodeObject.bytecode: expected tuple, got list"},
      {"constants", "[]", "TypeError: CodeObject.constants: expected tuple, got list"},
      {"names", "None", "TypeError: CodeObject.names: expected tuple, got NoneType"},
      {"varnames", "'ab'", "TypeError: CodeObject.varnames: expected tuple, got str"},
      {"slotmap", "()", "TypeError: CodeObject.slotmap: expected dict, got tuple"},
      {"defaults", "{}", "TypeError: CodeObject.defaults: expected tuple, got dict"},
      {"freevars", "1", "TypeError: CodeObject.freevars: expected tuple, got int"},
      {"slotmap", "{'a': 'b'}", "TypeError"},
      {"names", "(1,)", "TypeError"},
  };
  for (const auto& c : cases) {
    std::string expr = std::string("type('C', (), {**") + base + ", '" + c.attr + "': " + c.value + "})()";
    PyObject* obj = eval(expr.c_str());
    ASSERT_TRUE(obj);
    EXPECT_FALSE(code_object_from_py(obj));
    // Compares as many characters as the expected text has. Rows with a wrong container pin the
    // whole message; rows with a wrong element inside a good container pin the exception type
    // alone.
    EXPECT_EQ(take_error().substr(0, std::string(c.error).size()), c.error) << c.attr;
    Py_DECREF(obj);
  }
  PyObject* missing = eval("object()");
  EXPECT_FALSE(code_object_from_py(missing));
  EXPECT_EQ(take_error().rfind("AttributeError", 0), 0u);
  Py_DECREF(missing);
}

TEST(CodeIdTest, DependsOnBytecodeConstantsAndNamesOnly) {
  // With nothing to hash, the id is the FNV-1a 64-bit offset basis itself.
  EXPECT_EQ(compute_code_id({}, {}, {}), 0xcbf29ce484222325ull);
  // Varies the name and nlocals while the hashed parts stay fixed, so equal ids for "one" and
  // "two" show that neither takes part.
  auto build = [](std::string name, std::uint64_t nlocals) {
    CodeObject c;
    c.name = std::move(name);
    c.nlocals = nlocals;
    c.bytecode = {{VMOpCode::LoadConst, 0}, {VMOpCode::Halt, 0}};
    c.constants = {Value::int47(5)};
    c.names = {"a", "b"};
    return share(std::move(c));
  };
  SharedCode a = build("one", 1);
  SharedCode b = build("two", 7);
  EXPECT_EQ(a->code_id(), b->code_id());
  EXPECT_EQ(a->code_id(), a->code_id());
  CodeObject c;
  c.bytecode = {{VMOpCode::LoadConst, 0}, {VMOpCode::Halt, 0}};
  c.constants = {Value::int47(5)};
  c.names = {"ab"};  // the zero terminator keeps "a","b" and "ab" apart
  EXPECT_NE(share(std::move(c))->code_id(), a->code_id());
  // One byte by hand: FNV-1a of {0x56, 0, 0, 0, 0} (Halt 0).
  std::uint64_t h = 0xcbf29ce484222325ull;
  // An instruction feeds five bytes into the hash: the opcode, then four for the argument. As the
  // argument is zero here, this check says nothing about the order of those four bytes.
  for (unsigned char byte : {0x56, 0, 0, 0, 0}) h = (h ^ byte) * 0x100000001b3ull;
  const Instruction halt{VMOpCode::Halt, 0};
  EXPECT_EQ(compute_code_id({&halt, 1}, {}, {}), h);
}

SharedCode code_with_locals(std::uint64_t n) {
  CodeObject c;
  c.nlocals = n;
  return share(std::move(c));
}

// Fills a frame with leftovers, pops it, and pushes again with other code. The second push must
// return the same frame and stack storage, yet with state equal to that of a new one.
TEST(FrameStackTest, NewAndReusedFrames) {
  Frame f0 = Frame::make(code_with_locals(0));
  EXPECT_TRUE(f0.locals.empty());
  Frame f3 = Frame::make(code_with_locals(3));
  ASSERT_EQ(f3.locals.size(), 3u);
  for (Value v : f3.locals) EXPECT_TRUE(v.is_nil());
  EXPECT_TRUE(f3.stack.empty());
  EXPECT_GE(f3.stack.capacity(), kFrameStackReserve);

  FrameStack frames;
  // push returns a pointer that is null once the stack is full; dereferencing it directly is fine
  // here because the stack is empty.
  Frame& first = *frames.push(code_with_locals(2));  // nothing kept: a new frame
  EXPECT_EQ(first.locals.size(), 2u);
  first.stack.push_back(Value::int47(1));
  // Nine locals of value 4 are more than the five the next code asks for, so a reset that merely
  // shrank the vector would leave 4s where nil is expected.
  first.locals.resize(9, Value::int47(4));
  first.ip = 17;
  first.blocks.push_back(LoopBlock{0, 0});
  first.block_saves.push_back(Value::int47(2));
  first.handlers.push_back(Handler{3, 0, 0, true});
  first.pending_exceptions.push_back({"E", "m", {"E"}});
  first.match_bindings.emplace();
  first.match_bindings->push_back({0, Value::int47(8)});
  first.pending_unwind = PendingUnwind::with_exception({"E", "m", {"E"}});
  first.discard_result = true;
  first.negate_result = true;
  const Value* storage = first.stack.data();
  const Frame* address = &first;
  // No registry is needed to release this frame, since the values in it are plain integers.
  frames.pop(nullptr);
  ASSERT_TRUE(frames.empty());
  ASSERT_EQ(frames.spare(), 1u);

  SharedCode other = code_with_locals(5);
  Frame& again = *frames.push(other);
  EXPECT_EQ(frames.spare(), 0u);
  EXPECT_EQ(&again, address);  // the frame and its storage are reused
  EXPECT_EQ(again.stack.data(), storage);
  EXPECT_EQ(again.locals.size(), 5u);
  for (Value v : again.locals) EXPECT_TRUE(v.is_nil());
  EXPECT_EQ(again.ip, 0u);
  EXPECT_EQ(again.code.get(), other.get());
  EXPECT_TRUE(again.stack.empty() && again.blocks.empty() && again.block_saves.empty() && again.handlers.empty());
  EXPECT_TRUE(again.pending_exceptions.empty());
  EXPECT_FALSE(again.match_bindings.has_value());
  EXPECT_EQ(again.pending_unwind.kind, PendingUnwind::Kind::None);
  EXPECT_FALSE(again.discard_result || again.negate_result);
  frames.clear(nullptr);
}

// Frames stay in place while others are pushed above them, and at most 64
// taken-off frames are kept.
TEST(FrameStackTest, StableFramesAndAtMost64Kept) {
  FrameStack frames;
  SharedCode code = code_with_locals(1);
  const Frame* bottom = frames.push(code);
  for (int i = 1; i < 100; ++i) frames.push(code);
  EXPECT_EQ(&frames[0], bottom);
  EXPECT_EQ(frames.size(), 100u);
  // One hundred frames hold a share apiece and the local variable holds one more, hence 101.
  EXPECT_EQ(code.use_count(), 101);
  frames.clear(nullptr);
  EXPECT_EQ(frames.spare(), FrameStack::kMaxSpare);
  EXPECT_EQ(code.use_count(), 1);  // kept frames drop their code share
}

// The stack holds at most kMaxFrameDepth frames and kMaxFrameBytes of
// them, whichever comes first: every push road answers null past it, and
// taking the frames off gives back all but the spares (and their charge).
TEST(FrameStackTest, DepthLimit) {
  for (const std::uint64_t nlocals : {std::uint64_t{1}, std::uint64_t{1000}}) {
    FrameStack frames;
    SharedCode code = code_with_locals(nlocals);
    // Integer division rounds down, so the last frame counted still fits in the byte budget.
    // Running with 1 and with 1000 locals tries the limit with a small and a large charge per
    // frame.
    const std::size_t limit = std::min(kMaxFrameDepth, kMaxFrameBytes / frame_charge(nlocals));
    if (nlocals == 1) {
      ASSERT_GE(limit, 100000u);
    }
    for (std::size_t i = 0; i < limit; ++i) ASSERT_NE(frames.push(code), nullptr);
    EXPECT_EQ(frames.push(code), nullptr);
    EXPECT_EQ(frames.push_lent(code.get()), nullptr);
    EXPECT_FALSE(frames.add_kept_frame(nlocals));
    // At the limit nothing has been taken off yet, so there is no spare frame to reuse either.
    EXPECT_TRUE(frames.needs_new_frame());
    EXPECT_EQ(frames.size(), limit);
    EXPECT_EQ(frames.charged_bytes(), limit * frame_charge(nlocals));
    frames.clear(nullptr);
    EXPECT_EQ(frames.spare(), FrameStack::kMaxSpare);
    EXPECT_EQ(code.use_count(), 1);
    EXPECT_NE(frames.push_lent(code.get()), nullptr);
    // The lent push took one of the spares, so live and spare frames together still number
    // kMaxSpare. The charge covers both kinds and does not change when a spare goes back into use.
    EXPECT_EQ(frames.charged_bytes(), FrameStack::kMaxSpare * frame_charge(nlocals));
  }
}

// A stand-in registry for the struct module: counts per handle.
struct FakeRegistry {
  // Its address is cast to StructRegistry, so the code under test may do no more with it than pass
  // it to the installed release function, which casts it back. The other entries of the ops table
  // stay zero.
  std::vector<int> counts;
  std::vector<std::uint32_t> freed;
};
FakeRegistry* fake(StructRegistry& r) { return reinterpret_cast<FakeRegistry*>(&r); }
StructRegistryOps fake_ops() {
  StructRegistryOps ops{};
  ops.release = [](StructRegistry& r, std::uint32_t h) {
    if (--fake(r)->counts[h] == 0) fake(r)->freed.push_back(h);
  };
  return ops;
}

TEST(FrameStackTest, TakingAFrameOffFreesItsLastStructReference) {
  // Static because the table is installed by pointer and has to outlive the calls made through it.
  static const StructRegistryOps ops = fake_ops();
  install_struct_registry_ops(&ops);
  // Handle 0 starts with one reference and handle 1 with two. Popping releases one of both, from
  // the locals and from the stack: handle 0 drops to 0 and is freed, handle 1 drops to 1 and
  // stays.
  FakeRegistry reg{{1, 2}, {}};
  auto* registry = reinterpret_cast<StructRegistry*>(&reg);
  FrameStack frames;
  Frame& f = *frames.push(code_with_locals(2));
  f.locals[0] = Value::struct_handle(0);
  f.stack.push_back(Value::struct_handle(1));
  frames.pop(registry);
  EXPECT_EQ(reg.freed, std::vector<std::uint32_t>{0});
  EXPECT_EQ(reg.counts[1], 1);
  EXPECT_EQ(frames.spare(), 1u);
  // Uninstalls the fake so that later tests in this process do not release through it.
  install_struct_registry_ops(nullptr);
}

TEST(VmRecordTest, Defaults) {
  VM a;
  VM b;
  // Ids are handed out in construction order, so no other VM may be built between these two.
  EXPECT_EQ(b.struct_registry_id, a.struct_registry_id + 1);
  EXPECT_EQ(a.source_name, "<input>");
  EXPECT_FALSE(a.last_error.has_value());
  EXPECT_FALSE(a.jit_enabled);
  EXPECT_FALSE(a.jit_state);
  EXPECT_EQ(a.memory_limit, 2147483648ull);
  EXPECT_FALSE(a.interrupt_flag->load());
  EXPECT_NE(a.interrupt_flag, b.interrupt_flag);
  EXPECT_TRUE(a.frames.empty());
  // The tables refer to the VM's own member by address, so they must not be used after that VM is
  // gone.
  EXPECT_EQ(a.tables().symbols, &a.symbol_table);

  a.current_start_byte = 12;
  a.call_stack = {{"<module>", 0}, {"f", 5}};
  // Besides the error itself, the record takes the current byte position and the call stack from
  // the VM, so both must be set before this call.
  record_last_error(a, VMError::name_error("x"));
  ASSERT_TRUE(a.last_error);
  EXPECT_EQ(a.last_error->error_type, "NameError");
  EXPECT_EQ(a.last_error->start_byte, 12u);
  EXPECT_EQ(a.last_error->call_stack.size(), 2u);
  // An exit is not recorded as an error: the earlier NameError stays in place.
  record_last_error(a, VMError::exit(0));
  EXPECT_EQ(a.last_error->message, "x");
}

}  // namespace
}  // namespace brisel::kiln::vm
