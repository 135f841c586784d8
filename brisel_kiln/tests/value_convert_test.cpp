// Values and Python objects on the embedded interpreter: conversion both
// ways, symbols and enum variants, truth values and identity.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

// A new reference to the value of a Python expression.
using brisel::testing::eval;

// Every test has to give back the boxes and object table slots it takes: the live counts at the
// end must equal those at the start. A test that forgets one value_release fails here rather than
// at the line that leaked.
class ValueConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    // The counts are compared with this starting point and not with zero, so whatever was alive
    // before the test does not matter.
    bigs_ = value::live_bigint_count();
    complexes_ = value::live_complex_count();
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override {
    EXPECT_EQ(value::live_bigint_count(), bigs_);
    EXPECT_EQ(value::live_complex_count(), complexes_);
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    // A fatal error recorded during the test, even one that no expectation looked at, fails it
    // here.
    EXPECT_FALSE(value::take_fatal_error().has_value());
  }
  std::int64_t bigs_ = 0, complexes_ = 0;
  std::size_t slots_ = 0;
};

enum class Kind { Int, BigInt, Bool, Nil, Float, Complex, PyObj };

// Whatever matches no test above the last line counts as PyObj, symbols and struct handles
// included, so this suits only values that cannot be those.
Kind kind_of(Value v) {
  if (v.is_float()) return Kind::Float;
  if (v.is_int()) return Kind::Int;
  if (v.is_bigint()) return Kind::BigInt;
  if (v.is_bool()) return Kind::Bool;
  if (v.is_nil()) return Kind::Nil;
  if (v.is_complex()) return Kind::Complex;
  return Kind::PyObj;
}

// A stand-in for one of the system's own classes: a tuple subclass, which the
// fake hooks recognise (plain tuples, like the other builtin containers, go
// straight to the object table).
PyObject* stand_in(const char* tuple_source) {
  // The source makes the class and calls it at once, giving type('StandIn', (tuple,), {})(('fn',
  // 1)) for a pair. The caller owns the reference.
  const std::string source = std::string("type('StandIn', (tuple,), {})(") + tuple_source + ")";
  return eval(source.c_str());
}

TEST_F(ValueConvertTest, RoundTrips) {
  // Integers from -2**46 to 2**46-1 fit in the word itself; one step past either end gives a boxed
  // integer, and the 64-bit limits and far larger numbers stay in that same kind. Instances of int
  // and float subclasses convert by their number and are sorted just like plain ones.
  struct Case {
    const char* expr;
    Kind kind;
  } cases[] = {
      {"2**46-1", Kind::Int},       {"-2**46", Kind::Int},
      {"2**46", Kind::BigInt},      {"-2**46-1", Kind::BigInt},
      {"2**63", Kind::BigInt},      {"-2**63", Kind::BigInt},
      {"-2**63-1", Kind::BigInt},   {"-2**70", Kind::BigInt},
      {"3**500", Kind::BigInt},     {"True", Kind::Bool},
      {"False", Kind::Bool},        {"None", Kind::Nil},
      {"-0.0", Kind::Float},        {"1e308*10", Kind::Float},
      {"complex(1, -2)", Kind::Complex},
      {"type('I', (int,), {})(5)", Kind::Int},
      {"type('I', (int,), {})(-2**70)", Kind::BigInt},
      {"type('F', (float,), {})(2.5)", Kind::Float},
      {"'text'", Kind::PyObj},      {"[1, 2]", Kind::PyObj},
  };
  for (const Case& c : cases) {
    PyObject* obj = eval(c.expr);
    ASSERT_NE(obj, nullptr) << c.expr;
    std::optional<Value> v = value_from_py(obj);
    ASSERT_TRUE(v.has_value()) << c.expr;
    EXPECT_EQ(kind_of(*v), c.kind) << c.expr;
    PyObject* back = value_to_py(*v);
    // Compares by Python equality and not by type, so a subclass instance may come back as a plain
    // number.
    EXPECT_EQ(PyObject_RichCompareBool(obj, back, Py_EQ), 1) << c.expr;
    // -0.0 equals 0.0 in Python, so the comparison above would miss a lost sign.
    if (c.kind == Kind::Float) {
      EXPECT_EQ(std::signbit(PyFloat_AsDouble(back)), std::signbit(PyFloat_AsDouble(obj)));
    }
    Py_DECREF(back);
    Py_DECREF(obj);
    // The value holds its own box or table slot, apart from the two Python references dropped
    // before it.
    value_release(*v);
  }
}

