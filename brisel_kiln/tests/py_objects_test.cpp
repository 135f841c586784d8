// The Python faces of the object model on the embedded interpreter: struct
// instances (from registry instances and from struct types), struct types,
// super proxies, bound methods, enum variants and types, union types, and
// their cycle collection.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"
#include "brisel_kiln/src/vm/structs/struct_cycles.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/structs/super_proxy.h"
#include "brisel_kiln/src/vm/structs/union_object.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/symbols.h"
#include "brisel_kiln/src/vm/value/value_context.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using brisel::testing::run_python;

// Runs Python statements (asserts) with `names` bound; a failure prints the
// traceback.
void expect_python(const char* code, std::initializer_list<std::pair<const char*, PyObject*>> names = {}) {
  // A non-fatal check, so a failing snippet still lets the test reach its decrefs and the fixture
  // restore the hooks.
  EXPECT_TRUE(run_python(code, names));
}
using brisel::vm::PrimitiveKind;
using brisel::vm::TypeSpec;

// Python definitions shared by the tests: `calls` records method calls.
const char* kHelpers = R"py(
import gc, weakref
calls = []
def op_mul(s, o): calls.append(('op_mul', s, o)); return 'mul'
def op_sub(s, o): calls.append(('op_sub', s, o)); return 'sub'
def op_pow(s, o): calls.append(('op_pow', s, o)); return 'pow'
def op_add(s, o): calls.append(('op_add', s, o)); return NotImplemented
def op_eq(s, o): return 'eq-result'
def op_in(s, item): return item == 7
def op_hash_neg(s): return -1
def op_hash_float(s): return 1.5
def value(s): return s.x
def area(s): return s.x * s.y
def origin(): return 'origin'
def paint(v, colour): return (str(v), colour)
class Box: pass
class Context: pass
)py";

// Filled by the first SetUp and kept for the rest of the run. Its `calls` list is therefore shared
// between tests, and a test that reads it has to empty it first.
PyObject* helpers = nullptr;

// A new reference to a helper, or to the value of an expression over them.
PyObject* py(const char* expr) {
  // The same dict serves as globals and locals, so an expression sees the helper functions and
  // they see each other. On an error the traceback is printed and null is returned, which callers
  // catch with their own assertions.
  PyObject* r = PyRun_String(expr, Py_eval_input, helpers, helpers);
  if (!r) PyErr_Print();
  return r;
}

// Methods by their helper names; "op_hash=op_hash_neg" binds a helper
// under another name.
MethodMap methods_of(std::initializer_list<const char*> names) {
  // The map takes over the new reference that py returns, so there is no decref here. For
  // "op_hash=op_hash_neg" the '=' is at 7: the key is the first seven characters and the
  // expression starts at 8. Without '=' the name serves as both.
  MethodMap m;
  for (std::string n : names) {
    std::size_t eq = n.find('=');
    std::string key = n.substr(0, eq);
    m.insert(key, py(eq == std::string::npos ? n.c_str() : n.c_str() + eq + 1));
  }
  return m;
}

