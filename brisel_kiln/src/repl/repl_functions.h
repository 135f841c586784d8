// The module functions that interactive front ends call: `process_input`
// (one input at a chosen depth: syntax tree, IR, analysed IR or a run),
// `parse_repl_command`, `repl_exit_message`, `should_continue_multiline`,
// `preprocess_multiline` and `extract_name_from_error`. The line logic is
// brisel_tools/src/continuation.h, shared with the debugger console.
#pragma once

struct _object;
typedef struct _object PyObject;
struct PyMethodDef;

namespace brisel::kiln::repl {

// Entries of the module's function table, in the module's order.
extern PyMethodDef should_continue_multiline_def;
extern PyMethodDef preprocess_multiline_def;
extern PyMethodDef parse_repl_command_def;
extern PyMethodDef repl_exit_message_def;
extern PyMethodDef extract_name_from_error_def;

// Adds `process_input` to the module: 0, or -1 with the Python error set.
int register_repl(PyObject* module);

}  // namespace brisel::kiln::repl
