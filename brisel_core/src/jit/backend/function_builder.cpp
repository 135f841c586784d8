#include "brisel_core/src/jit/backend/function_builder.h"
#include "brisel_core/src/jit/backend/backend_version.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <asmjit/x86.h>
#include <fmt/format.h>

namespace brisel::jit::backend {

namespace aj = asmjit;
namespace x86 = asmjit::x86;

std::string_view type_name(Type type) { return type == Type::I64 ? "i64" : "f64"; }

bool host_has_avx() {
  static const bool avx = aj::CpuInfo::host().features().x86().hasAVX();
  return avx;
}

namespace {

aj::TypeId type_id(Type t) { return t == Type::I64 ? aj::TypeId::kInt64 : aj::TypeId::kFloat64; }

x86::CondCode cond_of(Cmp cmp) {
  switch (cmp) {
    case Cmp::Eq: return x86::CondCode::kEqual;
    case Cmp::Ne: return x86::CondCode::kNotEqual;
    case Cmp::Lt: return x86::CondCode::kSignedLT;
    case Cmp::Le: return x86::CondCode::kSignedLE;
    case Cmp::Gt: return x86::CondCode::kSignedGT;
    case Cmp::Ge: return x86::CondCode::kSignedGE;
    case Cmp::Ult: return x86::CondCode::kUnsignedLT;
    case Cmp::Uge: return x86::CondCode::kUnsignedGE;
  }
  return x86::CondCode::kEqual;
}

std::string_view cmp_name(Cmp cmp) {
  static constexpr std::string_view names[] = {"eq", "ne", "lt", "le", "gt", "ge", "ult", "uge"};
  return names[static_cast<unsigned>(cmp)];
}

}  // namespace

struct FunctionBuilder::Impl {
  // Keeps the code generator's first error text; the builder reports it
  // from finish().
  struct ErrorCapture final : aj::ErrorHandler {
    std::string first;
    void handleError(aj::Error err, const char* message, aj::BaseEmitter*) override {
      if (first.empty()) first = message && *message ? message : aj::DebugUtils::errorAsString(err);
    }
  };
  struct Reg {
    x86::Gp gp;
    x86::Xmm xmm;
    Type type = Type::I64;
    // Set by iconst: the register is loaded with it at each use (gp), so an
    // unused constant or one that fits an immediate costs nothing.
    std::optional<std::int64_t> constant;
    // Set by stack_area: the area in the frame. Loads and stores through it
    // address the frame directly, and a use as a value takes its address at
    // that use (lea), so that no register holds it in between.
    std::optional<x86::Mem> stack;
    // Set by import_word: the import slot whose word the value is, read at
    // each use (a comparison reads it from the slot itself).
    std::optional<aj::Label> slot_word;
    // Set by icmp, fcmp and imul_overflow: the 0 or 1 is computed only when
    // something reads it as a value (materialize), by code put where the
    // operation was; a branch on it tests the comparison (or the overflow
    // flag) itself.
    std::optional<std::uint32_t> lazy;  // index into Impl::lazies
  };
  enum class LazyKind : std::uint8_t { IntCompare, FloatCompare, Overflow };
  struct Lazy {
    LazyKind kind = LazyKind::IntCompare;
    Cmp cmp = Cmp::Eq;
    FCmp fcmp = FCmp::Lt;
    Value a, b;
    // The node the operation's code follows: the value's code goes right
    // after it (for an overflow, the imul itself, whose flags it reads).
    aj::BaseNode* at = nullptr;
  };
  struct BlockInfo {
    aj::Label label;
    std::vector<std::uint32_t> params;  // value ids
    bool started = false;
    bool terminated = false;
    bool targeted = false;
    bool cold = false;  // set_cold
  };
  // The moves of a branch's edge to a cold block, emitted after the code
  // (finish): at `label`, into `target`'s parameters, then the jump there.
  struct ColdEdge {
    aj::Label label;
    Block target;
    std::vector<Value> args;
  };
  std::vector<ColdEdge> cold_edges;
  struct ImportInfo {
    std::string name;
    std::vector<Type> params;
    std::optional<Type> result;
    aj::Label slot;
  };

  aj::CodeHolder code;
  ErrorCapture capture;
  x86::Compiler cc;
  aj::FuncNode* func = nullptr;
  std::vector<Reg> regs;
  std::vector<BlockInfo> blocks;
  std::vector<ImportInfo> imports;
  std::vector<Lazy> lazies;
  // The float constants, by bits, each in an 8-byte word after the code.
  std::vector<std::pair<std::uint64_t, aj::Label>> float_pool;
  std::uint32_t current = 0;
  Value values_param, depth_param;
  std::optional<std::string> error;
  bool finished = false;
  const bool avx = host_has_avx();
  aj::BaseNode* hoist_at = nullptr;  // set_hoist_point

  Impl() {
    code.init(aj::Environment::host());
    code.setErrorHandler(&capture);
    code.attach(&cc);
    func = cc.addFunc(aj::FuncSignatureT<std::uint64_t, std::uint64_t*, std::uint32_t>(aj::CallConvId::kHost));
    x86::Gp values = cc.newInt64("values");
    x86::Gp depth32 = cc.newInt32("depth32");
    func->setArg(0, values);
    func->setArg(1, depth32);
    x86::Gp depth = cc.newInt64("depth");
    cc.movsxd(depth, depth32);
    values_param = add_gp(values);
    depth_param = add_gp(depth);
    BlockInfo entry;
    entry.label = cc.newLabel();
    entry.started = true;
    cc.bind(entry.label);
    blocks.push_back(std::move(entry));
  }

  // Emission stops at the first fault: everything after it would only
  // repeat or hide it.
  bool live() const { return !error && !finished; }
  void fail(std::string text) {
    if (!error) error = std::move(text);
  }

  Value add_gp(x86::Gp gp) {
    Reg r;
    r.gp = gp;
    regs.push_back(r);
    return Value{static_cast<std::uint32_t>(regs.size() - 1), Type::I64};
  }
  Value add_xmm(x86::Xmm xmm) {
    Reg r;
    r.xmm = xmm;
    r.type = Type::F64;
    regs.push_back(r);
    return Value{static_cast<std::uint32_t>(regs.size() - 1), Type::F64};
  }
  Value new_value(Type t) { return t == Type::I64 ? add_gp(cc.newInt64()) : add_xmm(cc.newXmmSd()); }
  Value dummy(Type t) { return Value{0, t}; }

