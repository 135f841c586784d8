// The instructions that the hot loop hands over for one step and that run
// here instead, between the loops, without the general loop: their work is
// all in one call, so a handler of their own in the hot loop would only
// weigh on its registers (tools/check-hot-registers), while the general
// loop's entry for one step costs more than the work. Each decides from its
// operands (and MakeFunction from its frame's locals, which it only reads);
// where it cannot tell, it does nothing and the general loop runs the
// instruction as it stands, as it does when memory runs out.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/dict_bumps.h"
#include "brisel_kiln/src/vm/core/loop_values.h"
#include "brisel_kiln/src/vm/core/str_items.h"
#include "brisel_kiln/src/vm/core/str_replaces.h"
#include "brisel_kiln/src/vm/core/view_steps.h"
#include "brisel_kiln/src/vm/frame/frame.h"
#include "brisel_kiln/src/vm/frame/hot_code.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/ops/arith.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/ops/collections.h"
#include "brisel_kiln/src/vm/ops/function_collect.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

namespace aside_detail {

// Whether `ins` is the test of a type name against a constant that
// type_tests_aside runs: `==` or `!=`.
inline bool is_equality(const Instruction& ins) {
  return ins.opcode == brisel::vm::VMOpCode::Eq || ins.opcode == brisel::vm::VMOpCode::Ne;
}

// The outcome of `name == constant` for a type name's object (an exact
// str the name's handle holds) and the word of a code constant: 1 or 0, or
// -1 when the constant is no exact str (the general road then compares).
// Two interned strs are equal only as one object.
inline int name_equals(ObjectTable* table, PyObject* name, Value constant) {
  if (!constant.is_pyobj()) return -1;
  PyObject* const c = loop_peek(table, constant.index());
  if (!c || !PyUnicode_CheckExact(c)) return -1;
  if (c == name) return 1;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(c);
  if (n != PyUnicode_GET_LENGTH(name) || PyUnicode_CHECK_INTERNED(c) || PyUnicode_KIND(c) != PyUnicode_KIND(name)) {
    return 0;
  }
  // A type name is a few characters: compared here, not by a call.
  const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(c));
  const auto* q = static_cast<const unsigned char*>(PyUnicode_DATA(name));
  const std::size_t bytes = static_cast<std::size_t>(n) * PyUnicode_KIND(c);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != q[i]) return 0;
  }
  return 1;
}

// The branch of `<name> == c` / `!=` (`test` the comparison, `jump` the
// JumpIfFalse behind it at `at`) for the outcome `eq`: the index it goes to.
inline std::size_t branch_of(int eq, const Instruction& test, const Instruction& jump, std::size_t at) {
  return (eq == 1) == (test.opcode == brisel::vm::VMOpCode::Eq) ? at + 1 : jump.arg;
}

// The most tests of one name in a row that type_tests_aside follows.
inline constexpr int kChainedTests = 16;

// What type_tests_aside does for a name: leaves the tests to the hot loop,
// drops the name from the stack and branches (the test right behind the
// typeof), or stores the name into the slot behind and follows the chain
// of tests on it; packed with the index it goes on at (from bit 2 up) into
// a word of CodeObject::type_test_outcomes (0: not known yet).
enum TypeTestForm : std::uint32_t { kTestsLeft = 1, kNameDropped = 2, kNameStored = 3 };

inline std::uint32_t type_test_word(TypeTestForm form, std::size_t ip) {
  return static_cast<std::uint32_t>(ip << 2) | form;
}

// The outcome of the tests behind a `typeof` (at `ip`, the instruction
// after it) for the name `text`: only the exact pattern of loads, `==` or
// `!=` and JumpIfFalse, a constant that is an exact str and forward
// branches; anything else stops at the instruction it would run, which
// the hot loop then runs. It reads only the code and its constants, which
// never change, so an outcome holds for every later run of that name
// there.
inline std::uint32_t type_tests_outcome(const CodeObject& code, std::size_t ip, std::size_t nlocals,
                                        ObjectTable* table, PyObject* text) {
  using brisel::vm::VMOpCode;
  const Instruction* const bc = code.bytecode.data();
  const std::size_t n = code.bytecode.size();
  const Value* const constants = code.constants.data();
  if (ip + 2 < n && bc[ip].opcode == VMOpCode::LoadConst && is_equality(bc[ip + 1]) &&
      bc[ip + 2].opcode == VMOpCode::JumpIfFalse && bc[ip + 2].arg > ip + 2) {
    const int eq = name_equals(table, text, constants[bc[ip].arg]);
    if (eq < 0) return type_test_word(kTestsLeft, ip);
    return type_test_word(kNameDropped, branch_of(eq, bc[ip + 1], bc[ip + 2], ip + 2));
  }
  if (ip >= n || bc[ip].opcode != VMOpCode::StoreLocal || bc[ip].arg >= nlocals) {
    return type_test_word(kTestsLeft, ip);
  }
  const std::uint32_t slot = bc[ip].arg;
  ++ip;
  for (int k = 0; k < kChainedTests; ++k) {
    if (ip + 3 >= n || bc[ip].opcode != VMOpCode::LoadLocal || bc[ip].arg != slot ||
        bc[ip + 1].opcode != VMOpCode::LoadConst || !is_equality(bc[ip + 2]) ||
        bc[ip + 3].opcode != VMOpCode::JumpIfFalse || bc[ip + 3].arg <= ip + 3) {
      break;
    }
    const int eq = name_equals(table, text, constants[bc[ip + 1].arg]);
    if (eq < 0) break;
    // Into the branch's body, which the hot loop runs, or on to the next test.
    const std::size_t next = branch_of(eq, bc[ip + 2], bc[ip + 3], ip + 3);
    const bool body = next == ip + 4;
    ip = next;
    if (body) break;
  }
  return type_test_word(kNameStored, ip);
}

