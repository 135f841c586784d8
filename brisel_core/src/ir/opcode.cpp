/*
 * Converts opcodes and broadcast types to names and back through two constant tables. Opcodes
 * count from 1, so their table index is the value minus one; broadcast types count from 0 and
 * index directly. A value outside the range gives an empty name, and a failed lookup gives
 * nullopt.
 */
#include "brisel_core/src/ir/opcode.h"

#include <array>

namespace brisel::ir {

namespace {

constexpr std::array<std::string_view, kIROpCodeCount> kIROpCodeNames = {
#define BRISEL_IR_OPCODE_NAME(name) std::string_view(#name),
    BRISEL_IR_OPCODES(BRISEL_IR_OPCODE_NAME)
#undef BRISEL_IR_OPCODE_NAME
};

// Written by hand, so the order must follow the enumerator values: NDMap is 4 and stands at index
// 4.
constexpr std::array<std::string_view, kBroadcastTypeCount> kBroadcastTypeNames = {
    "Binary", "Unary", "If", "Lambda", "NDMap", "NDRecursion"};

}  // namespace

std::string_view ir_opcode_name(IROpCode op) {
  const unsigned v = static_cast<unsigned>(op);
  if (v == 0 || v > kIROpCodeCount) return {};
  return kIROpCodeNames[v - 1];
}

std::optional<IROpCode> ir_opcode_from_name(std::string_view name) {
  for (unsigned i = 0; i < kIROpCodeCount; ++i) {
    if (kIROpCodeNames[i] == name) return static_cast<IROpCode>(i + 1);
  }
  return std::nullopt;
}

std::optional<IROpCode> ir_opcode_from_value(unsigned value) {
  // The check must come before the cast: the enum is one byte wide, so 257 would otherwise wrap to
  // 1 and pass as Add.
  if (value == 0 || value > kIROpCodeCount) return std::nullopt;
  return static_cast<IROpCode>(value);
}

std::span<const std::string_view> ir_opcode_names() { return kIROpCodeNames; }

std::span<const std::string_view> broadcast_type_names() { return kBroadcastTypeNames; }

std::string_view broadcast_type_name(BroadcastType type) {
  const unsigned v = static_cast<unsigned>(type);
  if (v >= kBroadcastTypeCount) return {};
  return kBroadcastTypeNames[v];
}

std::optional<BroadcastType> broadcast_type_from_name(std::string_view name) {
  for (unsigned i = 0; i < kBroadcastTypeCount; ++i) {
    if (kBroadcastTypeNames[i] == name) return static_cast<BroadcastType>(i);
  }
  return std::nullopt;
}

std::optional<BroadcastType> broadcast_type_from_value(unsigned value) {
  if (value >= kBroadcastTypeCount) return std::nullopt;
  return static_cast<BroadcastType>(value);
}

}  // namespace brisel::ir
