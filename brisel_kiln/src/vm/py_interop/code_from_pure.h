// Code objects from the standalone compiler's records. Constants and
// defaults go through pure_value_to_py; a function constant that indexes the
// unit's function table becomes a Python `CodeObject` instance holding that
// entry's converted code (converted once, here, not on every call), which the
// loop reads back with code_object_from_py at one share's cost. Everything
// else is copied, the encoded function body shared.
#pragma once

#include <optional>
#include <span>

#include "brisel_core/src/vm/compiled_pattern.h"
#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_kiln/src/vm/frame/code_object.h"

namespace brisel::kiln::vm {

using PureFunctions = std::span<const standalone::PureCode>;

// The converted code with its bounds but not its hot form (share() makes
// that), or none with a Python error set (whatever was converted is
// released).
std::optional<CodeObject> code_object_from_pure(const standalone::PureCode& code, PureFunctions functions);

// code_object_from_pure over a unit the caller gives up: the unit's code
// and each function's, their tables moved out of the records (left empty)
// instead of copied when no function is named twice (no compile names one
// twice), copied otherwise.
std::optional<CodeObject> code_object_from_unit(standalone::PureUnit& unit);

// A standalone pattern with its literals converted (owned by the result), or
// none with a Python error set.
std::optional<VmPattern> pattern_from_pure(const brisel::vm::CompiledPattern<standalone::PureValue>& pattern,
                                           PureFunctions functions);

}  // namespace brisel::kiln::vm
