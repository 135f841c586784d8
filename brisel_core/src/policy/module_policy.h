// Module policies: which module names a program may import.
//
// A policy has a default action and two pattern lists; a denied pattern
// always wins over an allowed one. Decisions are made on the import name
// alone, so a policy limits what a program can name in an import, not what
// the modules it may import hand out (an allowed module can give access to
// `os`): it is an import filter, not an isolation boundary.
//
// Patterns are compared byte for byte with the dotted module name:
//   "os"    matches os and every name that continues it with a dot (os.path),
//           not osx;
//   "os.*"  matches every name under os (os.path), not os itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"

namespace brisel::policy {

enum class DefaultAction : std::uint8_t { Allow, Deny };

struct ModulePolicy {
  std::vector<std::string> allow;  // ascending byte order, duplicates kept
  std::vector<std::string> deny;   // the same
  // XXH64 (seed 0) of "default:{action}|allow:{a,b}|deny:{c,d}" over the
  // sorted lists, as 16 lower-case hexadecimal digits: equal for the same
  // action and patterns in any order.
  std::string policy_hash;
  DefaultAction default_action = DefaultAction::Allow;
};

// The policy, or "invalid default_action: '{}'" when `default_action` is
// not exactly "allow" or "deny".
Result<ModulePolicy, std::string> build_module_policy(std::string_view default_action,
                                                       std::vector<std::string> allow,
                                                       std::vector<std::string> deny);

bool pattern_matches(std::string_view pattern, std::string_view name);

// Deny patterns first, then allow patterns, then the default action.
bool policy_allows(const ModulePolicy& policy, std::string_view name);

// "default=deny, allow=[\"json\", \"math\"]": the action, then each list that
// is not empty.
std::string policy_summary(const ModulePolicy& policy);

// `items` as "[\"a\", \"b\"]" (quotes, backslashes and control characters
// escaped); "[]" when empty.
std::string quoted_list(std::span<const std::string> items);

}  // namespace brisel::policy
