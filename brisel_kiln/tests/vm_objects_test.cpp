// The object opcodes on the embedded interpreter: struct, trait, enum and
// union declarations from their descriptor constants, struct construction,
// super proxies, attribute and item access and method calls, with a small
// in-test host (globals in a map, Python attribute and item access).
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_kiln/src/vm/core/dispatch.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/host/host_shared_ops.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/traits/trait_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/tests/embedded_python.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::VMOpCode;
using Op = VMOpCode;

// The map owns one reference per stored value, which TearDown releases. The transparent comparator
// allows lookup by string_view without building a string.
struct FakeHost {
  std::map<std::string, Value, std::less<>> globals;
};

FakeHost& fake(void* h) { return *static_cast<FakeHost*>(h); }

// Entries not assigned here stay zero, so a program run on this host must keep to the operations
// below.
HostInterface fake_table() {
  HostInterface t{};
  // The caller gets a reference of its own, taken by the clone, while the map keeps its own. An
  // unknown name is an empty optional and not an error.
  t.get_global = [](void* h, std::string_view name) -> HostResult<std::optional<Value>> {
    auto it = fake(h).globals.find(name);
    if (it == fake(h).globals.end()) return std::optional<Value>();
    value_clone(it->second);
    return std::optional<Value>(it->second);
  };
  // The map takes its own reference to the new value. When the name was already bound, the old
  // value is returned together with the reference the map held, so the caller has to release it.
  t.set_global = [](void* h, std::string_view name, Value v) -> HostResult<std::optional<Value>> {
    value_clone(v);
    auto [it, fresh] = fake(h).globals.try_emplace(std::string(name), v);
    if (fresh) return std::optional<Value>();
    const Value old = it->second;
    it->second = v;
    return std::optional<Value>(old);
  };
  t.has_global = [](void* h, std::string_view name) { return fake(h).globals.count(name) > 0; };
  // A failed lookup is turned into a runtime error whose text already carries the Python type name
  // and a possible suggestion. The exception must be taken before the suggestion is worked out,
  // since that step inspects the object again.
  t.getattr = [](void*, Value obj, std::string_view name) -> HostResult<Value> {
    PyObject* o = value_to_py(obj);
    PyObject* r = PyObject_GetAttrString(o, std::string(name).c_str());
    if (!r) {
      PyObject* exc = PyErr_GetRaisedException();
      std::string text = attribute_error_with_suggestion(o, name, py_error_display(exc));
      Py_DECREF(exc);
      Py_DECREF(o);
      return unexpected(VMError::runtime_error(text));
    }
    Py_DECREF(o);
    auto v = value_from_py(r);
    Py_DECREF(r);
    return *v;
  };
  t.setattr = [](void*, Value obj, std::string_view name, Value v) { return host_setattr(obj, name, v); };
  t.getitem = [](void*, Value obj, Value key) { return host_getitem(obj, key); };
  t.setitem = [](void*, Value obj, Value key, Value v) { return host_setitem(obj, key, v); };
  return t;
}

const HostInterface kFakeTable = fake_table();

// Methods made from code objects answer "<code name>" (and record their
// arguments in `method_calls`).
PyObject* fake_method(VM&, Frame&, const Host&, PyObject* code) {
  PyObject* name = PyObject_GetAttrString(code, "name");
  // The outer lambda binds the name and the inner one is the method. Two levels are needed so that
  // functions made from different code objects keep their own name.
  PyObject* maker = PyRun_String("lambda n: (lambda *a: (n, a))", Py_eval_input, PyEval_GetBuiltins(),
                                 PyEval_GetBuiltins());
  PyObject* fn = PyObject_CallOneArg(maker, name);
  Py_DECREF(maker);
  Py_DECREF(name);
  return fn;
}