TEST_F(ValueConvertTest, NanBecomesTheCanonicalWordAndBack) {
  PyObject* nan = eval("float('nan')");
  std::optional<Value> v = value_from_py(nan);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->bits, value::kCanonicalNan);
  EXPECT_TRUE(value_truthy(*v));
  // Identity compares the words, so a NaN is identical to itself although it is not equal to
  // itself.
  EXPECT_TRUE(values_identical(*v, *v));
  PyObject* back = value_to_py(*v);
  EXPECT_TRUE(PyFloat_Check(back) && std::isnan(PyFloat_AsDouble(back)));
  Py_DECREF(back);
  Py_DECREF(nan);
}

// Stand-in for the BriselEnumVariant class: a Python tuple ("variant", enum,
// variant, qualified, number of methods); the registry entries are the real
// enum registry's.
bool is_fake_variant(PyObject* o) {
  // Three items are enough, since no more are read; this takes both the short tuples the tests
  // write and the five-item ones that make_variant_object builds.
  return PyTuple_Check(o) && PyTuple_GET_SIZE(o) >= 3 && PyUnicode_Check(PyTuple_GET_ITEM(o, 0)) &&
         PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(o, 0), "variant") == 0;
}

const EnumOps* fake_enum_ops() {
  // Built once and kept until the process ends, so the pointer given to install_enum_ops cannot
  // dangle.
  static const EnumOps ops = [] {
    EnumOps o{};
    o.is_variant_object = &is_fake_variant;
    o.variant_names = [](PyObject* obj, std::string* e, std::string* v) {
      *e = PyUnicode_AsUTF8(PyTuple_GET_ITEM(obj, 1));
      *v = PyUnicode_AsUTF8(PyTuple_GET_ITEM(obj, 2));
    };
    // The lengths are passed along because string views need not end in a null character. The last
    // item is the number of methods, or -1 for a null map, so the two cases can be told apart in
    // the expected texts.
    o.make_variant_object = [](std::string_view e, std::string_view v, std::string_view q,
                               std::shared_ptr<const MethodMap> methods) -> PyObject* {
      return Py_BuildValue("(ss#s#s#n)", "variant", e.data(), static_cast<Py_ssize_t>(e.size()), v.data(),
                           static_cast<Py_ssize_t>(v.size()), q.data(), static_cast<Py_ssize_t>(q.size()),
                           static_cast<Py_ssize_t>(methods ? methods->size() : -1));
    };
    fill_enum_registry_ops(o);
    return o;
  }();
  return &ops;
}

// Takes over the reference it is given, so the result of value_to_py can be passed in directly
// without a leak. The object must not be null.
std::string repr(PyObject* o) {
  PyObject* r = PyObject_Repr(o);
  std::string s = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  Py_DECREF(o);
  return s;
}

TEST_F(ValueConvertTest, SymbolsBecomeVariantsTextsOrIndexes) {
  install_enum_ops(fake_enum_ops());
  SymbolTable symbols;
  TypeMethodTable methods;
  auto color_methods = std::make_shared<MethodMap>();
  color_methods->insert("describe", eval("len"));
  methods.insert("Color.Red", color_methods);
  std::uint32_t red = symbols.intern("Color.Red");
  std::uint32_t abc = symbols.intern("a.b.c");
  std::uint32_t plain = symbols.intern("abc");
  EXPECT_EQ(symbols.intern("Color.Red"), red);
  {
    CurrentTables tables;
    tables.symbols = &symbols;
    tables.type_methods = &methods;
    // The tables are current only while this object lives; past the closing brace the same symbols
    // convert as if no VM were there.
    PublishTables publish(tables);
    EXPECT_EQ(repr(value_to_py(Value::symbol(red))), "('variant', 'Color', 'Red', 'Color.Red', 1)");
    // The name is split at its first dot: a.b.c gives the enum a and the variant b.c. It has no
    // entry in the method table, and the count of 0 shows that an empty map arrives, not a null
    // one.
    EXPECT_EQ(repr(value_to_py(Value::symbol(abc))), "('variant', 'a', 'b.c', 'a.b.c', 0)");
    EXPECT_EQ(repr(value_to_py(Value::symbol(plain))), "'abc'");
    // Only indexes 0 to 2 are interned, so 99 has no name and comes out as the plain integer.
    EXPECT_EQ(repr(value_to_py(Value::symbol(99))), "99");
    EXPECT_TRUE(value_truthy(Value::symbol(plain)));
  }
  EXPECT_EQ(repr(value_to_py(Value::symbol(red))), "0");  // no table current
  // With no table, symbol 0 is false, like the integer 0 it converts to; inside the block, the
  // named symbol was true.
  EXPECT_FALSE(value_truthy(Value::symbol(0)));
  // The hooks are shared by the whole process, so they are removed for the tests that follow.
  install_enum_ops(nullptr);
}

