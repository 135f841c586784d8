// The standalone compiler's output as a `CodeObject`: its constants,
// defaults and pattern literals become VM words (vm/plugin_values.h,
// pure_value_to_py), and each function value among the constants, an index
// into the unit's function list, becomes the nested code as a `CodeObject`
// instance, converted the same way.
#pragma once

#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_vm/src/compiler/pure_compiler.h"

namespace brisel::kiln::vm {

// Null with a Python error set when any value does not convert. Needs the
// interpreter lock.
SharedCode code_object_from_pure(standalone::PureCode& code, std::vector<standalone::PureCode>& functions);

}  // namespace brisel::kiln::vm