// code(name): an empty CodeObject of that name.
PyObject* py_make_code(PyObject*, PyObject* arg) {
  CodeObject c;
  c.name = PyUnicode_AsUTF8(arg);
  // The name is copied into the record before it is shared, and the bounds are worked out after
  // the fields are set.
  c.refresh_bounds();
  return code_object_to_py(share(std::move(c)));
}
// Must have static storage, because the function object created in SetUp keeps a pointer to this
// entry.
PyMethodDef kMakeCode = {"code", py_make_code, METH_O, nullptr};

// Builds a VM with fresh struct, enum and trait registries per test, so type names and ids do not
// carry over. The installed hooks are process-wide and are set again each time.
class VmObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::testing::ensure_python();
    install_struct_registry();
    install_struct_objects();
    install_enum_objects();
    // Set again for each test because one of them clears the maker while it runs.
    install_method_function_maker(fake_method);
    vm.struct_registry = StructRegistry::create();
    // The registry takes the id the VM drew at construction, so the two agree on which VM the
    // instances belong to.
    vm.struct_registry->id = vm.struct_registry_id;
    vm.enum_registry = std::make_shared<EnumRegistry>();
    vm.trait_registry = std::make_shared<TraitRegistry>();
    globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* fn = PyCFunction_New(&kMakeCode, nullptr);
    PyDict_SetItemString(globals, "code", fn);
    Py_DECREF(fn);
  }
  void TearDown() override {
    // Needs the registry to release struct instances held as globals, so it has to run while the
    // VM is still alive.
    for (auto& [n, v] : host.globals) release_owned_value(v, vm.struct_registry.get());
    Py_DECREF(globals);
  }

  // A constant from a Python expression; `code(name)` in it makes a
  // CodeObject of that name.
  Value K(const char* expr) {
    // The test's own dict serves as both globals and locals, so `code` and names a test adds to
    // the dict are visible. A Python error marks the test as failed and yields nil, letting the
    // test run on.
    PyObject* r = PyRun_String(expr, Py_eval_input, globals, globals);
    if (!r) {
      PyErr_Print();
      ADD_FAILURE() << expr;
      return Value::nil();
    }
    auto v = value_from_py(r);
    Py_DECREF(r);
    return *v;
  }

  // Instruction arguments index `constants` or `names` depending on the opcode. A result value
  // belongs to the caller, who must drop it when it is a counted one.
  RunResult run(std::vector<Instruction> code, std::vector<Value> constants, std::vector<std::string> names = {},
                std::uint64_t nlocals = 0) {
    CodeObject c;
    c.bytecode = std::move(code);
    c.constants = std::move(constants);
    c.names = std::move(names);
    c.nlocals = nlocals;
    c.name = "<module>";
    c.refresh_bounds();
    return run_standalone(vm, share(std::move(c)), {}, Host{&host, &kFakeTable});
  }
  // Runs one declaration; its error text, or "" on success.
  std::string declare(Op op, const char* constant, std::vector<Value> defaults = {}) {
    std::vector<Instruction> code;
    std::vector<Value> constants{K(constant)};
    for (Value d : defaults) {
      // The size is read before the default is appended, so it is the index the default will get.
      // The descriptor sits at 0; one default gives LoadConst 1 followed by the declaration with
      // argument 0. Defaults are pushed in order for the declaration to pop.
      code.push_back({Op::LoadConst, static_cast<std::uint32_t>(constants.size())});
      constants.push_back(d);
    }
    code.push_back({op, 0});
    RunResult r = run(std::move(code), std::move(constants));
    return r ? std::string() : r.error().display();
  }
  // Struct types are bound by name in the VM's own globals, not in the host's, so the type must
  // have been declared first. A failed lookup is reported through the expectations.
  std::uint32_t type_id(const char* name) {
    auto v = vm.vm_globals.find(std::string(name));
    EXPECT_NE(v, vm.vm_globals.end()) << name;
    auto id = struct_type_of_callee(vm, v->second);
    EXPECT_TRUE(id.has_value()) << name;
    return id.value_or(0);
  }
  // Constructs `type` positionally; the instance or the error text.
  std::variant<Value, std::string> make(const char* type, std::vector<Value> args) {
    // The last argument receives values that entering an init pushes. The types built through this
    // helper have no init, so it can do nothing. On success the caller owns the instance.
    auto r = call_struct_type(vm, type_id(type), std::move(args), {}, nullptr, [](Value) {});
    if (!r) return r.error().display();
    return r->instance;
  }
  // `names` is Python source for a tuple that pairs with `kw` by position: {I(2), I(1)} with
  // "('y', 'x')" means y=2 and x=1. An instance that does get built is released at once, since
  // just the error text is of interest.
  std::string make_kw(const char* type, std::vector<Value> args, std::vector<Value> kw, const char* names) {
    PyObject* n = PyRun_String(names, Py_eval_input, globals, globals);
    auto r = call_struct_type(vm, type_id(type), std::move(args), std::move(kw), n, [](Value) {});
    Py_DECREF(n);
    if (!r) return r.error().display();
    release_owned_value(r->instance, vm.struct_registry.get());
    return "";
  }
  // Returns the field without taking a reference, so the result must not be dropped and is good
  // for as long as the instance holds it.
  Value field(Value instance, std::size_t i) { return vm.struct_registry->instance(instance.index())->fields[i]; }
  void drop(Value v) { release_owned_value(v, vm.struct_registry.get()); }

  VM vm;
  FakeHost host;
  PyObject* globals = nullptr;
};

