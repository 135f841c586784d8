/*
 * Builds a compact JSON value from an IR tree, using plain JSON where it can and short tags
 * elsewhere. The walk drives PureVisitor, which feeds a ValueBuilder: enter writes leaves whole or
 * opens a container, field adds keys, and leave closes what enter left open. Details at their
 * default are dropped, such as a false tail or a zero position, and a Ref keeps only its name. The
 * text functions format the same value and differ only in layout.
 */
#include "brisel_core/src/ir/pure.h"

#include <cmath>

#include "brisel_core/src/ir/walk.h"
#include "brisel_core/src/json/builder.h"

namespace brisel::ir {

namespace {

// Gives the tag for kinds written as an object with one key over an array of children, so a List
// of 1 and 2 becomes {"list":[1,2]}. Null means the kind is not wrapped; enter and leave both ask
// here, which keeps their brackets in step.
const char* pure_wrapper_name(Kind k) {
  switch (k) {
    case Kind::List: return "list";
    case Kind::Program: return "program";
    case Kind::Set: return "set";
    case Kind::PatternOr: return "pat_or";
    case Kind::PatternTuple: return "pat_tuple";
    case Kind::Dict: return "dict";
    case Kind::Slice: return "slice";
    default: return nullptr;
  }
}

struct PureVisitor : WalkVisitor {
  json::ValueBuilder& b;
  explicit PureVisitor(json::ValueBuilder& builder) : b(builder) {}

  void tagged_text(const char* tag, const std::string& text) {
    b.begin_object();
    b.key(tag);
    b.string(text);
    b.end_object();
  }

  void enter(const IR& n) {
    const Kind k = n.kind();
    if (const char* wrapper = pure_wrapper_name(k)) {
      b.begin_object();
      b.key(wrapper);
      b.begin_array();
      return;
    }
    switch (k) {
      case Kind::Int: b.integer(n.get<Int>().value); return;
      case Kind::Float: {
        const double v = n.get<Float>().value;
        // JSON has no number for NaN or the infinities, so they become null, the same output as a
        // None node.
        if (std::isfinite(v)) b.number(v);
        else b.null();
        return;
      }
      case Kind::String: b.string(n.get<String>().value); return;
      case Kind::Bytes: {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (std::uint8_t byte : n.get<Bytes>().value) {
          // High half first, two lowercase digits per byte: 175 gives 10 and 15, written as "af".
          // Empty bytes give an empty string under the tag.
          hex.push_back(kHex[byte >> 4]);
          hex.push_back(kHex[byte & 15]);
        }
        tagged_text("bytes", hex);
        return;
      }
      case Kind::Bool: b.boolean(n.get<Bool>().value); return;
      case Kind::None: b.null(); return;
      case Kind::Decimal: tagged_text("decimal", n.get<Decimal>().value); return;
      case Kind::Imaginary: tagged_text("imaginary", n.get<Imaginary>().value); return;
      case Kind::Identifier: tagged_text("id", n.get<Identifier>().name); return;
      case Kind::Ref: tagged_text("ref", n.get<Ref>().name); return;
      case Kind::PatternVar: tagged_text("pat_var", n.get<PatternVar>().name); return;
      case Kind::PatternWildcard: b.string("_"); return;
      // A tuple is the kind that takes the bare array; a List carries a tag, which keeps the two
      // apart.
      case Kind::Tuple: b.begin_array(); return;
      case Kind::Op:
      case Kind::Call: b.begin_object(); return;
      case Kind::PatternLiteral:
        // The object stays open with its key waiting: the child visited next supplies the value,
        // and leave closes the object.
        b.begin_object();
        b.key("pat_lit");
        return;
      // Everything is read from the node and both objects are closed here, so leave has no case
      // for this kind. The same holds for PatternEnum below.
      case Kind::PatternStruct: {
        const auto& p = n.get<PatternStruct>();
        b.begin_object();
        b.key("pat_struct");
        b.begin_object();
        b.key("fields");
        b.begin_array();
        for (const auto& f : p.fields) b.string(f);
        b.end_array();
        b.key("name");
        b.string(p.name);
        b.key("variant");
        if (p.variant) b.string(*p.variant);
        else b.null();
        b.end_object();
        b.end_object();
        return;
      }
      case Kind::PatternEnum: {
        const auto& p = n.get<PatternEnum>();
        b.begin_object();
        b.key("pat_enum");
        b.begin_object();
        b.key("enum");
        b.string(p.enum_name);
        b.key("variant");
        b.string(p.variant_name);
        b.end_object();
        b.end_object();
        return;
      }
      // Left open so that field can add the target, operator and operand keys beside this one;
      // leave closes it.
      case Kind::Broadcast:
        b.begin_object();
        b.key("broadcast");
        b.string(broadcast_type_name(n.get<Broadcast>().broadcast_type));
        return;
      default: return;
    }
  }

