/*
 * Turns the opcode numbers of the Python enum `OpCode` in `brisel.semantic.opcode` into the forms
 * the registry uses. Both name lists go through member_number, which reads one enum member and
 * converts it to 32 bits; load_opcode_table stores the results by index and build_internals makes
 * them dict keys. load_control_flow_ops reads a separate collection from the same module. A
 * failure at any name or item drops the partial result and gives an empty optional or null.
 */
#include "brisel_kiln/src/core/registry/opcode_table.h"

#include <algorithm>

#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {
namespace opcode_table_detail {

// Indexed by OpName, so the order here must be that of the enumerators: op_name_text and
// load_opcode_table both rely on the position.
constexpr const char* kNames[] = {
#define BRISEL_X(name) #name,
    BRISEL_REGISTRY_OPCODES(BRISEL_X)
#undef BRISEL_X
};

// The keys of `internals`, in insertion order. DIV is not a field of
// RegistryOpCodes (no built-in handler runs it) but has an entry all the
// same; TRUEDIV is named twice and the second insertion rewrites the key.
constexpr const char* kInternalsNames[] = {
    "PUSH", "POP", "PUSH_PEEK", "ADD", "SUB", "MUL", "TRUEDIV", "FLOORDIV", "MOD", "POW", "NEG", "POS",
    "DIV", "TRUEDIV", "NOT", "OR", "AND", "NULL_COALESCE", "LT", "LE", "GT", "GE", "EQ", "NE", "BNOT",
    "BOR", "BXOR", "BAND", "LSHIFT", "RSHIFT", "GETATTR", "GETITEM", "SETATTR", "SETITEM", "SLICE",
    "SET_LOCALS", "OP_FOR", "OP_WHILE", "OP_BLOCK", "OP_IF", "OP_RETURN", "OP_BREAK", "OP_CONTINUE",
    "OP_TRY", "OP_RAISE", "EXC_INFO", "OP_LAMBDA", "CALL", "OP_MATCH", "ND_EMPTY_TOPOS", "ND_RECURSION",
    "ND_MAP", "LIST_LITERAL", "TUPLE_LITERAL", "SET_LITERAL", "DICT_LITERAL", "FSTRING", "OP_STRUCT",
    "TRAIT_DEF", "ENUM_DEF", "UNION_DEF", "IN", "NOT_IN", "IS", "IS_NOT", "TYPE_OF", "GLOBALS", "LOCALS",
};
// Counts entries, not keys: with TRUEDIV listed twice, 68 entries give at most 67 keys.
static_assert(std::size(kInternalsNames) == 68);

Owned opcode_module() { return Owned(PyImport_ImportModule("brisel.semantic.opcode")); }

Owned opcode_enum() {
  Owned module = opcode_module();
  if (!module) return {};
  return Owned(PyObject_GetAttrString(module.get(), "OpCode"));
}

std::optional<std::int32_t> member_number(PyObject* enumeration, const char* name) {
  Owned member(PyObject_GetAttrString(enumeration, name));
  if (!member) return std::nullopt;
  return bind::to_i32(member.get(), nullptr);
}

}  // namespace opcode_table_detail

const char* op_name_text(OpName n) { return opcode_table_detail::kNames[static_cast<std::size_t>(n)]; }

std::optional<RegistryOpCodes> load_opcode_table() {
  using namespace opcode_table_detail;
  Owned enumeration = opcode_enum();
  if (!enumeration) return std::nullopt;
  RegistryOpCodes table;
  for (std::size_t i = 0; i < kOpNameCount; ++i) {
    auto n = member_number(enumeration.get(), kNames[i]);
    if (!n) return std::nullopt;
    table.number[i] = *n;
  }
  return table;
}

std::optional<std::vector<std::int32_t>> load_control_flow_ops() {
  using namespace opcode_table_detail;
  Owned module = opcode_module();
  if (!module) return std::nullopt;
  Owned ops(PyObject_GetAttrString(module.get(), "CONTROL_FLOW_OPS"));
  if (!ops) return std::nullopt;
  Owned it(PyObject_GetIter(ops.get()));
  if (!it) return std::nullopt;
  std::vector<std::int32_t> out;
  // PyIter_Next gives null both at the end and on an error, so the loop's end alone doesn't tell
  // success; the PyErr_Occurred test below separates the two.
  while (Owned item{PyIter_Next(it.get())}) {
    auto n = bind::to_i32(item.get(), nullptr);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  if (PyErr_Occurred()) return std::nullopt;
  // std::unique drops only adjacent equals, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PyObject* build_internals() {
  using namespace opcode_table_detail;
  Owned enumeration = opcode_enum();
  if (!enumeration) return nullptr;
  Owned internals(PyDict_New());
  if (!internals) return nullptr;
  for (const char* name : kInternalsNames) {
    auto n = member_number(enumeration.get(), name);
    if (!n) return nullptr;
    Owned key(PyLong_FromLong(*n));
    if (!key) return nullptr;
    // The method call returns a new reference to None, which `r` releases; null means the
    // insertion failed.
    Owned r(PyObject_CallMethod(internals.get(), "__setitem__", "OO", key.get(), Py_True));
    if (!r) return nullptr;
  }
  return internals.release();
}

}  // namespace brisel::kiln::core::registry
