// The process-wide switch of the analyser's control-flow-graph stage.
#pragma once

namespace brisel::kiln::pipeline {

// True exactly when BRISEL_CFG_INTERNAL is "1", "on" or "true" (whole text,
// case-sensitive). The environment is read on the first call only; every
// later call, on any thread, gives the same answer.
bool cfg_internal_enabled();

// The answer for one value of the variable (null when it is unset).
bool cfg_switch_text_enables(const char* text);

}  // namespace brisel::kiln::pipeline
