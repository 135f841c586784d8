// The Python functions the tree-walking executor folds arithmetic and
// bitwise operations with, fetched once per Registry, and the lookups of
// broadcast operator symbols in that table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brisel::kiln::core::registry {

// The entries in their fetch order: 22 functions of `operator`, then `abs`
// of `builtins` (enumerator, attribute name; `xor` is a C++ keyword).
#define BRISEL_OPERATOR_ENTRIES(X)                                                                   \
  X(add, "add") X(sub, "sub") X(mul, "mul") X(truediv, "truediv") X(floordiv, "floordiv")           \
  X(mod, "mod") X(pow, "pow") X(lt, "lt") X(le, "le") X(gt, "gt") X(ge, "ge") X(eq, "eq") X(ne, "ne") \
  X(and_, "and_") X(or_, "or_") X(xor_, "xor") X(lshift, "lshift") X(rshift, "rshift") X(neg, "neg")  \
  X(pos, "pos") X(invert, "invert") X(not_, "not_") X(abs, "abs")

enum class Operator : std::uint8_t {
#define BRISEL_X(name, attr) name,
  BRISEL_OPERATOR_ENTRIES(BRISEL_X)
#undef BRISEL_X
};

inline constexpr std::size_t kOperatorCount = 23;

class OperatorTable {
 public:
  OperatorTable() = default;
  OperatorTable(OperatorTable&& o) noexcept;
  OperatorTable& operator=(OperatorTable&& o) noexcept;
  OperatorTable(const OperatorTable&) = delete;
  ~OperatorTable();

  // Borrowed; the table holds the reference.
  PyObject* operator[](Operator op) const { return fn_[static_cast<std::size_t>(op)]; }

  // `op` applied to `a` and `b` (a new reference, or null with the error
  // set). An entry that is the operator module's own C function is the
  // number or comparison protocol call it makes, made here without the
  // Python call; anything else is called.
  PyObject* binary(Operator op, PyObject* a, PyObject* b) const;
  // Whether binary(op, ...) is the protocol call (the entry is `operator`'s own).
  bool is_protocol(Operator op) const { return native_[static_cast<std::size_t>(op)]; }

 private:
  friend std::optional<OperatorTable> build_operator_table();
  std::array<PyObject*, kOperatorCount> fn_{};
  std::array<bool, kOperatorCount> native_{};  // fn_ is a C function of `_operator`
};

// Imports `operator` and `builtins` and reads the entries; the first
// failure leaves its Python error set.
std::optional<OperatorTable> build_operator_table();

// "+" pos, "-" neg, "~" invert, "abs" abs, "not" not_.
std::optional<Operator> unary_operator_for(std::string_view symbol);
// "+" add, "-" sub, "*" mul, "/" truediv, "%" mod, "&" and_, "|" or_,
// "^" xor, "<" lt, ">" gt, "//" floordiv, "**" pow, "<=" le, ">=" ge,
// "==" eq, "!=" ne, "<<" lshift, ">>" rshift.
std::optional<Operator> binary_operator_for(std::string_view symbol);

}  // namespace brisel::kiln::core::registry
