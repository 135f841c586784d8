/*
 * Unpacks the library's version number, one byte each for the last two parts: 0x010203 gives
 * "1.2.3-r21", or "1.2.3-r21-avx" on a host with AVX.
 */
#include "brisel_core/src/jit/backend/backend_version.h"

#include <asmjit/core.h>
#include <fmt/format.h>

#include "brisel_core/src/jit/backend/function_builder.h"

namespace brisel::jit::backend {

namespace {
constexpr int kCodegenRevision = 21;
}

std::string backend_version() {
  constexpr unsigned v = ASMJIT_LIBRARY_VERSION;
  return fmt::format("{}.{}.{}-r{}{}", v >> 16, (v >> 8) & 0xFF, v & 0xFF, kCodegenRevision, host_has_avx() ? "-avx" : "");
}

}  // namespace brisel::jit::backend
