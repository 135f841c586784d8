// The IR opcode numbers the tree-walking executor compares with. The native
// side holds no numbers of its own: a Registry reads them by member name
// from the package's `brisel.semantic.opcode.OpCode` when it is built, so
// the enumeration may number its members as it likes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brisel::kiln::core::registry {

// The members read into RegistryOpCodes, in the order they are read.
#define BRISEL_REGISTRY_OPCODES(X)                                                                         \
  X(ADD) X(ADD_INT) X(CHECK_RETURN) X(ADD_FLOAT) X(SUB_INT) X(SUB_FLOAT) X(MUL_INT) X(MUL_FLOAT)           \
  X(DIV_FLOAT) X(SUB) X(MUL) X(TRUEDIV) X(FLOORDIV) X(MOD) X(POW) X(NEG) X(POS) X(LT) X(LE) X(GT) X(GE)     \
  X(EQ) X(NE) X(AND) X(OR) X(NOT) X(BOR) X(BXOR) X(BAND) X(BNOT) X(LSHIFT) X(RSHIFT) X(OP_FOR) X(OP_WHILE) \
  X(OP_IF) X(OP_BLOCK) X(OP_RETURN) X(OP_BREAK) X(OP_CONTINUE) X(OP_TRY) X(OP_RAISE) X(EXC_INFO)           \
  X(SET_LOCALS) X(CALL) X(OP_LAMBDA) X(GETATTR) X(GETITEM) X(SETATTR) X(SETITEM) X(SLICE) X(LIST_LITERAL)  \
  X(TUPLE_LITERAL) X(SET_LITERAL) X(DICT_LITERAL) X(FSTRING) X(PUSH) X(PUSH_PEEK) X(POP) X(OP_MATCH)       \
  X(ND_EMPTY_TOPOS) X(ND_RECURSION) X(ND_MAP) X(OP_STRUCT) X(TRAIT_DEF) X(ENUM_DEF) X(UNION_DEF)           \
  X(NULL_COALESCE) X(IN) X(NOT_IN) X(IS) X(IS_NOT) X(TYPE_OF) X(GLOBALS) X(LOCALS)

enum class OpName : std::uint8_t {
#define BRISEL_X(name) name,
  BRISEL_REGISTRY_OPCODES(BRISEL_X)
#undef BRISEL_X
};

inline constexpr std::size_t kOpNameCount = 0
#define BRISEL_X(name) +1
    BRISEL_REGISTRY_OPCODES(BRISEL_X)
#undef BRISEL_X
    ;
static_assert(kOpNameCount == 74);

// One number per OpName; never changed after construction.
struct RegistryOpCodes {
  std::array<std::int32_t, kOpNameCount> number{};
  std::int32_t operator[](OpName n) const { return number[static_cast<std::size_t>(n)]; }
};

// The member name of `n` ("ADD").
const char* op_name_text(OpName n);

// Reads every member of RegistryOpCodes from OpCode; the first failing
// import, attribute read or conversion leaves its Python error set.
std::optional<RegistryOpCodes> load_opcode_table();

// The items of `brisel.semantic.opcode.CONTROL_FLOW_OPS` as 32-bit numbers,
// sorted; empty with the Python error set on failure.
std::optional<std::vector<std::int32_t>> load_control_flow_ops();

// A new dict mapping the number of every opcode with a handler of its own
// to True (the map Python subclasses edit), or null with the error set.
PyObject* build_internals();

}  // namespace brisel::kiln::core::registry
