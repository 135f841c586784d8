// Switching a VM's trace JIT on and off. Either way the hot-loop counts
// start again: the VM gets a new, empty detector, with the given threshold
// when switched on and the default one when switched off; switching off
// also drops the recorder and the JIT state.
#pragma once

#include <cstdint>

namespace brisel::kiln::vm {

struct VM;

void enable_jit(VM& vm, std::uint32_t threshold);
void disable_jit(VM& vm);

}  // namespace brisel::kiln::vm
