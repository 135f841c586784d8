// The compile step of a pipeline run: IR to a shared code object.
#pragma once

#include <memory>
#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_kiln/src/vm/frame/code_object.h"

namespace brisel::kiln::pipeline {

// Compiles with the standalone compiler; a literal it cannot represent
// sends the same IR through the fallback compiler. The error text is the
// failure's Python exception type name, ": " and its message.
// `keep` holds the tree `ir` lies in for the functions' definitions
// (vm::compile_pipeline_ir).
brisel::Result<vm::SharedCode, std::string> compile_pipeline_ir(const brisel::ir::IR& ir,
                                                                std::shared_ptr<const void> keep = nullptr);

}  // namespace brisel::kiln::pipeline
