// Small Python helpers the debugger's session, callback and console share:
// error texts, attribute and method calls, and the preparation steps both
// front ends take (the compiled line table, breakpoint placement, the
// callback wiring). Every function needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_tools/src/sourcemap.h"
#include "brisel_kiln/src/debug/channel.h"

namespace brisel::kiln::debug {

// "{type}: {str(e)}" of the pending exception, which is cleared; the type
// is its qualified name when `qualified`. A failing str() gives
// "<exception str() failed>" after the colon.
std::string take_error_text(bool qualified);

PyObject* text_to_py(std::string_view text);

// module.attr as a new reference; null with the error set.
PyObject* import_attr(const char* module, const char* attr);

// The start byte of each instruction of `code` compiled as "<module>" by
// the module's Compiler, in instruction order, followed by those of the
// functions it defines (their code objects are among its constants), so
// that a line inside a function body finds its first instruction too.
std::optional<std::vector<std::uint32_t>> compiled_line_table(PyObject* code);

// The VM breakpoint offsets of `lines`: the start byte of the first
// instruction of each line (so an indented line is hit too), and each
// line's first byte.
std::set<std::uint32_t> place_breakpoints(const std::set<std::uint32_t>& lines, tools::SourceMap& map,
                                          const std::vector<std::uint32_t>& line_table);

// The line-start offsets of `lines` that the map has (not line 0, not past
// the end).
std::set<std::uint32_t> line_start_offsets(const std::set<std::uint32_t>& lines, tools::SourceMap& map);

// Creates the pause callback over the channel ends and installs it on the
// native VM `vm`, then adds every offset as a VM breakpoint.
bool install_debug_callback(PyObject* vm, CommandReceiver commands, EventSender events, std::string source,
                            std::string filename, const std::set<std::uint32_t>& offsets);

// Calls vm.add_debug_breakpoint / remove_debug_breakpoint with `offset`.
bool call_vm_breakpoint(PyObject* vm, bool add, std::uint32_t offset);

}  // namespace brisel::kiln::debug