// Each test runs with the struct and enum hooks installed and must leave the instance and slot
// counts as it found them. Tests therefore release what they create, or leave it in a form the
// cycle collector can free.
class PyObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    if (!helpers) {
      // Done once, guarded by the null check, because later tests reuse the same functions and
      // classes.
      helpers = PyDict_New();
      // PyEval_GetBuiltins returns a borrowed reference and the dict adds its own, so nothing is
      // released here.
      PyDict_SetItemString(helpers, "__builtins__", PyEval_GetBuiltins());
      PyObject* r = PyRun_String(kHelpers, Py_file_input, helpers, helpers);
      if (!r) PyErr_Print();
      Py_XDECREF(r);
    }
    // The hook tables are process-wide and the install calls below replace them, so the old ones
    // must be read first for TearDown to put back.
    saved_objects_ = struct_object_ops();
    saved_enums_ = enum_ops();
    install_struct_registry();
    install_struct_objects();
    ASSERT_TRUE(install_struct_cycle_callback());
    install_enum_objects();
    // Read last, so that whatever the installation itself creates is part of the baseline and not
    // counted as a leak of the test.
    live_ = live_struct_instance_count();
    slots_ = object_table().live_counts().slots;
  }
  void TearDown() override {
    // The collection has to come before the counts: test objects may sit in reference cycles, and
    // a snippet's namespace can also keep its objects alive until a collection.
    PyGC_Collect();
    EXPECT_EQ(live_struct_instance_count(), live_);
    EXPECT_EQ(object_table().live_counts().slots, slots_);
    EXPECT_FALSE(value::take_fatal_error().has_value());
    // Hooks are restored only after the collection and the checks, as freeing the remaining struct
    // objects may still go through the installed ones.
    install_struct_object_ops(saved_objects_);
    install_enum_ops(saved_enums_);
  }

  // struct P{x, y} in a registry, with the given methods.
  std::uint32_t register_p(StructRegistry& r, std::initializer_list<const char*> methods) {
    // Returns the type's id for create_instance. The type is registered under the published name
    // "P" and, besides the methods asked for, has the static method `origin`, which the snippets
    // call without passing an instance.
    StructType t;
    t.name = "P";
    for (const char* f : {"x", "y"}) t.fields.push_back(FieldDef{f, std::nullopt, Value::nil(), false});
    t.methods = methods_of(methods);
    t.static_methods = methods_of({"origin"});
    t.mro = {"P"};
    return r.register_type(std::move(t));
  }

  // A BriselStructType P{x, y} (y defaults to 0 when `defaults`).
  PyObject* p_type(std::initializer_list<const char*> methods, bool defaults = false,
                   std::vector<TypeSpec> types = {}, PyObject* context = nullptr) {
    // Builds the type without any registry. The state owns the references put into it, `context`
    // included, so callers pass a count they give up, and the result is a new reference.
    StructTypeState t;
    t.name = "P";
    t.field_names = {"x", "y"};
    // Defaults run parallel to the field names, and null marks a required field: T(1) gives y = 0,
    // while T(y=1) is refused because x is missing.
    if (defaults) t.defaults = {nullptr, PyLong_FromLong(0)};
    t.field_types = std::move(types);
    t.methods = methods_of(methods);
    t.static_methods = methods_of({"origin"});
    t.context = context;
    t.mro = {"P"};
    return make_struct_type(std::move(t));
  }

  // SetUp's snapshots: the hook tables to put back and the counts to compare with. The tables are
  // borrowed pointers, so nothing here frees them.
  const StructObjectOps* saved_objects_ = nullptr;
  const EnumOps* saved_enums_ = nullptr;
  std::uint64_t live_ = 0;
  std::size_t slots_ = 0;
};

TEST_F(PyObjectsTest, RegistryInstanceReadsWritesAndFreezesAfterHashing) {
  auto r = StructRegistry::create();
  std::uint32_t type = register_p(*r, {"value", "area"});
  // The new instance starts with one count, which belongs to this test and is given back by
  // release_struct_handle at the end.
  std::uint32_t h = r->create_instance(type, {Value::int47(1), Value::int47(2)});
  CurrentTables tables;
  tables.structs = r.get();
  // Conversion of a bare handle needs to know its registry, which it finds through the tables
  // published here. `publish` must stay in scope as long as handles are converted.
  PublishTables publish(tables);
  PyObject* s = value_to_py(Value::struct_handle(h));
  PyObject* twin = value_to_py(Value::struct_handle(h));
  ASSERT_TRUE(s && twin);
  // One face for the instance, holding one count.
  EXPECT_EQ(s, twin);
  // One count from create_instance and one from the face. Converting twice yields the same object,
  // so the second conversion adds a Python reference but no registry count.
  EXPECT_EQ(r->instance(h)->refcount, 2u);
  // Order matters in this snippet: the writes to x come before hash(s), since the first successful
  // hash freezes the instance for good. The misspelt `vlaue` gets a suggestion when read, where
  // methods are candidates, but not when written, where only fields are.
  expect_python(R"py(
assert repr(s) == str(s) == "P(x=1, y=2)", repr(s)
assert s.x == 1 and s.area() == 2 and s.origin() == 'origin'
assert s.__dir__() == ['x', 'y', 'value', 'area', 'origin']
def error(f, kind):
    try: f()
    except kind as e: return str(e)
    raise AssertionError('no error')
assert error(lambda: s.q, AttributeError) == "'P' has no attribute 'q'"
m = error(lambda: s.vlaue, AttributeError)
assert m == "'P' has no attribute 'vlaue'. Did you mean 'value'?", m
assert error(lambda: setattr(s, 'value', 1), AttributeError) == "'P' has no field 'value'"
# only field names are suggested on writes
assert error(lambda: setattr(s, 'vlaue', 1), AttributeError) == "'P' has no field 'vlaue'"
def delete(): del s.x
error(delete, AttributeError)
s.x = 5
assert s.x == 5 and twin.x == 5
h1 = hash(s)
assert h1 == hash(s)
assert error(lambda: setattr(s, 'x', 3), TypeError) == \
    "cannot mutate 'P' after it has been hashed (used as dict/set key)"
# the registry instance is frozen too, so another object for it is as well
assert error(lambda: setattr(twin, 'y', 3), TypeError).startswith("cannot mutate 'P'")
)py",
                {{"s", s}, {"twin", twin}});
  // The freeze lives on the registry instance and not only in the Python object, so it holds for a
  // face made later as well.
  EXPECT_EQ(r->instance(h)->hashed, 1);
  // The face writes through to the instance.
  EXPECT_EQ(r->instance(h)->fields[0].as_int(), 5);
  // Both names refer to the same object and each conversion returned a reference, so two decrefs
  // are needed before the face can go.
  Py_DECREF(s);
  Py_DECREF(twin);
  PyGC_Collect();  // the snippet's namespace
  // With the face gone its count has been returned, and only the one from create_instance is left.
  EXPECT_EQ(r->instance(h)->refcount, 1u);
  release_struct_handle(*r, h);
}

