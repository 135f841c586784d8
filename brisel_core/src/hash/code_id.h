// The stable text id of a compiled code object: "fn_" and a SipHash-1-3
// (zero key) of its instructions, name and parameter count, in lower-case
// hex. Constants, local names and the line table do not take part, so the
// id is the same in every process and run for the same code.
//
// The VM wraps this for its code objects:
//   FunctionHashBuilder b;
//   for (auto& ins : code.bytecode) b.add_instruction(uint8_t(ins.op), ins.arg);
//   return b.finish(code.name, code.nargs);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisel_core/src/hash/siphash.h"

namespace brisel::hash {

class FunctionHashBuilder {
 public:
  // The opcode byte, then the argument little-endian; no count before them.
  void add_instruction(std::uint8_t opcode, std::uint32_t arg) {
    h_.write_u8(opcode);
    h_.write_u32(arg);
  }
  // Name bytes, 0xFF, nargs as 8 little-endian bytes; returns "fn_<hex>".
  std::string finish(std::string_view name, std::uint64_t nargs);

 private:
  SipHasher13 h_{0, 0};
};

}  // namespace brisel::hash