  void field(const IR& n, Field f) {
    switch (f) {
      case Field::OpOpcode:
        b.key("op");
        b.string(ir_opcode_name(n.get<Op>().opcode));
        return;
      case Field::OpArgs:
      case Field::CallArgs:
        b.key("args");
        b.begin_array();
        return;
      case Field::OpKwargs:
      case Field::CallKwargs:
        b.key("kwargs");
        b.begin_object();
        return;
      // The key appears only when the flag is true, so a reader must take a missing "tail" as
      // false.
      case Field::OpTail:
        if (n.get<Op>().tail) tail();
        return;
      case Field::CallTail:
        if (n.get<Call>().tail) tail();
        return;
      // Both offsets go out together when the end field comes up; the start field falls to the
      // default case and writes nothing by itself.
      case Field::OpEndByte: pos(n.get<Op>().start_byte, n.get<Op>().end_byte); return;
      case Field::CallEndByte: pos(n.get<Call>().start_byte, n.get<Call>().end_byte); return;
      case Field::CallFunc: b.key("call"); return;
      case Field::BroadcastTarget:
        // An absent child is never entered, so writing its key would leave the key without a
        // value. Key and child are left out together.
        if (ir_field_optional(n, f)) b.key("target");
        return;
      case Field::BroadcastOperator: b.key("operator"); return;
      case Field::BroadcastOperand:
        if (ir_field_optional(n, f)) b.key("operand");
        return;
      default: return;
    }
  }

  void tail() {
    b.key("tail");
    b.boolean(true);
  }
  void pos(std::uint64_t start, std::uint64_t end) {
    // Only a pair of zeros counts as no position: 0 and 5 still gives "pos":[0,5].
    if (start == 0 && end == 0) return;
    b.key("pos");
    b.begin_array();
    b.unsigned_integer(start);
    b.unsigned_integer(end);
    b.end_array();
  }

  void item(const IR& n, Field f, std::size_t i) {
    switch (ir_field_shape(n.kind(), f)) {
      case FieldShape::Kwargs: b.key(ir_field_kwargs(n, f)[i].key); break;
      // Makes one inner array per pair, so a Dict entry becomes a [key, value] element of the
      // array that enter opened.
      case FieldShape::Pairs: b.begin_array(); break;
      default: break;
    }
  }
  void item_end(const IR& n, Field f, std::size_t) {
    if (ir_field_shape(n.kind(), f) == FieldShape::Pairs) b.end_array();
  }
  // Closes just the containers that field opened. Children of wrapped kinds and tuples sit in an
  // array that belongs to enter, so closing it here would unbalance the builder.
  void field_end(const IR&, Field f) {
    switch (f) {
      case Field::OpArgs:
      case Field::CallArgs: b.end_array(); return;
      case Field::OpKwargs:
      case Field::CallKwargs: b.end_object(); return;
      default: return;
    }
  }
  void leave(const IR& n) {
    const Kind k = n.kind();
    if (pure_wrapper_name(k)) {
      // The array was opened last, inside the object, so it has to close first.
      b.end_array();
      b.end_object();
      return;
    }
    switch (k) {
      case Kind::Tuple: b.end_array(); return;
      case Kind::Op:
      case Kind::Call:
      case Kind::PatternLiteral:
      case Kind::Broadcast: b.end_object(); return;
      default: return;
    }
  }
};

}  // namespace

json::Value ir_to_compact_value(const IR& node) {
  json::ValueBuilder builder;
  PureVisitor v(builder);
  walk_ir(node, v);
  // The value is taken only after the walk has returned, when each opened container has been
  // closed.
  return builder.take();
}

std::string compact_json_pretty(const IR& node) {
  return json::to_text(ir_to_compact_value(node), json::Layout::Indented);
}

std::string compact_json(const IR& node) {
  return json::to_text(ir_to_compact_value(node), json::Layout::Minified);
}

}  // namespace brisel::ir