TEST_F(PyObjectsTest, ConversionRehomesATypeMadeStructAndSharesItsFreeze) {
  auto r = StructRegistry::create();
  // The returned id is not needed: the conversion has to find this type from the Python object
  // alone.
  register_p(*r, {});
  CurrentTables tables;
  tables.structs = r.get();
  PublishTables publish(tables);
  PyObject* T = p_type({});
  // `s` is made by calling the type object, so it starts out with no registry instance behind it.
  // The conversion below creates one and ties the object to it.
  PyObject* s = PyObject_CallFunction(T, "ii", 1, 2);
  ASSERT_TRUE(s);
  std::optional<Value> v = value_from_py(s);
  ASSERT_TRUE(v && v->is_struct());
  std::uint32_t h = v->index();
  // One count for the value, one kept by the object that now mirrors it.
  EXPECT_EQ(r->instance(h)->refcount, 2u);
  EXPECT_EQ(r->instance(h)->fields[1].as_int(), 2);
  // Python reports a failed hash as -1. The hash is taken on the original object after the
  // conversion, and the registry flag checked next shows that it reached the mirrored instance.
  ASSERT_NE(PyObject_Hash(s), -1);
  EXPECT_EQ(r->instance(h)->hashed, 1);
  // The same value converted back is frozen through the registry's flag.
  PyObject* back = value_to_py(*v);
  expect_python(R"py(
try: back.x = 0
except TypeError as e: assert str(e).startswith("cannot mutate 'P'")
else: raise AssertionError
)py",
                {{"back", back}});
  Py_DECREF(back);
  Py_DECREF(s);
  // Both Python objects are gone by now, so the object's count has been returned and the instance
  // lives on through the converted value alone.
  EXPECT_EQ(r->instance(h)->refcount, 1u);
  release_struct_handle(*r, h);  // the value's count
  EXPECT_FALSE(r->is_live(h));
  Py_DECREF(T);
}

TEST_F(PyObjectsTest, ClassAttributesShadowFieldsOnReadOnly) {
  StructTypeState t;
  t.name = "K";
  // A field may carry the name of an attribute that Python objects already have. K(1, 2) stores 1
  // in it by position.
  t.field_names = {"__class__", "x"};
  PyObject* K = make_struct_type(std::move(t));
  // Reading finds the class attribute first, so k.__class__ is the type and not 1. Writing goes to
  // the field: repr shows 5 afterwards, and the object's real class is unchanged.
  expect_python(R"py(
k = K(1, 2)
assert k.__class__ is type(k)
k.__class__ = 5
assert repr(k) == "K(__class__=5, x=2)"
)py",
                {{"K", K}});
  Py_DECREF(K);
}