  // Whether v is a value of this builder with the type an operation needs.
  bool check(Value v, Type want, std::string_view op, unsigned index) {
    if (v.id >= regs.size()) {
      fail(fmt::format("{}: operand {} is not a value of this function", op, index));
      return false;
    }
    if (regs[v.id].type != want) {
      fail(fmt::format("{}: operand {} is {} where {} is required", op, index, type_name(regs[v.id].type),
                       want == Type::I64 ? "an i64" : "an f64"));
      return false;
    }
    return true;
  }
  bool in_block(std::string_view op) {
    if (blocks[current].terminated) {
      fail(fmt::format("{} after the end of block {}", op, current));
      return false;
    }
    return true;
  }
  bool ints(std::string_view op, Value a, Value b) { return live() && in_block(op) && check(a, Type::I64, op, 1) && check(b, Type::I64, op, 2); }
  bool floats(std::string_view op, Value a, Value b) {
    return live() && in_block(op) && check(a, Type::F64, op, 1) && check(b, Type::F64, op, 2);
  }
  const x86::Gp& gp(Value v) {
    materialize(v.id);
    const Reg& r = regs[v.id];
    if (r.constant) cc.mov(r.gp, aj::imm(*r.constant));
    else if (r.stack) cc.lea(r.gp, *r.stack);
    else if (r.slot_word) cc.mov(r.gp, x86::qword_ptr(*r.slot_word));
    return r.gp;
  }
  // Computes a lazy value where its operation was: a value may be used
  // wherever its definition dominates, and the operands of a comparison
  // hold there as well. Code between two builder calls never carries flags
  // from one to the next, so the inserted code disturbs nothing.
  void materialize(std::uint32_t id) {
    if (!regs[id].lazy) return;
    const Lazy l = lazies[*regs[id].lazy];
    regs[id].lazy.reset();
    const x86::Gp r = regs[id].gp;
    aj::BaseNode* resume = cc.setCursor(l.at);
    switch (l.kind) {
      case LazyKind::IntCompare:
        cc.xor_(r.r32(), r.r32());
        compare(l.a, l.b);
        cc.set(cond_of(l.cmp), r.r8());
        break;
      case LazyKind::FloatCompare:
        emit_fcmp(l.fcmp, r, l.a, l.b);
        break;
      case LazyKind::Overflow:
        cc.set(x86::CondCode::kOverflow, r.r8());
        cc.movzx(r.r32(), r.r8());
        break;
    }
    cc.setCursor(resume == l.at ? cc.cursor() : resume);
  }
  Value lazy_value(const Lazy& l) {
    Value r = new_value(Type::I64);
    lazies.push_back(l);
    lazies.back().at = cc.cursor();
    regs[r.id].lazy = static_cast<std::uint32_t>(lazies.size() - 1);
    return r;
  }
  // ucomisd sets ZF, PF and CF all on an unordered pair: "above" and
  // "above or equal" are then false, which makes the ordered comparisons
  // (with the operands swapped for less-than). Eq and Ne need the parity
  // flag as well; the others are one flag test (float_cond).
  static bool single_flag(FCmp cmp) { return cmp != FCmp::Eq && cmp != FCmp::Ne; }
  x86::CondCode float_cond(FCmp cmp, Value a, Value b) {
    const bool swapped = cmp == FCmp::Lt || cmp == FCmp::Le;
    cc.ucomisd(xmm(swapped ? b : a), xmm(swapped ? a : b));
    return cmp == FCmp::Lt || cmp == FCmp::Gt ? x86::CondCode::kUnsignedGT : x86::CondCode::kUnsignedGE;
  }
  void emit_fcmp(FCmp cmp, const x86::Gp& r, Value a, Value b) {
    cc.xor_(r.r32(), r.r32());
    if (single_flag(cmp)) {
      cc.set(float_cond(cmp, a, b), r.r8());
      return;
    }
    x86::Gp t = cc.newInt64();
    cc.xor_(t.r32(), t.r32());
    cc.ucomisd(xmm(a), xmm(b));
    if (cmp == FCmp::Eq) {
      cc.set(x86::CondCode::kEqual, r.r8());
      cc.set(x86::CondCode::kParityOdd, t.r8());
      cc.and_(r, t);
    } else {
      cc.set(x86::CondCode::kNotEqual, r.r8());
      cc.set(x86::CondCode::kParityEven, t.r8());
      cc.or_(r, t);
    }
  }
  // A constant that fits an instruction's sign-extended 32-bit immediate:
  // compares and additions with it take no register.
  std::optional<std::int32_t> imm32(Value v) const {
    const std::optional<std::int64_t>& k = regs[v.id].constant;
    if (k && *k >= INT32_MIN && *k <= INT32_MAX) return static_cast<std::int32_t>(*k);
    return std::nullopt;
  }
  void compare(Value a, Value b) {
    if (auto k = imm32(b)) cc.cmp(gp(a), aj::imm(*k));
    else if (regs[b.id].slot_word) cc.cmp(gp(a), x86::qword_ptr(*regs[b.id].slot_word));
    else cc.cmp(gp(a), gp(b));
  }
  const x86::Xmm& xmm(Value v) const { return regs[v.id].xmm; }

  bool valid_block(Block b, std::string_view op) {
    if (b.id >= blocks.size()) {
      fail(fmt::format("{}: block {} does not exist", op, b.id));
      return false;
    }
    return true;
  }