// What commonly follows a `typeof` (its name on top of the frame's stack,
// at `ip`): the name tested against constants and branched on
// (`typeof(v) == "int"`, or `t = typeof(v)` and a chain of `if t == "dict"
// ... elif t == "list"`), run here on the name where it lies instead of
// each test's loads copying its handle and the constant's for the hot
// loop's general comparison (type_tests_outcome). The outcome for one of
// the fixed names (the name's `ordinal`, as fixed_type_name_in_place gave
// it) is found once per site and kept on the code.
inline void type_tests_aside(Frame& frame, const CodeObject& code, StructRegistry* registry, int ordinal) {
  const std::size_t ip = frame.ip;
  Value* const top = frame.stack.top_ptr();
  const Value name = top[-1];
  // The site's kept outcome for this name (the TypeOf behind `ip` names
  // its site in the hot form).
  std::atomic<std::uint32_t>* kept = nullptr;
  if (code.type_test_outcomes && ip >= 1 && ip - 1 < code.hot_bytecode.size() && code.bytecode.size() < (1u << 29)) {
    const Instruction& site = code.hot_bytecode[ip - 1];
    if (site.opcode == brisel::vm::VMOpCode::TypeOf && site.arg != 0 && ordinal >= 0 &&
        ordinal < static_cast<int>(kFixedTypeNames)) {
      kept = &code.type_test_outcomes[(site.arg - 1) * kFixedTypeNames + static_cast<std::size_t>(ordinal)];
    }
  }
  std::uint32_t outcome = kept ? kept->load(std::memory_order_relaxed) : 0;
  if (outcome == 0) {
    // The name's object, one of typeof's interned strs.
    ObjectTable* const table = made_object_table();
    PyObject* const text = name.is_pyobj() && table ? loop_peek(table, name.index()) : nullptr;
    if (!text || !PyUnicode_CheckExact(text) || !PyUnicode_CHECK_INTERNED(text)) return;
    outcome = type_tests_outcome(code, ip, frame.locals.size(), table, text);
    if (kept) kept->store(outcome, std::memory_order_relaxed);
  }
  const std::size_t next = outcome >> 2;
  switch (outcome & 3) {
    case kNameDropped:
      frame.stack.set_top(top - 1);
      loop_release(name, registry);
      frame.ip = next;
      return;
    case kNameStored: {
      const std::uint32_t slot = code.bytecode[ip].arg;
      if (slot >= frame.locals.size()) return;
      frame.stack.set_top(top - 1);
      loop_release(frame.locals[slot], registry);
      frame.locals[slot] = name;
      frame.ip = next;
      return;
    }
    default: return;
  }
}

}  // namespace aside_detail

