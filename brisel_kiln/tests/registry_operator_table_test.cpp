// The operator symbols broadcasting looks up in a Registry's operator table
// name the functions of Python's `operator` module.
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "brisel_kiln/src/core/registry/operator_table.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::core::registry {
namespace {

// The table's function for `symbol` is `operator.<expected>` (or
// `builtins.abs`), compared by identity.
bool is_entry(const OperatorTable& table, std::optional<Operator> op, const char* expected) {
  // An empty optional means the symbol is unknown, and it must be ruled out before *op is used as
  // an index.
  if (!op) return false;
  PyObject* want = testing::eval(expected);
  // A null want, from an expression that failed to evaluate, counts as a mismatch; Py_XDECREF then
  // accepts the null.
  bool same = want && table[*op] == want;
  Py_XDECREF(want);
  return same;
}

TEST(RegistryOperatorTable, SymbolsNameTheOperatorFunctions) {
  testing::ensure_python();
  ASSERT_TRUE(testing::run_python("import operator"));
  auto table = build_operator_table();
  ASSERT_TRUE(table.has_value());
  struct Case {
    std::string_view symbol;
    const char* function;
  };
  // Each expression imports the module itself, so it needs no operator name in eval's namespace.
  // Python's builtin pow is a different object from operator.pow and would fail the identity
  // check.
  for (Case c : {Case{"//", "__import__('operator').floordiv"}, Case{"**", "__import__('operator').pow"},
                 Case{"^", "__import__('operator').xor"}, Case{"!=", "__import__('operator').ne"},
                 Case{"+", "__import__('operator').add"}, Case{">>", "__import__('operator').rshift"}}) {
    EXPECT_TRUE(is_entry(*table, binary_operator_for(c.symbol), c.function)) << c.symbol;
  }
  // Unary symbols have their own lookup, which is why "-" gives neg here and not a subtraction.
  for (Case c : {Case{"-", "__import__('operator').neg"}, Case{"not", "__import__('operator').not_"},
                 Case{"abs", "abs"}, Case{"~", "__import__('operator').invert"}}) {
    EXPECT_TRUE(is_entry(*table, unary_operator_for(c.symbol), c.function)) << c.symbol;
  }
  // "===" and "<<<" begin with valid operators, so a lookup that matched only a prefix would
  // wrongly accept them.
  for (std::string_view none : {"=", "", "===", "and", "<<<"}) {
    EXPECT_FALSE(binary_operator_for(none).has_value()) << none;
  }
  // Negation is found under "not", as checked above, and not under "!".
  EXPECT_FALSE(unary_operator_for("!").has_value());
}

}  // namespace
}  // namespace brisel::kiln::core::registry
