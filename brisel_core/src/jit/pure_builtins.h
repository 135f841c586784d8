// The builtin names that the trace JIT treats as pure: loading one of them
// while a trace is recorded adds nothing to the trace. The module publishes
// the same list, in this order, as JIT_PURE_BUILTINS.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace brisel::jit {

inline constexpr std::array<std::string_view, 27> kJitPureBuiltins = {
    "abs", "all", "any", "bool", "complex", "dict", "divmod", "enumerate", "filter",
    "float", "fold", "int", "len", "list", "map", "max", "min", "pow",
    "range", "reduce", "round", "set", "sorted", "str", "sum", "tuple", "zip",
};

inline bool is_jit_pure_builtin(std::string_view name) {
  return std::find(kJitPureBuiltins.begin(), kJitPureBuiltins.end(), name) != kJitPureBuiltins.end();
}

}  // namespace brisel::jit
