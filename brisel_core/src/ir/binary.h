// The compact binary form of IR trees (encoding/compact.h primitives):
// a node is its variant index as a varint followed by its fields in
// declaration order, with no field names. Op writes its opcode as value - 1;
// Op and Call offsets are unsigned varints, Ref offsets zigzag; a Dict pair
// is a two-element sequence (the byte 2, key, value); a keyword map is a
// count followed by key text and node per entry in insertion order;
// optional fields are 0, or 1 and the item. The walk is iterative.
//
// The system only writes this form; the bytes are an opaque record of a
// compiled definition.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "brisel_core/src/ir/ir.h"

namespace brisel::ir {

// Appends the encoding of `node`. Writing into a growable buffer cannot fail.
void serialize_ir_binary(const IR& node, std::vector<std::uint8_t>& out);
// Appends a sequence of nodes: the count, then each node.
void serialize_ir_binary_seq(std::span<const IR> nodes, std::vector<std::uint8_t>& out);

}  // namespace brisel::ir
