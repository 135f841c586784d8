#include "brisel_kiln/src/vm/core/lockless_run.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/ops/arith.h"

namespace brisel::kiln::vm {
namespace lockless_run_detail {

using brisel::vm::Instruction;
using brisel::vm::VMOpCode;
using Step = LocklessStep;
using Kind = LocklessStep::Kind;

// The run keeps its registers in an array of its own frame.
constexpr std::uint64_t kMaxStack = 64;
constexpr std::uint64_t kMaxRegisters = 512;
// Back edges between two reads of the stop flag.
constexpr std::uint32_t kStopEvery = 1u << 12;

bool binary(VMOpCode op) {
  switch (op) {
    case VMOpCode::Add: case VMOpCode::Sub: case VMOpCode::Mul: case VMOpCode::Div:
    case VMOpCode::FloorDiv: case VMOpCode::Mod: case VMOpCode::Eq: case VMOpCode::Ne:
    case VMOpCode::Lt: case VMOpCode::Le: case VMOpCode::Gt: case VMOpCode::Ge:
    case VMOpCode::BAnd: case VMOpCode::BOr: case VMOpCode::BXor: case VMOpCode::RShift:
    case VMOpCode::AddInt: case VMOpCode::SubInt: case VMOpCode::MulInt:
    case VMOpCode::AddFloat: case VMOpCode::SubFloat: case VMOpCode::MulFloat: case VMOpCode::DivFloat:
      return true;
    default:
      return false;
  }
}

bool comparison(VMOpCode op) {
  return op == VMOpCode::Eq || op == VMOpCode::Ne || op == VMOpCode::Lt || op == VMOpCode::Le ||
         op == VMOpCode::Gt || op == VMOpCode::Ge;
}

bool unary(VMOpCode op) {
  return op == VMOpCode::Neg || op == VMOpCode::BNot || op == VMOpCode::Not || op == VMOpCode::ToBool;
}

// The typed forms whose inline paths are the plain operator's: the float
// forms try two floats first, then the Int form, whose paths are those of
// the plain operator (and past them the typed operator, which the run never
// reaches). DivFloat keeps its own: past two floats it is the typed
// operator's.
VMOpCode plain(VMOpCode op) {
  switch (op) {
    case VMOpCode::AddInt: case VMOpCode::AddFloat: return VMOpCode::Add;
    case VMOpCode::SubInt: case VMOpCode::SubFloat: return VMOpCode::Sub;
    case VMOpCode::MulInt: case VMOpCode::MulFloat: return VMOpCode::Mul;
    default: return op;
  }
}

// The loops' unary operators on immediate words.
inline bool number_unary(VMOpCode op, Value v, Value* out) {
  switch (op) {
    case VMOpCode::Neg:
      if (v.is_int() && v.as_int() != -(std::int64_t{1} << 46)) {
        *out = Value::int47(-v.as_int());
        return true;
      }
      if (v.is_float()) {
        *out = Value::from_bits(v.bits ^ 0x8000000000000000ull);
        return true;
      }
      return false;
    case VMOpCode::BNot:
      if (!v.is_int()) return false;
      *out = Value::int47(~v.as_int());
      return true;
    default: {
      const int t = immediate_truth(v);
      if (t < 0) return false;
      *out = Value::boolean((t != 0) == (op == VMOpCode::ToBool));
      return true;
    }
  }
}

// The run's handlers, in the order of its label table: the kinds, then a
// handler per operator, then a compare-and-jump per comparison.
constexpr std::uint8_t kFirstOperator = 16;
constexpr VMOpCode kOperators[] = {
    VMOpCode::Add, VMOpCode::Sub, VMOpCode::Mul, VMOpCode::Div, VMOpCode::DivFloat, VMOpCode::FloorDiv,
    VMOpCode::Mod, VMOpCode::Eq, VMOpCode::Ne, VMOpCode::Lt, VMOpCode::Le, VMOpCode::Gt, VMOpCode::Ge,
    VMOpCode::BAnd, VMOpCode::BOr, VMOpCode::BXor, VMOpCode::RShift};
constexpr std::uint8_t kFirstJump = kFirstOperator + std::size(kOperators);
constexpr VMOpCode kComparisons[] = {VMOpCode::Eq, VMOpCode::Ne, VMOpCode::Lt,
                                     VMOpCode::Le, VMOpCode::Gt, VMOpCode::Ge};

std::uint8_t label_of(const LocklessStep& s) {
  if (s.kind == LocklessStep::Kind::Binary) {
    return kFirstOperator + static_cast<std::uint8_t>(std::find(std::begin(kOperators), std::end(kOperators), s.op) -
                                                      std::begin(kOperators));
  }
  if (s.kind == LocklessStep::Kind::BinaryJump) {
    return kFirstJump + static_cast<std::uint8_t>(std::find(std::begin(kComparisons), std::end(kComparisons), s.op) -
                                                  std::begin(kComparisons));
  }
  switch (s.kind) {
    case LocklessStep::Kind::Move: return 0;
    case LocklessStep::Kind::Swap: return 1;
    case LocklessStep::Kind::Unary: return 2;
    case LocklessStep::Kind::Jump: return 3;
    case LocklessStep::Kind::JumpIf: return 4;
    case LocklessStep::Kind::ForRangeInt: return 5;
    case LocklessStep::Kind::ForRangeStep: return 6;
    case LocklessStep::Kind::PushBlock: return 7;
    case LocklessStep::Kind::PopBlock: return 8;
    case LocklessStep::Kind::Return: return 9;
    case LocklessStep::Kind::Leave: return 10;
    case LocklessStep::Kind::Call: return 11;
    case LocklessStep::Kind::CallMethod: return 12;
    case LocklessStep::Kind::GetField: return 13;
    case LocklessStep::Kind::SetField: return 14;
    default: return 15;  // GetItem
  }
}

// How an instruction moves the stack height, on its way on and on its jump.
struct Effect {
  int fall = 0;  // on the way on (none past a terminator)
  int jump = 0;  // on the jump
  bool falls = true;
  bool jumps = false;
  std::uint32_t target = 0;
};

std::optional<Effect> effect_of(const Instruction& ins, std::size_t at, std::uint64_t nlocals) {
  Effect e;
  const VMOpCode op = ins.opcode;
  if (binary(op)) {
    e.fall = -1;
    return e;
  }
  if (unary(op)) return e;
  switch (op) {
    case VMOpCode::LoadConst: case VMOpCode::LoadLocal: case VMOpCode::DupTop: case VMOpCode::LoadGlobal:
    case VMOpCode::LoadScope:
      e.fall = 1;
      return e;
    case VMOpCode::StoreLocal: case VMOpCode::PopTop:
      e.fall = -1;
      return e;
    case VMOpCode::GetAttr:
      return e;
    case VMOpCode::SetAttr:
      e.fall = -2;
      return e;
    case VMOpCode::GetItem:
      // A slice's bounds are no item read.
      if (ins.arg != 0) return std::nullopt;
      e.fall = -1;
      return e;
    case VMOpCode::Call: case VMOpCode::TailCall:
      e.fall = -static_cast<int>(ins.arg);
      return e;
    case VMOpCode::CallMethod:
      e.fall = -static_cast<int>(ins.arg & 0xFFFF);
      return e;
    case VMOpCode::RotTwo: case VMOpCode::Nop:
      return e;
    case VMOpCode::PushBlock:
      if (brisel::vm::push_block_module_level(ins.arg) || brisel::vm::push_block_first_slot(ins.arg) > nlocals)
        return std::nullopt;
      return e;
    case VMOpCode::PopBlock:
      // A module-level block's end names globals.
      if (ins.arg != 0) return std::nullopt;
      return e;
    case VMOpCode::Jump:
      e.falls = false;
      e.jumps = true;
      e.target = ins.arg;
      return e;
    case VMOpCode::JumpIfFalse: case VMOpCode::JumpIfTrue:
      e.fall = e.jump = -1;
      e.jumps = true;
      e.target = ins.arg;
      return e;
    case VMOpCode::JumpIfFalseOrPop: case VMOpCode::JumpIfTrueOrPop:
      e.fall = -1;
      e.jumps = true;
      e.target = ins.arg;
      return e;
    case VMOpCode::ForRangeInt:
      if ((ins.arg >> 24) >= nlocals || ((ins.arg >> 16) & 0xFF) >= nlocals) return std::nullopt;
      e.jumps = true;
      e.target = static_cast<std::uint32_t>(at + (ins.arg & 0x7FFF));
      return e;
    case VMOpCode::ForRangeStep:
      if ((ins.arg >> 24) >= nlocals) return std::nullopt;
      e.falls = false;
      e.jumps = true;
      e.target = ins.arg & 0xFFFF;
      return e;
    case VMOpCode::Return:
      e.falls = false;
      return e;
    default:
      return std::nullopt;
  }
}

// The translation of one code object: the stack height before each
// instruction, then the steps, with the loads not yet written (a stack
// register that stands for a local or a constant until something needs it
// in its own register).
class Translator {
 public:
  Translator(const CodeObject& code, LocklessNames& names) : code_(code), names_(names) {}

