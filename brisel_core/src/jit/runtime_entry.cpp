/*
 * Unboxes 64-bit words for generated code, telling types apart by the quiet-NaN bits above a
 * 47-bit payload.
 */
#include "brisel_core/src/jit/runtime_entry.h"

#include <cstring>

std::uintptr_t brisel_small_int_run = 0;
std::uint64_t brisel_loop_heads = 0;

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kPayloadMask = 0x7FFFFFFFFFFF;
constexpr std::uint64_t kTagMask = 0x7FFF800000000000;
constexpr std::uint64_t kIntTag = 0x7FF8000000000000;

std::int64_t sign_extend_payload(std::uint64_t word) {
  std::uint64_t p = word & kPayloadMask;
  // Payload 0x7FFFFFFFFFFF has bit 46 set, so filling the bits above it gives -1.
  return static_cast<std::int64_t>((p & 0x400000000000) ? (p | 0xFFFF800000000000) : p);
}

}  // namespace

std::int64_t brisel_unbox_int(std::uint64_t word) {
  // The marker's tag bits are all set, unlike an Int's, so without this test it would give 0.
  if (word == kAllOnes) return -1;
  if ((word & kTagMask) == kIntTag) return sign_extend_payload(word);
  return 0;
}

double brisel_unbox_float(std::uint64_t word) {
  if ((word & kIntTag) == kIntTag) return 0.0;
  double d;
  std::memcpy(&d, &word, sizeof d);
  return d;
}

std::uint64_t brisel_call_builtin(std::uint64_t id, std::uint64_t arg0, std::uint64_t, std::uint64_t) {
  if ((id & 0xFF) != 0) return kAllOnes;
  // The tag is not checked here, so arg0 must be a boxed Int.
  double d = static_cast<double>(sign_extend_payload(arg0));
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}
