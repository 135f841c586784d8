// VM values in frozen form and back: integer words at the 47-bit edge,
// floats and tagged NaNs, values without a frozen form, structs matched by
// field name, and containers holding structs.
#include <bit>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "brisel_kiln/src/freeze/vm_values.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::freeze {
namespace {

using value::Value;

// The debug text of the frozen form, with a fixed text for values that have none, so that both
// cases can be compared as strings.
std::string frozen_text(Value v) {
  auto f = freeze_vm_value(v);
  return f ? debug_text(*f) : "not freezable";
}

// A frozen struct is only a type name and named fields; no registry is consulted until it is
// thawed.
FrozenValue struct_of(std::string name, std::vector<std::pair<std::string, FrozenValue>> fields) {
  FrozenValue f;
  f.v.emplace<FrozenStruct>(FrozenStruct{std::move(name), std::move(fields)});
  return f;
}

// Gives each test a struct registry of its own by swapping the current tables' pointer, and puts
// the earlier registry and struct object hooks back afterwards.
class VmValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    // Saved before the install calls below, which would otherwise leave nothing to restore.
    saved_objects_ = vm::struct_object_ops();
    vm::install_struct_registry();
    vm::install_struct_objects();
    registry_ = vm::StructRegistry::create();
    // The table holds a bare pointer, so `registry_` must own the registry for as long as the
    // pointer is installed; TearDown swaps it out before the member is destroyed.
    saved_structs_ = std::exchange(vm::current_tables().structs, registry_.get());
  }
  void TearDown() override {
    vm::current_tables().structs = saved_structs_;
    vm::install_struct_object_ops(saved_objects_);
  }

  // Registers a type whose only ancestor entry is itself. Registering a name again makes later
  // thaws use the new field list, which StructsMatchFieldsByName depends on.
  std::uint32_t register_type(const char* name, std::initializer_list<const char*> fields) {
    vm::StructType t;
    t.name = name;
    for (const char* f : fields) t.fields.push_back(vm::FieldDef{f, std::nullopt, Value::nil(), false});
    t.mro = {name};
    return registry_->register_type(std::move(t));
  }

  std::shared_ptr<vm::StructRegistry> registry_;
  vm::StructRegistry* saved_structs_ = nullptr;
  const vm::StructObjectOps* saved_objects_ = nullptr;
};

TEST_F(VmValuesTest, WordsFreezeByTheirTag) {
  // The payload is 47 bits in two's complement. Bit 46 alone is the sign bit and gives -2^46 =
  // -70368744177664; all the bits below it give 2^46 - 1 = 70368744177663.
  const std::uint64_t int_base = 0x7FF8000000000000ull;
  EXPECT_EQ(frozen_text(Value::from_bits(int_base | 0x400000000000ull)), "Int(-70368744177664)");
  EXPECT_EQ(frozen_text(Value::from_bits(int_base | 0x3FFFFFFFFFFFull)), "Int(70368744177663)");
  EXPECT_EQ(frozen_text(Value::boolean(true)), "Bool(true)");
  EXPECT_EQ(frozen_text(Value::nil()), "None");
  EXPECT_EQ(frozen_text(Value::from_double(1.5)), "Float(1.5)");
  EXPECT_EQ(frozen_text(Value::symbol(3)), "not freezable");
  EXPECT_EQ(frozen_text(Value::vmfunc(0)), "not freezable");
  EXPECT_EQ(frozen_text(Value::struct_handle(999)), "not freezable");  // no such instance
}