  std::optional<LocklessCode> run() {
    const auto& ins = code_.bytecode;
    const std::size_t n = ins.size();
    if (!heights()) return std::nullopt;
    nlocals_ = static_cast<std::uint32_t>(code_.nlocals);
    out_.constants = code_.constants;
    // The module names read (a function's scope loads read the globals
    // when it has no closure): each a constant of its own, or a load that
    // leaves.
    global_slot_.assign(code_.names.size(), kNone);
    for (const Instruction& g : ins) {
      if ((g.opcode != VMOpCode::LoadGlobal && g.opcode != VMOpCode::LoadScope) || global_slot_[g.arg] != kNone)
        continue;
      if (const std::optional<Value> v = names_.global(code_.names[g.arg])) {
        global_slot_[g.arg] = static_cast<std::uint32_t>(out_.constants.size());
        out_.constants.push_back(*v);
      } else {
        global_slot_[g.arg] = kLeaves;
      }
    }
    stack_base_ = nlocals_ + static_cast<std::uint32_t>(out_.constants.size());
    if (stack_base_ + max_height_ > kMaxRegisters) return std::nullopt;
    alias_.assign(max_height_ + 1, kNone);
    std::vector<std::uint32_t> at(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (landing_[i]) flush();
      at[i] = static_cast<std::uint32_t>(out_.steps.size());
      if (height_[i] < 0) continue;  // never reached
      if (!translate(ins[i], i, static_cast<std::uint32_t>(height_[i]))) return std::nullopt;
    }
    at[n] = static_cast<std::uint32_t>(out_.steps.size());
    for (Step& s : out_.steps) {
      if (s.kind == Kind::Jump || s.kind == Kind::JumpIf || s.kind == Kind::BinaryJump ||
          s.kind == Kind::ForRangeInt || s.kind == Kind::ForRangeStep) {
        s.target = at[s.target];
      }
    }
    for (Step& s : out_.steps) s.label = label_of(s);
    out_.usable = true;
    out_.nargs = static_cast<std::uint32_t>(code_.nargs);
    out_.nlocals = nlocals_;
    out_.nregs = stack_base_ + max_height_ + 1;
    return std::move(out_);
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  static constexpr std::uint32_t kLeaves = kNone - 1;

  // Every instruction's height, the same on every way in; the landings.
  bool heights() {
    const auto& ins = code_.bytecode;
    const std::size_t n = ins.size();
    height_.assign(n, -1);
    landing_.assign(n, false);
    std::vector<std::size_t> work{0};
    height_[0] = 0;
    auto reach = [&](std::size_t to, int h) {
      if (to >= n || h < 0 || h > static_cast<int>(kMaxStack)) return false;
      if (height_[to] < 0) {
        height_[to] = h;
        work.push_back(to);
        return true;
      }
      return height_[to] == h;
    };
    while (!work.empty()) {
      const std::size_t i = work.back();
      work.pop_back();
      const auto e = effect_of(ins[i], i, code_.nlocals);
      if (!e) return false;
      const int h = height_[i];
      // Every pop finds its operand.
      const VMOpCode o = ins[i].opcode;
      const int needs = o == VMOpCode::Call || o == VMOpCode::TailCall ? static_cast<int>(ins[i].arg) + 1
                        : o == VMOpCode::CallMethod                   ? static_cast<int>(ins[i].arg & 0xFFFF) + 1
                        : o == VMOpCode::RotTwo || o == VMOpCode::SetAttr || o == VMOpCode::GetItem || binary(o) ? 2
                        : o == VMOpCode::DupTop || e->fall < 0 || unary(o) || o == VMOpCode::Return ||
                                  o == VMOpCode::GetAttr
                            ? 1
                            : 0;
      if (h < needs) return false;
      max_height_ = std::max(max_height_, static_cast<std::uint32_t>(h + std::max(e->fall, 0)));
      if (e->falls && !reach(i + 1, h + e->fall)) return false;
      if (e->jumps) {
        if (!reach(e->target, h + e->jump)) return false;
        landing_[e->target] = true;
      }
    }
    return true;
  }

  std::uint32_t stack(std::uint32_t k) const { return stack_base_ + k; }
  std::uint32_t constant(std::uint32_t c) const { return nlocals_ + c; }

  // The register holding stack height k's value; taken: its load is used.
  std::uint32_t source(std::uint32_t k) {
    const std::uint32_t r = alias_[k];
    if (r == kNone) return stack(k);
    alias_[k] = kNone;
    return r;
  }

  void emit(Step s) { out_.steps.push_back(s); }
  void move(std::uint32_t dst, std::uint32_t a) {
    Step s;
    s.kind = Kind::Move;
    s.dst = dst;
    s.a = a;
    emit(s);
  }

  // Writes every load not yet written.
  void flush() {
    for (std::uint32_t k = 0; k < alias_.size(); ++k) {
      if (alias_[k] != kNone) move(stack(k), std::exchange(alias_[k], kNone));
    }
  }
  // Writes the loads of local `x`, which is about to change.
  void flush_local(std::uint32_t x) {
    for (std::uint32_t k = 0; k < alias_.size(); ++k) {
      if (alias_[k] == x) move(stack(k), std::exchange(alias_[k], kNone));
    }
  }

  // Whether the last step writes `reg` and may be changed (no landing
  // between it and the instruction at `i`).
  Step* last_writing(std::uint32_t reg, std::size_t i) {
    if (out_.steps.empty() || landing_[i] || out_.steps.size() == steps_at_landing_) return nullptr;
    Step& s = out_.steps.back();
    if ((s.kind == Kind::Binary || s.kind == Kind::Unary || s.kind == Kind::Move) && s.dst == reg) return &s;
    return nullptr;
  }

  bool translate(const Instruction& ins, std::size_t i, std::uint32_t h) {
    if (landing_[i]) steps_at_landing_ = out_.steps.size();
    const VMOpCode op = ins.opcode;
    if (binary(op)) {
      const std::uint32_t b = source(h - 1);
      const std::uint32_t a = source(h - 2);
      Step s;
      s.kind = Kind::Binary;
      s.op = plain(op);
      s.dst = stack(h - 2);
      s.a = a;
      s.b = b;
      emit(s);
      return true;
    }
    if (unary(op)) {
      Step s;
      s.kind = Kind::Unary;
      s.op = op;
      s.a = source(h - 1);
      s.dst = stack(h - 1);
      emit(s);
      return true;
    }
    switch (op) {
      case VMOpCode::LoadConst:
        alias_[h] = constant(ins.arg);
        return true;
      case VMOpCode::LoadLocal:
        alias_[h] = ins.arg;
        return true;
      case VMOpCode::LoadGlobal:
      case VMOpCode::LoadScope: {
        if (global_slot_[ins.arg] != kLeaves) {
          alias_[h] = constant(global_slot_[ins.arg]);
          return true;
        }
        Step s;
        s.kind = Kind::Leave;
        emit(s);
        return true;
      }
      case VMOpCode::GetAttr: {
        Step s;
        s.kind = Kind::GetField;
        s.a = source(h - 1);
        s.b = names_.name_id(code_.names[ins.arg]);
        s.dst = stack(h - 1);
        emit(s);
        return true;
      }
      case VMOpCode::GetItem: {
        Step s;
        s.kind = Kind::GetItem;
        s.b = source(h - 1);
        s.a = source(h - 2);
        s.dst = stack(h - 2);
        emit(s);
        return true;
      }
      case VMOpCode::SetAttr: {
        Step s;
        s.kind = Kind::SetField;
        s.b = source(h - 1);
        s.a = source(h - 2);
        s.target = names_.name_id(code_.names[ins.arg]);
        emit(s);
        return true;
      }
      case VMOpCode::Call:
      case VMOpCode::TailCall: {
        // The callee and the arguments in their own registers, in order.
        flush();
        Step s;
        s.kind = Kind::Call;
        s.a = stack(h - ins.arg - 1);
        s.b = stack(h - ins.arg);
        s.target = ins.arg;
        s.dst = stack(h - ins.arg - 1);
        emit(s);
        return true;
      }
      case VMOpCode::CallMethod: {
        flush();
        const std::uint32_t argc = ins.arg & 0xFFFF;
        Step s;
        s.kind = Kind::CallMethod;
        s.a = stack(h - argc - 1);
        s.b = names_.name_id(code_.names[ins.arg >> 16]);
        s.target = argc;
        s.dst = stack(h - argc - 1);
        emit(s);
        return true;
      }
      case VMOpCode::StoreLocal: {
        const std::uint32_t v = source(h - 1);
        flush_local(ins.arg);
        if (Step* last = v == stack(h - 1) ? last_writing(v, i) : nullptr) {
          last->dst = ins.arg;
        } else {
          move(ins.arg, v);
        }
        return true;
      }
      case VMOpCode::PopTop:
        source(h - 1);
        return true;
      case VMOpCode::DupTop:
        if (alias_[h - 1] != kNone) {
          alias_[h] = alias_[h - 1];
        } else {
          move(stack(h), stack(h - 1));
        }
        return true;
      case VMOpCode::RotTwo:
        if (alias_[h - 1] != kNone && alias_[h - 2] != kNone) {
          std::swap(alias_[h - 1], alias_[h - 2]);
        } else {
          flush();
          Step s;
          s.kind = Kind::Swap;
          s.a = stack(h - 1);
          s.b = stack(h - 2);
          emit(s);
        }
        return true;
      case VMOpCode::Nop:
        return true;
      case VMOpCode::JumpIfFalse:
      case VMOpCode::JumpIfTrue: {
        const bool sense = op == VMOpCode::JumpIfTrue;
        const std::uint32_t cond = source(h - 1);
        flush();
        Step* last = cond == stack(h - 1) ? last_writing(cond, i) : nullptr;
        if (last && last->kind == Kind::Binary && comparison(last->op)) {
          last->kind = Kind::BinaryJump;
          last->sense = sense;
          last->target = ins.arg;
          return true;
        }
        Step s;
        s.kind = Kind::JumpIf;
        s.a = cond;
        s.sense = sense;
        s.target = ins.arg;
        emit(s);
        return true;
      }
      case VMOpCode::JumpIfFalseOrPop:
      case VMOpCode::JumpIfTrueOrPop: {
        // The value stays on the jump: it must be in its register.
        flush();
        Step s;
        s.kind = Kind::JumpIf;
        s.a = stack(h - 1);
        s.sense = op == VMOpCode::JumpIfTrueOrPop;
        s.target = ins.arg;
        emit(s);
        return true;
      }
      case VMOpCode::Jump: {
        flush();
        Step s;
        s.kind = Kind::Jump;
        s.target = ins.arg;
        emit(s);
        return true;
      }
      case VMOpCode::ForRangeInt: {
        flush();
        Step s;
        s.kind = Kind::ForRangeInt;
        s.a = ins.arg >> 24;
        s.b = (ins.arg >> 16) & 0xFF;
        s.sense = (ins.arg >> 15) & 1;
        s.target = static_cast<std::uint32_t>(i + (ins.arg & 0x7FFF));
        emit(s);
        return true;
      }
      case VMOpCode::ForRangeStep: {
        flush();
        Step s;
        s.kind = Kind::ForRangeStep;
        s.a = ins.arg >> 24;
        s.dst = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>((ins.arg >> 16) & 0xFF)));
        s.target = ins.arg & 0xFFFF;
        emit(s);
        return true;
      }
      case VMOpCode::PushBlock:
      case VMOpCode::PopBlock: {
        flush();
        Step s;
        s.kind = op == VMOpCode::PushBlock ? Kind::PushBlock : Kind::PopBlock;
        s.a = brisel::vm::push_block_first_slot(ins.arg);
        emit(s);
        return true;
      }
      case VMOpCode::Return: {
        Step s;
        s.kind = Kind::Return;
        s.a = source(h - 1);
        emit(s);
        return true;
      }
      default:
        return false;
    }
  }