  // Checks the arguments of a jump to `target`.
  bool check_args(Block target, std::span<const Value> args) {
    const BlockInfo& info = blocks[target.id];
    if (args.size() != info.params.size()) {
      fail(fmt::format("jump to block {} with {} arguments; the block takes {}", target.id, args.size(), info.params.size()));
      return false;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].id >= regs.size()) {
        fail(fmt::format("argument {} of a jump to block {} is not a value of this function", i, target.id));
        return false;
      }
      Type want = regs[info.params[i]].type, got = regs[args[i].id].type;
      if (want != got) {
        fail(fmt::format("argument {} of a jump to block {} is {} where {} is required", i, target.id, type_name(got),
                         want == Type::I64 ? "an i64" : "an f64"));
        return false;
      }
    }
    return true;
  }

  void move(std::uint32_t dst, std::uint32_t src) {
    if (dst == src) return;
    materialize(src);
    if (regs[src].constant) cc.mov(regs[dst].gp, aj::imm(*regs[src].constant));
    else if (regs[src].stack) cc.lea(regs[dst].gp, *regs[src].stack);
    else if (regs[src].slot_word) cc.mov(regs[dst].gp, x86::qword_ptr(*regs[src].slot_word));
    else if (regs[dst].type == Type::I64) cc.mov(regs[dst].gp, regs[src].gp);
    else cc.movapd(regs[dst].xmm, regs[src].xmm);
  }

  // Moves the arguments into the target's parameters as one parallel copy:
  // a parameter is written only once no other pending move still reads it
  // (a loop that passes a parameter on in another position), and a cycle
  // of them (a swap) goes through one copy.
  void pass_args(Block target, std::span<const Value> args) {
    const BlockInfo& info = blocks[target.id];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;  // (parameter, source)
    for (std::size_t i = 0; i < args.size(); ++i)
      if (info.params[i] != args[i].id) pending.emplace_back(info.params[i], args[i].id);
    while (!pending.empty()) {
      bool moved = false;
      for (std::size_t k = 0; k < pending.size() && !moved; ++k) {
        const std::uint32_t dst = pending[k].first;
        const bool still_read = std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return p.second == dst; });
        if (still_read) continue;
        move(dst, pending[k].second);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        moved = true;
      }
      if (moved) continue;
      // Every pending parameter is still read: free the first one.
      const std::uint32_t held = pending.front().first;
      Value c = new_value(regs[held].type);
      move(c.id, held);
      for (auto& p : pending)
        if (p.second == held) p.second = c.id;
    }
  }

  // The word after the code that holds a float constant's bits, read
  // relative to the instruction.
  aj::Label float_word(std::uint64_t bits) {
    auto it = std::find_if(float_pool.begin(), float_pool.end(), [&](const auto& e) { return e.first == bits; });
    if (it != float_pool.end()) return it->second;
    float_pool.emplace_back(bits, cc.newLabel());
    return float_pool.back().second;
  }

  bool needs_moves(Block target, std::span<const Value> args) const {
    const BlockInfo& info = blocks[target.id];
    for (std::size_t i = 0; i < args.size(); ++i)
      if (info.params[i] != args[i].id) return true;
    return false;
  }

  void end_block() {
    blocks[current].terminated = true;
  }
  // After the flags are set: to `taken` when `cond` holds, else to `other`,
  // each with its arguments.
  void finish_branch(x86::CondCode cond, Block taken, std::span<const Value> taken_args, Block other,
                     std::span<const Value> other_args);
};

FunctionBuilder::FunctionBuilder() : impl_(std::make_unique<Impl>()) {}
FunctionBuilder::~FunctionBuilder() = default;

Value FunctionBuilder::values_param() const { return impl_->values_param; }
Value FunctionBuilder::depth_param() const { return impl_->depth_param; }
Block FunctionBuilder::entry_block() const { return Block{0}; }
const std::optional<std::string>& FunctionBuilder::error() const { return impl_->error; }

Block FunctionBuilder::new_block(std::span<const Type> params) {
  Impl& m = *impl_;
  Impl::BlockInfo info;
  info.label = m.cc.newLabel();
  for (Type t : params) info.params.push_back(m.new_value(t).id);
  m.blocks.push_back(std::move(info));
  return Block{static_cast<std::uint32_t>(m.blocks.size() - 1)};
}

std::vector<Value> FunctionBuilder::block_params(Block block) const {
  std::vector<Value> out;
  if (block.id >= impl_->blocks.size()) return out;
  for (std::uint32_t id : impl_->blocks[block.id].params) out.push_back(Value{id, impl_->regs[id].type});
  return out;
}

void FunctionBuilder::set_cold(Block block) {
  Impl& m = *impl_;
  if (!m.valid_block(block, "set_cold")) return;
  m.blocks[block.id].cold = true;
}

void FunctionBuilder::switch_to(Block block) {
  Impl& m = *impl_;
  if (!m.live() || !m.valid_block(block, "switch_to")) return;
  if (!m.blocks[m.current].terminated) return m.fail(fmt::format("block {} does not end with a jump or return", m.current));
  Impl::BlockInfo& info = m.blocks[block.id];
  if (info.started) return m.fail(fmt::format("block {} already has code", block.id));
  info.started = true;
  // A jump to the block bound right after it (the path past a guard, a
  // fall-through) falls through instead.
  if (aj::BaseNode* last = m.cc.cursor(); last && last->type() == aj::NodeType::kInst) {
    const auto* inst = last->as<aj::InstNode>();
    if (inst->id() == x86::Inst::kIdJmp && inst->opCount() == 1 && inst->op(0).isLabel() &&
        inst->op(0).as<aj::Label>().id() == info.label.id())
      m.cc.removeNode(last);
  }
  m.cc.bind(info.label);
  m.current = block.id;
}

std::optional<std::int64_t> FunctionBuilder::constant_of(Value v) const {
  if (v.id >= impl_->regs.size()) return std::nullopt;
  return impl_->regs[v.id].constant;
}

Value FunctionBuilder::iconst(std::int64_t v) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("iconst")) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  m.regs[r.id].constant = v;
  return r;
}

Value FunctionBuilder::fconst(double v) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("fconst")) return m.dummy(Type::F64);
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Value r = m.new_value(Type::F64);
  if (bits == 0) {
    m.cc.xorpd(m.xmm(r), m.xmm(r));
    return r;
  }
  m.cc.movsd(m.xmm(r), x86::qword_ptr(m.float_word(bits)));
  return r;
}

void FunctionBuilder::set_hoist_point() {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("set_hoist_point")) return;
  m.hoist_at = m.cc.cursor();
}

Value FunctionBuilder::hoisted_fconst(double v) {
  Impl& m = *impl_;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (!m.hoist_at || bits == 0) return fconst(v);
  if (!m.live() || !m.in_block("hoisted_fconst")) return m.dummy(Type::F64);
  Value r = m.new_value(Type::F64);
  aj::BaseNode* resume = m.cc.setCursor(m.hoist_at);
  m.cc.movsd(m.xmm(r), x86::qword_ptr(m.float_word(bits)));
  const bool here = resume == m.hoist_at;
  m.hoist_at = m.cc.cursor();
  m.cc.setCursor(here ? m.hoist_at : resume);
  return r;
}

