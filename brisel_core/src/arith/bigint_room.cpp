#include "brisel_core/src/arith/bigint_room.h"

#include <cstdlib>

namespace brisel::arith {

bool bigint_room(std::uint64_t bits) {
  // Below 8 Mbit (1 MiB) a number costs less than the rest of a run.
  constexpr std::uint64_t kAskFrom = std::uint64_t{1} << 23;
  if (bits < kAskFrom) return true;
  // The result, and five times as much for GMP's temporaries: a copy of an
  // operand that is also the destination, and the transform buffers of its
  // large multiplications (about twice the result for each operand).
  constexpr std::uint64_t kFactor = 6;
  if (bits / 8 > (std::uint64_t{1} << 46) / kFactor) return false;
  const std::uint64_t bytes = bits / 8 * kFactor;
  // A block this large is mapped on its own and unmapped by free, so the
  // probe leaves the address space as it found it.
  void* probe = std::malloc(static_cast<std::size_t>(bytes));
  if (!probe) return false;
  std::free(probe);
  return true;
}

}  // namespace brisel::arith