  const CodeObject& code_;
  LocklessNames& names_;
  std::vector<std::uint32_t> global_slot_;  // per name: a constant, kLeaves, or kNone (not read)
  std::vector<int> height_;
  std::vector<bool> landing_;
  std::vector<std::uint32_t> alias_;
  std::uint32_t max_height_ = 0;
  std::uint32_t nlocals_ = 0;
  std::uint32_t stack_base_ = 0;
  std::size_t steps_at_landing_ = ~std::size_t{0};
  LocklessCode out_;
};

}  // namespace lockless_run_detail

std::optional<LocklessCode> lockless_form(const CodeObject& code, LocklessNames& names) {
  using namespace lockless_run_detail;
  if (code.vararg_idx >= 0 || code.nlocals < code.nargs || code.bytecode.empty() || code.bytecode.size() > 0xFFFF ||
      code.names_super) {
    return std::nullopt;
  }
  for (Value c : code.constants) {
    if (!lockless_argument(c)) return std::nullopt;
  }
  for (const Instruction& ins : code.bytecode) {
    if (ins.opcode == VMOpCode::LoadConst && ins.arg >= code.constants.size()) return std::nullopt;
    if ((ins.opcode == VMOpCode::LoadLocal || ins.opcode == VMOpCode::StoreLocal) && ins.arg >= code.nlocals)
      return std::nullopt;
    if ((ins.opcode == VMOpCode::LoadGlobal || ins.opcode == VMOpCode::LoadScope || ins.opcode == VMOpCode::GetAttr ||
         ins.opcode == VMOpCode::SetAttr) &&
        ins.arg >= code.names.size())
      return std::nullopt;
    if (ins.opcode == VMOpCode::CallMethod && (ins.arg >> 16) >= code.names.size()) return std::nullopt;
    const bool jump = ins.opcode == VMOpCode::Jump || ins.opcode == VMOpCode::JumpIfFalse ||
                      ins.opcode == VMOpCode::JumpIfTrue || ins.opcode == VMOpCode::JumpIfFalseOrPop ||
                      ins.opcode == VMOpCode::JumpIfTrueOrPop;
    if (jump && ins.arg >= code.bytecode.size()) return std::nullopt;
  }
  return Translator(code, names).run();
}

