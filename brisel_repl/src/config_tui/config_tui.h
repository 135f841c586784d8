// The full-screen settings program: the configuration's settings in the
// terminal's alternate screen, driven by the keyboard, every accepted
// change stored at once in the configuration file that was loaded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/config_editor/settings_editor.h"
#include "brisel_repl/src/term/keys.h"

namespace brisel::repl {

namespace term {
class Terminal;
}

// Runs the program until q, Esc or Ctrl-C; `config_path` names the file to
// load and store into (none: the default configuration file). Changes go to
// the file the editor was opened on, never to the default one: editing one
// file and writing another would change settings the user did not see.
// Called without the interpreter lock; a failure comes back as its text.
Result<void, std::string> run_config_editor(const std::optional<std::string>& config_path);

// The program's state beside the editor model: where changes are stored.
struct ConfigProgram {
  SettingsEditor editor;
  std::optional<std::string> config_path;
  bool done = false;
};

// One key of the program; accepted changes are stored.
void config_program_key(ConfigProgram& program, const term::Key& key);

// The screen's rows for a terminal of `rows` rows, title first.
std::vector<std::string> config_program_rows(SettingsEditor& editor, std::size_t rows);

// Draws the whole screen.
void draw_config_program(term::Terminal& term, SettingsEditor& editor, std::size_t rows, std::size_t cols);

}  // namespace brisel::repl
