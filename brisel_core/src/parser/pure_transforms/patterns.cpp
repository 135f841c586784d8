/*
 * Converts match expressions and their patterns from syntax nodes to IR. Control goes through
 * transform_node between the levels: the match converts its cases, a case converts its pattern,
 * guard and block, and compound patterns convert their members the same way. The result is an
 * OpMatch over the scrutinee and a tuple of cases, each case being a tuple of pattern, guard and
 * body in that order. A failure in a child ends the conversion of the whole match.
 */
#include "brisel_core/src/parser/pure_transforms/patterns.h"

#include <cstring>

#include <fmt/format.h>

namespace brisel::parser {

// The first named child is the scrutinee, and later children count only if they are match_case
// nodes. With no such child the OpMatch still gets its second argument, an empty tuple.
IrResult transform_match_expr(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("match_expr: no value");
  BRISEL_TRY(scrutinee, transform_node(kids[0], source));
  ir::Nodes cases;
  for (std::size_t i = 1; i < kids.size(); ++i) {
    if (node_kind(kids[i]) != NodeKind::k_match_case) continue;
    BRISEL_TRY(c, transform_node(kids[i], source));
    cases.push_back(std::move(c));
  }
  return make_op_at(ir::IROpCode::OpMatch, ir::nodes(std::move(scrutinee), make_tuple(std::move(cases))), node);
}

// The result has three slots whether or not a guard was written, so the body stays at index 2.
IrResult transform_match_case(TSNode node, std::string_view source) {
  std::optional<ir::IR> pattern;
  std::optional<ir::IR> body;
  for (const TSNode& c : named_children(node)) {
    const NodeKind k = node_kind(c);
    if (k == NodeKind::k_block) {
      BRISEL_TRY(b, transform_node(c, source));
      body = std::move(b);
    } else if (k == NodeKind::k_pattern) {
      BRISEL_TRY(p, transform_node(c, source));
      pattern = std::move(p);
    }
  }
  ir::IR guard;
  // The guard is fetched by field name because it may be an expression of many kinds, which the
  // loop over kinds above cannot single out. Without one, the slot keeps a default-constructed IR.
  if (const auto g = field_child(node, "guard")) {
    BRISEL_TRY(gv, transform_node(*g, source));
    guard = std::move(gv);
  }
  if (!pattern) return fail("match_case: missing pattern");
  if (!body) return fail("match_case: missing block");
  return make_tuple(ir::nodes(std::move(*pattern), std::move(guard), std::move(*body)));
}

IrResult transform_pattern(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("pattern: no children");
  return transform_node(kids[0], source);
}

// A lone alternative is returned unwrapped, so a PatternOr made here has at least two: a | b | c
// gives one node with three alternatives.
IrResult transform_pattern_or(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.size() == 1) return transform_node(kids[0], source);
  if (kids.empty()) return fail("pattern_or: no patterns");
  BRISEL_TRY(alts, transform_each(kids, source));
  return ir::IR(ir::PatternOr{std::move(alts)});
}

// The name is taken as text. Passing the identifier to transform_node would give a reference that
// reads a variable, not a name to bind.
IrResult transform_pattern_var(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("pattern_var: no identifier");
  if (node_kind(kids[0]) != NodeKind::k_identifier) {
    return fail(fmt::format("pattern_var: expected identifier, got {}", node_type(kids[0])));
  }
  return ir::IR(ir::PatternVar{node_string(kids[0], source)});
}

IrResult transform_pattern_literal(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("pattern_literal: no value");
  BRISEL_TRY(v, transform_node(kids[0], source));
  return ir::IR(ir::PatternLiteral{std::move(v)});
}

// A star pattern has no IR type of its own here: *rest becomes the plain tuple ("*", "rest").
IrResult transform_pattern_star(TSNode node, std::string_view source) {
  const auto kids = named_children(node);
  if (kids.empty()) return fail("pattern_star: no identifier");
  if (node_kind(kids[0]) != NodeKind::k_identifier) {
    return fail(fmt::format("pattern_star: expected identifier, got {}", node_type(kids[0])));
  }
  return make_tuple(ir::nodes(make_string("*"), make_string(node_text(kids[0], source))));
}

// The members sit one level down, inside pattern_items nodes. A pattern without such a node
// becomes a PatternTuple with no items.
IrResult transform_pattern_tuple(TSNode node, std::string_view source) {
  ir::Nodes items;
  for (const TSNode& group : named_children(node)) {
    if (node_kind(group) != NodeKind::k_pattern_items) continue;
    for (const TSNode& item : named_children(group)) {
      BRISEL_TRY(v, transform_node(item, source));
      items.push_back(std::move(v));
    }
  }
  return ir::IR(ir::PatternTuple{std::move(items)});
}

IrResult transform_pattern_enum(TSNode node, std::string_view source) {
  const auto enum_name = field_child(node, "enum_name");
  if (!enum_name) return fail("pattern_enum: missing enum_name");
  const auto variant_name = field_child(node, "variant_name");
  if (!variant_name) return fail("pattern_enum: missing variant_name");
  return ir::IR(ir::PatternEnum{node_string(*enum_name, source), node_string(*variant_name, source)});
}

IrResult transform_pattern_struct(TSNode node, std::string_view source) {
  const auto struct_name = field_child(node, "struct_name");
  if (!struct_name) return fail("pattern_struct: missing struct name");
  ir::PatternStruct out;
  out.name = node_string(*struct_name, source);
  if (const auto v = field_child(node, "variant_name")) out.variant = node_string(*v, source);
  // A cursor is used because the field "fields" may occur on several children, and it tells the
  // field name of each child while keeping source order.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* field = ts_tree_cursor_current_field_name(&cursor);
      // The field name is null for a child that has none, and strcmp must not be given null.
      if (field != nullptr && std::strcmp(field, "fields") == 0) {
        out.fields.push_back(node_string(ts_tree_cursor_current_node(&cursor), source));
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  // The cursor owns memory, so a return added to the loop above would have to delete it first.
  ts_tree_cursor_delete(&cursor);
  return ir::IR(std::move(out));
}

}  // namespace brisel::parser
