// Function code that can run without the interpreter lock: numbers in
// locals, struct instances made and used by the run itself, and calls of
// other such code.
//
// A code object qualifies when every instruction is a constant, local or
// global load, a local store, a stack move, a jump, a range-loop step, a
// number operator or comparison, a field read or write, an item read, a
// call, a method call or the return, and every constant is an immediate
// word (an Int, a float, a bool, nil). A program (LocklessProgram) is such
// code together with what it may reach, all found under the lock before
// the run: the module globals it names that hold numbers (they become
// constants), functions (translated in turn), struct types (their fields
// and the functions their methods run), exact lists and tuples, and the
// builtins that only compute on numbers (lockless_objects.h: the lists
// are read and the builtins called under the lock, taken for those steps
// alone). Everything else a global holds makes its load a step that
// leaves. So the code writes nothing shared while it runs, reads a shared
// object only under the lock (or one that never changes), keeps no Python
// object past a step and has no effect but its result, and can run on any
// thread, the lock held or not, and run again from its start with the
// same outcome.
//
// The struct instances a run makes live in a heap of its runner (one per
// thread, reused from run to run), never in a registry: no count, slot or
// collection trigger of a registry is touched without the lock. The heap
// is collected by marking from the runner's registers when it grows. A run
// whose result is an instance hands over the tree of instances it reaches
// (LocklessGraph), which the caller makes into objects under the lock, as
// calls of their types with the fields' values, in an order where every
// field's object exists before the one holding it. A result whose
// instances are no tree leaves: which of its objects are the same one is
// for the ordinary run's conversions to say.
//
// `lockless_form` translates code (under the lock, so that what the loops
// rewrite in the code object later is not read) into a register form of
// its own: the locals, the constants and each stack height are registers,
// a load feeding the operator behind it is that operator's operand, a
// comparison feeding a conditional jump is one step, and an operator whose
// result is stored goes straight to the local. `run_lockless` runs that
// form on immediate arguments through the inline number paths of the
// interpreter loops (core/fast_paths.inc): the words it computes are the
// loops' own. Where a loop would leave those paths (an Int result past 47
// bits, an operand that is no number, a zero divisor, a field the type
// does not have, a call the program cannot make, a depth past its room,
// any failure), it stops and says so, and the caller runs the call the
// ordinary way, under the lock, from its start: that run gives the result
// or the error. The caller's stop flag ends a long loop at a back edge.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel_core/src/value/value.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/vm/core/lockless_objects.h"

struct _object;
typedef struct _object PyObject;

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
    Leave,        // the run cannot go on alone
    Call,         // r[dst] = r[a](r[b] .. r[b + target - 1])
    CallMethod,   // r[dst] = r[a].name `b`(r[a + 1] .. r[a + target])
    GetField,     // r[dst] = r[a].name `b`
    SetField,     // r[a].name `target` = r[b]
    GetItem,      // r[dst] = r[a][r[b]]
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
  // Immediates, and the program's own words for the globals it reads: a
  // function (a function word holding its index in the program), a struct
  // type (an object word holding its index in the program) or a Python
  // object (an object word from kLocklessObjectWord on). Nothing to count:
  // no such word leaves the run.
  std::vector<Value> constants;
  std::uint32_t nargs = 0;
  std::uint32_t nlocals = 0;
  std::uint32_t nregs = 0;
  bool usable = false;  // false: a call of it leaves
};

// A struct type as the program sees it, per attribute name of the program
// (LocklessProgram::names): the field it denotes (-1: none), and the
// program function its method runs (-1: none, or one the run cannot make).
struct LocklessType {
  PyObject* type_object = nullptr;  // borrowed from the globals it was read from
  std::uint32_t nfields = 0;
  bool constructible = false;  // a call with one value per field makes an instance
  std::vector<std::int32_t> field_of;
  std::vector<std::int32_t> method_of;
};

struct LocklessProgram {
  std::vector<LocklessCode> functions;  // [0]: the function called
  std::vector<LocklessType> types;
  std::vector<std::string> names;
  std::vector<LocklessObject> objects;
};

// What translation asks of the program being built: the program's word for
// a module name the code loads (nothing: its load leaves) and an attribute
// name's number.
class LocklessNames {
 public:
  virtual std::optional<Value> global(const std::string& name) = 0;
  virtual std::uint32_t name_id(const std::string& name) = 0;

 protected:
  ~LocklessNames() = default;
};

// The register form of `code`, or nothing when the code does not qualify
// (a rest parameter, an instruction outside the set). Under the
// interpreter lock.
std::optional<LocklessCode> lockless_form(const CodeObject& code, LocklessNames& names);
// The program of a function that takes `argc` arguments and reads no
// module name (every load of one leaves); nothing when its code does not
// qualify.
std::optional<LocklessProgram> lockless_program_of(const CodeObject& code, std::size_t argc);

// Whether `v` is a word run_lockless takes as an argument.
inline bool lockless_argument(Value v) { return v.is_int() || v.is_float() || v.is_bool() || v.is_nil(); }

enum class LocklessEnd : std::uint8_t {
  Result,      // `value` holds the returned word (an immediate)
  LeftTheSet,  // the call must run the ordinary way
  Stopped,     // the stop flag was set
};

// The instances a result reaches, a tree (each reached once), each after
// every instance its fields hold: a struct field's word is a handle word
// holding the node's index. `root` is the node of the result.
struct LocklessGraph {
  struct Node {
    std::uint32_t type = 0;  // in LocklessProgram::types
    std::vector<Value> fields;
  };
  std::vector<Node> nodes;
  std::uint32_t root = 0;
};

struct LocklessOutcome {
  LocklessEnd end = LocklessEnd::LeftTheSet;
  Value value = Value::nil();  // an immediate, unless `graph` holds the result
  std::optional<LocklessGraph> graph;
};

// Runs function 0 of `program` on `args` (immediates, as many as its
// parameters) without touching anything shared; any thread, with or
// without the lock. A result that is an instance comes as its graph; one
// that is no immediate and no instance (a function), or whose instances
// are no tree (a cycle, an instance reached twice), leaves.
LocklessOutcome run_lockless(const LocklessProgram& program, std::span<const Value> args,
                             const std::atomic<bool>* stop);

}  // namespace brisel::kiln::vm
