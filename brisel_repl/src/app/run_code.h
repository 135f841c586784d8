// Running a submitted input that is code: the executor runs it, then its
// error, or its result and (with show_exec_time) its duration, is printed
// above the viewport. An input that ended with exit(...) ends the session.
//
// exit(n) ends the session with status n (ReplApp::exit_status), as it ends
// a program run from a file: a script that drives the REPL and calls
// exit(3) gets 3 back, not the 0 of a session the user closed.
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/app/repl_app.h"

namespace brisel::repl {

Result<void, std::string> run_code(ReplApp& app, const std::string& text);

}  // namespace brisel::repl
