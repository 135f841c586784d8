#include "brisel_core/src/ir/binary.h"

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/ir/walk.h"

namespace brisel::ir {

namespace {

struct BinaryVisitor : WalkVisitor {
  encoding::Encoder& e;
  explicit BinaryVisitor(encoding::Encoder& enc) : e(enc) {}

  void enter(const IR& n) { e.variant_index(static_cast<std::uint32_t>(n.kind())); }

  void field(const IR& n, Field f) {
    switch (f) {
      case Field::Value:
        switch (n.kind()) {
          case Kind::Int: e.signed_int(n.get<Int>().value); return;
          case Kind::Float: e.f64(n.get<Float>().value); return;
          case Kind::Bool: e.boolean(n.get<Bool>().value); return;
          case Kind::String: e.text(n.get<String>().value); return;
          case Kind::Decimal: e.text(n.get<Decimal>().value); return;
          case Kind::Imaginary: e.text(n.get<Imaginary>().value); return;
          case Kind::Identifier: e.text(n.get<Identifier>().name); return;
          case Kind::PatternVar: e.text(n.get<PatternVar>().name); return;
          case Kind::Bytes: e.bytes(n.get<Bytes>().value); return;
          case Kind::Dict: e.length(n.get<Dict>().entries.size()); return;
          case Kind::PatternLiteral: return;
          default: e.length(ir_field_nodes(n, f).size()); return;  // node sequences
        }
      case Field::OpOpcode: e.varint(static_cast<unsigned>(n.get<Op>().opcode) - 1); return;
      case Field::OpArgs:
      case Field::CallArgs: e.length(ir_field_nodes(n, f).size()); return;
      case Field::OpKwargs:
      case Field::CallKwargs: e.length(ir_field_kwargs(n, f).size()); return;
      case Field::OpTail: e.boolean(n.get<Op>().tail); return;
      case Field::OpStartByte: e.varint(n.get<Op>().start_byte); return;
      case Field::OpEndByte: e.varint(n.get<Op>().end_byte); return;
      case Field::CallStartByte: e.varint(n.get<Call>().start_byte); return;
      case Field::CallEndByte: e.varint(n.get<Call>().end_byte); return;
      case Field::CallTail: e.boolean(n.get<Call>().tail); return;
      case Field::RefName: e.text(n.get<Ref>().name); return;
      case Field::RefStart: e.signed_int(n.get<Ref>().start); return;
      case Field::RefEnd: e.signed_int(n.get<Ref>().end); return;
      case Field::PatternStructName: e.text(n.get<PatternStruct>().name); return;
      case Field::PatternStructVariant: {
        const auto& v = n.get<PatternStruct>().variant;
        e.optional_tag(v.has_value());
        if (v) e.text(*v);
        return;
      }
      case Field::PatternStructFields: {
        const auto& fields = n.get<PatternStruct>().fields;
        e.length(fields.size());
        for (const auto& s : fields) e.text(s);
        return;
      }
      case Field::PatternEnumEnumName: e.text(n.get<PatternEnum>().enum_name); return;
      case Field::PatternEnumVariantName: e.text(n.get<PatternEnum>().variant_name); return;
      case Field::BroadcastTarget:
      case Field::BroadcastOperand: e.optional_tag(ir_field_optional(n, f) != nullptr); return;
      case Field::BroadcastKind:
        e.byte(static_cast<std::uint8_t>(n.get<Broadcast>().broadcast_type));
        return;
      case Field::CallFunc:
      case Field::SliceStart:
      case Field::SliceStop:
      case Field::SliceStep:
      case Field::BroadcastOperator: return;
    }
  }

  void item(const IR& n, Field f, std::size_t i) {
    switch (ir_field_shape(n.kind(), f)) {
      case FieldShape::Kwargs: e.text(ir_field_kwargs(n, f)[i].key); break;
      case FieldShape::Pairs: e.length(2); break;
      default: break;
    }
  }
};

}  // namespace

void serialize_ir_binary(const IR& node, std::vector<std::uint8_t>& out) {
  encoding::Encoder enc(out);
  BinaryVisitor v(enc);
  walk_ir(node, v);
}

void serialize_ir_binary_seq(std::span<const IR> nodes, std::vector<std::uint8_t>& out) {
  encoding::Encoder(out).length(nodes.size());
  for (const IR& n : nodes) serialize_ir_binary(n, out);
}

}  // namespace brisel::ir
