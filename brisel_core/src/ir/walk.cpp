/*
 * Supplies the tables and accessors that drive walk_ir. The walker asks ir_fields for the order of
 * a node's fields and ir_field_shape for how to go down into each, then calls the accessor that
 * matches the shape. The child accessors return references or pointers into the node, so the tree
 * must stay alive and unchanged while a walk runs. The lists, the shapes and the accessors'
 * switches have to agree, since the accessors check nothing and fall back to a default case.
 */
#include "brisel_core/src/ir/walk.h"

#include <array>

namespace brisel::ir {

namespace {

constexpr Field kWalkValueField[] = {Field::Value};
constexpr Field kWalkOpFields[] = {Field::OpOpcode, Field::OpArgs,      Field::OpKwargs,
                                   Field::OpTail,   Field::OpStartByte, Field::OpEndByte};
constexpr Field kWalkRefFields[] = {Field::RefName, Field::RefStart, Field::RefEnd};
// The order here is the order in which visitors see the fields: for a Call the tail flag comes
// last, while for an Op it comes before the byte positions.
constexpr Field kWalkCallFields[] = {Field::CallFunc,      Field::CallArgs,    Field::CallKwargs,
                                     Field::CallStartByte, Field::CallEndByte, Field::CallTail};
constexpr Field kWalkPatternStructFields[] = {Field::PatternStructName, Field::PatternStructVariant,
                                              Field::PatternStructFields};
constexpr Field kWalkPatternEnumFields[] = {Field::PatternEnumEnumName,
                                            Field::PatternEnumVariantName};
constexpr Field kWalkSliceFields[] = {Field::SliceStart, Field::SliceStop, Field::SliceStep};
constexpr Field kWalkBroadcastFields[] = {Field::BroadcastTarget, Field::BroadcastOperator,
                                          Field::BroadcastOperand, Field::BroadcastKind};

}  // namespace

// The spans point at constants with static storage, so the walker can keep them in its frames. An
// empty span makes it go from enter straight to leave.
std::span<const Field> ir_fields(Kind kind) {
  switch (kind) {
    case Kind::None:
    case Kind::PatternWildcard: return {};
    case Kind::Op: return kWalkOpFields;
    case Kind::Ref: return kWalkRefFields;
    case Kind::Call: return kWalkCallFields;
    case Kind::PatternStruct: return kWalkPatternStructFields;
    case Kind::PatternEnum: return kWalkPatternEnumFields;
    case Kind::Slice: return kWalkSliceFields;
    case Kind::Broadcast: return kWalkBroadcastFields;
    // A kind without a case above is taken to have a single payload, so a new kind with several
    // fields needs its own list and case.
    default: return kWalkValueField;
  }
}

// The kind matters only for Field::Value, which many kinds share; the other fields determine their
// shape alone.
FieldShape ir_field_shape(Kind kind, Field field) {
  switch (field) {
    case Field::Value:
      switch (kind) {
        case Kind::List: case Kind::Program: case Kind::Tuple: case Kind::Set:
        case Kind::PatternOr: case Kind::PatternTuple:
          return FieldShape::Nodes;
        case Kind::Dict: return FieldShape::Pairs;
        case Kind::PatternLiteral: return FieldShape::Node;
        default: return FieldShape::Scalar;
      }
    case Field::OpArgs:
    case Field::CallArgs: return FieldShape::Nodes;
    case Field::OpKwargs:
    case Field::CallKwargs: return FieldShape::Kwargs;
    case Field::CallFunc:
    case Field::SliceStart:
    case Field::SliceStop:
    case Field::SliceStep:
    case Field::BroadcastOperator: return FieldShape::Node;
    case Field::BroadcastTarget:
    case Field::BroadcastOperand: return FieldShape::OptionalNode;
    // PatternStructFields also ends up here: the walker visits no children for it, and a visitor
    // must handle its content in field().
    default: return FieldShape::Scalar;
  }
}

std::string_view ir_field_name(Field field) {
  switch (field) {
    case Field::OpOpcode: return "opcode";
    case Field::OpArgs:
    case Field::CallArgs: return "args";
    case Field::OpKwargs:
    case Field::CallKwargs: return "kwargs";
    case Field::OpTail:
    case Field::CallTail: return "tail";
    case Field::OpStartByte:
    case Field::CallStartByte: return "start_byte";
    case Field::OpEndByte:
    case Field::CallEndByte: return "end_byte";
    case Field::CallFunc: return "func";
    case Field::PatternStructName: return "name";
    case Field::PatternStructVariant: return "variant";
    case Field::PatternStructFields: return "fields";
    case Field::PatternEnumEnumName: return "enum_name";
    case Field::PatternEnumVariantName: return "variant_name";
    case Field::SliceStart: return "start";
    case Field::SliceStop: return "stop";
    case Field::SliceStep: return "step";
    case Field::BroadcastTarget: return "target";
    case Field::BroadcastOperator: return "operator";
    case Field::BroadcastOperand: return "operand";
    case Field::BroadcastKind: return "broadcast_type";
    default: return {};
  }
}

const IR& ir_field_node(const IR& node, Field field) {
  switch (field) {
    case Field::CallFunc: return node.get<Call>().func;
    case Field::SliceStart: return node.get<Slice>().start;
    case Field::SliceStop: return node.get<Slice>().stop;
    case Field::SliceStep: return node.get<Slice>().step;
    case Field::BroadcastOperator: return node.get<Broadcast>().operator_;
    // Reached for Field::Value, which has the Node shape only in a PatternLiteral.
    default: return node.get<PatternLiteral>().value;
  }
}

const IR* ir_field_optional(const IR& node, Field field) {
  const auto& b = node.get<Broadcast>();
  const auto& opt = field == Field::BroadcastTarget ? b.target : b.operand;
  // Null tells the walker that the child is absent; it then ends the field without entering
  // anything.
  return opt ? &*opt : nullptr;
}

const Nodes& ir_field_nodes(const IR& node, Field field) {
  switch (field) {
    case Field::OpArgs: return node.get<Op>().args;
    case Field::CallArgs: return node.get<Call>().args;
    // Field::Value does not tell which container holds the items, so the node's kind decides
    // below.
    default: break;
  }
  switch (node.kind()) {
    case Kind::List: return node.get<List>().items;
    case Kind::Program: return node.get<Program>().items;
    case Kind::Tuple: return node.get<Tuple>().items;
    case Kind::Set: return node.get<Set>().items;
    case Kind::PatternOr: return node.get<PatternOr>().items;
    // Stands for PatternTuple alone. A kind added to the Nodes group in ir_field_shape needs a
    // case here too, or it would be read as a PatternTuple.
    default: return node.get<PatternTuple>().items;
  }
}

const KwMap& ir_field_kwargs(const IR& node, Field field) {
  return field == Field::OpKwargs ? node.get<Op>().kwargs : node.get<Call>().kwargs;
}

// The field is ignored because only a Dict's Value has the Pairs shape.
const std::vector<DictEntry>& ir_field_pairs(const IR& node, Field) {
  return node.get<Dict>().entries;
}

}  // namespace brisel::ir
