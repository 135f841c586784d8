/*
 * Parses type annotations from text and checks the resulting TypeSpec values, their equality and
 * their printed form. Malformed text is not reported as an error: it gives the any type, which
 * prints as "?". Every parse case is checked twice, by structure and by display, because different
 * specs can print alike.
 */
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/vm/type_spec.h"

namespace {

using brisel::vm::PrimitiveKind;
using brisel::vm::TypeSpec;
namespace vm = brisel::vm;

// P and list_of keep the expected trees in the tables short.
TypeSpec P(PrimitiveKind k) { return TypeSpec::primitive(k); }
TypeSpec list_of(std::vector<TypeSpec> ps) { return TypeSpec::container(PrimitiveKind::List, std::move(ps)); }

// One input text with the tree and the printed form it must give.
struct ParseCase {
  const char* text;
  TypeSpec expected;
  const char* display;  // nullptr: the text itself
};

// Duplicate union members are dropped, and a union left with one member becomes that member: "int
// | int" is just int. One bad member turns the whole union into any. In a callable only the number
// of arguments is kept; a trailing comma adds none, but a leading one does, so "(, int)" counts 2.
// The arrow takes the rest of the text, so "(int) -> int | str" is a callable and not a union.
TEST(VmTypeSpec, Parse) {
  const TypeSpec any = TypeSpec::any();
  const ParseCase cases[] = {
      {"int", P(PrimitiveKind::Int), nullptr},
      {"None", P(PrimitiveKind::None), nullptr},
      {"  str\t", P(PrimitiveKind::Str), "str"},
      // Unicode white space is trimmed too (no-break space, ideographic space).
      {"\u00A0float\u3000", P(PrimitiveKind::Float), "float"},
      {"list", list_of({}), nullptr},
      {"list[]", list_of({}), "list"},
      {"list[int]", list_of({P(PrimitiveKind::Int)}), nullptr},
      {"list[int,]", list_of({P(PrimitiveKind::Int)}), "list[int]"},
      {"dict[str, list[int]]",
       TypeSpec::container(PrimitiveKind::Dict, {P(PrimitiveKind::Str), list_of({P(PrimitiveKind::Int)})}), nullptr},
      {"list[int | str]", list_of({TypeSpec::union_of({P(PrimitiveKind::Int), P(PrimitiveKind::Str)})}), nullptr},
      {"tuple[int, ?]", TypeSpec::container(PrimitiveKind::Tuple, {P(PrimitiveKind::Int), any}), nullptr},
      {"Foo[int, str]", TypeSpec::generic("Foo", {P(PrimitiveKind::Int), P(PrimitiveKind::Str)}), nullptr},
      {"int[str]", any, "?"},
      {"Point", TypeSpec::named("Point"), nullptr},
      {"_T1", TypeSpec::named("_T1"), nullptr},
      {"a.b", any, "?"},
      {"\u00FCber", any, "?"},
      {"1abc", any, "?"},
      {"", any, "?"},
      {"int | str | int", TypeSpec::union_of({P(PrimitiveKind::Int), P(PrimitiveKind::Str)}), "int | str"},
      {"int | int", P(PrimitiveKind::Int), "int"},
      {"int | ?x", any, "?"},
      {"int |", any, "?"},
      {"Point | None", TypeSpec::union_of({TypeSpec::named("Point"), P(PrimitiveKind::None)}), nullptr},
      {"(int, str) -> bool", TypeSpec::callable(2), "a callable taking 2 argument(s)"},
      {"() -> None", TypeSpec::callable(0), "a callable taking 0 argument(s)"},
      {"(int, ) -> int", TypeSpec::callable(1), "a callable taking 1 argument(s)"},
      {"(, int) -> int", TypeSpec::callable(2), "a callable taking 2 argument(s)"},
      {"(list[int, str], dict) -> int", TypeSpec::callable(2), "a callable taking 2 argument(s)"},
      {"(int)   ->x", TypeSpec::callable(1), "a callable taking 1 argument(s)"},
      {"(int) ->", any, "?"},
      {"(int) -> int | str", TypeSpec::callable(1), "a callable taking 1 argument(s)"},
      {"(int] -> int", any, "?"},
  };
  for (const auto& c : cases) {
    const TypeSpec got = vm::parse_type_spec(c.text);
    EXPECT_EQ(got, c.expected) << "text: " << c.text << " got: " << vm::type_spec_to_string(got);
    // A null display means that printing gives back the input unchanged.
    EXPECT_EQ(vm::type_spec_to_string(got), c.display ? c.display : c.text) << c.text;
  }
}

// Covers what the parse table cannot show: specs built directly, copies, and printing of empty or
// out-of-range values.
TEST(VmTypeSpec, EqualityAndDisplay) {
  // Variants differ even where the display agrees.
  EXPECT_NE(TypeSpec::named("Foo"), TypeSpec::generic("Foo", {}));
  EXPECT_EQ(vm::type_spec_to_string(TypeSpec::generic("Foo", {})), "Foo");
  // Member order counts in union equality.
  EXPECT_NE(TypeSpec::union_of({P(PrimitiveKind::Int), P(PrimitiveKind::Str)}),
            TypeSpec::union_of({P(PrimitiveKind::Str), P(PrimitiveKind::Int)}));
  // Two containers without parameters still differ by their kind.
  EXPECT_NE(list_of({}), TypeSpec::container(PrimitiveKind::Set, {}));

  // A copy is deep and equal.
  TypeSpec nested = vm::parse_type_spec("dict[str, list[Foo[int]]]");
  TypeSpec copy = vm::type_spec_clone(nested);
  EXPECT_TRUE(vm::type_spec_eq(copy, nested));
  // Changes the copy only; if it shared its parameters with nested, the next check would print int
  // as the first one.
  std::get<vm::type_desc::Container>(copy.v).params[0] = P(PrimitiveKind::Int);
  EXPECT_EQ(vm::type_spec_to_string(nested), "dict[str, list[Foo[int]]]");

  EXPECT_EQ(vm::type_spec_to_string(TypeSpec::union_of({})), "");
  // Built directly from the number 9 to reach the fallback for a kind that has no name.
  EXPECT_EQ(vm::type_spec_to_string(TypeSpec{vm::type_desc::Primitive{9}}), "?");
  EXPECT_EQ(vm::type_specs_to_string({}), "");
  // A list of specs is joined with " | ", the same way as the members of a union.
  EXPECT_EQ(vm::type_specs_to_string({P(PrimitiveKind::Int), list_of({P(PrimitiveKind::Str)}), TypeSpec::callable(1)}),
            "int | list[str] | a callable taking 1 argument(s)");
}

}  // namespace