Value I(std::int64_t n) { return Value::int47(n); }

// A field is a name and whether it has a default; the last item is how many defaults the
// declaration pops. Here x is required and y takes the one popped value.
const char* kPoint = "('Point', (('x', False), ('y', True)), 1)";

// A code object's reader counts the defaults a declaration pops from the
// element the VM reads (a struct's item 2, a trait's item 3), so that code
// declaring types keeps exact stack bounds; a count it cannot read exactly
// leaves them inexact.
TEST_F(VmObjectsTest, DeclarationDefaultsKeepTheStackBoundsExact) {
  struct Case {
    Op op;
    const char* descriptor;
    bool exact;
  };
  const Case cases[] = {
      {Op::MakeStruct, kPoint, true},
      {Op::MakeStruct, "('P', (('x', True), ('y', True)), 2)", true},
      {Op::MakeTrait, "('T', (), (('x', True),), 1)", true},
      {Op::MakeStruct, "('P', (('x', True),), True)", false},  // read through __index__
      {Op::MakeStruct, "('P', (), (), 1)", false},              // item 3 is no struct's count
      {Op::MakeTrait, "('T', (), 1)", false},
  };
  for (const Case& c : cases) {
    CodeObject code;
    code.constants = {K(c.descriptor), I(0), I(0)};
    // Nothing is run; the reader works from the constants alone. Two values are pushed first so
    // that a declaration popping up to two does not underflow: with kPoint one is popped and one
    // is left.
    code.bytecode = {{Op::LoadConst, 1}, {Op::LoadConst, 2}, {c.op, 0}, {Op::Halt, 0}};
    code.refresh_bounds();
    EXPECT_EQ(code.bounds.stack_exact, c.exact) << c.descriptor;
  }
}

