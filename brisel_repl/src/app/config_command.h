// /config: the configuration file's report, path, one value, storing one
// value, and (without words) the inline settings panel.
#pragma once

#include <string_view>
#include <vector>

#include "brisel_repl/src/app/repl_app.h"

namespace brisel::repl {

void config_command(ReplApp& app, const std::vector<std::string_view>& words);

}  // namespace brisel::repl
