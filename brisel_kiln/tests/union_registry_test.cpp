// Building unions: variant checks, field types, unit-variant method tables
// and the struct types the VM registers for variants with fields.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/structs/union_registry.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::TypeSpec;

class UnionsTest : public ::testing::Test {
 protected:
  void SetUp() override { brisel::testing::ensure_python(); }
  // Maps each name to a new empty Python list. The tests look at names and object identity and
  // call nothing, so the objects need not be callable. The interpreter has to be running first,
  // which SetUp sees to.
  MethodMap methods_named(std::initializer_list<const char*> names) {
    MethodMap m;
    for (const char* n : names) m.insert(n, PyList_New(0));
    return m;
  }
  // gtest builds the fixture anew for each test, so a name registered by one test is not there in
  // another.
  TypeMethodTable table;
};

TEST_F(UnionsTest, GenericVariantWithFieldsAndUnitVariant) {
  MethodMap none;
  // A variant is given as its name, its field names and their annotations, matched by position:
  // value goes with " T " and note with "str". The spaces around T do not keep it from being read
  // as the type parameter.
  UnionType option =
      build_union_type("Option", {"T"}, {{"Some", {"value", "note"}, {" T ", "str"}}, {"None", {}, {}}}, none, &table)
          .value();
  EXPECT_EQ(option.variant_names, (std::vector<std::string>{"Some", "None"}));
  const UnionVariant& some = option.variants[0];
  EXPECT_EQ(some.qualified, "Option.Some");
  EXPECT_FALSE(some.is_unit);
  // A field typed by a parameter is any in field_types, while field_specs keeps which parameter it
  // was, here index 0.
  EXPECT_EQ(some.field_types[0], TypeSpec::any());
  EXPECT_EQ(std::get<TypeParamRef>(some.field_specs[0]).index, 0u);
  EXPECT_EQ(some.field_types[1], brisel::vm::parse_type_spec("str"));
  EXPECT_EQ(std::get<TypeSpec>(some.field_specs[1]), brisel::vm::parse_type_spec("str"));
  EXPECT_TRUE(option.variants[1].is_unit);
  EXPECT_FALSE(table.lookup("Option.None"));  // no methods: nothing registered
  // Unit variants are left out, so only Some is listed and one id comes back below.
  ASSERT_EQ(struct_variants_of_union(option).size(), 1u);

  auto registry = StructRegistry::create();
  std::vector<std::uint32_t> ids = register_union_struct_types(*registry, option);
  ASSERT_EQ(ids.size(), 1u);
  const StructType& st = registry->types[ids[0]];
  EXPECT_EQ(st.name, "Option.Some");
  EXPECT_EQ(st.mro, (std::vector<std::string>{"Option.Some"}));
  EXPECT_EQ(st.fields.size(), 2u);
  EXPECT_FALSE(st.fields[0].has_default);
  EXPECT_EQ(registry->field_specs.at(ids[0]), some.field_specs);
}

TEST_F(UnionsTest, MissingAnnotationsAreAny) {
  MethodMap none;
  // Three fields but two annotations: c has none and reads as any. The table may be null here,
  // where no unit variant needs registering.
  UnionType u = build_union_type("U", {"T", "T"}, {{"P", {"a", "b", "c"}, {"T", ""}}}, none, nullptr).value();
  EXPECT_EQ(std::get<TypeParamRef>(u.variants[0].field_specs[0]).index, 0u);  // the first equal parameter
  EXPECT_EQ(std::get<TypeSpec>(u.variants[0].field_specs[1]), TypeSpec::any());
  EXPECT_EQ(std::get<TypeSpec>(u.variants[0].field_specs[2]), TypeSpec::any());
}

TEST_F(UnionsTest, Failures) {
  MethodMap some_method = methods_named({"Some"});
  // Some is both a duplicate and the name of a method; the duplicate is the error reported, so
  // that check wins over the collision check.
  EXPECT_EQ(build_union_type("U", {}, {{"Some", {"v"}, {}}, {"Some", {}, {}}}, some_method, &table).error(),
            "union 'U': duplicate variant 'Some'");
  MethodMap none;
  EXPECT_EQ(build_union_type("U", {}, {{"A", {}, {}}, {"A", {"x"}, {}}}, none, &table).error(),
            "union 'U': duplicate variant 'A'");
  EXPECT_EQ(build_union_type("U", {}, {{"Some", {"v"}, {}}}, some_method, &table).error(),
            "union 'U': method 'Some' collides with a variant of the same name");
}

TEST_F(UnionsTest, UnitVariantsShareTheUnionMethods) {
  MethodMap methods = methods_named({"describe"});
  UnionType u = build_union_type("Light", {}, {{"On", {}, {}}, {"Dim", {"level"}, {}}, {"Off", {}, {}}}, methods,
                                 &table)
                    .value();
  std::shared_ptr<const MethodMap> on = table.lookup("Light.On");
  ASSERT_TRUE(on);
  EXPECT_EQ(on, table.lookup("Light.Off"));
  EXPECT_EQ(on, u.methods);
  EXPECT_EQ(on->find("describe"), methods.find("describe"));
  EXPECT_FALSE(table.lookup("Light.Dim"));
  // A failing build keeps what its earlier unit variants registered.
  EXPECT_FALSE(build_union_type("Bad", {}, {{"X", {}, {}}, {"describe", {}, {}}}, methods, &table));
  EXPECT_TRUE(table.lookup("Bad.X"));
  EXPECT_FALSE(build_union_type("Dup", {}, {{"X", {}, {}}, {"X", {}, {}}}, methods, &table));
  // Duplicates are found before anything is registered, so even the first X is missing, unlike
  // Bad.X above.
  EXPECT_FALSE(table.lookup("Dup.X"));
}

}  // namespace
}  // namespace brisel::kiln::vm
