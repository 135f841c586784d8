// Function code that can run without the interpreter lock: numbers in
// locals, and nothing else.
//
// A code object qualifies when every instruction is a constant or local
// load or store, a stack move, a jump, a range-loop step, a number
// operator or comparison, or the return, and every constant is an
// immediate word (an Int, a float, a bool, nil). Such code reads no
// global, calls nothing, makes no Python object and has no effect but its
// result, so it can run on any thread, the lock held or not, and run again
// from its start with the same outcome.
//
// `lockless_form` translates that code (under the lock, so that what the
// loops rewrite in the code object later is not read) into a register form
// of its own: the locals, the constants and each stack height are
// registers, a load feeding the operator behind it is that operator's
// operand, a comparison feeding a conditional jump is one step, and an
// operator whose result is stored goes straight to the local.
// `run_lockless` runs that form on immediate arguments through the inline
// number paths of the interpreter loops (core/fast_paths.inc): the words it
// computes are the loops' own. Where a loop would leave those paths (an Int
// result past 47 bits, an operand that is no number, a zero divisor, any
// failure), it stops and says so, and the caller runs the call the ordinary
// way, under the lock, from its start: that run gives the result or the
// error. The caller's stop flag ends a long loop at a back edge.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brisel_core/src/value/value.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::kiln::vm {

using value::Value;

class CodeObject;

// One step of the register form. Registers: the locals, then the
// constants, then one per stack height.
struct LocklessStep {
  enum class Kind : std::uint8_t {
    Move,         // r[dst] = r[a]
    Swap,         // r[a] <-> r[b]
    Binary,       // r[dst] = r[a] `op` r[b]
    BinaryJump,   // jump to `target` when the truth of r[a] `op` r[b] is `sense`
    Unary,        // r[dst] = `op` r[a]
    Jump,         // to `target`
    JumpIf,       // to `target` when the truth of r[a] is `sense`
    ForRangeInt,  // counter r[a], stop r[b]: on while it runs, else to `target`
    ForRangeStep, // r[a] += step (`dst`, signed), then to `target`
    PushBlock,    // a block of the locals from `a` on
    PopBlock,
    Return,       // r[a]
  };
  Kind kind = Kind::Move;
  brisel::vm::VMOpCode op = brisel::vm::VMOpCode::Nop;
  bool sense = false;
  std::uint8_t label = 0;  // the run's handler: the kind, an operator's own
  std::uint32_t dst = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t target = 0;
};

struct LocklessCode {
  std::vector<LocklessStep> steps;
  std::vector<Value> constants;  // immediates only: nothing to count
  std::uint32_t nargs = 0;
  std::uint32_t nlocals = 0;
  std::uint32_t nregs = 0;
};

// The register form of `code`, or nothing when the code does not qualify or
// is not called with exactly its `argc` parameters and no more (a rest
// parameter, defaults to fill). Under the interpreter lock.
std::optional<LocklessCode> lockless_form(const CodeObject& code, std::size_t argc);

// Whether `v` is a word run_lockless takes as an argument.
inline bool lockless_argument(Value v) { return v.is_int() || v.is_float() || v.is_bool() || v.is_nil(); }

enum class LocklessEnd : std::uint8_t {
  Result,      // `value` holds the returned word (an immediate)
  LeftTheSet,  // the call must run the ordinary way
  Stopped,     // the stop flag was set
};

struct LocklessOutcome {
  LocklessEnd end = LocklessEnd::LeftTheSet;
  Value value = Value::nil();
};

// Runs `code` on `args` (immediates, as many as its parameters) without
// touching anything shared; any thread, with or without the lock.
LocklessOutcome run_lockless(const LocklessCode& code, std::span<const Value> args, const std::atomic<bool>* stop);

}  // namespace brisel::kiln::vm