// The top frame's next instruction (its record up to date, as the hot loop
// leaves it for a step) run here: true when done, the frame then past it.
// MakeFunction runs here where its frame's code has made a function of the
// same code value before (a closure made per turn of a loop): the function
// table's collection may run then, as the general loop's step would run it.
__attribute__((noinline)) inline bool step_aside(VM& vm, const Host& host) {
  using brisel::vm::Instruction;
  using brisel::vm::VMOpCode;
  Frame& frame = vm.frames.top();
  const CodeObject& code = *frame.code;
  if (frame.ip >= code.bytecode.size()) return false;
  Value* const sp = frame.stack.top_ptr();
  switch (code.bytecode[frame.ip].opcode) {
    case VMOpCode::TypeOf: {
      int ordinal = -1;
      if (sp == frame.stack.data() || !fixed_type_name_in_place(sp - 1, vm.struct_registry.get(), &ordinal)) {
        return false;
      }
      ++frame.ip;
      aside_detail::type_tests_aside(frame, code, vm.struct_registry.get(), ordinal);
      return true;
    }
    case VMOpCode::BuildDict: {
      const std::size_t n = code.bytecode[frame.ip].arg;
      Value* top = sp;
      if (static_cast<std::size_t>(sp - frame.stack.data()) < 2 * n ||
          !build_dict_on_stack(&top, n, vm.struct_registry.get())) {
        return false;
      }
      frame.stack.set_top(top);
      break;
    }
    case VMOpCode::MakeFunction: {
      if (sp == frame.stack.data()) return false;
      std::optional<Value> made = make_function_at_site(vm, host, frame, sp[-1], code.bytecode[frame.ip].arg);
      if (!made) return false;
      sp[-1] = *made;
      ++frame.ip;
      maybe_collect_functions(vm, host, made->index());
      return true;
    }
    case VMOpCode::LoadLocal: {
      Instruction& hot = const_cast<Instruction&>(code.hot_bytecode[frame.ip]);
      if (hot.opcode == static_cast<VMOpCode>(AsideOp::TypeOfSlot)) {
        // The slot's value read where it lies: its name pushed, the load
        // and the typeof both passed.
        const std::uint32_t slot = code.bytecode[frame.ip].arg;
        if (slot >= frame.locals.size() || sp == frame.stack.cap_ptr()) return false;
        int ordinal = -1;
        const std::uint64_t name = fixed_type_name_of_held(frame.locals[slot], &ordinal);
        if (name == value::kNoValue) return false;
        frame.stack.set_top(sp + 1);
        *sp = Value::from_bits(name);
        frame.ip += 2;
        aside_detail::type_tests_aside(frame, code, vm.struct_registry.get(), ordinal);
        return true;
      }
      if (hot.opcode == static_cast<VMOpCode>(AsideOp::StrReplaces)) {
        const ReplaceStep done = str_replaces_step(frame, code, hot.arg, vm.struct_registry.get());
        // A slot of anything but a str keeps its plain load from then on.
        if (done == ReplaceStep::Foreign) hot = code.bytecode[frame.ip];
        return done == ReplaceStep::Done;
      }
      if (hot.opcode == static_cast<VMOpCode>(AsideOp::ItemAppend)) {
        // `l.append(s[k])` and its PopTop, the words read where they lie.
        const Instruction* const at = code.bytecode.data() + frame.ip;
        const std::size_t slots = frame.locals.size();
        const Instruction key = at[2];
        if (at[0].arg < slots && at[1].arg < slots &&
            (key.opcode == VMOpCode::LoadLocal ? key.arg < slots : key.arg < code.constants.size()) &&
            append_str_item(frame.locals[at[0].arg], frame.locals[at[1].arg],
                            key.opcode == VMOpCode::LoadLocal ? frame.locals[key.arg] : code.constants[key.arg])) {
          frame.ip += 6;
          return true;
        }
        hot = code.bytecode[frame.ip];
        return false;
      }
      if (hot.opcode != static_cast<VMOpCode>(AsideOp::DictBump)) return false;
      const int taken = bump_dict_group(code, frame.ip, hot.arg, frame.locals.data());
      if (taken == 0) {
        // The site without its mark, for good: a statement that could not
        // run here once is left to the hot loop from then on.
        hot = bump_site_without_mark(code.bytecode, frame.ip, hot.arg);
        return false;
      }
      frame.ip += static_cast<std::uint64_t>(taken);
      return true;
    }
    case VMOpCode::CallMethod: {
      Instruction& hot = const_cast<Instruction&>(code.hot_bytecode[frame.ip]);
      if (hot.opcode != static_cast<VMOpCode>(AsideOp::ViewIter)) return false;
      const ViewTurn turn = view_iter_step(frame, code, host, vm.struct_registry.get());
      // A method of anything but an exact dict keeps its plain call.
      if (turn == ViewTurn::Foreign) hot = code.bytecode[frame.ip];
      return turn == ViewTurn::Done;
    }
    case VMOpCode::ForIter: {
      Instruction& hot = const_cast<Instruction&>(code.hot_bytecode[frame.ip]);
      if (hot.opcode != static_cast<VMOpCode>(AsideOp::ViewNext)) return false;
      const ViewTurn turn = view_loop_turn(frame, code, vm.struct_registry.get());
      // A loop over anything but a dict's view keeps its plain ForIter from
      // then on.
      if (turn == ViewTurn::Foreign) hot = code.bytecode[frame.ip];
      return turn == ViewTurn::Done;
    }
    default: return false;
  }
  ++frame.ip;
  return true;
}

}  // namespace brisel::kiln::vm
