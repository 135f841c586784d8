// The Python faces of the console's command language and texts: the
// classes `DebugCommand` (the fifteen command kinds, one object each, kept
// for the process) and `ParsedDebugCommand` (what parse_debug_command
// returns), and the module functions that return the console's texts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel::kiln::debug {

PyTypeObject* type_object_DebugCommand();
PyTypeObject* type_object_ParsedDebugCommand();

extern PyMethodDef parse_debug_command_def;
extern PyMethodDef format_debug_help_def;
extern PyMethodDef format_debug_header_def;
extern PyMethodDef format_debug_pause_def;
extern PyMethodDef format_debug_vars_def;
extern PyMethodDef format_debug_backtrace_def;
extern PyMethodDef format_debug_unknown_command_def;

// A sequence (not a str) of (str, str) pairs; errors name `name`.
std::optional<std::vector<std::pair<std::string, std::string>>> text_pairs(PyObject* seq, const char* name);
// A sequence (not a str) of unsigned 32-bit integers.
std::optional<std::vector<std::uint32_t>> u32_sequence(PyObject* seq, const char* name);

}  // namespace brisel::kiln::debug
