// The names of the session's globals that completion and hints offer,
// refreshed after every input that is code.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brisel::repl {

struct SessionNames {
  // The globals without the builtins and the language keywords, in the
  // order of the globals listing.
  std::vector<std::string> variable_names;
  // A global's name and its attribute names that do not begin with "_",
  // in the order they were listed.
  std::vector<std::pair<std::string, std::vector<std::string>>> member_names;
  // Every name of the globals listing.
  std::vector<std::string> global_names;
};

}  // namespace brisel::repl
