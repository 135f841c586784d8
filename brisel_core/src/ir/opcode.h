// IROpCode, the one-byte operation code of `Op` nodes, and BroadcastType,
// the one-byte kind of `Broadcast` nodes.
//
// An IROpCode's value is its position in BRISEL_IR_OPCODES counting from 1
// (Add = 1 ... CheckReturn = 80); 0 and 81..255 are not codes and are never
// stored in a node: every conversion from another representation goes
// through ir_opcode_from_value / ir_opcode_from_name, which refuse them.
// The name of a code (its display and debug text, and the text of every
// named form) is exactly the enumerator's name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// X(name) for every IROpCode in value order.
#define BRISEL_IR_OPCODES(X)                                                                      \
  X(Add) X(Sub) X(Mul) X(FloorDiv) X(Mod) X(Pow) X(Neg) X(Pos) X(Eq) X(Ne) X(Lt) X(Le) X(Gt)      \
  X(Ge) X(Not) X(BAnd) X(BOr) X(BXor) X(BNot) X(LShift) X(RShift) X(GetAttr) X(SetAttr)           \
  X(GetItem) X(SetItem) X(Broadcast) X(NdRecursion) X(NdMap) X(NdEmptyTopos) X(Nop)               \
  X(Breakpoint) X(Div) X(TrueDiv) X(And) X(Or) X(In) X(NotIn) X(Is) X(IsNot) X(NullCoalesce)      \
  X(Slice) X(ListLiteral) X(TupleLiteral) X(SetLiteral) X(DictLiteral) X(Fstring) X(Push) X(Pop)  \
  X(PushPeek) X(OpIf) X(OpWhile) X(OpFor) X(OpMatch) X(OpBlock) X(OpReturn) X(OpBreak)            \
  X(OpContinue) X(OpTry) X(OpRaise) X(ExcInfo) X(Call) X(OpLambda) X(FnDef) X(SetLocals)          \
  X(OpStruct) X(TraitDef) X(EnumDef) X(Pragma) X(TypeOf) X(Globals) X(Locals) X(UnionDef)         \
  X(AddInt) X(AddFloat) X(SubInt) X(SubFloat) X(MulInt) X(MulFloat) X(DivFloat) X(CheckReturn)

namespace brisel::ir {

namespace opcode_detail {
// Zero-based positions in the list; the codes below add one.
enum Position : unsigned {
#define BRISEL_IR_OPCODE_POSITION(name) k##name,
  BRISEL_IR_OPCODES(BRISEL_IR_OPCODE_POSITION)
#undef BRISEL_IR_OPCODE_POSITION
  kCount
};
}  // namespace opcode_detail

enum class IROpCode : std::uint8_t {
#define BRISEL_IR_OPCODE_ENUMERATOR(name) name = opcode_detail::k##name + 1,
  BRISEL_IR_OPCODES(BRISEL_IR_OPCODE_ENUMERATOR)
#undef BRISEL_IR_OPCODE_ENUMERATOR
};

inline constexpr unsigned kIROpCodeCount = 80;
static_assert(opcode_detail::kCount == kIROpCodeCount);
static_assert(static_cast<unsigned>(IROpCode::Add) == 1);

// The name of a code ("OpIf"); the empty text for a value that is no code.
std::string_view ir_opcode_name(IROpCode op);
// The code with this exact name (case-sensitive, no aliases).
std::optional<IROpCode> ir_opcode_from_name(std::string_view name);
// The code with this value (1..80).
std::optional<IROpCode> ir_opcode_from_value(unsigned value);
// All 80 names in code order.
std::span<const std::string_view> ir_opcode_names();

enum class BroadcastType : std::uint8_t {
  Binary = 0,
  Unary = 1,
  If = 2,
  Lambda = 3,
  NDMap = 4,
  NDRecursion = 5,
};

inline constexpr unsigned kBroadcastTypeCount = 6;

std::string_view broadcast_type_name(BroadcastType type);
std::optional<BroadcastType> broadcast_type_from_name(std::string_view name);
std::optional<BroadcastType> broadcast_type_from_value(unsigned value);
// The 6 names in value order.
std::span<const std::string_view> broadcast_type_names();

}  // namespace brisel::ir
