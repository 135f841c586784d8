#include "brisel_kiln/src/pipeline/cfg_switch.h"

#include <cstdlib>
#include <string_view>

namespace brisel::kiln::pipeline {

bool cfg_switch_text_enables(const char* text) {
  if (text == nullptr) return false;
  const std::string_view v(text);
  return v == "1" || v == "on" || v == "true";
}

bool cfg_internal_enabled() {
  // A function-local static is initialised once under the language's own
  // guard: concurrent first callers wait for the one reading the variable.
  static const bool enabled = cfg_switch_text_enables(std::getenv("BRISEL_CFG_INTERNAL"));
  return enabled;
}

}  // namespace brisel::kiln::pipeline