#define BRISEL_INT_BINARY(method, inst)                \
  Value FunctionBuilder::method(Value a, Value b) {    \
    Impl& m = *impl_;                                  \
    if (!m.ints(#method, a, b)) return m.dummy(Type::I64); \
    Value r = m.new_value(Type::I64);                  \
    m.cc.mov(m.gp(r), m.gp(a));                        \
    if (auto k = m.imm32(b)) m.cc.inst(m.gp(r), aj::imm(*k)); \
    else m.cc.inst(m.gp(r), m.gp(b));                  \
    return r;                                          \
  }
BRISEL_INT_BINARY(imul, imul)
BRISEL_INT_BINARY(iand, and_)
BRISEL_INT_BINARY(ixor, xor_)
BRISEL_INT_BINARY(ior, or_)
#undef BRISEL_INT_BINARY

// A sum, and a difference by a constant, go to their own register in one
// instruction (lea): neither operand needs to be copied first.
Value FunctionBuilder::iadd(Value a, Value b) {
  Impl& m = *impl_;
  if (!m.ints("iadd", a, b)) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  if (auto k = m.imm32(b)) m.cc.lea(m.gp(r), x86::ptr(m.gp(a), *k));
  else if (auto j = m.imm32(a)) m.cc.lea(m.gp(r), x86::ptr(m.gp(b), *j));
  else m.cc.lea(m.gp(r), x86::ptr(m.gp(a), m.gp(b)));
  return r;
}

Value FunctionBuilder::isub(Value a, Value b) {
  Impl& m = *impl_;
  if (!m.ints("isub", a, b)) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  if (auto k = m.imm32(b); k && *k != INT32_MIN) {
    m.cc.lea(m.gp(r), x86::ptr(m.gp(a), -*k));
    return r;
  }
  m.cc.mov(m.gp(r), m.gp(a));
  if (auto k = m.imm32(b)) m.cc.sub(m.gp(r), aj::imm(*k));
  else m.cc.sub(m.gp(r), m.gp(b));
  return r;
}

// With AVX the three-operand form: no copy of a first operand that stays
// live (the back end's version tells the two forms apart). Its second
// operand may be read from memory, so a sum or product takes the older of
// its operands there, the one the allocator more likely keeps in the frame
// (the order changes at most which NaN comes out, and every NaN is boxed
// as the one NaN of the value world).
#define BRISEL_FLOAT_BINARY(method, inst, vex_inst, commutes) \
  Value FunctionBuilder::method(Value a, Value b) {      \
    Impl& m = *impl_;                                    \
    if (!m.floats(#method, a, b)) return m.dummy(Type::F64); \
    Value r = m.new_value(Type::F64);                    \
    if (host_has_avx()) {                                \
      if (commutes && a.id < b.id) std::swap(a, b);      \
      m.cc.vex_inst(m.xmm(r), m.xmm(a), m.xmm(b));       \
      return r;                                          \
    }                                                    \
    m.cc.movapd(m.xmm(r), m.xmm(a));                     \
    m.cc.inst(m.xmm(r), m.xmm(b));                       \
    return r;                                            \
  }
BRISEL_FLOAT_BINARY(fadd, addsd, vaddsd, true)
BRISEL_FLOAT_BINARY(fsub, subsd, vsubsd, false)
BRISEL_FLOAT_BINARY(fmul, mulsd, vmulsd, true)
BRISEL_FLOAT_BINARY(fdiv, divsd, vdivsd, false)
#undef BRISEL_FLOAT_BINARY

Value FunctionBuilder::fsqrt(Value a) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("fsqrt") || !m.check(a, Type::F64, "fsqrt", 1)) return m.dummy(Type::F64);
  Value r = m.new_value(Type::F64);
  m.cc.sqrtsd(m.xmm(r), m.xmm(a));
  return r;
}

FunctionBuilder::Product FunctionBuilder::imul_overflow(Value a, Value b) {
  Impl& m = *impl_;
  if (!m.ints("imul_overflow", a, b)) return {m.dummy(Type::I64), m.dummy(Type::I64)};
  Value r = m.new_value(Type::I64);
  m.cc.mov(m.gp(r), m.gp(a));
  m.cc.imul(m.gp(r), m.gp(b));
  Impl::Lazy l;
  l.kind = Impl::LazyKind::Overflow;
  return {r, m.lazy_value(l)};
}

namespace {

// The multiplier and shift that divide a signed 64-bit value by `d` (not
// -1, 0 or 1) through the high word of a product, truncating as idiv does:
// q = hi(M * n) (+ n for d > 0 and M < 0, - n for d < 0 and M > 0),
// shifted right by s, plus 1 when negative.
struct SignedMagic {
  std::int64_t m;
  unsigned s;
};
SignedMagic signed_magic(std::int64_t d) {
  constexpr std::uint64_t two63 = std::uint64_t{1} << 63;
  const std::uint64_t ad = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  const std::uint64_t t = two63 + (static_cast<std::uint64_t>(d) >> 63);
  const std::uint64_t anc = t - 1 - t % ad;
  unsigned p = 63;
  std::uint64_t q1 = two63 / anc, r1 = two63 - q1 * anc;
  std::uint64_t q2 = two63 / ad, r2 = two63 - q2 * ad;
  std::uint64_t delta = 0;
  do {
    ++p;
    q1 *= 2;
    r1 *= 2;
    if (r1 >= anc) {
      ++q1;
      r1 -= anc;
    }
    q2 *= 2;
    r2 *= 2;
    if (r2 >= ad) {
      ++q2;
      r2 -= ad;
    }
    delta = ad - r2;
  } while (q1 < delta || (q1 == delta && r1 == 0));
  std::uint64_t m = q2 + 1;
  if (d < 0) m = 0 - m;
  return {static_cast<std::int64_t>(m), p - 64};
}

}  // namespace

Value FunctionBuilder::srem(Value a, Value b, bool not_minus_one) {
  Impl& m = *impl_;
  if (!m.ints("srem", a, b)) return m.dummy(Type::I64);
  const std::optional<std::int64_t> k = m.regs[b.id].constant;
  if (k && *k != -1 && *k != 0 && *k != 1) {
    // A constant divisor: the quotient by a product's high word (an idiv
    // takes tens of cycles), the remainder n - q * k as idiv gives it.
    const SignedMagic magic = signed_magic(*k);
    x86::Gp n = m.cc.newInt64(), lo = m.cc.newInt64(), q = m.cc.newInt64(), sign = m.cc.newInt64();
    Value r = m.new_value(Type::I64);
    m.cc.mov(n, m.gp(a));
    m.cc.mov(lo, aj::imm(magic.m));
    m.cc.imul(q, lo, n);  // q:lo = M * n
    if (*k > 0 && magic.m < 0) m.cc.add(q, n);
    if (*k < 0 && magic.m > 0) m.cc.sub(q, n);
    if (magic.s != 0) m.cc.sar(q, magic.s);
    m.cc.mov(sign, q);
    m.cc.shr(sign, 63);
    m.cc.add(q, sign);
    if (*k >= INT32_MIN && *k <= INT32_MAX) {
      m.cc.imul(q, q, aj::imm(*k));
    } else {
      x86::Gp divisor = m.cc.newInt64();
      m.cc.mov(divisor, aj::imm(*k));
      m.cc.imul(q, divisor);
    }
    m.cc.mov(m.gp(r), n);
    m.cc.sub(m.gp(r), q);
    return r;
  }
  // idiv faults on INT64_MIN / -1; every remainder by -1 is 0, which a
  // divisor of 1 gives as well.
  x86::Gp divisor = m.cc.newInt64(), lo = m.cc.newInt64();
  Value hi = m.new_value(Type::I64);
  if (k && *k != -1) {
    m.cc.mov(divisor, aj::imm(*k));
  } else if (not_minus_one) {
    m.cc.mov(divisor, m.gp(b));
  } else {
    x86::Gp one = m.cc.newInt64();
    m.cc.mov(one, 1);
    m.cc.mov(divisor, m.gp(b));
    m.cc.cmp(divisor, -1);
    m.cc.cmov(x86::CondCode::kEqual, divisor, one);
  }
  m.cc.mov(lo, m.gp(a));
  m.cc.cqo(m.gp(hi), lo);
  m.cc.idiv(m.gp(hi), lo, divisor);
  return hi;
}

Value FunctionBuilder::sdiv(Value a, Value b) {
  Impl& m = *impl_;
  if (!m.ints("sdiv", a, b)) return m.dummy(Type::I64);
  // idiv faults on INT64_MIN / -1: a divisor of -1 divides by 1 and
  // negates the quotient.
  x86::Gp one = m.cc.newInt64(), divisor = m.cc.newInt64(), hi = m.cc.newInt64(), negated = m.cc.newInt64();
  Value lo = m.new_value(Type::I64);
  m.cc.mov(one, 1);
  m.cc.mov(divisor, m.gp(b));
  m.cc.cmp(divisor, -1);
  m.cc.cmov(x86::CondCode::kEqual, divisor, one);
  m.cc.mov(m.gp(lo), m.gp(a));
  m.cc.cqo(hi, m.gp(lo));
  m.cc.idiv(hi, m.gp(lo), divisor);
  m.cc.mov(negated, m.gp(lo));
  m.cc.neg(negated);
  m.cc.cmp(m.gp(b), -1);
  m.cc.cmov(x86::CondCode::kEqual, m.gp(lo), negated);
  return lo;
}

Value FunctionBuilder::ineg(Value a) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("ineg") || !m.check(a, Type::I64, "ineg", 1)) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  m.cc.mov(m.gp(r), m.gp(a));
  m.cc.neg(m.gp(r));
  return r;
}