TEST_F(VmObjectsTest, StructConstructionMatchesArgumentsToFields) {
  ASSERT_EQ(declare(Op::MakeStruct, kPoint, {I(0)}), "");
  auto p = make("Point", {I(1)});
  ASSERT_TRUE(std::holds_alternative<Value>(p));
  // The argument 1 goes to x, and y falls back to the default 0 given at the declaration.
  EXPECT_EQ(field(std::get<Value>(p), 1), I(0));
  drop(std::get<Value>(p));
  // Purely positional calls report how many arguments are missing, while calls with keywords name
  // the missing field.
  EXPECT_EQ(std::get<std::string>(make("Point", {})), "TypeError: Point() missing 1 required argument(s)");
  EXPECT_EQ(std::get<std::string>(make("Point", {I(1), I(2), I(3)})),
            "TypeError: Point() takes 2 argument(s) but 3 were given");
  // The positional 1 has already filled x when the keyword for x arrives.
  EXPECT_EQ(make_kw("Point", {I(1)}, {I(2)}, "('x',)"), "TypeError: Point() got multiple values for argument 'x'");
  EXPECT_EQ(make_kw("Point", {}, {I(1)}, "('z',)"), "TypeError: Point() got an unexpected keyword argument 'z'");
  EXPECT_EQ(make_kw("Point", {}, {I(2)}, "('y',)"), "TypeError: Point() missing required argument: 'x'");
  // A nil passed for a field without a default counts as not given, so the error is the same as
  // for leaving x out.
  EXPECT_EQ(make_kw("Point", {}, {Value::nil()}, "('x',)"), "TypeError: Point() missing required argument: 'x'");
  EXPECT_EQ(make_kw("Point", {}, {I(2), I(1)}, "('y', 'x')"), "");
}

TEST_F(VmObjectsTest, DeclaredFieldTypesCoerceAndCheck) {
  // The optional third item of a field is its declared type. An integer is widened, so 3 is stored
  // as the float 3.0; a string is refused with an error naming field, struct and both types.
  ASSERT_EQ(declare(Op::MakeStruct, "('P', (('v', False, 'float'),), 0)"), "");
  auto p = make("P", {I(3)});
  ASSERT_TRUE(std::holds_alternative<Value>(p));
  EXPECT_TRUE(field(std::get<Value>(p), 0).is_float());
  EXPECT_EQ(field(std::get<Value>(p), 0).as_double(), 3.0);
  drop(std::get<Value>(p));
  EXPECT_EQ(std::get<std::string>(make("P", {K("'s'")})), "TypeError: field 'v' of 'P' expects 'float' but got 'str'");
}

TEST_F(VmObjectsTest, InheritanceAbstractMethodsAndTraits) {
  ASSERT_EQ(declare(Op::MakeStruct, "('B', (('x', False),), 0)"), "");
  // A name clash with an inherited field stops the declaration.
  EXPECT_EQ(declare(Op::MakeStruct, "('D', (('x', False),), 0, 'B')"), "Struct 'D' redefines inherited field 'x'");
  // A derived struct puts inherited fields first.
  ASSERT_EQ(declare(Op::MakeStruct, "('E', (('y', False),), 0, 'B')"), "");
  const StructType* e = vm.struct_registry->type(type_id("E"));
  ASSERT_EQ(e->fields.size(), 2u);
  // E declares just y, so x at index 0 comes from B, and positional arguments fill the inherited
  // field first.
  EXPECT_EQ(e->fields[0].name, "x");
  EXPECT_EQ(e->mro, (std::vector<std::string>{"E", "B"}));

  ASSERT_EQ(declare(Op::MakeTrait, "('T', (), (('t', True),), 1, [('b', None), ('a', None)])", {I(7)}), "");
  EXPECT_TRUE(vm.vm_globals.find(std::string("T")) == vm.vm_globals.end());  // traits bind nothing
  // The trait listed 'b' before 'a', but the message gives them in sorted order, so its text does
  // not depend on the order of declaration.
  EXPECT_EQ(declare(Op::MakeStruct, "('S', (), 0, ('T',), None)"),
            "struct 'S' must implement abstract method(s): 'a', 'b'");
  // Declaring an abstract method of its own makes the struct abstract.
  ASSERT_EQ(declare(Op::MakeStruct, "('A', (('y', False),), 0, ('T',), None, [('c', None)])"), "");
  const StructType* a = vm.struct_registry->type(type_id("A"));
  EXPECT_EQ(a->fields[0].name, "t");  // trait fields come first
  // The default popped by the trait's declaration travels with the field into the struct that uses
  // the trait.
  EXPECT_EQ(a->fields[0].default_value, I(7));
  // The single argument would fill t and leave y missing, yet the abstract error is the one
  // reported: that check comes before arguments are matched.
  EXPECT_EQ(std::get<std::string>(make("A", {I(1)})),
            "cannot instantiate abstract struct 'A' (unimplemented: 'a', 'b', 'c')");
  // A static abstract method is met only by a static method.
  ASSERT_EQ(declare(Op::MakeTrait, "('U', (), (), 0, [('s', None, True)])"), "");
  EXPECT_EQ(declare(Op::MakeStruct, "('W', (), 0, ('U',), None, [('s', code('s'))])"),
            "struct 'W' must implement abstract method(s): 's'");
  // Differs from the refused declaration above by the third item of the method entry, which marks
  // it as static.
  EXPECT_EQ(declare(Op::MakeStruct, "('W', (), 0, ('U',), None, [('s', code('s'), True)])"), "");
  // The descriptor has to be a tuple. A list is reported as a bad constant under the opcode's name
  // instead of being read item by item.
  EXPECT_EQ(declare(Op::MakeStruct, "[1]"), "MakeStruct: bad constant: 'list' object is not an instance of 'tuple'");
}

