/*
 * Builds an import policy from two pattern lists, fingerprints it, and answers whether a module
 * name passes. build_module_policy sorts the lists and hashes them together with the action;
 * policy_allows then runs a name past the lists through pattern_matches. The stored lists are the
 * ones hashed, so changing the fields of a built policy by hand leaves policy_hash stale.
 */
#include "brisel_core/src/policy/module_policy.h"

#include <algorithm>

#include <fmt/format.h>
#include <xxhash.h>

#include "brisel_core/src/json/writer.h"

namespace brisel::policy {

namespace module_policy_detail {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

std::string_view action_text(DefaultAction action) { return action == DefaultAction::Allow ? "allow" : "deny"; }

bool any_matches(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return pattern_matches(p, name); });
}

}  // namespace module_policy_detail

Result<ModulePolicy, std::string> build_module_policy(std::string_view default_action,
                                                       std::vector<std::string> allow,
                                                       std::vector<std::string> deny) {
  ModulePolicy policy;
  if (default_action == "allow") policy.default_action = DefaultAction::Allow;
  else if (default_action == "deny") policy.default_action = DefaultAction::Deny;
  else return unexpected(fmt::format("invalid default_action: '{}'", default_action));
  // Sorting comes before the hash text is built; otherwise the same patterns in another order
  // would give another hash.
  std::sort(allow.begin(), allow.end());
  std::sort(deny.begin(), deny.end());
  const std::string input =
      fmt::format("default:{}|allow:{}|deny:{}", module_policy_detail::action_text(policy.default_action), module_policy_detail::joined(allow), module_policy_detail::joined(deny));
  // Zero padding keeps the width fixed: a hash of 0xab is written 00000000000000ab.
  policy.policy_hash = fmt::format("{:016x}", static_cast<std::uint64_t>(XXH64(input.data(), input.size(), 0)));
  policy.allow = std::move(allow);
  policy.deny = std::move(deny);
  return policy;
}

bool pattern_matches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with(".*")) {
    // The prefix with its dot, and at least one byte after it.
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    // For "os.*" the prefix is "os." with 3 bytes: os.path passes, while "os" lacks the dot and
    // "os." has nothing after it.
    return name.size() > prefix.size() && name.starts_with(prefix);
  }
  if (!name.starts_with(pattern)) return false;
  // starts_with has shown that the name is at least as long as the pattern, so when the lengths
  // differ the index is in range. For "os", the name osx has x at index 2 and fails.
  return name.size() == pattern.size() || name[pattern.size()] == '.';
}

bool policy_allows(const ModulePolicy& policy, std::string_view name) {
  if (module_policy_detail::any_matches(policy.deny, name)) return false;
  if (module_policy_detail::any_matches(policy.allow, name)) return true;
  return policy.default_action == DefaultAction::Allow;
}

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    json::append_json_string(out, items[i]);
  }
  out += ']';
  return out;
}

std::string policy_summary(const ModulePolicy& policy) {
  std::string out = fmt::format("default={}", module_policy_detail::action_text(policy.default_action));
  if (!policy.allow.empty()) out += ", allow=" + quoted_list(policy.allow);
  if (!policy.deny.empty()) out += ", deny=" + quoted_list(policy.deny);
  return out;
}

}  // namespace brisel::policy