#define BRISEL_INT_SHIFT(method, inst)                                                      \
  Value FunctionBuilder::method(Value a, unsigned count) {                                  \
    Impl& m = *impl_;                                                                       \
    if (!m.live() || !m.in_block(#method) || !m.check(a, Type::I64, #method, 1)) return m.dummy(Type::I64); \
    if (count > 63) {                                                                       \
      m.fail(fmt::format("{}: shift count {} is above 63", #method, count));               \
      return m.dummy(Type::I64);                                                            \
    }                                                                                       \
    Value r = m.new_value(Type::I64);                                                       \
    if (std::string_view(#inst) == "shl" && count == 1) { /* a + a, in one instruction */   \
      const x86::Gp g = m.gp(a);                                                            \
      m.cc.lea(m.gp(r), x86::ptr(g, g));                                                    \
      return r;                                                                             \
    }                                                                                       \
    m.cc.mov(m.gp(r), m.gp(a));                                                             \
    m.cc.inst(m.gp(r), aj::imm(count));                                                     \
    return r;                                                                               \
  }
BRISEL_INT_SHIFT(ishl, shl)
BRISEL_INT_SHIFT(isar, sar)
BRISEL_INT_SHIFT(ishr, shr)
#undef BRISEL_INT_SHIFT

Value FunctionBuilder::icmp(Cmp cmp, Value a, Value b) {
  Impl& m = *impl_;
  if (!m.ints(fmt::format("icmp {}", cmp_name(cmp)), a, b)) return m.dummy(Type::I64);
  Impl::Lazy l;
  l.kind = Impl::LazyKind::IntCompare;
  l.cmp = cmp;
  l.a = a;
  l.b = b;
  return m.lazy_value(l);
}

Value FunctionBuilder::fcmp(FCmp cmp, Value a, Value b) {
  Impl& m = *impl_;
  if (!m.floats("fcmp", a, b)) return m.dummy(Type::I64);
  Impl::Lazy l;
  l.kind = Impl::LazyKind::FloatCompare;
  l.fcmp = cmp;
  l.a = a;
  l.b = b;
  return m.lazy_value(l);
}

Value FunctionBuilder::select(Cmp cmp, Value a, Value b, Value x, Value y) {
  Impl& m = *impl_;
  if (!m.ints("select", a, b) || !m.check(x, Type::I64, "select", 3) || !m.check(y, Type::I64, "select", 4))
    return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  m.cc.mov(m.gp(r), m.gp(y));
  m.compare(a, b);
  m.cc.cmov(cond_of(cmp), m.gp(r), m.gp(x));
  return r;
}

Value FunctionBuilder::bits_to_f64(Value a) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("bits_to_f64") || !m.check(a, Type::I64, "bits_to_f64", 1)) return m.dummy(Type::F64);
  Value r = m.new_value(Type::F64);
  m.cc.movq(m.xmm(r), m.gp(a));
  return r;
}

Value FunctionBuilder::itof(Value a, std::optional<Value> settled) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("itof") || !m.check(a, Type::I64, "itof", 1)) return m.dummy(Type::F64);
  Value r = m.new_value(Type::F64);
  if (m.avx && settled && settled->id < m.regs.size() && m.regs[settled->id].type == Type::F64) {
    // The upper lane comes from a value computed long before: nothing to
    // wait on, nothing to clear.
    m.cc.vcvtsi2sd(m.xmm(r), m.xmm(*settled), m.gp(a));
    return r;
  }
  // cvtsi2sd writes only the low lane: clear the register first, so that it
  // does not wait on the register's last writer.
  m.cc.xorpd(m.xmm(r), m.xmm(r));
  m.cc.cvtsi2sd(m.xmm(r), m.gp(a));
  return r;
}

Value FunctionBuilder::f64_to_bits(Value a) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("f64_to_bits") || !m.check(a, Type::F64, "f64_to_bits", 1)) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  m.cc.movq(m.gp(r), m.xmm(a));
  return r;
}

