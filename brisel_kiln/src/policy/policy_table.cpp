/*
 * Turns one TOML table into the arguments of build_module_policy, which judges the action text and
 * can return an error; the lists are read without reporting one.
 */
#include "brisel_kiln/src/policy/policy_table.h"

#include <vector>

namespace brisel::kiln::policy {

namespace policy_table_detail {

std::vector<std::string> string_items(const toml::table& table, std::string_view key) {
  std::vector<std::string> out;
  // A missing key gives an empty view, so as_array is null for an absent key just as for a value
  // of another type.
  const toml::array* items = table[key].as_array();
  if (!items) return out;
  for (const toml::node& item : *items) {
    if (const auto* s = item.as_string()) out.push_back(s->get());
  }
  return out;
}

}  // namespace policy_table_detail

Result<brisel::policy::ModulePolicy, std::string> policy_from_table(const toml::table& table) {
  std::string action = "allow";
  if (const auto* s = table["policy"].as_string()) action = s->get();
  return brisel::policy::build_module_policy(action, policy_table_detail::string_items(table, "allow"), policy_table_detail::string_items(table, "deny"));
}

}  // namespace brisel::kiln::policy