TEST_F(VmValuesTest, IntegersAndFloatsThawToTheirWords) {
  EXPECT_TRUE(thaw_to_vm_value(FrozenValue::integer(70368744177663)).is_int());
  // One past each end of the inline range: 2^46 and -2^46 - 1 no longer fit the word and become
  // bigints. These own storage, so they are released, and they have no frozen form to return to.
  for (std::int64_t big : {std::int64_t{70368744177664}, std::int64_t{-70368744177665}}) {
    Value v = thaw_to_vm_value(FrozenValue::integer(big));
    EXPECT_TRUE(v.is_bigint());
    EXPECT_EQ(frozen_text(v), "not freezable");
    vm::release_owned_value(v);
  }
  EXPECT_EQ(thaw_to_vm_value(FrozenValue::real(1.5)).bits, std::bit_cast<std::uint64_t>(1.5));
  // This NaN has the same bits as the tagged integer 1 (the integer base with payload 1). Kept as
  // it is, it would read back as an int, so thawing moves it to a NaN pattern outside the integer
  // tag.
  EXPECT_EQ(thaw_to_vm_value(FrozenValue::real(std::bit_cast<double>(0x7FF8000000000001ull))).bits,
            0x7FF0000000000001ull);
}

TEST_F(VmValuesTest, StructsMatchFieldsByName) {
  const std::uint32_t p = register_type("P", {"x", "y"});
  // Values are given in the type's field order: x = 1, y = false.
  const std::uint32_t h = registry_->create_instance(p, {Value::int47(1), Value::boolean(false)});
  auto frozen = freeze_vm_value(Value::struct_handle(h));
  ASSERT_TRUE(frozen);
  EXPECT_EQ(debug_text(*frozen), "Struct { type_name: \"P\", fields: [(\"x\", Int(1)), (\"y\", Bool(false))] }");
  vm::release_owned_value(Value::struct_handle(h), registry_.get());

  // Thawed where P is (y, x, z): by name, z nil, an unknown field skipped.
  register_type("P", {"y", "x", "z"});
  FrozenValue incoming = struct_of("P", {{"x", FrozenValue::integer(1)},
                                         {"y", FrozenValue::boolean(true)},
                                         {"w", FrozenValue::integer(9)}});
  Value v = thaw_to_vm_value(incoming);
  ASSERT_TRUE(v.is_struct());
  // The fields come out in the receiving type's order, not in the order they arrived.
  EXPECT_EQ(frozen_text(v),
            "Struct { type_name: \"P\", fields: [(\"y\", Bool(true)), (\"x\", Int(1)), (\"z\", None)] }");
  vm::release_owned_value(v, registry_.get());

  // An unregistered type name thaws to nil, and so does a known one when no registry is installed.
  // TearDown sets the pointer again, so the test need not restore it.
  EXPECT_TRUE(thaw_to_vm_value(struct_of("Q", {})).is_nil());
  vm::current_tables().structs = nullptr;
  EXPECT_TRUE(thaw_to_vm_value(incoming).is_nil());
}

TEST_F(VmValuesTest, ContainersHoldingStructsSurviveBothWays) {
  register_type("P", {"x"});
  const FrozenValue p = struct_of("P", {{"x", FrozenValue::integer(4)}});
  FrozenValue list;
  // The struct ends up three containers deep, in a list in a tuple in a dict, so both the search
  // and the thaw have to descend through each kind.
  list.v.emplace<FrozenList>().items = {p, FrozenValue::integer(1)};
  FrozenValue tuple;
  tuple.v.emplace<FrozenTuple>().items = {list};
  FrozenValue dict;
  dict.v.emplace<FrozenDict>().pairs.emplace_back(FrozenValue::string("k"), tuple);
  EXPECT_TRUE(frozen_contains_struct(dict));
  EXPECT_FALSE(frozen_contains_struct(FrozenValue::string("k")));
  Value v = thaw_to_vm_value(dict);
  // Nil is what a failed thaw gives, so it is ruled out before the texts are compared.
  ASSERT_FALSE(v.is_nil());
  EXPECT_EQ(frozen_text(v), debug_text(dict));
  vm::release_owned_value(v, registry_.get());
}

TEST_F(VmValuesTest, OnlyVmFunctionsAreExported) {
  // An ordinary Python function is callable but is not a VM function, so the export refuses it; a
  // null object is refused as well.
  PyObject* plain = brisel::testing::eval("lambda x: x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(export_vm_function("f", plain, false));
  Py_DECREF(plain);
  EXPECT_FALSE(export_vm_function("f", nullptr, false));
}

}  // namespace
}  // namespace brisel::kiln::freeze