std::optional<LocklessProgram> lockless_program_of(const CodeObject& code, std::size_t argc) {
  struct NoGlobals final : LocklessNames {
    LocklessProgram* program;
    std::optional<Value> global(const std::string&) override { return std::nullopt; }
    std::uint32_t name_id(const std::string& name) override {
      program->names.push_back(name);
      return static_cast<std::uint32_t>(program->names.size() - 1);
    }
  };
  if (code.nargs != argc) return std::nullopt;
  LocklessProgram program;
  NoGlobals names;
  names.program = &program;
  std::optional<LocklessCode> form = lockless_form(code, names);
  if (!form) return std::nullopt;
  program.functions.push_back(std::move(*form));
  return program;
}

namespace lockless_run_detail {

// A struct instance of a run.
struct Instance {
  std::uint32_t type = 0;
  bool live = false;
  bool marked = false;
  std::vector<Value> fields;
};

// The registers of every frame of a run, one above the other, and the
// run's instances. One per thread, kept from run to run: a run allocates
// nothing once the thread has run one of its size.
class Runner {
 public:
  static constexpr std::size_t kFile = std::size_t{1} << 15;
  static constexpr std::uint32_t kMaxDepth = 200;
  static constexpr std::size_t kFirstCollection = 4096;
  static constexpr std::size_t kKeptInstances = std::size_t{1} << 16;

