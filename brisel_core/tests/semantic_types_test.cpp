// Semantic type values (text form, equality, copies) and the small shared
// helpers of the semantic stage.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/pipeline/semantic/argument_lists.h"
#include "brisel_core/src/pipeline/semantic/inferred_type.h"
#include "brisel_core/src/pipeline/semantic/pass_utils.h"
#include "brisel_core/tests/semantic_test_support.h"

namespace brisel::semantic {
namespace {

using T = InferredType;

// Unknown and Never carry no element information, so a list or set holding one prints as its bare
// name. A dict goes bare only when neither side is known; with one side known, the other is kept
// as a mark: dict(Unknown, Int) gives "dict[?, int]" and dict(Int, Never) gives "dict[int, !]".
TEST(SemanticTypes, TextForms) {
  struct Case {
    InferredType type;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {T::dict(types::Str{}, T::list(types::Int{})), "dict[str, list[int]]"},
      {T::list(types::Unknown{}), "list"},
      {T::set(types::Never{}), "set"},
      {T::set(types::Bool{}), "set[bool]"},
      {T::dict(types::Unknown{}, types::Int{}), "dict[?, int]"},
      {T::dict(types::Int{}, types::Never{}), "dict[int, !]"},
      {T::dict(types::Never{}, types::Unknown{}), "dict"},
      {T::callable({types::Int{}, types::Str{}}, types::Float{}), "(int, str) -> float"},
      {T::callable({}, types::None{}), "() -> None"},
      {T::one_of({types::Int{}, types::None{}}), "int | None"},
      {T::one_of({}), ""},
      {T::union_named("Option", {types::Int{}}), "Option[int]"},
      {T::union_named("Option"), "Option"},
      {T::tuple(), "tuple"},
      {T::tuple({}), "tuple[]"},
      {T::tuple({types::Int{}, T::enum_named("Color")}), "tuple[int, Color]"},
      {T::struct_named("Point"), "Point"},
      {T(), "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(inferred_type_to_string(c.type), c.expected);
}

TEST(SemanticTypes, EqualityIsStructural) {
  // A tuple with no item list differs from one known to have zero items, just as their texts
  // "tuple" and "tuple[]" differ.
  EXPECT_NE(T::tuple(), T::tuple({}));
  EXPECT_NE(T::union_named("A"), T::enum_named("A"));
  EXPECT_NE(T::enum_named("A"), T::struct_named("A"));
  // Members compare in order, and the next check shows that a nested one_of is not flattened: int
  // | (str) stays unequal to int | str.
  EXPECT_NE(T::one_of({types::Int{}, types::Str{}}), T::one_of({types::Str{}, types::Int{}}));
  EXPECT_NE(T::one_of({types::Int{}, T::one_of({types::Str{}})}), T::one_of({types::Int{}, types::Str{}}));
  EXPECT_NE(T::callable({types::Int{}}, types::Int{}), T::callable({types::Int{}}, types::Str{}));
  EXPECT_NE(T(types::Unknown{}), T(types::Never{}));

  // A deep copy is equal and independent.
  T nested = T::dict(types::Str{}, T::list(T::callable({T::tuple({types::Int{}})}, T::union_named("U", {types::Bool{}}))));
  T copy = inferred_type_clone(nested);
  EXPECT_TRUE(inferred_type_eq(copy, nested));
  // The reference reaches three levels down into the copy, so clearing the parameters there would
  // also change the original if any level were shared.
  auto& list = std::get<types::List>(copy.get_if<types::Dict>()->value->v);
  std::get<types::Callable>(list.element->v).params.clear();
  // The copy's innermost callable now takes no parameters while the original still takes one
  // tuple[int], as the text below confirms.
  EXPECT_FALSE(inferred_type_eq(copy, nested));
  EXPECT_EQ(inferred_type_to_string(nested), "dict[str, list[(tuple[int]) -> U[bool]]]");
}

TEST(SemanticArgumentLists, PositionalNamesAndStringTexts) {
  // Numbering starts at 1, and equal types still get separate names by position.
  const TypedNames named = number_positional_types({types::Int{}, types::Str{}, T::list(types::Int{})});
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0], (TypedName{"#1", types::Int{}}));
  EXPECT_EQ(named[1], (TypedName{"#2", types::Str{}}));
  EXPECT_EQ(named[2], (TypedName{"#3", T::list(types::Int{})}));
  EXPECT_TRUE(number_positional_types({}).empty());

  ir::IR tree = testing::parse("[1, \"a\", x, \"b\"]");
  const auto& items = testing::first_statement(tree).get<ir::Op>().args;
  // The integer 1 and the name x are skipped, and the strings that remain keep their source order.
  EXPECT_EQ(string_literal_texts(items), (std::vector<std::string>{"a", "b"}));
}

TEST(SemanticPassUtils, CatchAllPatterns) {
  struct Case {
    const char* source;
    bool expected;
  };
  // One catch-all alternative is enough for the whole pattern, hence "1 | _" counts. The pair (a,
  // b) does not, although both of its names would bind anything, because the value must first have
  // that shape.
  const std::vector<Case> cases = {
      {"match x { _ => { 0 } }", true},
      {"match x { n => { 0 } }", true},
      {"match x { 1 | _ => { 0 } }", true},
      {"match x { 1 | 2 => { 0 } }", false},
      {"match x { (a, b) => { 0 } }", false},
      {"match x { Color.Red => { 0 } }", false},
  };
  for (const Case& c : cases) {
    ir::IR tree = testing::parse(c.source);
    // The second argument of the match holds the cases, and each case is a Tuple with its pattern
    // first. The reference points into tree, which therefore has to live through the check.
    const auto& cases_node = testing::first_statement(tree).get<ir::Op>().args.at(1).get<ir::Tuple>();
    EXPECT_EQ(pattern_is_catch_all(cases_node.items.at(0).get<ir::Tuple>().items.at(0)), c.expected) << c.source;
  }
  // Nested alternatives count; an empty PatternOr is no catch-all.
  EXPECT_TRUE(pattern_is_catch_all(ir::PatternOr{ir::nodes(ir::PatternOr{ir::nodes(ir::PatternVar{"v"})})}));
  // With no alternatives there is none that could match everything, so the answer is false.
  EXPECT_FALSE(pattern_is_catch_all(ir::PatternOr{}));
}

TEST(SemanticPassUtils, BlockOrderAndNameLookups) {
  // Positions compare by their first number and then by the second: {2, 0} at (1, 9) comes before
  // {1, 0} at (2, 5) although 9 is greater than 5.
  BlockOrderTable table;
  table[{1, 0}] = BlockPosition{2, 5};
  table[{1, 1}] = BlockPosition{2, 7};
  table[{2, 0}] = BlockPosition{1, 9};
  table[{3, 0}] = std::nullopt;
  EXPECT_TRUE(compare_by_block_order(table, {1, 0}, {1, 1}));
  EXPECT_TRUE(compare_by_block_order(table, {2, 0}, {1, 0}));
  EXPECT_FALSE(compare_by_block_order(table, {1, 1}, {1, 0}));
  // Keys without a position sort last and are unordered among themselves.
  EXPECT_TRUE(compare_by_block_order(table, {1, 1}, {3, 0}));
  // {3, 0} is stored with an empty position and {9, 9} is absent; both count as having none.
  // Neither may precede the other, since a sort needs a strict ordering.
  EXPECT_FALSE(compare_by_block_order(table, {3, 0}, {9, 9}));
  EXPECT_FALSE(compare_by_block_order(table, {9, 9}, {3, 0}));
  EXPECT_FALSE(compare_by_block_order({}, {1, 0}, {1, 1}));

  const TypedNames names = {{"a", types::Int{}}, {"b", types::Str{}}, {"a", types::Float{}}};
  ASSERT_NE(find_typed_name(names, "a"), nullptr);
  // With a duplicate name the first entry wins, so "a" is the Int and not the later Float.
  EXPECT_EQ(find_typed_name(names, "a")->type, T(types::Int{}));
  EXPECT_EQ(find_typed_name(names, "A"), nullptr);
  EXPECT_TRUE(str_list_contains({"x", "y"}, "y"));
  EXPECT_FALSE(str_list_contains({"x", "y"}, "Y"));
}

}  // namespace
}  // namespace brisel::semantic