Value FunctionBuilder::f64_to_bits_or(Value a, std::int64_t nan_word) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("f64_to_bits_or") || !m.check(a, Type::F64, "f64_to_bits_or", 1)) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  x86::Gp nan = m.cc.newInt64();
  m.cc.movq(m.gp(r), m.xmm(a));
  m.cc.mov(nan, aj::imm(nan_word));
  // A NaN compares unordered with itself, which sets the parity flag.
  m.cc.ucomisd(m.xmm(a), m.xmm(a));
  m.cc.cmov(x86::CondCode::kParityEven, m.gp(r), nan);
  return r;
}

Value FunctionBuilder::load(Value address, std::int32_t offset) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("load") || !m.check(address, Type::I64, "load", 1)) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  if (const auto& area = m.regs[address.id].stack) m.cc.mov(m.gp(r), area->cloneAdjusted(offset));
  else m.cc.mov(m.gp(r), x86::qword_ptr(m.gp(address), offset));
  return r;
}

Value FunctionBuilder::load_u32(Value address, std::int32_t offset) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("load_u32") || !m.check(address, Type::I64, "load_u32", 1)) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  // A 32-bit move clears the register's upper half.
  x86::Mem at;
  if (const auto& area = m.regs[address.id].stack) {
    at = area->cloneAdjusted(offset);
    at.setSize(4);
  } else {
    at = x86::dword_ptr(m.gp(address), offset);
  }
  m.cc.mov(m.gp(r).r32(), at);
  return r;
}

Value FunctionBuilder::load_f64(Value address, std::int32_t offset) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("load_f64") || !m.check(address, Type::I64, "load_f64", 1)) return m.dummy(Type::F64);
  Value r = m.new_value(Type::F64);
  if (const auto& area = m.regs[address.id].stack) m.cc.movsd(m.xmm(r), area->cloneAdjusted(offset));
  else m.cc.movsd(m.xmm(r), x86::qword_ptr(m.gp(address), offset));
  return r;
}

Value FunctionBuilder::load_indexed(Value base, Value index, unsigned shift, std::int32_t offset) {
  Impl& m = *impl_;
  if (!m.ints("load_indexed", base, index)) return m.dummy(Type::I64);
  if (shift > 3) {
    m.fail("load_indexed: shift above 3");
    return m.dummy(Type::I64);
  }
  Value r = m.new_value(Type::I64);
  const x86::Gp b = m.gp(base), i = m.gp(index);
  m.cc.mov(m.gp(r), x86::qword_ptr(b, i, shift, offset));
  return r;
}

void FunctionBuilder::store(Value address, std::int32_t offset, Value v) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("store") || !m.check(address, Type::I64, "store", 1)) return;
  if (v.id >= m.regs.size()) return m.fail("store: operand 2 is not a value of this function");
  const std::optional<x86::Mem> area = m.regs[address.id].stack;
  const x86::Mem at = area ? area->cloneAdjusted(offset) : x86::qword_ptr(m.gp(address), offset);
  if (auto k = m.imm32(v)) m.cc.mov(at, aj::imm(*k));
  else if (m.regs[v.id].type == Type::I64) m.cc.mov(at, m.gp(v));
  else m.cc.movsd(at, m.xmm(v));
}

Value FunctionBuilder::stack_area(std::uint32_t words) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("stack_area")) return m.dummy(Type::I64);
  x86::Mem area = m.cc.newStack(words == 0 ? 8 : words * 8, 8);
  area.setSize(8);
  Value r = m.new_value(Type::I64);
  m.regs[r.id].stack = area;
  return r;
}

Result<Import, std::string> FunctionBuilder::declare_import(std::string_view name, std::span<const Type> params,
                                                            std::optional<Type> result) {
  Impl& m = *impl_;
  for (std::size_t i = 0; i < m.imports.size(); ++i) {
    const Impl::ImportInfo& imp = m.imports[i];
    if (imp.name != name) continue;
    if (imp.result != result || !std::equal(imp.params.begin(), imp.params.end(), params.begin(), params.end()))
      return unexpected(fmt::format("{} is already declared with another signature", name));
    return Import{static_cast<std::uint32_t>(i)};
  }
  if (name.empty()) return unexpected(std::string("an import needs a name"));
  Impl::ImportInfo info;
  info.name = std::string(name);
  info.params.assign(params.begin(), params.end());
  info.result = result;
  info.slot = m.cc.newLabel();
  m.imports.push_back(std::move(info));
  return Import{static_cast<std::uint32_t>(m.imports.size() - 1)};
}