TEST_F(PyObjectsTest, OperatorsCallTheStructMethodsStructFirst) {
  // T has arithmetic and membership methods but no comparison, E has op_eq alone. That way T shows
  // the default comparison and the error for a missing operator, and E shows what a custom op_eq
  // returns.
  PyObject* T = p_type({"op_mul", "op_sub", "op_pow", "op_add", "op_in"});
  PyObject* E = p_type({"op_eq"});
  PyObject* calls = py("calls");
  ASSERT_TRUE(T && E && calls);
  // The struct is passed first even when it stands on the right, which is why 3 * s records (s,
  // 3). For 5 - s that would give the wrong result, so no method is called and `calls` stays
  // empty. pow drops its third argument. s + s records two calls because Python tries both
  // operands after NotImplemented. For E, 'eq-result' is truthy, so != gives False.
  expect_python(R"py(
def error(f, kind):
    try: f()
    except kind as e: return str(e)
    raise AssertionError('no error')
s = T(1, 2)
del calls[:]
assert 3 * s == 'mul' and s * 3 == 'mul'
assert calls == [('op_mul', s, 3), ('op_mul', s, 3)]
del calls[:]
assert s - 5 == 'sub' and calls == [('op_sub', s, 5)]
del calls[:]
# no reflected form of a non-commutative operator: 5 - s is not s - 5
assert error(lambda: 5 - s, TypeError).startswith("unsupported operand type(s) for -")
assert calls == []
assert pow(s, 2, 7) == 'pow' and calls == [('op_pow', s, 2)]
del calls[:]
# op_add answers NotImplemented on both sides, then Python's own error
assert error(lambda: s + s, TypeError).startswith("unsupported operand type(s) for +")
assert calls == [('op_add', s, s), ('op_add', s, s)]
assert error(lambda: s / 2, TypeError).startswith("unsupported operand type(s) for /")
assert error(lambda: -s, TypeError) == "bad operand type for unary op: 'P'"
assert error(lambda: ~s, TypeError) == "bad operand type for unary op: 'P'"
assert 7 in s and 8 not in s
assert error(lambda: 1 in E(1, 2), TypeError) == "argument of type 'P' is not iterable"
# comparisons without comparison methods
assert (s == 5) is False and (s != 5) is True
assert s == T(1, 2) and not (s != T(1, 2)) and s != T(1, 3)
assert error(lambda: s < s, TypeError).startswith("'<' not supported")
# op_eq's result is returned as it is; != without op_ne negates it
e = E(1, 2)
assert (e == 5) == 'eq-result' and (e != 5) is False
)py",
                {{"T", T}, {"E", E}, {"calls", calls}});
  Py_DECREF(T);
  Py_DECREF(E);
  Py_DECREF(calls);
}

TEST_F(PyObjectsTest, EqualityIgnoresFieldNamesButNotTheTypeName) {
  StructTypeState q;
  q.name = "P";
  // Q shares the type name "P" but not its field names, while O below shares the field names but
  // not the type name. Each differs from T in one respect only.
  q.field_names = {"a", "b"};
  PyObject* Q = make_struct_type(std::move(q));
  StructTypeState o;
  o.name = "O";
  o.field_names = {"x", "y"};
  PyObject* O = make_struct_type(std::move(o));
  PyObject* T = p_type({});
  // Fields are matched by position, so T(1, 2) and Q(1, 2) are equal. Equal objects must also hash
  // equally to work as dict keys, so the hash has to leave the field names out as well.
  expect_python(R"py(
assert T(1, 2) == Q(1, 2)
assert T(1, 2) != O(1, 2)
assert hash(T(1, 2)) == hash(Q(1, 2))
)py",
                {{"T", T}, {"Q", Q}, {"O", O}});
  for (PyObject* x : {Q, O, T}) Py_DECREF(x);
}