TEST_F(ValueConvertTest, VariantObjectsInternTheirSymbol) {
  install_enum_ops(fake_enum_ops());
  SymbolTable symbols;
  EnumRegistry enums;
  // Known.A recorded under a symbol of another table: 42.
  SymbolTable elsewhere;
  // Fills indexes 0 to 41, so that Known.A gets 42. The table used below never grows that far, so
  // a result of 42 can only come from the enum registry.
  for (int i = 0; i < 42; ++i) elsewhere.intern("pad" + std::to_string(i));
  ASSERT_TRUE(register_enum(enums, "Known", {"A"}, elsewhere));
  PyObject* green = stand_in("('variant', 'Color', 'Green')");
  PyObject* known = stand_in("('variant', 'Known', 'A')");
  PyObject* known_other = stand_in("('variant', 'Known', 'B')");
  {
    CurrentTables tables;
    tables.symbols = &symbols;
    tables.enums = &enums;
    PublishTables publish(tables);
    std::optional<Value> v = value_from_py(green);
    ASSERT_TRUE(v && v->is_symbol());
    EXPECT_EQ(*symbols.name(v->index()), "Color.Green");
    EXPECT_EQ(enums.find("Color")->variants.at(0).second, v->index());  // a new enum with this one variant
    std::optional<Value> again = value_from_py(green);
    // Converting the same variant again finds its symbol and does not intern a second one.
    EXPECT_EQ(again->bits, v->bits);
    EXPECT_EQ(value_from_py(known)->index(), 42u);  // the recorded symbol
    std::optional<Value> b = value_from_py(known_other);  // known enum: interned, not registered
    EXPECT_EQ(*symbols.name(b->index()), "Known.B");
    // Known and Color: converting Known.B added no enum.
    EXPECT_EQ(enums.enums.size(), 2u);
  }
  // No VM on this thread: the object goes to the object table.
  std::optional<Value> pyobj = value_from_py(green);
  ASSERT_TRUE(pyobj && pyobj->is_pyobj());
  // A symbol holds no slot, but this fallback value does and has to be released.
  value_release(*pyobj);
  for (PyObject* o : {green, known, known_other}) Py_DECREF(o);
  install_enum_ops(nullptr);
}

// Stand-in for the VM's function table: entries are just counted.
struct FakeFunctions {
  std::size_t size = 0;
};
// The entries are positional: recognise an object, find its index, give the table's size, make an
// object for an index. The FunctionTable reference is really a FakeFunctions, so it is cast back
// before use and must not be read as a real table. An index not below the size gives nullopt, and
// the object then goes to the object table.
const FunctionOps kFakeFunctionOps = {
    [](PyObject* o) { return PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2; },
    [](PyObject* o, FunctionTable& t) -> std::optional<std::uint32_t> {
      const auto index = static_cast<std::uint32_t>(PyLong_AsLong(PyTuple_GET_ITEM(o, 1)));
      if (index >= reinterpret_cast<const FakeFunctions*>(&t)->size) return std::nullopt;
      return index;
    },
    [](const FunctionTable& t) { return reinterpret_cast<const FakeFunctions*>(&t)->size; },
    [](FunctionTable&, std::uint32_t index) { return Py_BuildValue("(sI)", "fn", index); },
};