  void begin(const LocklessProgram& program, const std::atomic<bool>* stop) {
    if (file_.size() < kFile) file_.assign(kFile, Value::nil());
    program_ = &program;
    stop_ = stop;
    top_ = 0;
    depth_ = 0;
    saves_.clear();
    blocks_.clear();
    free_.clear();
    // A run that kept many instances alive gives their room back.
    if (heap_.size() > kKeptInstances) {
      heap_.clear();
      heap_.shrink_to_fit();
    }
    // The slots are taken again from the first; their field vectors stay.
    used_ = 0;
    live_ = 0;
    collect_at_ = kFirstCollection;
  }

  LocklessEnd call(const LocklessCode& code, const Value* args, std::uint32_t argc, Value* out);

  const Instance* instance(Value v) const {
    return v.is_struct() && v.index() < used_ && heap_[v.index()].live ? &heap_[v.index()] : nullptr;
  }
  Instance* instance(Value v) {
    return v.is_struct() && v.index() < used_ && heap_[v.index()].live ? &heap_[v.index()] : nullptr;
  }

  // A new instance of type `type` holding the n words at `first`.
  Value make(std::uint32_t type, const Value* first, std::uint32_t n) {
    if (live_ >= collect_at_) collect();
    std::uint32_t at;
    if (!free_.empty()) {
      at = free_.back();
      free_.pop_back();
    } else {
      at = static_cast<std::uint32_t>(used_++);
      if (at == heap_.size()) heap_.emplace_back();
    }
    Instance& inst = heap_[at];
    inst.type = type;
    inst.live = true;
    inst.fields.assign(first, first + n);
    ++live_;
    return Value::struct_handle(at);
  }

  // The tree of the instance `root`; nothing when an instance is met twice
  // (a cycle or a shared instance) or a field holds a word that is no
  // immediate and no instance.
  std::optional<LocklessGraph> graph_of(Value root) const;

  const LocklessProgram* program_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  // The interpreter lock, while steps that touch a Python object hold it.
  LockHold lock_;
  std::vector<Value> file_;
  std::size_t top_ = 0;
  std::uint32_t depth_ = 0;
  // The open blocks of every frame (their first local, where their saved
  // locals begin in `saves_`), and the words a block's end gives back to
  // its locals.
  std::vector<std::pair<std::uint32_t, std::size_t>> blocks_;
  std::vector<Value> saves_;

 private:
  // Marks what the registers in use and the saved words reach, and frees
  // the rest.
  void collect() {
    std::vector<std::uint32_t> work;
    auto reach = [&](Value v) {
      if (v.is_struct() && v.index() < used_ && heap_[v.index()].live && !heap_[v.index()].marked) {
        heap_[v.index()].marked = true;
        work.push_back(v.index());
      }
    };
    for (std::size_t r = 0; r < top_; ++r) reach(file_[r]);
    for (const Value v : saves_) reach(v);
    while (!work.empty()) {
      const std::uint32_t at = work.back();
      work.pop_back();
      for (const Value v : heap_[at].fields) reach(v);
    }
    live_ = 0;
    for (std::size_t i = 0; i < used_; ++i) {
      Instance& inst = heap_[i];
      if (inst.marked) {
        inst.marked = false;
        ++live_;
      } else if (inst.live) {
        inst.live = false;
        free_.push_back(static_cast<std::uint32_t>(i));
      }
    }
    collect_at_ = std::max(kFirstCollection, 2 * live_);
  }