TEST_F(PyObjectsTest, HashesFollowTheirFixedRecipes) {
  PyObject* T = p_type({});
  PyObject* s = PyObject_CallFunction(T, "ii", 1, 2);
  ASSERT_TRUE(s);
  // What CPython gives for the same bytes under PYTHONHASHSEED=0 (an
  // all-zero key): hash(b"P\xff" + (1).to_bytes(8, "little") + (2).to_bytes(8, "little"))
  // and hash(b"Color\xffRed\xff").
  EXPECT_EQ(PyObject_Hash(s), static_cast<Py_hash_t>(8959683543810945227LL));
  PyObject* v = make_enum_variant_object(make_enum_variant("Color", "Red", "Color.Red"));
  ASSERT_TRUE(v);
  EXPECT_EQ(PyObject_Hash(v), static_cast<Py_hash_t>(7788892988379666930LL));

  // The methods are bound under the name op_hash, the one the hash looks up; the helpers have
  // different names so that both variants can exist side by side.
  PyObject* Neg = p_type({"op_hash=op_hash_neg"});
  PyObject* Flt = p_type({"op_hash=op_hash_float"});
  PyObject* E = p_type({"op_eq"});
  // CPython reserves -1 for a failed hash, so an op_hash result of -1 becomes -2. A float result
  // is an error. A struct with op_eq but no op_hash is refused, since equal objects could
  // otherwise hash differently. Hashing T([1], 2) fails on the list and leaves the object
  // writable, so x can be set to 3 and the object then finds the key T(3, 2).
  expect_python(R"py(
def error(f, kind):
    try: f()
    except kind as e: return str(e)
    raise AssertionError('no error')
assert hash(Neg(1, 2)) == -2
error(lambda: hash(Flt(1, 2)), TypeError)
assert error(lambda: {E(1, 2): 1}, TypeError) == "unhashable type: 'P' (defines op_eq without op_hash)"
# a failed hash does not freeze the object
s = T([1], 2)
error(lambda: hash(s), TypeError)
s.x = 3
assert {T(3, 2): 'k'}[s] == 'k'
# structs that contain themselves hash and compare in finite time
loop = T(0, 0)
loop.x = loop
twin = T(0, 0)
twin.x = twin
assert hash(loop) == hash(twin) and loop == twin and {loop: 1}[twin] == 1
)py",
                {{"T", T}, {"Neg", Neg}, {"Flt", Flt}, {"E", E}});
  for (PyObject* x : {T, s, v, Neg, Flt, E}) Py_DECREF(x);
}

TEST_F(PyObjectsTest, StructTypeBindsArgumentsAndChecksDeclaredTypes) {
  PyObject* ctx = py("Context()");
  // The struct types hold their context through this weak reference and do not keep it alive.
  // `ctx` is the only strong reference, so the test decides when the context dies.
  PyObject* ref = PyWeakref_NewRef(ctx, nullptr);
  PyObject* T = p_type({"area"}, true);
  PyObject* F = p_type({}, false, {TypeSpec::primitive(PrimitiveKind::Float), TypeSpec::any()}, Py_NewRef(ref));
  PyObject* I = p_type({}, false, {TypeSpec::primitive(PrimitiveKind::Int), TypeSpec::any()}, Py_NewRef(ref));
  StructTypeState a;
  a.name = "Shape";
  a.field_names = {"x"};
  // `area` is declared but no method implements it, so A can be built as a type while calling it
  // is refused.
  a.abstract_methods = {{"area", false}};
  PyObject* A = make_struct_type(std::move(a));
  ASSERT_TRUE(T && F && I && A);
  // Checks and conversions happen while arguments are bound: F(1, 'any') stores 1.0 and I(True, 0)
  // stores a plain int. 10 ** 400 is beyond the range of a double, and it must surface as the
  // usual field error and not as an OverflowError. s.area() is 0 because y defaults to 0. The type
  // object itself offers static methods only, so T.area is refused although s.area works.
  expect_python(R"py(
def error(f, kind=TypeError):
    try: f()
    except kind as e: return str(e)
    raise AssertionError('no error')
for call, message in [
    (lambda: T(1, 2, 3), "P() takes at most 2 argument(s) (3 given)"),
    (lambda: T(1, x=2), "P() got multiple values for argument 'x'"),
    (lambda: T(z=1), "P() got unexpected keyword argument 'z'"),
    (lambda: T(y=1), "P() missing required argument: 'x'"),
    (lambda: A(1), "Cannot instantiate 'Shape': unresolved abstract method(s): area"),
    (lambda: F(10 ** 400, 0), "field 'x' of 'P' expects 'float' but got 'int'"),
    (lambda: F('1', 0), "field 'x' of 'P' expects 'float' but got 'str'"),
    (lambda: I(1.5, 0), "field 'x' of 'P' expects 'int' but got 'float'"),
    (lambda: F(T(1), 0), "field 'x' of 'P' expects 'float' but got 'P'"),
]:
    assert error(call) == message, (error(call), message)
s = T(1)
assert repr(s) == "P(x=1, y=0)" and s.area() == 0 and type(s).__name__ == 'BriselStruct'
assert T(y=3, x=2).y == 3
f = F(1, 'any')
assert type(f.x) is float and f.x == 1.0 and f.y == 'any'
assert type(I(True, 0).x) is int
assert T.__name__ == 'P' and repr(T) == str(T) == "<struct 'P'>"
assert T.origin() == 'origin' and T.__dir__() == ['origin']
assert s.origin() == 'origin'
assert error(lambda: T.area, AttributeError) == "<struct 'P'> has no attribute 'area'"
assert error(lambda: T.orign, AttributeError) == "<struct 'P'> has no attribute 'orign'. Did you mean 'origin'?"
)py",
                {{"T", T}, {"F", F}, {"I", I}, {"A", A}});
  // A dead context turns the checks and coercions off.
  Py_DECREF(ctx);
  // The decref above dropped the last strong reference, so the weak reference is dead. The same F
  // that refused '1' now stores 'text', and 1 stays an int.
  expect_python(R"py(
assert type(F(1, 0).x) is int and F('text', 0).x == 'text'
)py",
                {{"F", F}});
  for (PyObject* x : {ref, T, F, I, A}) Py_DECREF(x);
}

