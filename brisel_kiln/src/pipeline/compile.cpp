#include "brisel_kiln/src/pipeline/compile.h"

#include <memory>
#include <utility>

#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_kiln/src/pipeline/executor.h"
#include "brisel_kiln/src/vm/py_interop/code_from_pure.h"

namespace brisel::kiln::pipeline {

namespace {

// "Type: message" with the Python exception type of the failure: an
// unsupported construct is a NotImplementedError.
std::string error_text(const brisel::vm::CompileError& e) {
  if (e.kind == brisel::vm::ErrorKind::NotImplemented) return "NotImplementedError: " + e.message;
  return e.display();
}

// The fallback for units the standalone compiler refuses with an
// unsupported literal. No unified compiler is linked into this module, so
// such a unit fails with the standalone compiler's own error.
brisel::Result<vm::SharedCode, std::string> compile_unified(const brisel::ir::IR&,
                                                            const brisel::vm::CompileError& why) {
  return brisel::unexpected(error_text(why));
}

// The VM's code object for a standalone unit; a failed conversion is the
// Python error's text.
brisel::Result<vm::SharedCode, std::string> to_vm_code(const standalone::PureUnit& unit) {
  auto code = vm::code_object_from_pure(unit.code, unit.functions);
  if (!code) return brisel::unexpected(take_python_error_text("RuntimeError: code conversion failed"));
  return std::make_shared<vm::CodeObject>(std::move(*code));
}

}  // namespace

brisel::Result<vm::SharedCode, std::string> compile_pipeline_ir(const brisel::ir::IR& ir) {
  standalone::PureCompiler compiler;
  auto unit = compiler.compile(ir);
  if (!unit) {
    if (unit.error().kind == brisel::vm::ErrorKind::UnsupportedLiteral) return compile_unified(ir, unit.error());
    return brisel::unexpected(error_text(unit.error()));
  }
  return to_vm_code(*unit);
}

}  // namespace brisel::kiln::pipeline