Value FunctionBuilder::call(Import import, std::span<const Value> args) {
  Impl& m = *impl_;
  if (import.id >= m.imports.size()) {
    m.fail("call of an undeclared import");
    return m.dummy(Type::I64);
  }
  const Impl::ImportInfo& imp = m.imports[import.id];
  Type rtype = imp.result.value_or(Type::I64);
  if (!m.live() || !m.in_block(imp.name)) return m.dummy(rtype);
  if (args.size() != imp.params.size()) {
    m.fail(fmt::format("{} takes {} arguments, not {}", imp.name, imp.params.size(), args.size()));
    return m.dummy(rtype);
  }
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!m.check(args[i], imp.params[i], imp.name, static_cast<unsigned>(i + 1))) return m.dummy(rtype);
  // Constant and lazy arguments are loaded before the call.
  for (const Value& a : args)
    if (m.regs[a.id].constant || m.regs[a.id].lazy) m.gp(a);
  aj::FuncSignatureBuilder sig(aj::CallConvId::kHost);
  for (Type t : imp.params) sig.addArg(type_id(t));
  sig.setRet(imp.result ? type_id(*imp.result) : aj::TypeId::kVoid);
  aj::InvokeNode* node = nullptr;
  // Through the import slot, addressed relative to the instruction: the
  // code holds no absolute address.
  m.cc.invoke(&node, x86::qword_ptr(imp.slot), sig);
  if (!node) {
    m.fail(fmt::format("cannot call {}", imp.name));
    return m.dummy(rtype);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (imp.params[i] == Type::I64) node->setArg(i, m.regs[args[i].id].gp);
    else node->setArg(i, m.xmm(args[i]));
  }
  if (!imp.result) return m.dummy(Type::I64);
  Value r = m.new_value(*imp.result);
  if (*imp.result == Type::I64) node->setRet(0, m.gp(r));
  else node->setRet(0, m.xmm(r));
  return r;
}

Value FunctionBuilder::import_word(Import import) {
  Impl& m = *impl_;
  if (import.id >= m.imports.size()) {
    m.fail("import_word of an undeclared import");
    return m.dummy(Type::I64);
  }
  if (!m.live() || !m.in_block("import_word")) return m.dummy(Type::I64);
  Value r = m.new_value(Type::I64);
  m.regs[r.id].slot_word = m.imports[import.id].slot;
  return r;
}

Value FunctionBuilder::call_self(Value values, Value depth) {
  Impl& m = *impl_;
  if (!m.ints("call_self", values, depth)) return m.dummy(Type::I64);
  x86::Gp depth32 = m.cc.newInt32();
  m.cc.mov(depth32, m.gp(depth).r32());
  const x86::Gp values_reg = m.gp(values);
  aj::InvokeNode* node = nullptr;
  m.cc.invoke(&node, m.func->label(),
              aj::FuncSignatureT<std::uint64_t, std::uint64_t*, std::uint32_t>(aj::CallConvId::kHost));
  if (!node) {
    m.fail("cannot call the function itself");
    return m.dummy(Type::I64);
  }
  node->setArg(0, values_reg);
  node->setArg(1, depth32);
  Value r = m.new_value(Type::I64);
  node->setRet(0, m.gp(r));
  return r;
}

Value FunctionBuilder::call_indirect(Value fn, Value values, Value depth) {
  Impl& m = *impl_;
  if (!m.ints("call_indirect", values, depth) || !m.check(fn, Type::I64, "call_indirect", 1)) return m.dummy(Type::I64);
  x86::Gp depth32 = m.cc.newInt32();
  m.cc.mov(depth32, m.gp(depth).r32());
  const x86::Gp values_reg = m.gp(values);
  const x86::Gp fn_reg = m.gp(fn);
  aj::InvokeNode* node = nullptr;
  m.cc.invoke(&node, fn_reg, aj::FuncSignatureT<std::uint64_t, std::uint64_t*, std::uint32_t>(aj::CallConvId::kHost));
  if (!node) {
    m.fail("cannot call through a function address");
    return m.dummy(Type::I64);
  }
  node->setArg(0, values_reg);
  node->setArg(1, depth32);
  Value r = m.new_value(Type::I64);
  node->setRet(0, m.gp(r));
  return r;
}

void FunctionBuilder::jump(Block target, std::span<const Value> args) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("jump") || !m.valid_block(target, "jump") || !m.check_args(target, args)) return;
  m.pass_args(target, args);
  m.cc.jmp(m.blocks[target.id].label);
  m.blocks[target.id].targeted = true;
  m.end_block();
}

void FunctionBuilder::branch(Cmp cmp, Value a, Value b, Block taken, std::span<const Value> taken_args, Block other,
                             std::span<const Value> other_args) {
  Impl& m = *impl_;
  if (!m.ints("branch", a, b) || !m.valid_block(taken, "branch") || !m.valid_block(other, "branch") ||
      !m.check_args(taken, taken_args) || !m.check_args(other, other_args))
    return;
  x86::CondCode cond = cond_of(cmp);
  // A branch on whether a lazy value is non-zero (or zero) tests what the
  // value would say: the comparison again, or the flags of the imul that
  // has just been emitted (nothing since, no lazy value made since).
  const std::optional<std::uint32_t> lazy = m.regs[a.id].lazy;
  bool tested = false;
  if ((cmp == Cmp::Ne || cmp == Cmp::Eq) && m.regs[b.id].constant == 0 && lazy) {
    const Impl::Lazy& l = m.lazies[*lazy];
    std::optional<x86::CondCode> c;
    if (l.kind == Impl::LazyKind::IntCompare) {
      m.compare(l.a, l.b);
      c = cond_of(l.cmp);
    } else if (l.kind == Impl::LazyKind::FloatCompare && Impl::single_flag(l.fcmp)) {
      c = m.float_cond(l.fcmp, l.a, l.b);
    } else if (l.kind == Impl::LazyKind::Overflow && m.cc.cursor() == l.at && *lazy + 1 == m.lazies.size()) {
      c = x86::CondCode::kOverflow;
    }
    if (c) {
      cond = cmp == Cmp::Ne ? *c : x86::negateCond(*c);
      tested = true;
    }
  }
  if (!tested) m.compare(a, b);
  m.finish_branch(cond, taken, taken_args, other, other_args);
}

void FunctionBuilder::fbranch(FCmp cmp, Value a, Value b, Block taken, std::span<const Value> taken_args, Block other,
                              std::span<const Value> other_args) {
  Impl& m = *impl_;
  if (!m.floats("fbranch", a, b) || !m.valid_block(taken, "fbranch") || !m.valid_block(other, "fbranch") ||
      !m.check_args(taken, taken_args) || !m.check_args(other, other_args))
    return;
  if (!Impl::single_flag(cmp)) return branch(Cmp::Ne, fcmp(cmp, a, b), iconst(0), taken, taken_args, other, other_args);
  m.finish_branch(m.float_cond(cmp, a, b), taken, taken_args, other, other_args);
}