TEST_F(PyObjectsTest, SuperProxyAndBoundMethodsCarryTheirOrigin) {
  PyObject* instance = py("Box()");
  SuperProxyState state;
  state.methods = methods_of({"value", "area"});
  // Only `value` has a recorded owner. `area` is left out on purpose, to see what a bound method
  // reports in that case.
  state.owners = {{"value", "Base"}};
  // The proxy owns its instance, so it gets a count of its own; the test's reference is released
  // separately at the end.
  state.instance = Py_NewRef(instance);
  state.handle = 7;
  state.registry_id = 42;
  PyObject* sp = make_super_proxy(std::move(state));
  ASSERT_TRUE(sp);
  // Each attribute read builds a new bound method, which copies the owner, handle and registry id
  // out of the proxy.
  PyObject* bound = PyObject_GetAttrString(sp, "value");
  PyObject* unowned = PyObject_GetAttrString(sp, "area");
  ASSERT_TRUE(bound && unowned);
  auto origin = bound_method_origin(bound);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->owner_name, std::optional<std::string>("Base"));
  EXPECT_EQ(origin->handle, std::optional<std::uint32_t>(7));
  EXPECT_EQ(origin->registry_id, 42u);
  // For a method read through super, an unknown owner is an empty string and not an empty
  // optional. Code that tests for the presence of owner_name can thus still tell it from a method
  // read through a struct, which has none.
  EXPECT_EQ(bound_method_origin(unowned)->owner_name, std::optional<std::string>(""));
  // For an object that is no bound method there is no origin at all, and the lookup must cope with
  // such objects.
  EXPECT_FALSE(bound_method_origin(instance));
  // box.x is set after `bound` was made, so a result of 4 shows that the method holds the instance
  // itself and not a copy. Two reads of sp.value are unequal, as bound methods compare by
  // identity.
  expect_python(R"py(
assert repr(sp) == "<SuperProxy (2 methods)>"
assert bound.instance is box and repr(bound) == "<BoundBriselMethod>"
box.x = 4
assert bound() == 4
try: sp.nothing
except AttributeError as e: assert str(e) == "super has no method 'nothing'"
else: raise AssertionError
assert sp.value is not sp.value and sp.value != sp.value
)py",
                {{"sp", sp}, {"bound", bound}, {"box", instance}});

  // A method read through a struct carries no owner, and the struct's handle.
  PyObject* T = p_type({"value"});
  PyObject* s = PyObject_CallFunction(T, "ii", 1, 2);
  PyObject* m = PyObject_GetAttrString(s, "value");
  auto plain = bound_method_origin(m);
  ASSERT_TRUE(plain);
  // No owner, in contrast to the empty string above. The handle is missing as well, because `s`
  // came from a type object and has not been converted to a registry value.
  EXPECT_FALSE(plain->owner_name);
  EXPECT_FALSE(plain->handle);
  PyObject* value_fn = py("value");
  expect_python("assert m.func is value and m.instance is s and m() == 1", {{"m", m}, {"s", s}, {"value", value_fn}});
  Py_DECREF(value_fn);
  for (PyObject* x : {instance, sp, bound, unowned, T, s, m}) Py_DECREF(x);
}