  std::vector<Instance> heap_;
  std::size_t used_ = 0;  // the slots of this run: live, or in free_
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
  std::size_t collect_at_ = kFirstCollection;
};

std::optional<LocklessGraph> Runner::graph_of(Value root) const {
  LocklessGraph g;
  // Per instance: 0 unseen, 1 on the way, 2 done (then node_of holds it).
  std::vector<std::uint8_t> state(used_, 0);
  std::vector<std::uint32_t> node_of(used_, 0);
  struct Visit {
    std::uint32_t at;
    std::size_t next_field;
  };
  std::vector<Visit> path{{root.index(), 0}};
  state[root.index()] = 1;
  while (!path.empty()) {
    Visit& v = path.back();
    const Instance& inst = heap_[v.at];
    if (v.next_field < inst.fields.size()) {
      const Value f = inst.fields[v.next_field++];
      if (f.is_struct()) {
        // Met a second time: a cycle, or an instance shared, whose
        // objects the ordinary run's conversions decide.
        if (!instance(f) || state[f.index()] != 0) return std::nullopt;
        state[f.index()] = 1;
        path.push_back({f.index(), 0});
      } else if (!lockless_argument(f)) {
        return std::nullopt;
      }
      continue;
    }
    LocklessGraph::Node node;
    node.type = inst.type;
    node.fields = inst.fields;
    for (Value& f : node.fields) {
      if (f.is_struct()) f = Value::struct_handle(node_of[f.index()]);
    }
    node_of[v.at] = static_cast<std::uint32_t>(g.nodes.size());
    state[v.at] = 2;
    g.nodes.push_back(std::move(node));
    path.pop_back();
  }
  g.root = node_of[root.index()];
  return g;
}

thread_local Runner runner;

// One frame of a run: `code` on the argc words at `args`, its result in
// `*out`.
LocklessEnd run_code(Runner& rn, const LocklessCode& code, const Value* args, std::uint32_t argc, Value* out) {
  const std::size_t base = rn.top_;
  if (base + code.nregs > rn.file_.size() || rn.depth_ >= Runner::kMaxDepth) return LocklessEnd::LeftTheSet;
  // Recursion without a loop meets no back edge: every call reads the flag.
  if (rn.stop_ && rn.stop_->load(std::memory_order_relaxed)) return LocklessEnd::Stopped;
  Value* const regs = rn.file_.data() + base;
  for (std::uint32_t i = 0; i < code.nlocals; ++i) regs[i] = i < argc ? args[i] : Value::nil();
  // A few words each (a call per method call): a loop, not a library copy.
  const Value* constants = code.constants.data();
  const std::size_t nconstants = code.constants.size();
  for (std::size_t i = 0; i < nconstants; ++i) regs[code.nlocals + i] = constants[i];
  // Nothing stale in the stack registers for a collection to follow.
  for (std::size_t i = code.nlocals + nconstants; i < code.nregs; ++i) regs[i] = Value::nil();
  rn.top_ = base + code.nregs;
  ++rn.depth_;
  const std::size_t saves_at = rn.saves_.size();
  const std::size_t blocks_at = rn.blocks_.size();
  struct Exit {
    Runner& rn;
    std::size_t base;
    std::size_t saves_at;
    std::size_t blocks_at;
    ~Exit() {
      rn.top_ = base;
      --rn.depth_;
      // Most frames push no block: nothing to cut.
      if (rn.saves_.size() != saves_at) rn.saves_.resize(saves_at);
      if (rn.blocks_.size() != blocks_at) rn.blocks_.resize(blocks_at);
    }
  } exit{rn, base, saves_at, blocks_at};
  const LocklessProgram& program = *rn.program_;
  const std::atomic<bool>* const stop = rn.stop_;
  const Step* const start = code.steps.data();
  const Step* pc = start;
  const Step* s = nullptr;
  std::uint32_t until_stop_check = kStopEvery;
  // A block's end gives its locals back the words they held at its start,
  // as the loops' blocks do; this frame's blocks are those past blocks_at.
  auto& blocks = rn.blocks_;
  std::vector<Value>& saves = rn.saves_;
  constexpr LocklessEnd left = LocklessEnd::LeftTheSet;
  constexpr LocklessEnd stopped = LocklessEnd::Stopped;

  // The label table: kinds, operators, compare-and-jumps (label_of).
  static void* const kLabels[] = {
      &&move, &&swap, &&unary, &&jump, &&jump_if, &&for_range_int, &&for_range_step, &&push_block, &&pop_block,
      &&ret, &&leave, &&call, &&call_method, &&get_field, &&set_field, &&get_item, &&op_Add, &&op_Sub, &&op_Mul, &&op_Div, &&op_DivFloat, &&op_FloorDiv, &&op_Mod, &&op_Eq, &&op_Ne,
      &&op_Lt, &&op_Le, &&op_Gt, &&op_Ge, &&op_BAnd, &&op_BOr, &&op_BXor, &&op_RShift, &&jump_Eq, &&jump_Ne,
      &&jump_Lt, &&jump_Le, &&jump_Gt, &&jump_Ge};
  static_assert(std::size(kLabels) == kFirstJump + std::size(kComparisons));

#define BRISEL_DISPATCH()          \
  do {                             \
    s = pc++;                      \
    goto* kLabels[s->label];       \
  } while (0)
// A jump; a back edge reads the stop flag now and then, and, while the
// run holds the interpreter lock, ends a stretch of its hold.
#define BRISEL_JUMP(target)                                                              \
  do {                                                                                   \
    const Step* to_ = start + (target);                                                  \
    if (to_ <= pc && --until_stop_check == 0) {                                          \
      if (stop && stop->load(std::memory_order_relaxed)) return stopped;                \
      rn.lock_.stretch_ended();                                                          \
      until_stop_check = rn.lock_.held() ? LockHold::kHoldEdges : kStopEvery;            \
    }                                                                                    \
    pc = to_;                                                                            \
    BRISEL_DISPATCH();                                                                   \
  } while (0)
// After a step that may have taken the lock: its stretch starts.
#define BRISEL_HOLDING()                                                                      \
  do {                                                                                        \
    if (rn.lock_.held() && until_stop_check > LockHold::kHoldEdges) until_stop_check = LockHold::kHoldEdges; \
  } while (0)
// The loops' inline number paths, on the step's two registers.
#define BRISEL_PUT(v) (regs[s->dst] = (v))
#define BRISEL_NEXT() BRISEL_DISPATCH()
#define BRISEL_SAW_FLOATS()
#include "brisel_kiln/src/vm/core/fast_paths.inc"
#define BRISEL_OPERATOR(name, path) \
  op_##name : {                     \
    const Value a = regs[s->a];        \
    const Value b = regs[s->b];        \
    path                            \
    return left;                    \
  }

