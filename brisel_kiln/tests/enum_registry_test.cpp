// Enum registration, symbols of variants, and variant equality.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

TEST(Enums, VariantsMapToTheirEnumAndIndex) {
  EnumRegistry enums;
  SymbolTable symbols;
  // "Other" goes in first so that "Color" is not the first enum, and a lookup that ignored the
  // enum would show.
  std::uint32_t other = register_enum(enums, "Other", {"X"}, symbols).value();
  std::uint32_t color = register_enum(enums, "Color", {"Red", "Green"}, symbols).value();
  EXPECT_EQ(color, other + 1);
  std::uint32_t red = *symbols.lookup("Color.Red"), green = *symbols.lookup("Color.Green");
  EXPECT_EQ(enums.variant_of_symbol(red)->enum_id, color);
  EXPECT_EQ(enums.variant_of_symbol(red)->index, 0);
  EXPECT_EQ(enums.variant_of_symbol(green)->index, 1);
  EXPECT_EQ(enums.find("Color")->variants[1], (std::pair<std::string, std::uint32_t>{"Green", green}));

  // A redefinition gets the next id and takes over name and symbols.
  std::uint32_t again = register_enum(enums, "Color", {"Green", "Blue"}, symbols).value();
  EXPECT_EQ(again, color + 1);
  EXPECT_EQ(enums.find("Color")->id, again);
  // The symbol depends on the text "Color.Green" alone, so it survives the redefinition. What
  // changes is its target, from index 1 of the old enum to index 0 of the new one.
  EXPECT_EQ(*symbols.lookup("Color.Green"), green);
  EXPECT_EQ(enums.variant_of_symbol(green)->enum_id, again);
  EXPECT_EQ(enums.variant_of_symbol(green)->index, 0);
  EXPECT_EQ(enums.variant_of_symbol(red)->enum_id, color);  // no longer declared: still the old enum

  // Duplicates are appended; the symbol keeps the later index.
  std::uint32_t dup = register_enum(enums, "D", {"A", "A"}, symbols).value();
  EXPECT_EQ(enums.find("D")->variants.size(), 2u);
  // Both entries share the symbol "D.A", so the reverse lookup can give only one of the positions
  // 0 and 1.
  EXPECT_EQ(enums.variant_of_symbol(*symbols.lookup("D.A"))->index, 1);
  EXPECT_EQ(enums.variant_of_symbol(*symbols.lookup("D.A"))->enum_id, dup);
}

TEST(Enums, AtMost65535Variants) {
  EnumRegistry enums;
  SymbolTable symbols;
  std::vector<std::string> names;
  for (int i = 0; i < 65535; ++i) names.push_back("V" + std::to_string(i));
  ASSERT_TRUE(register_enum(enums, "E", names, symbols));
  // The names run from V0 to V65534, so the last index is one below the permitted count.
  EXPECT_EQ(enums.variant_of_symbol(*symbols.lookup("E.V65534"))->index, 65534);
  names.push_back("V65535");
  // The limit has to be checked before a name such as "F.V0" is interned, or the refused call
  // would leave the table larger.
  std::size_t before = symbols.size();
  EXPECT_EQ(register_enum(enums, "F", names, symbols).error(), "enum 'F' has 65536 variants, max is 65535");
  EXPECT_FALSE(enums.find("F"));
  EXPECT_EQ(symbols.size(), before);
}

TEST(Enums, RegistryEntriesOfTheHookTable) {
  EnumOps ops{};
  fill_enum_registry_ops(ops);
  EnumRegistry enums;
  SymbolTable symbols;
  register_enum(enums, "Color", {"Red"}, symbols).value();
  EnumOps::Lookup red = ops.find_variant(enums, "Color", "Red");
  EXPECT_TRUE(red.enum_known);
  EXPECT_EQ(red.variant_symbol, symbols.lookup("Color.Red"));
  // A missing variant and a missing enum are separate answers: enum_known is true with an empty
  // symbol here, and false for "Shape" below.
  EnumOps::Lookup blue = ops.find_variant(enums, "Color", "Blue");
  EXPECT_TRUE(blue.enum_known);
  EXPECT_FALSE(blue.variant_symbol);
  EXPECT_FALSE(ops.find_variant(enums, "Shape", "Dot").enum_known);
  // Creates "Shape" on the fly with the caller's symbol. 41 does not come from the symbol table,
  // yet the lookup by name and the reverse lookup must both find it.
  ops.register_single_variant(enums, "Shape", "Dot", 41);
  EXPECT_EQ(ops.find_variant(enums, "Shape", "Dot").variant_symbol, 41u);
  EXPECT_EQ(enums.variant_of_symbol(41)->enum_id, enums.find("Shape")->id);
}

// Variant objects stand in as tuples ("variant", enum, variant).
const EnumOps kTupleVariants = {
    [](PyObject* o) { return PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 3; },
    [](PyObject* o, std::string* e, std::string* v) {
      *e = PyUnicode_AsUTF8(PyTuple_GET_ITEM(o, 1));
      *v = PyUnicode_AsUTF8(PyTuple_GET_ITEM(o, 2));
    },
    nullptr, nullptr, nullptr, nullptr,
};

TEST(Enums, VariantEquality) {
  brisel::testing::ensure_python();
  // The installed table would stay in force after this test, so null is put back once the
  // comparisons are done.
  install_enum_ops(&kTupleVariants);
  EnumVariantRecord red = make_enum_variant("Color", "Red", "Color.Red");
  EXPECT_EQ(red.methods->size(), 0u);
  // Each `other` is a new reference that the loop releases. The unequal cases differ in the
  // variant, then in the enum; the last is a plain string that spells the symbol but fails the
  // three-item tuple check.
  struct Case {
    PyObject* other;
    bool equal;
  } cases[] = {
      {Py_BuildValue("(sss)", "variant", "Color", "Red"), true},
      {Py_BuildValue("(sss)", "variant", "Color", "Green"), false},
      {Py_BuildValue("(sss)", "variant", "Shade", "Red"), false},
      {PyUnicode_FromString("Color.Red"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enum_variant_eq(red, c.other), c.equal);
    Py_DECREF(c.other);
  }
  install_enum_ops(nullptr);
  EnumDefRecord def = make_enum_def("Color", {"Red", "Green"});
  EXPECT_EQ(def.variants, (std::vector<std::string>{"Red", "Green"}));
}

}  // namespace
}  // namespace brisel::kiln::vm