TEST_F(ValueConvertTest, FunctionsNeedAValidIndexInTheCurrentTable) {
  install_function_ops(&kFakeFunctionOps);
  // With a size of 3 the valid indexes are 0 to 2: 1 converts, 3 is the first one past the end and
  // 5 lies well beyond.
  FakeFunctions functions{3};
  PyObject* fn1 = stand_in("('fn', 1)");
  PyObject* fn5 = stand_in("('fn', 5)");
  {
    CurrentTables tables;
    tables.functions = reinterpret_cast<FunctionTable*>(&functions);
    PublishTables publish(tables);
    std::optional<Value> v = value_from_py(fn1);
    ASSERT_TRUE(v && v->is_vmfunc());
    EXPECT_EQ(repr(value_to_py(*v)), "('fn', 1)");
    EXPECT_EQ(repr(value_to_py(Value::vmfunc(3))), "None");  // past the end
    std::optional<Value> beyond = value_from_py(fn5);
    EXPECT_TRUE(beyond->is_pyobj());
    value_release(*beyond);
  }
  std::optional<Value> no_vm = value_from_py(fn1);
  EXPECT_TRUE(no_vm->is_pyobj());
  value_release(*no_vm);
  EXPECT_EQ(repr(value_to_py(Value::vmfunc(1))), "None");
  Py_DECREF(fn1);
  Py_DECREF(fn5);
  install_function_ops(nullptr);
}

TEST_F(ValueConvertTest, TruthAndIdentity) {
  // Drops its own reference after the conversion, so the value alone keeps the object alive until
  // the loop at the end of the test.
  auto pyobj = [](const char* expr) {
    PyObject* o = eval(expr);
    std::optional<Value> v = value_from_py(o);
    Py_DECREF(o);
    return *v;
  };
  // The __bool__ of raises divides by zero. value_truthy takes such an object as true and clears
  // the exception, which the PyErr_Occurred check after the table confirms.
  Value empty = pyobj("''"), list = pyobj("[0]"), raises = pyobj("type('B', (), {'__bool__': lambda s: 1/0})()");
  // INT64_MIN does not fit in 47 bits, so each call makes its own box: equal numbers at two
  // addresses, as the identity checks below need.
  Value big = value::int_value_from_i64(INT64_MIN), big2 = value::int_value_from_i64(INT64_MIN);
  Value zero_c = value::complex_value(0, 0), imag = value::complex_value(0, 1);
  struct Case {
    Value v;
    bool truth;
  } cases[] = {
      {Value::int47(0), false}, {Value::int47(-3), true}, {Value::boolean(false), false},
      {Value::boolean(true), true}, {Value::nil(), false}, {Value::from_double(0.0), false},
      {Value::from_double(-0.0), false}, {Value::from_double(0.1), true}, {big, true},
      {zero_c, false}, {imag, true}, {Value::struct_handle(9), true}, {Value::vmfunc(0), true},
      {empty, false}, {list, true}, {raises, true},
  };
  for (const Case& c : cases) EXPECT_EQ(value_truthy(c.v), c.truth) << std::hex << c.v.bits;
  EXPECT_FALSE(PyErr_Occurred());

  // Two handles of one object are identical; equal boxes are not.
  value_clone(list);
  PyObject* obj = value_to_py(list);
  // Converting the same object again gives a new handle with other bits, so identity has to look
  // at the object behind the handle.
  Value other_handle = *value_from_py(obj);
  Py_DECREF(obj);
  EXPECT_NE(other_handle.bits, list.bits);
  EXPECT_TRUE(values_identical(list, other_handle));
  EXPECT_FALSE(values_identical(list, empty));
  EXPECT_FALSE(values_identical(big, big2));
  EXPECT_TRUE(values_identical(big, big));
  EXPECT_FALSE(values_identical(Value::int47(1), Value::from_double(1.0)));
  // Struct words without a current registry: clone and release do nothing.
  value_clone(Value::struct_handle(9));
  value_release(Value::struct_handle(9));

  for (Value v : {empty, list, list, raises, other_handle, big, big2, zero_c, imag}) value_release(v);
}

}  // namespace
}  // namespace brisel::kiln::vm
