// Running a submitted input that is code: the executor runs it, then its
// error, or its result and (with show_exec_time) its duration, is printed
// above the viewport. An input that ended with exit(...) ends the session.
#pragma once

#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_repl/src/app/repl_app.h"

namespace brisel::repl {

Result<void, std::string> run_code(ReplApp& app, const std::string& text);

}  // namespace brisel::repl
