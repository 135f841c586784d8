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
#include <memory>
#include <mutex>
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

// The bytes a compiler records for a function definition: the sequence
// [body, parameter list].
std::shared_ptr<const std::vector<std::uint8_t>> encode_definition(const IR& body, const IR& params);

// A function definition's IR kept to be written (encode_definition) when
// someone first asks for its bytes: most compiled functions are never frozen
// or sent to a worker, and writing each at its compile cost about half as
// much as compiling its body. `owner` holds the tree both nodes lie in,
// which nobody changes while it is held.
class DefinitionSource {
 public:
  DefinitionSource(std::shared_ptr<const void> owner, const IR* body, const IR* params)
      : owner_(std::move(owner)), body_(body), params_(params) {}
  // Written once, also when several threads ask at the same time.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes() const;

 private:
  std::shared_ptr<const void> owner_;
  const IR* body_;
  const IR* params_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// One node from the decoder's position (the position moves past it). An
// opcode or broadcast kind that names nothing is an invalid variant.
encoding::DecodeResult<IR> deserialize_ir_binary(encoding::Decoder& in);
// A sequence written by serialize_ir_binary_seq.
encoding::DecodeResult<Nodes> deserialize_ir_binary_seq(encoding::Decoder& in);

}  // namespace brisel::ir
