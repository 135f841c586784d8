// Iterative depth-first walk over an IR tree, field by field, for code that
// writes a tree out (the display form, the JSON forms, the binary form).
// The walk keeps its own stack, so the depth of a tree never becomes depth
// of the C stack.
//
// Every kind has a fixed list of fields in declaration order (`ir_fields`);
// each field has a shape (`ir_field_shape`). For a node the walker calls, on
// a visitor `v`:
//
//   v.enter(n)
//   for each field f of n's kind:
//     v.field(n, f)                  scalar fields are complete here
//     Node:          the child is walked
//     OptionalNode:  the child is walked when present
//     Nodes/Kwargs:  for each element i: v.item(n, f, i), the child is
//                    walked, v.item_end(n, f, i)
//     Pairs:         for each entry i: v.item(n, f, i), the key is walked,
//                    v.pair_middle(n, f, i), the value is walked,
//                    v.item_end(n, f, i)
//     v.field_end(n, f)
//   v.leave(n)
//
// Visitors derive from WalkVisitor, whose members do nothing, and define the
// calls they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "brisel_core/src/ir/ir.h"

namespace brisel::ir {

enum class Field : std::uint8_t {
  Value,  // the one payload of Int, Float, String, Bytes, Bool, Decimal,
          // Imaginary, Identifier, List, Program, Tuple, Dict, Set,
          // PatternLiteral, PatternVar, PatternOr, PatternTuple
  OpOpcode,
  OpArgs,
  OpKwargs,
  OpTail,
  OpStartByte,
  OpEndByte,
  RefName,
  RefStart,
  RefEnd,
  CallFunc,
  CallArgs,
  CallKwargs,
  CallStartByte,
  CallEndByte,
  CallTail,
  PatternStructName,
  PatternStructVariant,
  PatternStructFields,
  PatternEnumEnumName,
  PatternEnumVariantName,
  SliceStart,
  SliceStop,
  SliceStep,
  BroadcastTarget,
  BroadcastOperator,
  BroadcastOperand,
  BroadcastKind,  // the `broadcast_type` field
};

enum class FieldShape : std::uint8_t { Scalar, Node, OptionalNode, Nodes, Pairs, Kwargs };

// The fields of a kind in declaration order (empty for None and
// PatternWildcard).
std::span<const Field> ir_fields(Kind kind);
FieldShape ir_field_shape(Kind kind, Field field);
// The field's name in the named forms ("start_byte"); empty for Value and
// the unnamed fields of Ref.
std::string_view ir_field_name(Field field);

// Child access by field (the field must have the matching shape).
const IR& ir_field_node(const IR& node, Field field);
const IR* ir_field_optional(const IR& node, Field field);
const Nodes& ir_field_nodes(const IR& node, Field field);
const KwMap& ir_field_kwargs(const IR& node, Field field);
const std::vector<DictEntry>& ir_field_pairs(const IR& node, Field field);

struct WalkVisitor {
  void enter(const IR&) {}
  void field(const IR&, Field) {}
  void item(const IR&, Field, std::size_t) {}
  void pair_middle(const IR&, Field, std::size_t) {}
  void item_end(const IR&, Field, std::size_t) {}
  void field_end(const IR&, Field) {}
  void leave(const IR&) {}
};

template <class V>
void walk_ir(const IR& root, V& v) {
  struct Frame {
    const IR* node;
    std::span<const Field> fields;
    std::size_t field_index;
    std::size_t item;
    std::uint8_t stage;  // 0: field not begun; 1..3: inside the field
  };
  std::vector<Frame> stack;
  auto push = [&](const IR& n) {
    v.enter(n);
    stack.push_back(Frame{&n, ir_fields(n.kind()), 0, 0, 0});
  };
  push(root);
  while (!stack.empty()) {
    Frame& fr = stack.back();
    const IR& n = *fr.node;
    if (fr.field_index == fr.fields.size()) {
      stack.pop_back();
      v.leave(n);
      continue;
    }
    const Field f = fr.fields[fr.field_index];
    const FieldShape shape = ir_field_shape(n.kind(), f);
    if (fr.stage == 0) {
      v.field(n, f);
      fr.stage = 1;
      fr.item = 0;
    }
    auto finish_field = [&] {
      v.field_end(n, f);
      fr.field_index++;
      fr.stage = 0;
    };
    switch (shape) {
      case FieldShape::Scalar:
        finish_field();
        break;
      case FieldShape::Node:
        if (fr.stage == 1) {
          fr.stage = 2;
          push(ir_field_node(n, f));  // invalidates fr
        } else {
          finish_field();
        }
        break;
      case FieldShape::OptionalNode: {
        const IR* child = ir_field_optional(n, f);
        if (fr.stage == 1 && child != nullptr) {
          fr.stage = 2;
          push(*child);
        } else {
          finish_field();
        }
        break;
      }
      case FieldShape::Nodes:
      case FieldShape::Kwargs: {
        const bool kw = shape == FieldShape::Kwargs;
        const std::size_t count = kw ? ir_field_kwargs(n, f).size() : ir_field_nodes(n, f).size();
        if (fr.stage == 2) {  // back from element fr.item
          v.item_end(n, f, fr.item);
          fr.item++;
          fr.stage = 1;
        }
        if (fr.item < count) {
          const std::size_t i = fr.item;
          fr.stage = 2;
          v.item(n, f, i);
          push(kw ? ir_field_kwargs(n, f)[i].value : ir_field_nodes(n, f)[i]);
        } else {
          finish_field();
        }
        break;
      }
      case FieldShape::Pairs: {
        const auto& pairs = ir_field_pairs(n, f);
        if (fr.stage == 3) {  // back from the value of entry fr.item
          v.item_end(n, f, fr.item);
          fr.item++;
          fr.stage = 1;
        }
        if (fr.stage == 2) {  // back from the key
          const std::size_t i = fr.item;
          fr.stage = 3;
          v.pair_middle(n, f, i);
          push(pairs[i].value);
        } else if (fr.item < pairs.size()) {
          const std::size_t i = fr.item;
          fr.stage = 2;
          v.item(n, f, i);
          push(pairs[i].key);
        } else {
          finish_field();
        }
        break;
      }
    }
  }
}

}  // namespace brisel::ir
