/*
 * Writes an IR tree as JSON text by turning the events of walk_ir directly into calls on a
 * json::Writer, with no JSON value built in between. A node becomes an object with its kind name
 * as the one key, except None and PatternWildcard, which are bare strings. What enter, field and
 * item open must be closed by leave, field_end and item_end, or the output is malformed. Both
 * sides decide from the node's kind and the field's shape, so the visitor keeps no stack of open
 * brackets.
 */
#include "brisel_core/src/ir/json.h"
#include "brisel_core/src/ir/walk.h"

namespace brisel::ir {

namespace {

struct JsonFormVisitor : WalkVisitor {
  json::Writer& w;
  explicit JsonFormVisitor(json::Writer& writer) : w(writer) {}

  void enter(const IR& n) {
    const Kind k = n.kind();
    if (k == Kind::None || k == Kind::PatternWildcard) {
      w.string(kind_name(k));
      return;
    }
    w.begin_object();
    w.key(kind_name(k));
    // The value under the kind name is an object for kinds with named fields, an array for Ref,
    // and otherwise the bare field value. An Int of 5 thus has its kind name as key and 5 as
    // value, with no inner brackets.
    if (has_named_fields(k)) w.begin_object();
    else if (k == Kind::Ref) w.begin_array();
  }

  void field(const IR& n, Field f) {
    const Kind k = n.kind();
    if (has_named_fields(k)) w.key(ir_field_name(f));
    switch (ir_field_shape(k, f)) {
      case FieldShape::Nodes:
      case FieldShape::Pairs: w.begin_array(); return;
      case FieldShape::Kwargs: w.begin_object(); return;
      case FieldShape::Node: return;
      case FieldShape::OptionalNode:
        // The key is already out and needs a value, so an absent child is written as null here; a
        // present one writes itself when the walk enters it.
        if (!ir_field_optional(n, f)) w.null();
        return;
      case FieldShape::Scalar: break;
    }
    switch (f) {
      case Field::Value:
        switch (k) {
          case Kind::Int: w.integer(n.get<Int>().value); return;
          case Kind::Float: w.number(n.get<Float>().value); return;
          case Kind::Bool: w.boolean(n.get<Bool>().value); return;
          case Kind::String: w.string(n.get<String>().value); return;
          case Kind::Decimal: w.string(n.get<Decimal>().value); return;
          case Kind::Imaginary: w.string(n.get<Imaginary>().value); return;
          case Kind::Identifier: w.string(n.get<Identifier>().name); return;
          case Kind::PatternVar: w.string(n.get<PatternVar>().name); return;
          case Kind::Bytes:
            w.begin_array();
            for (std::uint8_t b : n.get<Bytes>().value) w.unsigned_integer(b);
            w.end_array();
            return;
          default: return;
        }
      case Field::OpOpcode: w.string(ir_opcode_name(n.get<Op>().opcode)); return;
      case Field::OpTail: w.boolean(n.get<Op>().tail); return;
      case Field::OpStartByte: w.unsigned_integer(n.get<Op>().start_byte); return;
      case Field::OpEndByte: w.unsigned_integer(n.get<Op>().end_byte); return;
      case Field::CallStartByte: w.unsigned_integer(n.get<Call>().start_byte); return;
      case Field::CallEndByte: w.unsigned_integer(n.get<Call>().end_byte); return;
      case Field::CallTail: w.boolean(n.get<Call>().tail); return;
      case Field::RefName: w.string(n.get<Ref>().name); return;
      case Field::RefStart: w.integer(n.get<Ref>().start); return;
      case Field::RefEnd: w.integer(n.get<Ref>().end); return;
      case Field::PatternStructName: w.string(n.get<PatternStruct>().name); return;
      case Field::PatternStructVariant: {
        const auto& v = n.get<PatternStruct>().variant;
        if (v) w.string(*v);
        else w.null();
        return;
      }
      // These are plain strings, not child nodes, so the array is opened and closed here. The
      // field's shape is Scalar, which keeps field_end from closing it again.
      case Field::PatternStructFields:
        w.begin_array();
        for (const auto& s : n.get<PatternStruct>().fields) w.string(s);
        w.end_array();
        return;
      case Field::PatternEnumEnumName: w.string(n.get<PatternEnum>().enum_name); return;
      case Field::PatternEnumVariantName: w.string(n.get<PatternEnum>().variant_name); return;
      case Field::BroadcastKind: w.string(broadcast_type_name(n.get<Broadcast>().broadcast_type)); return;
      default: return;
    }
  }

  void item(const IR& n, Field f, std::size_t i) {
    switch (ir_field_shape(n.kind(), f)) {
      case FieldShape::Kwargs: w.key(ir_field_kwargs(n, f)[i].key); break;
      // Each pair gets its own array inside the field's array, and item_end closes it.
      case FieldShape::Pairs: w.begin_array(); break;
      default: break;
    }
  }
  void item_end(const IR& n, Field f, std::size_t) {
    if (ir_field_shape(n.kind(), f) == FieldShape::Pairs) w.end_array();
  }
  void field_end(const IR& n, Field f) {
    switch (ir_field_shape(n.kind(), f)) {
      case FieldShape::Nodes:
      case FieldShape::Pairs: w.end_array(); break;
      case FieldShape::Kwargs: w.end_object(); break;
      default: break;
    }
  }
  // Closes in reverse order: the inner object or array first, then the outer object. The two
  // bare-string kinds opened nothing, so they must return before any closing call.
  void leave(const IR& n) {
    const Kind k = n.kind();
    if (k == Kind::None || k == Kind::PatternWildcard) return;
    if (has_named_fields(k)) w.end_object();
    else if (k == Kind::Ref) w.end_array();
    w.end_object();
  }
};

}  // namespace

void write_ir_json(json::Writer& writer, const IR& node) {
  JsonFormVisitor v(writer);
  walk_ir(node, v);
}

void serialize_ir_json(const IR& node, std::string& out) {
  json::Writer w(out, json::Layout::Minified);
  write_ir_json(w, node);
}

void serialize_ir_json_pretty(const IR& node, std::string& out) {
  json::Writer w(out, json::Layout::Indented);
  write_ir_json(w, node);
}

}  // namespace brisel::ir