TEST_F(PyObjectsTest, EnumVariantsCompareByNamesWhateverTheirRoute) {
  SymbolTable symbols;
  EnumRegistry enums;
  TypeMethodTable type_methods;
  // Registration enters the qualified names into the symbol table, which is what makes the lookup
  // of "Color.Red" below succeed.
  ASSERT_TRUE(register_enum(enums, "Color", {"Red", "Green"}, symbols));
  auto shared = std::make_shared<MethodMap>(methods_of({"paint"}));
  // Methods are keyed by the qualified variant name, so only Color.Red gets `paint` here and
  // Color.Green has none.
  type_methods.insert("Color.Red", shared);
  CurrentTables tables;
  tables.symbols = &symbols;
  tables.enums = &enums;
  tables.type_methods = &type_methods;
  PublishTables publish(tables);
  PyObject* converted = value_to_py(Value::symbol(*symbols.lookup("Color.Red")));
  // The second route to a variant: it goes through a definition built separately from the
  // registry, so its variants know their names but not the methods in `type_methods`.
  PyObject* Color = make_enum_type_object(make_enum_def("Color", {"Red", "Green"}));
  ASSERT_TRUE(converted && Color);
  // `v` comes from the symbol and `red` from the type object. Each read of Color.Red makes a new
  // object, so equality and hash have to rest on the names; {red: 1}[v] needs both to agree. A
  // variant is not equal to its own text.
  expect_python(R"py(
def error(f, kind):
    try: f()
    except kind as e: return str(e)
    raise AssertionError('no error')
red = Color.Red
assert type(v).__name__ == 'BriselEnumVariant' and type(v).__module__ == 'builtins'
assert v == red and not (v != red) and red is not Color.Red
assert red != "Color.Red" and (red == "Color.Red") is False
assert str(red) == repr(red) == "Color.Red" and red.enum_name == 'Color' and red.variant_name == 'Red'
assert bool(Color.Green) and Color.Green != red
assert {red: 1}[v] == 1
assert error(lambda: red < red, TypeError).startswith("'<' not supported")
assert error(lambda: Color.Blue, AttributeError) == "enum 'Color' has no variant 'Blue'"
assert str(Color) == 'Color' and repr(Color) == "<enum 'Color'>"
# only the converted variant carries the enum's methods
assert v.paint('dark') == ('Color.Red', 'dark')
assert error(lambda: red.paint, AttributeError) == "'Color.Red' has no attribute 'paint'"
)py",
                {{"v", converted}, {"Color", Color}});
  // Back to the same symbol.
  auto back = value_from_py(converted);
  // Being a symbol is checked first. The comparison of bits then shows that the round trip through
  // Python led to the same symbol and not to a second one with an equal name.
  ASSERT_TRUE(back && back->is_symbol());
  EXPECT_EQ(back->bits, Value::symbol(*symbols.lookup("Color.Red")).bits);
  Py_DECREF(converted);
  Py_DECREF(Color);
}

TEST_F(PyObjectsTest, UnionTypeServesItsVariantTypes) {
  PyObject* T = p_type({});
  auto variants = std::make_shared<MethodMap>();
  // The map takes its own count of T. Only "Ok" has a type here, although the union below also
  // lists "Err": the names and the map are separate, variants() reports the names and attribute
  // reads use the map.
  variants->insert("Ok", Py_NewRef(T));
  PyObject* R = make_union_object(UnionObjectState{"R", {"Ok", "Err"}, {"T", "E"}, variants});
  // U covers the empty cases: no type parameters, so repr shows no brackets, and no variant map at
  // all.
  PyObject* U = make_union_object(UnionObjectState{"U", {"A"}, {}, nullptr});
  ASSERT_TRUE(R && U);
  // variants() returns a fresh list each time, so appending 'Extra' changes the caller's list and
  // leaves the union as it was.
  expect_python(R"py(
assert repr(R) == "<union 'R[T, E]'>" and str(R) == 'R' and repr(U) == "<union 'U'>"
names = R.variants()
names.append('Extra')
assert R.variants() == ['Ok', 'Err'] and R.variants() is not R.variants()
assert R.Ok is T
try: R.Nope
except AttributeError as e: assert str(e) == "union 'R' has no variant 'Nope'"
else: raise AssertionError
)py",
                {{"R", R}, {"U", U}, {"T", T}});
  for (PyObject* x : {T, R, U}) Py_DECREF(x);
}

