#include "brisel_core/src/jit/backend/backend_version.h"

#include <asmjit/core.h>
#include <fmt/format.h>

namespace brisel::jit::backend {

namespace {
constexpr int kCodegenRevision = 14;
}

bool host_has_avx() {
  static const bool has = asmjit::CpuInfo::host().hasFeature(asmjit::CpuFeatures::X86::kAVX);
  return has;
}

std::string backend_version() {
  constexpr unsigned v = ASMJIT_LIBRARY_VERSION;
  return fmt::format("{}.{}.{}-r{}{}", v >> 16, (v >> 8) & 0xFF, v & 0xFF, kCodegenRevision, host_has_avx() ? "-avx" : "");
}

}  // namespace brisel::jit::backend
