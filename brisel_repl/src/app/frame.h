// One frame of the REPL's input area: the first input row inside the
// inline viewport, then below it the continuation rows, the completion menu
// and the settings panel, written with cursor moves and line clears; rows
// the previous frame used and this one does not are cleared, and the
// cursor ends at the editing position.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/app/repl_app.h"

namespace brisel::repl {

Result<void, std::string> draw_frame(ReplApp& app);

// The rows of the settings panel when `room` screen rows are left below
// the menu (scrolling the panel to keep the selection in view).
std::vector<std::string> settings_panel_rows(SettingsEditor& panel, std::size_t room);

}  // namespace brisel::repl