  BRISEL_DISPATCH();

move:
  regs[s->dst] = regs[s->a];
  BRISEL_DISPATCH();
swap:
  std::swap(regs[s->a], regs[s->b]);
  BRISEL_DISPATCH();
unary:
  if (!number_unary(s->op, regs[s->a], &regs[s->dst])) return left;
  BRISEL_DISPATCH();
jump:
  BRISEL_JUMP(s->target);
jump_if: {
  const int t = immediate_truth(regs[s->a]);
  if (t < 0) return left;
  if ((t != 0) == s->sense) BRISEL_JUMP(s->target);
  BRISEL_DISPATCH();
}
for_range_int: {
  const Value counter = regs[s->a], stop_at = regs[s->b];
  if (!counter.is_int() || !stop_at.is_int()) return left;
  const std::int64_t c = counter.as_int(), e = stop_at.as_int();
  if (!(s->sense ? c > e : c < e)) pc = start + s->target;
  BRISEL_DISPATCH();
}
for_range_step: {
  Value& slot = regs[s->a];
  if (!slot.is_int()) return left;
  const std::int64_t next = slot.as_int() + static_cast<std::int32_t>(s->dst);
  if (!value::fits_int47(next)) return left;
  slot = Value::int47(next);
  BRISEL_JUMP(s->target);
}
push_block:
  blocks.emplace_back(s->a, saves.size());
  // A function body's block mostly saves no slot.
  if (s->a < code.nlocals) saves.insert(saves.end(), regs + s->a, regs + code.nlocals);
  BRISEL_DISPATCH();
pop_block:
  if (blocks.size() > blocks_at) {
    const auto [first, at] = blocks.back();
    blocks.pop_back();
    if (saves.size() != at) {
      std::copy(saves.begin() + static_cast<std::ptrdiff_t>(at), saves.end(), regs + first);
      saves.resize(at);
    }
  }
  BRISEL_DISPATCH();
ret:
  *out = regs[s->a];
  return LocklessEnd::Result;
leave:
  return left;
call: {
  const Value callee = regs[s->a];
  if (callee.is_vmfunc()) {
    if (callee.index() >= program.functions.size()) return left;
    const LocklessCode& f = program.functions[callee.index()];
    if (!f.usable || f.nargs != s->target) return left;
    const LocklessEnd end = run_code(rn, f, regs + s->b, s->target, regs + s->dst);
    if (end != LocklessEnd::Result) return end;
    BRISEL_HOLDING();
    BRISEL_DISPATCH();
  }
  if (!callee.is_pyobj()) return left;
  if (callee.index() >= kLocklessObjectWord) {
    // A builtin of the program: `len` of a list or tuple, or a call on numbers.
    const std::uint32_t k = callee.index() - kLocklessObjectWord;
    if (k >= program.objects.size()) return left;
    const LocklessObject& fn = program.objects[k];
    bool done;
    if (fn.len) {
      const Value arg = regs[s->b];
      const std::uint32_t o = arg.index() - kLocklessObjectWord;
      done = s->target == 1 && arg.is_pyobj() && arg.index() >= kLocklessObjectWord && o < program.objects.size() &&
             lockless_len(rn.lock_, program.objects[o], &regs[s->dst]);
    } else {
      done = lockless_builtin_call(rn.lock_, fn, regs + s->b, s->target, &regs[s->dst]);
    }
    if (!done) return left;
    BRISEL_HOLDING();
    BRISEL_DISPATCH();
  }
  // A struct type: an instance of one value per field.
  if (callee.index() >= program.types.size()) return left;
  const LocklessType& t = program.types[callee.index()];
  if (!t.constructible || t.nfields != s->target) return left;
  regs[s->dst] = rn.make(callee.index(), regs + s->b, s->target);
  BRISEL_DISPATCH();
}
call_method: {
  const Instance* inst = rn.instance(regs[s->a]);
  if (!inst) return left;
  const std::int32_t f = program.types[inst->type].method_of[s->b];
  if (f < 0) return left;
  const LocklessCode& m = program.functions[static_cast<std::size_t>(f)];
  if (m.nargs != s->target + 1) return left;
  const LocklessEnd end = run_code(rn, m, regs + s->a, s->target + 1, regs + s->dst);
  if (end != LocklessEnd::Result) return end;
  BRISEL_HOLDING();
  BRISEL_DISPATCH();
}
get_field: {
  const Instance* inst = rn.instance(regs[s->a]);
  if (!inst) return left;
  const std::int32_t i = program.types[inst->type].field_of[s->b];
  if (i < 0) return left;
  regs[s->dst] = inst->fields[static_cast<std::size_t>(i)];
  BRISEL_DISPATCH();
}
set_field: {
  Instance* inst = rn.instance(regs[s->a]);
  if (!inst) return left;
  const std::int32_t i = program.types[inst->type].field_of[s->target];
  if (i < 0) return left;
  inst->fields[static_cast<std::size_t>(i)] = regs[s->b];
  BRISEL_DISPATCH();
}
get_item: {
  // An item of a list or tuple of the program.
  const Value object = regs[s->a];
  if (!object.is_pyobj() || object.index() < kLocklessObjectWord) return left;
  const std::uint32_t k = object.index() - kLocklessObjectWord;
  if (k >= program.objects.size() || !lockless_item(rn.lock_, program.objects[k], regs[s->b], &regs[s->dst]))
    return left;
  BRISEL_HOLDING();
  BRISEL_DISPATCH();
}

// (A block, not a do-while: its dispatch is the handler's way out.)
#define BRISEL_TRUTH_RESULT(t)  \
  {                             \
    regs[s->dst] = Value::boolean(t); \
    BRISEL_DISPATCH();          \
  }
  BRISEL_OPERATOR(Add, BRISEL_INT_FLOAT_FAST(+, add_int_words))
  BRISEL_OPERATOR(Sub, BRISEL_INT_FLOAT_FAST(-, sub_int_words))
  BRISEL_OPERATOR(Mul, BRISEL_MUL_FAST())
  BRISEL_OPERATOR(Div, BRISEL_DIV_FAST())
  BRISEL_OPERATOR(DivFloat, if (a.is_float() && b.is_float() && b.as_double() != 0.0) {
    BRISEL_PUT(Value::from_double(a.as_double() / b.as_double()));
    BRISEL_DISPATCH();
  })
  BRISEL_OPERATOR(FloorDiv, BRISEL_FLOOR_MOD_FAST(false))
  BRISEL_OPERATOR(Mod, BRISEL_FLOOR_MOD_FAST(true))
  BRISEL_OPERATOR(Eq, BRISEL_EQUALITY_FAST(==))
  BRISEL_OPERATOR(Ne, BRISEL_EQUALITY_FAST(!=))
  BRISEL_OPERATOR(Lt, BRISEL_COMPARE_FAST(<))
  BRISEL_OPERATOR(Le, BRISEL_COMPARE_FAST(<=))
  BRISEL_OPERATOR(Gt, BRISEL_COMPARE_FAST(>))
  BRISEL_OPERATOR(Ge, BRISEL_COMPARE_FAST(>=))
  BRISEL_OPERATOR(BAnd, BRISEL_BITWISE_FAST(&))
  BRISEL_OPERATOR(BOr, BRISEL_BITWISE_FAST(|))
  BRISEL_OPERATOR(BXor, BRISEL_BITWISE_FAST(^))
  BRISEL_OPERATOR(RShift, BRISEL_RSHIFT_FAST())
#undef BRISEL_TRUTH_RESULT

// A comparison whose truth decides a jump.
#define BRISEL_TRUTH_RESULT(t)                         \
  {                                                    \
    if ((t) == s->sense) BRISEL_JUMP(s->target);       \
    BRISEL_DISPATCH();                                 \
  }
#define BRISEL_COMPARE_JUMP(name, path) \
  jump_##name : {                       \
    const Value a = regs[s->a];            \
    const Value b = regs[s->b];            \
    path                                \
    return left;                        \
  }
  BRISEL_COMPARE_JUMP(Eq, BRISEL_EQUALITY_FAST(==))
  BRISEL_COMPARE_JUMP(Ne, BRISEL_EQUALITY_FAST(!=))
  BRISEL_COMPARE_JUMP(Lt, BRISEL_COMPARE_FAST(<))
  BRISEL_COMPARE_JUMP(Le, BRISEL_COMPARE_FAST(<=))
  BRISEL_COMPARE_JUMP(Gt, BRISEL_COMPARE_FAST(>))
  BRISEL_COMPARE_JUMP(Ge, BRISEL_COMPARE_FAST(>=))
