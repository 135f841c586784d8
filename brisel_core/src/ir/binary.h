// The compact binary form of IR trees (encoding/compact.h primitives):
// a node is its variant index as a varint followed by its fields in
// declaration order, with no field names. Op writes its opcode as value - 1;
// Op and Call offsets are unsigned varints, Ref offsets zigzag; a Dict pair
// is a two-element sequence (the byte 2, key, value); a keyword map is a
// count followed by key text and node per entry in insertion order;
// optional fields are 0, or 1 and the item. The walk is iterative.
//
// The bytes record a compiled definition; ND worker processes read them
// back to rebuild the function. Reading checks every index, opcode and
// count, and refuses trees nested deeper than kMaxBinaryIrDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/ir/ir.h"

namespace brisel::ir {

// Appends the encoding of `node`. Writing into a growable buffer cannot fail.
void serialize_ir_binary(const IR& node, std::vector<std::uint8_t>& out);
// Appends a sequence of nodes: the count, then each node.
void serialize_ir_binary_seq(std::span<const IR> nodes, std::vector<std::uint8_t>& out);

inline constexpr std::size_t kMaxBinaryIrDepth = 1000;

// One node from the decoder's position (the position moves past it). An
// opcode or broadcast kind that names nothing is an invalid variant.
encoding::DecodeResult<IR> deserialize_ir_binary(encoding::Decoder& in);
// A sequence written by serialize_ir_binary_seq.
encoding::DecodeResult<Nodes> deserialize_ir_binary_seq(encoding::Decoder& in);

}  // namespace brisel::ir