TEST_F(VmObjectsTest, SuperReachesTheNextMethodInResolutionOrder) {
  // The fourth descriptor item is told apart by its type: a list holds methods as here, a string
  // names a base, and a tuple lists traits, with bases and methods following it.
  ASSERT_EQ(declare(Op::MakeStruct, "('A', (), 0, [('m', code('A.m'))])"), "");
  ASSERT_EQ(declare(Op::MakeStruct, "('B', (), 0, [('m', code('B.m'))])"), "");
  // The bases are ('B', 'A') and both define m, so the lookup order is C, B, A. Starting after C,
  // super must find B.m and not A.m.
  ASSERT_EQ(declare(Op::MakeStruct, "('C', (), 0, (), ('B', 'A'), [('m', code('C.m'))])"), "");
  auto c = make("C", {});
  ASSERT_TRUE(std::holds_alternative<Value>(c));
  const Value inst = std::get<Value>(c);
  Frame f;
  ASSERT_TRUE(install_super_proxy(vm, inst, std::nullopt, f));
  ASSERT_NE(f.super_proxy, nullptr);
  // An extra reference held across the conversion, given back right after it.
  Py_INCREF(f.super_proxy);
  auto proxy = value_from_py(f.super_proxy);
  Py_DECREF(f.super_proxy);
  auto r = call_method(vm, *proxy, "m", {}, false);
  ASSERT_TRUE(r) << r.error().display();
  PyObject* out = value_to_py(r->result);
  // The item is borrowed from the result tuple, so its text is copied into a string before the
  // tuple is released.
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(PyTuple_GET_ITEM(out, 0))), "B.m");
  Py_DECREF(out);
  drop(r->result);
  // The instance's own method gets the receiver first.
  value_clone(inst);
  // The clone above gives the call a receiver reference to use up, since inst itself is still
  // dropped at the end of the test.
  auto own = call_method(vm, inst, "m", {I(5)}, false);
  ASSERT_TRUE(own);
  out = value_to_py(own->result);
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(PyTuple_GET_ITEM(out, 0))), "C.m");
  // Two arguments: the receiver, put in front, and the 5 passed here.
  EXPECT_EQ(PyTuple_GET_SIZE(PyTuple_GET_ITEM(out, 1)), 2);
  Py_DECREF(out);
  drop(own->result);
  drop(inst);
}

