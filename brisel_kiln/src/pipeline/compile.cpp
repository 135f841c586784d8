#include "brisel_kiln/src/pipeline/compile.h"

#include "brisel_vm/src/compiler/pure_compiler.h"

namespace brisel::kiln::pipeline {

namespace {

// The fallback for units the standalone compiler refuses with an
// unsupported literal. No unified compiler is linked into this module, so
// such a unit fails with the standalone compiler's own error.
brisel::Result<vm::SharedCode, std::string> compile_unified(const brisel::ir::IR&,
                                                            const brisel::vm::CompileError& why) {
  return brisel::unexpected(why.display());
}

// The VM's code object for a standalone unit. The VM has no converter from
// standalone code records, so every compiled unit is refused here.
brisel::Result<vm::SharedCode, std::string> to_vm_code(const standalone::PureUnit&) {
  return brisel::unexpected(std::string("NotImplementedError: standalone code records have no VM code form"));
}

}  // namespace

brisel::Result<vm::SharedCode, std::string> compile_pipeline_ir(const brisel::ir::IR& ir) {
  standalone::PureCompiler compiler;
  auto unit = compiler.compile(ir);
  if (!unit) {
    if (unit.error().kind == brisel::vm::ErrorKind::UnsupportedLiteral) return compile_unified(ir, unit.error());
    return brisel::unexpected(unit.error().display());
  }
  return to_vm_code(*unit);
}

}  // namespace brisel::kiln::pipeline
