// The module functions that write Python IR as JSON and read it back:
// ir_to_json, ir_to_json_pretty, ir_to_json_compact,
// ir_to_json_compact_pretty and ir_from_json.
#pragma once

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::ir {

// Adds the five functions to the module in that order. 0, or -1 with the
// Python error of the first failure set.
int register_ir_json(PyObject* module);

}  // namespace brisel::kiln::ir