TEST_F(PyObjectsTest, DeepCopyKeepsCyclesAndSharesOtherValues) {
  PyObject* T = p_type({}, true);
  // One argument is enough, because this type gives y a default. "seed" is only a placeholder
  // until the next snippet makes x point at the struct itself.
  PyObject* s = PyObject_CallFunction(T, "s", "seed");
  PyObject* items = py("[1, 2]");
  expect_python("s.x = s; s.y = items", {{"s", s}, {"items", items}});
  PyObject* copy = nullptr;
  {
    // The memo maps structs already met to their copies, which is what ends the walk when s.x
    // leads back to s. It is destroyed before the checks, so the copy has to hold its own
    // references.
    StructCopyMemo memo;
    copy = deep_copy_struct_object(s, memo);
  }
  ASSERT_TRUE(copy);
  // The inner reference must point at the copy and not back at the original. The list in y is no
  // struct, so original and copy share the same one.
  expect_python("assert c is not s and c.x is c and c.y is s.y",
                {{"c", copy}, {"s", s}});
  // `s` and `copy` each still refer to themselves, so these decrefs do not free them. TearDown's
  // collection does, and its count shows whether it worked.
  for (PyObject* x : {T, s, items, copy}) Py_DECREF(x);
}

TEST_F(PyObjectsTest, CyclesThroughStructsAndMethodsAreCollected) {
  auto r = StructRegistry::create();
  std::uint32_t type = register_p(*r, {"value"});
  std::uint32_t h = r->create_instance(type, {Value::int47(1), Value::int47(2)});
  CurrentTables tables;
  tables.structs = r.get();
  PublishTables publish(tables);
  // The conversion must come before the release below: the face adds its count while the instance
  // is still held by the one from create_instance.
  PyObject* mirrored = value_to_py(Value::struct_handle(h));
  release_struct_handle(*r, h);  // the object's count is the last one
  PyObject* T = p_type({"value"}, true);
  PyObject* method = py("value");
  PyObject* box_class = py("Box");
  ASSERT_TRUE(mirrored && T && method && box_class);
  // Created outside the snippet, so that the weak references outlive the snippet's namespace and
  // can be examined after the collection.
  PyObject* refs = PyList_New(0);
  // Three cycles are built: a struct without a registry instance, one that mirrors a registry
  // instance, and a box holding a method bound to itself. In the first two the struct refers to
  // itself and also to a box that refers back. The boxes carry the weak references and show
  // whether their cycle was freed.
  expect_python(R"py(
import weakref
def cycle(s):
    box = Box()
    s.x = s
    s.y = box
    box.s = s
    return weakref.ref(box)
refs += [cycle(T(0)), cycle(mirrored)]
box = Box()
box.m = BriselMethod(value).__get__(box, None)
refs.append(weakref.ref(box))
)py",
                {{"T", T},
                 {"mirrored", mirrored},
                 {"value", method},
                 {"refs", refs},
                 {"Box", box_class},
                 {"BriselMethod", reinterpret_cast<PyObject*>(type_object_BriselMethod())}});
  // The test's own references have to go before the collection. While one of them is held, the
  // collector sees its object as reachable and must leave it alone.
  Py_DECREF(mirrored);
  Py_DECREF(T);
  Py_DECREF(method);
  Py_DECREF(box_class);
  PyGC_Collect();
  // Calling a dead weak reference gives None, so three None values mean that all three cycles are
  // gone.
  expect_python("assert [r() for r in refs] == [None] * 3, [r() for r in refs]", {{"refs", refs}});
  Py_DECREF(refs);
  // The face held the instance's last count, and its fields were part of the cycle. The instance
  // being dead shows that collecting the Python object also released the registry's side.
  EXPECT_FALSE(r->is_live(h));
}

}  // namespace
}  // namespace brisel::kiln::vm
