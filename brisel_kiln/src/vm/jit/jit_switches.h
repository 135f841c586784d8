// The two switches of the JIT on a VM.
#pragma once

#include <cstdint>

#include "brisel_kiln/src/vm/frame/vm.h"

namespace brisel::kiln::vm {

// Switches the JIT on: the hot counters start again from nothing with
// `threshold`; the recorder is made when the VM has none. Compiled code and
// a JIT state the VM already has stay.
void enable_jit(VM& vm, std::uint32_t threshold);

// Switches the JIT off: the hot counters start again with the default
// threshold, the recorder is back to its fresh state, an open recording is
// dropped, and the JIT state with all compiled code goes (under the JIT
// lock).
void disable_jit(VM& vm);

}  // namespace brisel::kiln::vm
