#include "brisel_kiln/src/pipeline/compile.h"

#include "brisel_kiln/src/pipeline/executor.h"
#include "brisel_kiln/src/vm/unified_compiler/unified_compiler.h"
#include "brisel_kiln/src/vm/value/error_convert.h"

namespace brisel::kiln::pipeline {

// The standalone compiler first; a unit it refuses with an unsupported
// literal goes to the unified compiler (vm/unified_compiler). A failure is
// the text of the Python exception the compile step raised ("Type: message").
brisel::Result<vm::SharedCode, std::string> compile_pipeline_ir(const brisel::ir::IR& ir,
                                                                std::shared_ptr<const void> keep) {
  vm::UnifiedCompiler fallback;
  vm::SharedCode code = vm::compile_pipeline_ir(fallback, ir, std::move(keep));
  if (!code) return brisel::unexpected(vm::take_python_error_text("RuntimeError: compilation failed"));
  return code;
}

}  // namespace brisel::kiln::pipeline
