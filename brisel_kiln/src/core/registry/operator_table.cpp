#include "brisel_kiln/src/core/registry/operator_table.h"

#include <utility>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/core/registry/owned.h"

namespace brisel::kiln::core::registry {
namespace operator_table_detail {

constexpr const char* kNames[] = {
#define BRISEL_X(name, attr) attr,
    BRISEL_OPERATOR_ENTRIES(BRISEL_X)
#undef BRISEL_X
};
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

OperatorTable::OperatorTable(OperatorTable&& o) noexcept : fn_(std::exchange(o.fn_, {})) {}

OperatorTable& OperatorTable::operator=(OperatorTable&& o) noexcept {
  if (this != &o) {
    for (PyObject* f : fn_) bind::release_object(f);
    fn_ = std::exchange(o.fn_, {});
  }
  return *this;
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
    PyObject* from = static_cast<Operator>(i) == Operator::abs ? builtins.get() : operator_module.get();
    table.fn_[i] = PyObject_GetAttrString(from, kNames[i]);
    if (!table.fn_[i]) return std::nullopt;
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
