// The machine code of one compiled trace function, independent of where it
// will run: the bytes are position-independent (relative jumps and calls,
// no absolute address of their own), and every call out of them goes
// through an 8-byte import slot inside the bytes, filled with the callee's
// address when the code is loaded (code_memory.h). So the same bytes can be
// stored and loaded again in another process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisel::jit::backend {

// The one shape of generated function: the caller's array of 64-bit words
// (boxed values by trace slot) and a recursion depth; one 64-bit word back.
using JitFn = std::uint64_t (*)(std::uint64_t* values, std::uint32_t depth);

// An import slot: the byte offset of an 8-byte word that must hold the
// address of the exported function `name`.
struct ImportSlot {
  std::string name;
  std::uint32_t offset = 0;
  friend bool operator==(const ImportSlot&, const ImportSlot&) = default;
};

struct MachineCode {
  std::vector<std::uint8_t> bytes;  // import slots zero
  std::vector<ImportSlot> imports;
  std::uint32_t entry = 0;  // offset of the function's first instruction
  friend bool operator==(const MachineCode&, const MachineCode&) = default;
};

}  // namespace brisel::jit::backend
