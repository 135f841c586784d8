// The back end's version text: the code generator library's version and the
// revision of our code generation over it, and "-avx" where the code uses
// AVX instructions (a processor that has them: code cached there must not
// run on one without). The code cache's namespace holds it, so that code
// made by another build is never reused. Raise the revision whenever
// generated code changes for the same trace.
#pragma once

#include <string>

namespace brisel::jit::backend {

std::string backend_version();

}  // namespace brisel::jit::backend
