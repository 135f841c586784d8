// Module definition of `brisel._repl` (multi-phase initialisation).
#pragma once

struct PyModuleDef;

namespace brisel::repl {

PyModuleDef* repl_module_def();

}  // namespace brisel::repl
