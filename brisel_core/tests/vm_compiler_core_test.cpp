/*
 * Drives CompilerCore directly, without source text, and checks the instructions, tables and
 * pending state it leaves behind. BoxTraits tells the core how to compare and release constants,
 * and the live big integer counts show that the core owns the boxes handed to it. Names are
 * resolved to slots or scope entries from what the body has stored and read so far, so the order
 * of calls in a test decides the expected code. Finally, finish_code turns a filled core into a
 * code object, and a small model compiler is checked against the ConstructCompiler requirements at
 * compile time.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/vm/code_finish.h"
#include "brisel_core/src/vm/compiler_core.h"
#include "brisel_core/src/vm/constant_dedup.h"
#include "brisel_core/src/vm/construct_compiler.h"

namespace {

using brisel::value::Value;
using brisel::vm::Instruction;
using brisel::vm::TypeSpec;
using Op = brisel::vm::VMOpCode;
namespace vm = brisel::vm;
namespace value = brisel::value;

// The core only stores patterns here and never looks inside them, so an id is enough.
struct TestPattern {
  int id = 0;
};

// The unified compiler's rule over VM words; big integers and complex
// numbers are the only words here that hold references.
struct BoxTraits {
  using Value = value::Value;
  using Pattern = TestPattern;
  static Value nil() { return Value::nil(); }
  // Decides whether add_const returns an existing index or appends. A looser rule would merge
  // constants that behave differently, such as 0.0 and -0.0.
  static bool same_constant(const Value& a, const Value& b) { return vm::same_vm_constant(a, b); }
  // The core calls this for a duplicate it does not keep and for constants it still holds when it
  // is reset or dropped.
  static void release(Value& v) { value::box_release(v); }
};

using Core = vm::CompilerCore<BoxTraits>;

Instruction I(Op op, std::uint32_t arg = 0) { return Instruction{op, arg}; }

// Returns a copy of the tail, so later emits cannot invalidate it. The start must not lie beyond
// the current length.
std::vector<Instruction> since(const Core& c, std::size_t from) {
  return {c.instructions().begin() + static_cast<std::ptrdiff_t>(from), c.instructions().end()};
}

TEST(VmCompilerCore, ConstantDeduplication) {
  Core c;
  // The returned number is the table index, so a repeated number means the constant was shared and
  // the next free number means it was appended.
  EXPECT_EQ(c.add_const(Value::from_double(1.5)), 0u);
  EXPECT_EQ(c.add_const(Value::from_double(1.5)), 0u);
  EXPECT_EQ(c.add_const(Value::from_double(1.5000001)), 1u);
  EXPECT_EQ(c.add_const(Value::from_double(0.0)), 2u);
  // -0.0 is a constant of its own: 0.0 standing for it changes 1 / x.
  EXPECT_EQ(c.add_const(Value::from_double(-0.0)), 3u);
  EXPECT_EQ(c.add_const(Value::from_double(-0.0)), 3u);
  EXPECT_EQ(c.add_const(Value::int47(1)), 4u);
  // The integer 1 and the float 1.0 are numerically equal but stay apart, at 4 and 5; sharing them
  // would change the type the program sees. The boolean true gets its own slot, 10, for the same
  // reason.
  EXPECT_EQ(c.add_const(Value::from_double(1.0)), 5u);
  // NaN does not compare equal to itself, and the table does not merge it either, so the same NaN
  // added twice takes slots 6 and 7.
  EXPECT_EQ(c.add_const(Value::from_double(std::nan(""))), 6u);
  EXPECT_EQ(c.add_const(Value::from_double(std::nan(""))), 7u);
  EXPECT_EQ(c.add_const(Value::pyobj(3)), 8u);
  EXPECT_EQ(c.add_const(Value::pyobj(3)), 8u);
  EXPECT_EQ(c.add_const(Value::pyobj(4)), 9u);
  EXPECT_EQ(c.add_const(Value::boolean(true)), 10u);
  EXPECT_EQ(c.add_const(Value::int47(1)), 4u);

  // Equal big integers written as separate literals share one constant, and
  // the second box is given back at once.
  const auto live = value::live_bigint_count();
  EXPECT_EQ(c.add_const(value::bigint_value_from_i64(1LL << 50)), 11u);
  EXPECT_EQ(c.add_const(value::bigint_value_from_i64(1LL << 50)), 11u);
  // Two boxes were created and one is left, so the duplicate was released inside add_const and the
  // caller must not release it again.
  EXPECT_EQ(value::live_bigint_count(), live + 1);
  EXPECT_EQ(c.add_const(value::bigint_value_from_i64((1LL << 50) + 1)), 12u);
  EXPECT_EQ(c.add_const(value::complex_value(1.0, 0.0)), 13u);
  EXPECT_EQ(c.add_const(value::complex_value(1.0, 0.0)), 13u);
  // The sign of a zero imaginary part also counts, as it does for plain floats.
  EXPECT_EQ(c.add_const(value::complex_value(1.0, -0.0)), 14u);

  // The nil constant: the first nil in the table, appended when absent.
  const auto at = c.load_nil();
  // load_nil returns the place of the instruction, not of the constant. The table held indexes 0
  // to 14, so nil was appended at 15, and the second call reuses it.
  EXPECT_EQ(c.instructions()[at], I(Op::LoadConst, 15));
  c.load_nil();
  EXPECT_EQ(c.instructions().back(), I(Op::LoadConst, 15));

  // Dropping the core gives back every box it holds.
  c = Core();
  // The count was taken before the two distinct big integers were added, so it returns to that
  // value only if assigning a new core releases the old one's constants.
  EXPECT_EQ(value::live_bigint_count(), live);
}

TEST(VmCompilerCore, EmitStampsPositionsAndPatches) {
  Core c;
  c.set_position(0x1'0000'0007ull);  // the low 32 bits
  EXPECT_EQ(c.emit(Op::LoadConst, 0), 0u);
  c.set_position(12);
  // Emitted without a target; the returned index is what patch needs once the target is known.
  const auto j = c.emit(Op::Jump);
  EXPECT_EQ(c.len(), 2u);
  c.patch(j, 9);
  EXPECT_EQ(c.instructions()[1], I(Op::Jump, 9));
  // The table has one entry per instruction, stamped with the position set at the time of the
  // emit. From 0x1'0000'0007 only 7 remains.
  EXPECT_EQ(c.line_table(), (std::vector<std::uint32_t>{7, 12}));
  // The length is 2, so index 2 is the first one out of bounds. The call ends the process, which
  // the death test confines to a child.
  EXPECT_DEATH(c.patch(2, 0), "patch beyond the instruction buffer");
}

TEST(VmCompilerCore, ModuleLevelNames) {
  Core c;
  // At module level a store goes to both the slot and the scope. Each of the two stores takes a
  // value off the stack, hence the DupTop before them.
  c.store_name("x");
  c.store_name("x");
  c.load_name("x");
  // Nothing has stored this name, so it is read from the scope and gets no slot, while x, stored
  // earlier, is read from its slot.
  c.load_name("print");
  EXPECT_EQ(c.varnames(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(c.names(), (std::vector<std::string>{"x", "print"}));
  EXPECT_EQ(c.instructions(), (std::vector<Instruction>{I(Op::DupTop), I(Op::StoreLocal, 0), I(Op::StoreScope, 0),
                                                        I(Op::DupTop), I(Op::StoreLocal, 0), I(Op::StoreScope, 0),
                                                        I(Op::LoadLocal, 0), I(Op::LoadScope, 1)}));
  EXPECT_TRUE(c.scope_read_names.empty());  // not in function mode
}

TEST(VmCompilerCore, FunctionBodyNames) {
  Core c;
  c.depth = 1;
  c.function_mode = true;
  c.nargs = 1;
  // Takes slot 0, which lies within the single parameter slot declared by nargs.
  c.varname_index("p");

  // Read first, then assigned: the scope both ways, no slot.
  c.load_name("g");
  // The read above recorded g as a scope name. Were the store to go to a slot instead, that
  // earlier LoadScope would miss the new value when a loop runs it again.
  c.store_name("g");
  // Assigned first, then read: a plain local.
  c.store_name("t");
  c.load_name("t");
  // A parameter is stored plainly even when the scope has it.
  c.scope_read_names.insert("p");
  c.store_name("p");
  EXPECT_EQ(c.instructions(),
            (std::vector<Instruction>{I(Op::LoadScope, 0), I(Op::StoreScope, 0), I(Op::StoreLocal, 1),
                                      I(Op::LoadLocal, 1), I(Op::StoreLocal, 0)}));
  EXPECT_EQ(c.varnames(), (std::vector<std::string>{"p", "t"}));
  EXPECT_TRUE(c.scope_read_names.contains("g"));

  // A slot that the body also read from the scope is written to both.
  const auto from = c.len();
  c.scope_read_names.insert("t");
  c.store_name("t");
  // Here the 1 in StoreLocal is the slot of t and the 1 in StoreScope is its name index. The name
  // is added only now, after g at 0, because the earlier plain store needed no scope name.
  EXPECT_EQ(since(c, from),
            (std::vector<Instruction>{I(Op::DupTop), I(Op::StoreLocal, 1), I(Op::StoreScope, 1)}));
}

TEST(VmCompilerCore, DeferredScopeSyncAndLoopExits) {
  Core c;
  // Outside any loop: the failure text and nothing emitted.
  EXPECT_EQ(c.emit_break(), vm::kBreakOutsideLoop);
  EXPECT_EQ(c.emit_continue(), vm::kContinueOutsideLoop);
  EXPECT_EQ(c.len(), 0u);

  // While this is set, stores inside a loop note the name and slot in a pending list, and the
  // loop's exits write those slots to the scope. Storing i twice leaves one entry.
  c.deferred_scope_sync = true;
  c.loop_contexts.push_back(vm::LoopContext{});
  c.loop_contexts.back().pop_iterator_on_break = true;
  c.store_name("i");
  c.store_name("i");
  c.store_name("k");
  EXPECT_EQ(c.pending_scope_syncs, (std::vector<vm::NamedSlot>{{"i", 0}, {"k", 1}}));

  auto from = c.len();
  // An empty result means success; outside a loop the same call returned the failure text.
  EXPECT_FALSE(c.emit_break());
  // The iterator is popped first, then each pending slot is copied to the scope, and the jump
  // comes last because nothing after it would run.
  EXPECT_EQ(since(c, from), (std::vector<Instruction>{I(Op::PopTop), I(Op::LoadLocal, 0), I(Op::StoreScope, 0),
                                                      I(Op::LoadLocal, 1), I(Op::StoreScope, 1), I(Op::Jump, 0)}));
  // Records the place of the Jump just emitted, whose 0 is to be replaced once the loop's end is
  // known.
  EXPECT_EQ(c.loop_contexts.back().break_patches, (std::vector<std::uint32_t>{c.len() - 1}));

  // continue never pops the iterator; without a target it leaves a patch.
  from = c.len();
  EXPECT_FALSE(c.emit_continue());
  EXPECT_EQ(since(c, from).back(), I(Op::Jump, 0));
  // Two load and store pairs plus the jump make five; a PopTop would have made six.
  EXPECT_EQ(since(c, from).size(), 5u);
  EXPECT_EQ(c.loop_contexts.back().continue_patches, (std::vector<std::uint32_t>{c.len() - 1}));
  c.loop_contexts.back().continue_target = 3;
  c.deferred_scope_sync = false;
  from = c.len();
  EXPECT_FALSE(c.emit_continue());
  // With a known target the jump is complete at once. No sync is emitted although the list still
  // has two entries, since the flag is now off.
  EXPECT_EQ(since(c, from), (std::vector<Instruction>{I(Op::Jump, 3)}));
  EXPECT_EQ(c.pending_scope_syncs.size(), 2u);  // the flush does not clear the list
}

TEST(VmCompilerCore, TypeChecks) {
  Core c;
  // Eight texts give seven instructions, because "?x" emits no check.
  for (const char* text : {"int", "Point", "list[int]", "list[int]", "int | str", "Foo[int]", "(a, b) -> c", "?x"})
    c.emit_type_check(vm::parse_type_spec(text));
  EXPECT_EQ(c.instructions(),
            (std::vector<Instruction>{I(Op::CheckType, 0), I(Op::CheckNominal, 0), I(Op::CheckComposite, 0),
                                      I(Op::CheckComposite, 1), I(Op::CheckUnion, 0), I(Op::CheckGeneric, 0),
                                      I(Op::CheckCallable, 2)}));
  // The repeated "list[int]" is stored twice, at 0 and 1, so composite specs are not deduplicated
  // the way constants are.
  EXPECT_EQ(c.composite_specs.size(), 2u);
  ASSERT_EQ(c.union_specs.size(), 1u);
  EXPECT_EQ(vm::type_specs_to_string(c.union_specs[0]), "int | str");
  // Foo is not among the names, so the 0 in CheckGeneric is not a name index. The 2 in
  // CheckCallable matches the two parameters.
  EXPECT_EQ(c.names(), (std::vector<std::string>{"Point"}));
}

TEST(VmCompilerCore, ResetKeepsOnlyThePendingFunctionState) {
  Core c;
  const auto live = value::live_bigint_count();
  c.add_const(value::bigint_value_from_i64(1LL << 60));
  // A default owns its box separately from the constants table, so reset has to release both
  // places for the count below to match.
  c.defaults.push_back(value::bigint_value_from_i64(1LL << 61));
  c.store_name("a");
  c.add_pattern(TestPattern{1});
  c.loop_contexts.emplace_back();
  c.closure_lists.emplace_back();
  c.name = "f";
  c.depth = 2;
  c.nargs = 1;
  c.pending_lambda_name = "g";
  c.pending_pure = true;
  c.finally_depth = 3;
  c.reset();
  EXPECT_EQ(value::live_bigint_count(), live);
  EXPECT_EQ(c.len(), 0u);
  EXPECT_TRUE(c.line_table().empty() && c.constants().empty() && c.names().empty() && c.varnames().empty());
  EXPECT_TRUE(c.patterns.empty() && c.defaults.empty() && c.loop_contexts.empty());
  // The entries up to here were cleared, but the closure lists survive, as do the pending lambda
  // name, the pending purity flag and the finally depth checked below. Code that resets a core
  // between functions can count on these staying.
  EXPECT_EQ(c.closure_lists.size(), 1u);
  EXPECT_EQ(c.name, "<module>");
  EXPECT_EQ(c.depth, 0u);
  EXPECT_EQ(c.nargs, 0u);
  EXPECT_EQ(c.pending_lambda_name, "g");
  EXPECT_TRUE(c.pending_pure);
  EXPECT_EQ(c.finally_depth, 3u);
}

TEST(VmCompilerCore, Finish) {
  Core c;
  c.name = "f";
  c.nargs = 1;
  c.varname_index("p");
  c.set_position(4);
  c.load_const(Value::int47(7));
  c.store_name("x");  // module depth: DupTop, StoreLocal, StoreScope
  // The jump sits at index 4 and targets 5, the very next instruction, so it does nothing and
  // finishing drops it.
  c.emit(Op::Jump, c.len() + 1);
  c.load_name("x");
  c.emit_type_check(vm::parse_type_spec("list[int]"));
  c.set_position(9);
  c.emit(Op::Return);
  c.emit(Op::LoadConst, 0);  // unreachable
  c.add_pattern(TestPattern{5});

  auto code = vm::finish_code(c);
  EXPECT_EQ(code.bytecode,
            (std::vector<Instruction>{I(Op::LoadConst, 0), I(Op::DupTop), I(Op::StoreLocal, 1), I(Op::StoreScope, 0),
                                      I(Op::LoadLocal, 1), I(Op::CheckComposite, 0), I(Op::Return)}));
  // Removing the jump and the unreachable load must drop their positions too, or later entries
  // would describe the wrong instruction. Nine entries become seven.
  EXPECT_EQ(code.line_table, (std::vector<std::uint32_t>{4, 4, 4, 4, 4, 4, 9}));
  // Counted after the cleanup: seven instructions remain, and the lone Halt below gives 1.
  EXPECT_EQ(code.complexity, 7u);
  EXPECT_EQ(code.name, "f");
  EXPECT_EQ(code.nargs, 1u);
  EXPECT_EQ(code.nlocals, 2u);
  EXPECT_EQ(code.slotmap.at("p"), 0u);
  EXPECT_EQ(code.slotmap.at("x"), 1u);
  EXPECT_EQ(code.vararg_idx, -1);
  EXPECT_FALSE(code.is_pure);
  EXPECT_FALSE(code.encoded_body);
  EXPECT_TRUE(code.freevars.empty());
  ASSERT_EQ(code.constants.size(), 1u);
  ASSERT_EQ(code.patterns.size(), 1u);
  ASSERT_EQ(code.composite_specs.size(), 1u);
  EXPECT_TRUE(code.bounds.in_range());
  EXPECT_TRUE(code.bounds.stack_exact);
  // LoadConst and DupTop reach 2, the two stores bring it back to 0, and the later load needs only
  // 1.
  EXPECT_EQ(code.bounds.max_stack, 2u);
  EXPECT_FALSE(code.bounds.reaches_end);

  // Constants, defaults and patterns left the core; the rest was copied.
  EXPECT_TRUE(c.constants().empty());
  EXPECT_TRUE(c.patterns.empty());
  EXPECT_EQ(c.composite_specs.size(), 1u);
  // The cleanup worked on a copy, so the core still has its nine instructions, including the two
  // that were dropped.
  EXPECT_EQ(c.len(), 9u);

  Core halt;
  halt.emit(Op::Halt);
  EXPECT_EQ(vm::finish_code(halt).complexity, 1u);
}

// The two compilers plug their input adapter and error policy into construct
// routines through this shape; a minimal model shows the requirements hold
// together.
struct ModelCompiler {
  using Input = int;
  using Elements = std::vector<int>;
  using Traits = BoxTraits;
  using Status = vm::CompileStatus<vm::CompileError>;
  static constexpr vm::CompilerFlavor kFlavor = vm::CompilerFlavor::Standalone;
  Core core_;
  // Hands out a reference, so instructions emitted through it land in this compiler's own core.
  Core& core() { return core_; }
  Status compile_node(const Input&) { return {}; }
  Status fail(vm::ErrorKind k, std::string text) { return brisel::unexpected(vm::CompileError{k, std::move(text)}); }
  bool is_sequence(const Input&) { return false; }
  bool is_tuple(const Input&) { return false; }
  Status elements(const Input&, Elements&) { return {}; }
  Status missing_element(const Input&, std::size_t) { return {}; }
  bool is_op(const Input&, brisel::ir::IROpCode) { return false; }
  Status operands(const Input&, Elements&) { return {}; }
  // An empty result means that the input is not of the requested kind, which is different from an
  // error status.
  std::optional<std::string> name_of(const Input&) { return std::nullopt; }
  std::optional<std::string> string_value(const Input&) { return std::nullopt; }
  bool is_none(const Input&) { return false; }
  std::optional<bool> bool_value(const Input&) { return std::nullopt; }
  std::optional<std::int64_t> int_value(const Input&) { return std::nullopt; }
  Status load_text(std::string_view) { return {}; }
  Status load_names_tuple(const std::vector<std::string>&) { return {}; }
  Status text_constant(std::string_view, std::uint32_t&) { return {}; }
  Status load_int(std::int64_t) { return {}; }
  bool is_list(const Input&) { return false; }
  bool contains_call(const Input&) { return false; }
  bool range_call_args(const Input&, Elements&, std::size_t&) { return false; }
  // Returned by reference, as is the exit stack, so that entries pushed by one construct routine
  // are seen by the next.
  std::vector<vm::FinallyEntry<Input>>& finally_stack() { return finally_; }
  std::vector<vm::ExitRecord>& exit_stack() { return exits_; }
  std::vector<vm::FinallyEntry<Input>> finally_;
  std::vector<vm::ExitRecord> exits_;
};
// Evaluated by the compiler: a requirement the model does not meet stops the build rather than
// failing a test.
static_assert(vm::ConstructCompiler<ModelCompiler>);

TEST(VmCompilerCore, CompileErrorDisplay) {
  ModelCompiler m;
  // A status tests false when it holds an error, and only then may error() be read.
  auto st = m.fail(vm::ErrorKind::NotImplemented, "PureCompiler: cannot compile IR opcode: PushPeek");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "NotImplemented: PureCompiler: cannot compile IR opcode: PushPeek");
  // An error built without a kind counts as a syntax error.
  EXPECT_EQ(vm::CompileError{}.kind, vm::ErrorKind::SyntaxError);
}

}  // namespace
