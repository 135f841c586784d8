// A module policy read from a TOML table: the `[modules]` table of the
// configuration file, a `[modules.policies.<name>]` table, or one profile of
// a dedicated policy file.
//
//   policy = "deny"            # the default action; "allow" when absent or
//   allow = ["math", "json"]   # not a string; arrays of strings (other
//   deny = ["os.*"]            # items dropped), empty when absent
//
// Other keys are ignored.
#pragma once

#include <string>

#include <toml++/toml.h>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/policy/module_policy.h"

namespace brisel::kiln::policy {

// The policy, or the error text of an action that is neither "allow" nor
// "deny".
Result<brisel::policy::ModulePolicy, std::string> policy_from_table(const toml::table& table);

}  // namespace brisel::kiln::policy