TEST_F(VmObjectsTest, InitSetsAFieldAndItsResultIsIgnored) {
  // init: self.x = 5; return 99
  std::vector<Instruction> init_code{{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::SetAttr, 0}, {Op::LoadConst, 1}};
  // SetAttr takes the object below the value, hence self is loaded before 5. The final load leaves
  // 99 as the result when the code runs off its end.
  CodeObject c;
  c.bytecode = init_code;
  c.constants = {I(5), I(99)};
  c.names = {"x"};
  // One local, slot 0, which receives the new instance.
  c.nlocals = 1;
  c.name = "init";
  c.refresh_bounds();
  PyObject* code = code_object_to_py(share(std::move(c)));
  PyDict_SetItemString(globals, "init_code", code);
  Py_DECREF(code);
  // The callable carries vm_code so that it can be entered as a frame. Its __call__ sets no field,
  // so finding x equal to 5 later shows that the bytecode ran and not this method.
  PyRun_String("class Init:\n  vm_code = init_code\n  def __call__(self, *a): return 0\n", Py_file_input, globals,
               globals);
  install_method_function_maker(nullptr);
  ASSERT_EQ(declare(Op::MakeStruct, "('S', (('x', True),), 1)", {I(0)}), "");
  // Give the type an init that carries vm_code.
  StructType& t = vm.struct_registry->types[type_id("S")];
  t.methods.insert("init", PyRun_String("Init()", Py_eval_input, globals, globals));
  std::vector<Value> pushed;
  // This enters init but does not run it: the frame is left on top of the VM's stack, and the new
  // instance is passed to the callback for the caller's stack.
  auto r = call_struct_type(vm, type_id("S"), {}, {}, nullptr, [&](Value v) { pushed.push_back(v); });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->init_entered);
  ASSERT_EQ(vm.frames.size(), 1u);
  ASSERT_EQ(pushed.size(), 1u);
  // The flag tells whoever ends the frame to throw its result away, which leaves the instance
  // pushed earlier as the value of the construction.
  EXPECT_TRUE(vm.frames.top().discard_result);
  EXPECT_EQ(vm.call_stack.back().name, "init");
  // Runs the frame that was left on the stack. Its 99 comes back here, and the test drops it and
  // pops the frame itself.
  RunResult done = execute_frame(vm, Host{&host, &kFakeTable});
  ASSERT_TRUE(done) << done.error().display();
  drop(*done);
  // Popping with the registry releases the self reference in local 0. The pushed reference still
  // keeps the instance alive for the check below.
  vm.frames.pop(vm.struct_registry.get());
  // The field starts with its default 0, so 5 can come from init alone.
  EXPECT_EQ(field(pushed[0], 0), I(5));
  drop(pushed[0]);
}

TEST_F(VmObjectsTest, EnumsAndUnions) {
  ASSERT_EQ(declare(Op::MakeEnum, "('Color', ('Red', 'Green'))"), "");
  // Names 0 and 1 are the enum and the variant. A variant is a symbol with the qualified name
  // "Color.Red", not an object of its own.
  RunResult red = run({{Op::LoadGlobal, 0}, {Op::GetAttr, 1}, {Op::Halt, 0}}, {}, {"Color", "Red"});
  ASSERT_TRUE(red);
  EXPECT_TRUE(red->is_symbol());
  EXPECT_EQ(*vm.symbol_table.name(red->index()), "Color.Red");
  RunResult purple = run({{Op::LoadGlobal, 0}, {Op::GetAttr, 1}, {Op::Halt, 0}}, {}, {"Color", "Purple"});
  ASSERT_FALSE(purple);
  EXPECT_EQ(purple.error().display(), "enum 'Color' has no variant 'Purple'");
  const std::size_t before = vm.enum_type_index.size();
  ASSERT_EQ(declare(Op::MakeEnum, "('Color', ('Blue',))"), "");
  EXPECT_EQ(vm.enum_type_index.size(), before);  // the old object is unlinked
  // The registry grows while the index of enum objects keeps its size: redeclaring a name adds a
  // second enum record and leaves the first in place.
  EXPECT_EQ(vm.enum_registry->enums.size(), 2u);

  EXPECT_EQ(declare(Op::MakeUnion, "('U', (), (('A', ()), ('A', ('x',))))"), "union 'U': duplicate variant 'A'");
  // A variant with fields becomes a struct type under the qualified name "Shape.Circle", with
  // 'float' as the type of r. One without fields, such as Dot, becomes a symbol.
  ASSERT_EQ(declare(Op::MakeUnion, "('Shape', ('T',), (('Circle', ('r',), ('float',)), ('Dot', ())))"), "");
  const StructType* c = vm.struct_registry->type(vm.struct_registry->find_type_by_name("Shape.Circle").value());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(vm.symbol_table.lookup("Shape.Dot").has_value());
  // Reading a variant with fields off the union gives something callable that resolves to its
  // struct type.
  RunResult v = run({{Op::LoadGlobal, 0}, {Op::GetAttr, 1}, {Op::Halt, 0}}, {}, {"Shape", "Circle"});
  ASSERT_TRUE(v);
  EXPECT_TRUE(struct_type_of_callee(vm, *v).has_value());
  drop(*v);
}