void FunctionBuilder::branch_load(Cmp cmp, Value address, std::int32_t offset, Value b, Block taken,
                                  std::span<const Value> taken_args, Block other, std::span<const Value> other_args) {
  Impl& m = *impl_;
  if (!m.ints("branch_load", address, b) || !m.valid_block(taken, "branch_load") || !m.valid_block(other, "branch_load") ||
      !m.check_args(taken, taken_args) || !m.check_args(other, other_args))
    return;
  const std::optional<x86::Mem> area = m.regs[address.id].stack;
  const x86::Mem at = area ? area->cloneAdjusted(offset) : x86::qword_ptr(m.gp(address), offset);
  if (auto k = m.imm32(b)) m.cc.cmp(at, aj::imm(*k));
  else m.cc.cmp(at, m.gp(b));
  m.finish_branch(cond_of(cmp), taken, taken_args, other, other_args);
}

void FunctionBuilder::branch_count_down(Value address, std::int32_t offset, Block zero, std::span<const Value> zero_args,
                                        Block other, std::span<const Value> other_args) {
  Impl& m = *impl_;
  if (!m.ints("branch_count_down", address, address) || !m.valid_block(zero, "branch_count_down") ||
      !m.valid_block(other, "branch_count_down") || !m.check_args(zero, zero_args) || !m.check_args(other, other_args))
    return;
  const std::optional<x86::Mem> area = m.regs[address.id].stack;
  const x86::Mem at = area ? area->cloneAdjusted(offset) : x86::qword_ptr(m.gp(address), offset);
  m.cc.sub(at, aj::imm(1));
  m.finish_branch(x86::CondCode::kZero, zero, zero_args, other, other_args);
}

void FunctionBuilder::Impl::finish_branch(x86::CondCode cond, Block taken, std::span<const Value> taken_args, Block other,
                                          std::span<const Value> other_args) {
  Impl& m = *this;
  // The way to a cold block is the one not taken where the moves it needs
  // go out of line, so that the way on runs straight through.
  if (m.blocks[other.id].cold && !m.blocks[taken.id].cold) {
    std::swap(taken, other);
    std::swap(taken_args, other_args);
    cond = x86::negateCond(cond);
  }
  if (!m.needs_moves(taken, taken_args)) {
    m.cc.j(cond, m.blocks[taken.id].label);
  } else if (m.blocks[taken.id].cold) {
    aj::Label edge = m.cc.newLabel();
    m.cc.j(cond, edge);
    m.cold_edges.push_back(ColdEdge{edge, taken, std::vector<Value>(taken_args.begin(), taken_args.end())});
  } else {
    // The taken side's moves must not run on the other side: they go to
    // the end of the function, so that the other side (the way on past a
    // test that leaves) runs on without a jump.
    aj::Label edge = m.cc.newLabel();
    m.cc.j(cond, edge);
    m.cold_edges.push_back(Impl::ColdEdge{edge, taken, std::vector<Value>(taken_args.begin(), taken_args.end())});
  }
  m.pass_args(other, other_args);
  m.cc.jmp(m.blocks[other.id].label);
  m.blocks[taken.id].targeted = true;
  m.blocks[other.id].targeted = true;
  m.end_block();
}

void FunctionBuilder::ret(Value word) {
  Impl& m = *impl_;
  if (!m.live() || !m.in_block("ret") || !m.check(word, Type::I64, "ret", 1)) return;
  m.cc.ret(m.gp(word));
  m.end_block();
}

Result<MachineCode, std::string> FunctionBuilder::finish() {
  Impl& m = *impl_;
  if (m.finished) return unexpected(std::string("the function was finished already"));
  if (!m.error && !m.blocks[m.current].terminated)
    m.fail(fmt::format("block {} does not end with a jump or return", m.current));
  for (std::size_t i = 0; i < m.blocks.size() && !m.error; ++i)
    if (m.blocks[i].targeted && !m.blocks[i].started) m.fail(fmt::format("block {} is jumped to but has no code", i));
  m.finished = true;
  if (m.error) return unexpected(*m.error);
  if (!m.capture.first.empty()) return unexpected(m.capture.first);

  for (const Impl::ColdEdge& edge : m.cold_edges) {
    m.cc.bind(edge.label);
    m.pass_args(edge.target, edge.args);
    m.cc.jmp(m.blocks[edge.target.id].label);
  }
  m.cc.endFunc();
  // The import slots follow the code, in the same section, so that calls
  // reach them relative to the instruction pointer.
  if (!m.imports.empty() || !m.float_pool.empty()) {
    m.cc.align(aj::AlignMode::kData, 8);
    for (const Impl::ImportInfo& imp : m.imports) {
      m.cc.bind(imp.slot);
      m.cc.embedUInt64(0);
    }
    for (const auto& [bits, label] : m.float_pool) {
      m.cc.bind(label);
      m.cc.embedUInt64(bits);
    }
  }
  aj::Error err = m.cc.finalize();
  if (err == aj::kErrorOk) err = m.code.flatten();
  if (err == aj::kErrorOk) err = m.code.resolveUnresolvedLinks();
  if (err != aj::kErrorOk)
    return unexpected(m.capture.first.empty() ? std::string(aj::DebugUtils::errorAsString(err)) : m.capture.first);
  if (m.code.hasUnresolvedLinks() || !m.code.relocEntries().empty() || m.code.sectionCount() != 1)
    return unexpected(std::string("the code is not position-independent"));

  MachineCode out;
  const aj::CodeBuffer& buf = m.code.textSection()->buffer();
  out.bytes.assign(buf.data(), buf.data() + buf.size());
  out.entry = static_cast<std::uint32_t>(m.code.labelOffset(m.func->label()));
  for (const Impl::ImportInfo& imp : m.imports)
    out.imports.push_back(ImportSlot{imp.name, static_cast<std::uint32_t>(m.code.labelOffset(imp.slot))});
  return out;
}

}  // namespace brisel::jit::backend
