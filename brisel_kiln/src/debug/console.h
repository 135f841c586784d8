// `run_debugger`: the interactive debugger console. It prepares the
// interpreter object's VM as a debug session does, starts the program on a
// thread of its own and runs the console loop on the calling thread:
// pause reports, commands from standard input, breakpoints, expression
// printing, listings and a nested read-eval-print mode. Everything the
// console writes, prompts included, goes to standard error.
//
// `b N` on a line that has no code (line 0, a line past the end, a blank
// or comment line) sets nothing and says so: "No breakpoint set: line N has
// no code". Confirming a breakpoint that was never set would leave the user
// waiting for a pause that cannot come.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::debug {

extern PyMethodDef run_debugger_def;

}  // namespace brisel::kiln::debug