#undef BRISEL_COMPARE_JUMP
#undef BRISEL_TRUTH_RESULT
#undef BRISEL_OPERATOR
#undef BRISEL_SAW_FLOATS
#undef BRISEL_NEXT
#undef BRISEL_PUT
#undef BRISEL_HOLDING
#undef BRISEL_JUMP
#undef BRISEL_DISPATCH
}

}  // namespace lockless_run_detail

LocklessOutcome run_lockless(const LocklessProgram& program, std::span<const Value> args,
                             const std::atomic<bool>* stop) {
  using namespace lockless_run_detail;
  LocklessOutcome outcome;
  if (program.functions.empty() || !program.functions[0].usable ||
      program.functions[0].nargs != args.size()) {
    return outcome;
  }
  // The thread's runner found once: the compiler would otherwise ask for
  // its address again after every call (a dynamic TLS lookup each).
  Runner* runner_at = &runner;
  asm("" : "+r"(runner_at));
  Runner& rn = *runner_at;
  rn.begin(program, stop);
  Value result = Value::nil();
  outcome.end = run_code(rn, program.functions[0], args.data(), static_cast<std::uint32_t>(args.size()), &result);
  rn.lock_.release();
  if (outcome.end != LocklessEnd::Result) return outcome;
  if (lockless_argument(result)) {
    outcome.value = result;
  } else if (rn.instance(result)) {
    outcome.graph = rn.graph_of(result);
    if (!outcome.graph) outcome.end = LocklessEnd::LeftTheSet;
  } else {
    outcome.end = LocklessEnd::LeftTheSet;
  }
  return outcome;
}

}  // namespace brisel::kiln::vm