TEST_F(VmObjectsTest, AttributeAccessAndErrors) {
  ASSERT_EQ(declare(Op::MakeStruct, "('Point', (('x', False), ('y', False)), 0)"), "");
  ASSERT_EQ(declare(Op::MakeStruct, "('Q', (('x', False), ('lenght', False)), 0)"), "");
  auto get = [&](const char* type, const char* attr) {
    auto p = make(type, {I(1), I(2)});
    // The map gets the cloned reference and the one from make is dropped, so the map is the sole
    // owner while the program runs.
    value_clone(std::get<Value>(p));
    host.globals["p"] = std::get<Value>(p);
    drop(std::get<Value>(p));
    RunResult r = run({{Op::LoadGlobal, 0}, {Op::GetAttr, 1}, {Op::Halt, 0}}, {}, {"p", attr});
    drop(host.globals["p"]);
    // The map's reference has just been released, so the entry must go as well; otherwise TearDown
    // would release it a second time.
    host.globals.erase("p");
    return r ? std::to_string(r->as_int()) : r.error().display();
  };
  EXPECT_EQ(get("Point", "y"), "2");
  EXPECT_EQ(get("Point", "length"), "'Point' has no attribute 'length'");
  // A suggestion appears when a field name is close enough: 'lenght' is near 'length', while x and
  // y of Point are not, so that message ends without one.
  EXPECT_EQ(get("Q", "length"), "'Q' has no attribute 'length'. Did you mean 'lenght'?");

  RunResult apend = run({{Op::LoadConst, 0}, {Op::GetAttr, 0}, {Op::Halt, 0}}, {K("[1]")}, {"apend"});
  ASSERT_FALSE(apend);
  EXPECT_EQ(apend.error().display(),
            "AttributeError: 'list' object has no attribute 'apend'. Did you mean 'append'?");
  PyObject* lst = PyList_New(0);
  EXPECT_EQ(attribute_error_with_suggestion(lst, "apend", "no such thing"),
            "AttributeError: no such thing. Did you mean 'append'?");
  // Without a close name the given text comes back unchanged, without even the "AttributeError: "
  // prefix that was added together with the suggestion.
  EXPECT_EQ(attribute_error_with_suggestion(lst, "zzzzzz", "x"), "x");
  Py_DECREF(lst);

  // Item access and slices go to the host.
  RunResult item = run({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::GetItem, 0}, {Op::Halt, 0}},
                       {K("[10, 20]"), I(1)});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->as_int(), 20);
  // GetItem with argument 1 takes a slice: start, stop and step lie above the container. Constant
  // 2 is nil and is loaded twice, for stop and step, so this is [10, 20, 30][1:] with two items.
  RunResult slice = run({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::LoadConst, 2},
                         {Op::GetItem, 1}, {Op::Halt, 0}},
                        {K("[10, 20, 30]"), I(1), Value::nil()});
  ASSERT_TRUE(slice);
  PyObject* sl = value_to_py(*slice);
  EXPECT_EQ(PyList_GET_SIZE(sl), 2);
  Py_DECREF(sl);
  drop(*slice);
}

