/*
 * Fetches Python's operator functions into an array indexed by Operator and applies binary ones,
 * directly through the C API where the entry allows it. build_operator_table fills the array and
 * marks the entries that binary may short-cut. The symbol lookups are separate: they turn text
 * such as "<<" into the Operator used as index. The table owns one reference per entry and can be
 * moved but not copied.
 */
#include "brisel_kiln/src/core/registry/operator_table.h"

#include <utility>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {
namespace operator_table_detail {

// Expanded from the same list as the Operator enumeration, so position i here is the name of
// enumerator i.
constexpr const char* kNames[] = {
#define BRISEL_X(name, attr) attr,
    BRISEL_OPERATOR_ENTRIES(BRISEL_X)
#undef BRISEL_X
};
// kOperatorCount is a hand-written number; adding an entry to the list stops the build here until
// it is raised too.
static_assert(std::size(kNames) == kOperatorCount);

struct SymbolRow {
  std::string_view symbol;
  Operator op;
};

constexpr SymbolRow kUnary[] = {
    {"+", Operator::pos}, {"-", Operator::neg}, {"~", Operator::invert},
    {"abs", Operator::abs}, {"not", Operator::not_},
};

constexpr SymbolRow kBinary[] = {
    {"+", Operator::add},       {"-", Operator::sub},     {"*", Operator::mul},     {"/", Operator::truediv},
    {"%", Operator::mod},       {"&", Operator::and_},    {"|", Operator::or_},     {"^", Operator::xor_},
    {"<", Operator::lt},        {">", Operator::gt},      {"//", Operator::floordiv}, {"**", Operator::pow},
    {"<=", Operator::le},       {">=", Operator::ge},     {"==", Operator::eq},     {"!=", Operator::ne},
    {"<<", Operator::lshift},   {">>", Operator::rshift},
};

template <std::size_t N>
std::optional<Operator> find(const SymbolRow (&rows)[N], std::string_view symbol) {
  for (const SymbolRow& row : rows) {
    if (row.symbol == symbol) return row.op;
  }
  return std::nullopt;
}

}  // namespace operator_table_detail

OperatorTable::OperatorTable(OperatorTable&& o) noexcept
    : fn_(std::exchange(o.fn_, {})), native_(std::exchange(o.native_, {})) {}

OperatorTable& OperatorTable::operator=(OperatorTable&& o) noexcept {
  if (this != &o) {
    for (PyObject* f : fn_) bind::release_object(f);
    fn_ = std::exchange(o.fn_, {});
    native_ = std::exchange(o.native_, {});
  }
  return *this;
}

PyObject* OperatorTable::binary(Operator op, PyObject* a, PyObject* b) const {
  const auto i = static_cast<std::size_t>(op);
  if (native_[i]) {
    switch (op) {
      case Operator::add: return PyNumber_Add(a, b);
      case Operator::sub: return PyNumber_Subtract(a, b);
      case Operator::mul: return PyNumber_Multiply(a, b);
      case Operator::truediv: return PyNumber_TrueDivide(a, b);
      case Operator::floordiv: return PyNumber_FloorDivide(a, b);
      case Operator::mod: return PyNumber_Remainder(a, b);
      // None as the third argument means no modulus, which makes this a plain a ** b.
      case Operator::pow: return PyNumber_Power(a, b, Py_None);
      case Operator::lt: return PyObject_RichCompare(a, b, Py_LT);
      case Operator::le: return PyObject_RichCompare(a, b, Py_LE);
      case Operator::gt: return PyObject_RichCompare(a, b, Py_GT);
      case Operator::ge: return PyObject_RichCompare(a, b, Py_GE);
      case Operator::eq: return PyObject_RichCompare(a, b, Py_EQ);
      case Operator::ne: return PyObject_RichCompare(a, b, Py_NE);
      case Operator::and_: return PyNumber_And(a, b);
      case Operator::or_: return PyNumber_Or(a, b);
      case Operator::xor_: return PyNumber_Xor(a, b);
      case Operator::lshift: return PyNumber_Lshift(a, b);
      case Operator::rshift: return PyNumber_Rshift(a, b);
      // The unary entries have no case, so they leave the switch and are called like a replaced
      // function.
      default: break;
    }
  }
  PyObject* pair[2] = {a, b};
  return PyObject_Vectorcall(fn_[i], pair, 2, nullptr);
}

OperatorTable::~OperatorTable() {
  for (PyObject* f : fn_) bind::release_object(f);
}

std::optional<OperatorTable> build_operator_table() {
  using namespace operator_table_detail;
  Owned operator_module(PyImport_ImportModule("operator"));
  if (!operator_module) return std::nullopt;
  Owned builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return std::nullopt;
  OperatorTable table;
  for (std::size_t i = 0; i < kOperatorCount; ++i) {
    // abs comes from builtins and so is not marked native below, whatever kind of function it is.
    PyObject* from = static_cast<Operator>(i) == Operator::abs ? builtins.get() : operator_module.get();
    table.fn_[i] = PyObject_GetAttrString(from, kNames[i]);
    // Leaving early destroys the table, which releases the entries fetched so far.
    if (!table.fn_[i]) return std::nullopt;
    // If operator.add has been replaced by a Python function, this is false and binary calls the
    // replacement.
    table.native_[i] = from == operator_module.get() && PyCFunction_Check(table.fn_[i]);
  }
  return table;
}

std::optional<Operator> unary_operator_for(std::string_view symbol) {
  return operator_table_detail::find(operator_table_detail::kUnary, symbol);
}

std::optional<Operator> binary_operator_for(std::string_view symbol) {
  return operator_table_detail::find(operator_table_detail::kBinary, symbol);
}

}  // namespace brisel::kiln::core::registry
