// How the REPL's settings panel stores an accepted change: a REPL switch
// in the session, anything else in the configuration file through the
// `_kiln` module's set_config_value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/config_editor/settings_editor.h"

namespace brisel::repl {

// The REPL's own settings that the panel shows and changes.
struct ReplSwitches {
  bool show_parse_time = false;
  bool show_exec_time = false;
  bool debug_mode = false;
  // Shown in the panel; the history keeps its own fixed limit.
  std::int64_t max_history = 1000;
};

// set_config_value(key, parse_config_value(text)) of `brisel._kiln`, with
// the interpreter lock taken for the call. Gives the Python error's text on
// failure.
Result<void, std::string> store_config_value(std::string_view key, std::string_view text);

// Stores `change` and sets the editor's message to what happened.
void apply_change(SettingsEditor& editor, ReplSwitches& repl, const SettingChange& change);

}  // namespace brisel::repl