TEST_F(VmObjectsTest, SetAttrOnStructs) {
  ASSERT_EQ(declare(Op::MakeStruct, "('Point', (('x', False), ('y', False)), 0)"), "");
  const Value p = std::get<Value>(make("Point", {I(1), I(2)}));
  // The map takes over the reference from make, so TearDown releases it and the test does not drop
  // p.
  host.globals["p"] = p;
  auto set = [&](const char* name) {
    RunResult r = run({{Op::LoadGlobal, 0}, {Op::LoadConst, 0}, {Op::SetAttr, 1}}, {I(9)}, {"p", name});
    return r ? std::string() : r.error().display();
  };
  EXPECT_EQ(set("z"), "'Point' has no attribute 'z'");
  EXPECT_EQ(set("x"), "");
  EXPECT_EQ(field(p, 0), I(9));
  // Used as a dict key, the instance is frozen.
  PyObject* obj = value_to_py(p);
  PyObject* d = PyDict_New();
  // Inserting into the dict hashes the instance. The freeze outlasts the dict, which is released
  // before the next write is tried, and that write must leave y at 2.
  ASSERT_EQ(PyDict_SetItem(d, obj, Py_None), 0);
  Py_DECREF(d);
  Py_DECREF(obj);
  EXPECT_EQ(set("y"), "cannot mutate 'Point' after it has been hashed (used as dict/set key)");
  EXPECT_EQ(field(p, 1), I(2));
}

TEST_F(VmObjectsTest, CallMethodReceivers) {
  // A field holding a function is called without the receiver.
  ASSERT_EQ(declare(Op::MakeStruct, "('H', (('f', False),), 0, [('m', code('H.m'))])"), "");
  const Value h = std::get<Value>(make("H", {K("lambda *a: len(a)")}));
  host.globals["h"] = h;
  // The argument packs two numbers: the name index in the upper 16 bits and the argument count in
  // the lower ones. Here that is name 1, "f", with one argument.
  RunResult r = run({{Op::LoadGlobal, 0}, {Op::LoadConst, 0}, {Op::CallMethod, (1u << 16) | 1}, {Op::Halt, 0}},
                    {I(4)}, {"h", "f"});
  ASSERT_TRUE(r) << r.error().display();
  // The lambda returns how many arguments it got. With the receiver in front it would be 2.
  EXPECT_EQ(r->as_int(), 1);
  RunResult missing = run({{Op::LoadGlobal, 0}, {Op::CallMethod, (1u << 16)}, {Op::Halt, 0}}, {}, {"h", "n"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "'H' has no attribute 'n'");
  // list.append through CallMethod mutates the list and gives nil.
  PyObject* lst = PyList_New(0);
  // The value refers to the same list object as lst, so an append made by the program shows in the
  // size read through lst below.
  host.globals["l"] = *value_from_py(lst);
  RunResult app = run({{Op::LoadGlobal, 0}, {Op::LoadConst, 0}, {Op::CallMethod, (1u << 16) | 1}, {Op::Halt, 0}},
                      {I(3)}, {"l", "append"});
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->is_nil());
  EXPECT_EQ(PyList_GET_SIZE(lst), 1);
  // The map still holds its own reference, so the list stays alive for the call that follows.
  Py_DECREF(lst);
  // A Python callee's TypeError keeps its kind.
  RunResult bad = run({{Op::LoadGlobal, 0}, {Op::CallMethod, (1u << 16)}, {Op::Halt, 0}}, {}, {"l", "append"});
  // append without an argument raises TypeError in Python, and the error that comes back must have
  // that kind, not a generic runtime error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VMErrorKind::TypeError);
}

}  // namespace
}  // namespace brisel::kiln::vm
