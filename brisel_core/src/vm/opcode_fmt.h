// {fmt} support for `VMOpCode`: an opcode prints as its member name
// ("LoadConst"), nothing around it.
#pragma once

#include <fmt/format.h>

#include "brisel_core/src/vm/opcode.h"

template <>
struct fmt::formatter<brisel::vm::VMOpCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(brisel::vm::VMOpCode op, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brisel::vm::opcode_name(op), ctx);
  }
};
