// What one lint run checks: the switches of the rule groups, the limits of
// the function metrics and the codes removed from every result.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

#include "brisel_core/src/common/text.h"

namespace brisel::tools {

using CodeSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct LintSettings {
  bool check_syntax = true;     // E100
  bool check_style = true;      // W100, W101, W102
  bool check_semantic = true;   // scope and semantic rules, W300
  bool check_ir = false;        // the control-flow lints
  bool check_names = false;     // E200 inside the scope rules
  // Thresholds of the function metrics; 0 switches a metric off.
  std::size_t max_nesting_depth = 5;
  std::size_t max_cyclomatic_complexity = 10;
  std::size_t max_function_length = 30;
  std::size_t max_parameters = 6;
  CodeSet disabled_codes;
};

}  // namespace brisel::tools
