// Whether memory for a big integer result can be had, asked before GMP
// starts: GMP has no way to report a failed allocation (it prints "GNU MP:
// Cannot allocate memory" and aborts the process), so every operation that
// can grow a number asks first and fails with MemoryError instead.
#pragma once

#include <cstdint>

namespace brisel::arith {

// True when a result of `bits` bits, and the scratch space GMP may take
// beside it, fit in the memory the process can still obtain. Small results
// are not asked about: their blocks come from memory any run needs anyway.
bool bigint_room(std::uint64_t bits);

}  // namespace brisel::arith
