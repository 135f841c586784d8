// {fmt} support for IROpCode and BroadcastType: each prints as its name
// ("OpIf", "NDMap"), nothing around it.
#pragma once

#include <fmt/format.h>

#include "brisel_core/src/ir/opcode.h"

template <>
struct fmt::formatter<brisel::ir::IROpCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(brisel::ir::IROpCode op, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brisel::ir::ir_opcode_name(op), ctx);
  }
};

template <>
struct fmt::formatter<brisel::ir::BroadcastType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(brisel::ir::BroadcastType type, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brisel::ir::broadcast_type_name(type), ctx);
  }
};
