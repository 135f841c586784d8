// Runtime type checks and pattern matching in the interpreter loop, on the
// embedded interpreter with hand-built code, a small in-test host (a map of
// globals) and struct, enum and trait tables filled directly.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/ops/type_checks.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/traits/trait_registry.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/tests/embedded_python.h"
#include "brisel_kiln/tests/struct_object_fake.h"

namespace brisel::kiln::vm {
namespace {

using brisel::vm::TypeSpec;
using Op = brisel::vm::VMOpCode;
using Kind = brisel::vm::PrimitiveKind;
namespace vp = vm_pattern;

// Globals by name: only whether a name is defined matters here.
struct FakeHost {
  // std::less<> makes the map searchable by the std::string_view that has_global receives, without
  // building a std::string first.
  std::map<std::string, Value, std::less<>> globals;
};

// Fills in has_global and leaves the other entries as value initialization made them, so a test
// that needs another host hook has to add it here. The void* is the FakeHost address that run()
// puts into Host.
HostInterface fake_table() {
  HostInterface t{};
  t.has_global = [](void* h, std::string_view name) { return static_cast<FakeHost*>(h)->globals.count(name) > 0; };
  return t;
}
// Lives at namespace scope because run() hands out its address; a local table would be gone while
// the interpreter still pointed at it.
const HostInterface kFakeTable = fake_table();

// nargs includes the slot of the *rest parameter, and vararg_idx is that slot's index or -1 for
// none: h(a, *rest) is nargs 2 with vararg_idx 1. refresh_bounds() has to come after the fields
// are set and before share() gives the code away.
SharedCode function_code(std::uint64_t nargs, std::vector<Value> defaults, std::int32_t vararg_idx) {
  CodeObject c;
  c.nargs = nargs;
  c.defaults = std::move(defaults);
  c.vararg_idx = vararg_idx;
  c.refresh_bounds();
  return share(std::move(c));
}

Value I(std::int64_t n) { return Value::int47(n); }

// Reference counting is explicit throughout the fixture. A test's own references sit in `owned`
// until TearDown, run() passes the interpreter a separate one, and outcome() gives back the one
// that a successful run returns.
class VmPatternsTest : public ::testing::Test {
 protected:
  // Python has to be up before a test calls py(), and the registries have to exist before
  // struct_type(), instance() or register_enum() use them. A new set is made for each test, so
  // type ids and names do not carry over.
  void SetUp() override {
    brisel::testing::ensure_python();
    testing::install_fake_struct_objects();
    install_struct_registry();
    vm.struct_registry = StructRegistry::create();
    vm.enum_registry = std::make_shared<EnumRegistry>();
    vm.trait_registry = std::make_shared<TraitRegistry>();
  }
  // The references go back here, while vm.struct_registry still exists, because releasing a struct
  // handle goes through that registry. Clearing the function ops keeps what the callable test
  // installs from reaching later tests.
  void TearDown() override {
    for (Value v : owned) release(v);
    install_function_ops(nullptr);
  }

  // A value of a Python expression, released at the end of the test.
  Value py(const char* expr) {
    PyObject* o = testing::eval_python(expr);
    EXPECT_TRUE(o) << expr;
    Value v = *value_from_py(o);
    // The converted value no longer depends on this reference, so it is dropped here; what `v`
    // holds is released through `owned`.
    Py_DECREF(o);
    owned.push_back(v);
    return v;
  }
  // Struct handles are indexes counted by this VM's registry, while other values go through the
  // general value_release(). share_value() makes the same split, and the two must stay in step or
  // counts drift.
  void release(Value v) {
    if (v.is_struct()) release_struct_handle(*vm.struct_registry, v.index());
    else value_release(v);
  }
  // Adds a reference and returns the same value, for places that take ownership, such as run
  // arguments, pattern literals and code constants. The caller's own reference is left as it was.
  Value share_value(Value v) {
    if (v.is_struct()) vm.struct_registry->incref(v.index());
    else value_clone(v);
    return v;
  }
  // Registers a type whose fields have no default (nil, flag false). Parents and traits are given
  // by name, and the returned id is what instance() and field_specs are keyed by.
  std::uint32_t struct_type(std::string name, std::vector<std::string> fields = {},
                            std::vector<std::string> extends = {}, std::vector<std::string> implements = {}) {
    StructType t;
    t.name = std::move(name);
    for (auto& f : fields) t.fields.push_back(FieldDef{std::move(f), std::nullopt, Value::nil(), false});
    t.extends = std::move(extends);
    t.implements = std::move(implements);
    return vm.struct_registry->register_type(std::move(t));
  }
  // The new handle goes into `owned`, so tests can use the result inline in a case table without
  // releasing it. Field values are handed over to the registry; the tests here pass plain ints,
  // which need no extra reference.
  Value instance(std::uint32_t type_id, std::vector<Value> fields = {}) {
    Value v = Value::struct_handle(vm.struct_registry->create_instance(type_id, std::move(fields)));
    owned.push_back(v);
    return v;
  }

  // Runs `code` with a new reference of `subject` in slot 0.
  RunResult run(CodeObject&& code, Value subject) {
    // The subject is passed as the one argument, so nargs is forced to 1 and at least one local
    // slot must exist to hold it. The bounds depend on these numbers, hence refresh_bounds() after
    // the changes.
    code.nargs = 1;
    code.nlocals = std::max<std::uint64_t>(code.nlocals, 1);
    code.refresh_bounds();
    // The run takes over its arguments, so it gets an added reference; the subject stays valid for
    // the test afterwards.
    const Value args[] = {share_value(subject)};
    return run_standalone(vm, share(std::move(code)), args, Host{&host, &kFakeTable});
  }
  // LoadLocal 0; <op arg>; Halt.
  RunResult check(CodeObject&& code, Op op, std::uint32_t arg, Value v) {
    // The checked value is left on the stack for Halt to return, so a conversion made by the check
    // shows up in the result: CheckType with Float on 3 gives back 3.0.
    code.bytecode = {{Op::LoadLocal, 0}, {op, arg}, {Op::Halt, 0}};
    code.nlocals = 1;
    return run(std::move(code), v);
  }
  RunResult check(Op op, std::uint32_t arg, Value v) { return check(CodeObject{}, op, arg, v); }
  // The Python repr of the result (released), or the error's display text.
  std::string outcome(RunResult r) {
    // An error has no value to release, so it leaves early with its text. On success the repr is
    // copied into a std::string before the Python objects and the result itself are dropped.
    if (!r) return r.error().display();
    PyObject* obj = value_to_py(*r);
    PyObject* text = PyObject_Repr(obj);
    std::string out = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(obj);
    release(*r);
    return out;
  }

  VM vm;
  FakeHost host;
  // References held by the test itself, one entry per reference, given back in TearDown.
  std::vector<Value> owned;
};

// The operand is the PrimitiveKind as a number. Widening goes from bool to int and from bool or
// int to float, but 1.5 is not narrowed to int. 2**70 still fits a double, rounded, while 2**2000
// is beyond its range of about 1.8e308 and gives Python's overflow text under TypeError instead of
// infinity.
TEST_F(VmPatternsTest, CheckTypeConvertsOrRejects) {
  struct Case {
    const char* expr;
    Kind kind;
    const char* result;  // Python repr of the passed value, or the error
  } cases[] = {
      {"3", Kind::Float, "3.0"},
      {"True", Kind::Float, "1.0"},
      {"2**70", Kind::Float, "1.1805916207174113e+21"},
      {"2**2000", Kind::Float, "TypeError: int too large to convert to float"},
      {"True", Kind::Int, "1"},
      {"2**70", Kind::Int, "1180591620717411303424"},
      {"[1]", Kind::Set, "TypeError: typed parameter expects 'set' but got 'value'"},
      {"{1}", Kind::Set, "{1}"},
      {"(1, 2)", Kind::Tuple, "(1, 2)"},
      {"None", Kind::None, "None"},
      {"0", Kind::None, "TypeError: typed parameter expects 'None' but got 'int'"},
      {"'s'", Kind::Str, "'s'"},
      {"1.5", Kind::Int, "TypeError: typed parameter expects 'int' but got 'float'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check(Op::CheckType, static_cast<std::uint32_t>(c.kind), py(c.expr))), c.result) << c.expr;
  }
  // A failed check released the popped value: the BigInt's only other
  // reference is the test's own.
  const std::int64_t big_before = value::live_bigint_count();
  Value big = py("2**2000");
  EXPECT_FALSE(check(Op::CheckType, 1, big));
  EXPECT_EQ(value::live_bigint_count(), big_before + 1);
}

// A name passes for the type itself, an ancestor at any depth (Leaf through Mid to Base), an
// implemented trait, or the enum before the dot in Shape.Circle. A name that is not known as a
// type, such as Nowhere, lets the value through, so rejections depend on the name being registered
// first.
TEST_F(VmPatternsTest, NominalChecks) {
  const std::uint32_t base = struct_type("Base");
  struct_type("Mid", {}, {"Base"});
  const std::uint32_t leaf = struct_type("Leaf", {}, {"Mid"}, {"Walks"});
  const std::uint32_t circle = struct_type("Shape.Circle", {"r"});
  // Registering the trait makes Walks a known name. That is what gets I(5) rejected for it, while
  // the same value passes for the unregistered Nowhere.
  TraitDef walks;
  walks.name = "Walks";
  vm.trait_registry->insert(std::move(walks));
  // Registration puts the qualified names into the symbol table, so the lookup of Color.Red must
  // come after it.
  ASSERT_TRUE(register_enum(*vm.enum_registry, "Color", {"Red", "Green"}, vm.symbol_table));
  const Value red = Value::symbol(*vm.symbol_table.lookup("Color.Red"));
  const Value plain = Value::symbol(vm.symbol_table.intern("hello"));

  struct Case {
    Value v;
    const char* name;
    const char* error;  // null: passes
  } cases[] = {
      {red, "Color", nullptr},
      {instance(leaf), "Base", nullptr},
      {instance(leaf), "Walks", nullptr},
      {instance(leaf), "Leaf", nullptr},
      {instance(circle, {I(1)}), "Shape", nullptr},
      {plain, "hello", nullptr},
      {I(5), "Nowhere", nullptr},
      {instance(base), "Leaf", "TypeError: typed parameter expects 'Leaf' but got 'Base'"},
      {instance(leaf), "Color", "TypeError: typed parameter expects 'Color' but got 'Leaf'"},
      {red, "Base", "TypeError: typed parameter expects 'Base' but got 'Color.Red'"},
      {I(5), "Walks", "TypeError: typed parameter expects 'Walks' but got 'int'"},
      {py("'s'"), "Color", "TypeError: typed parameter expects 'Color' but got 'str'"},
  };
  for (const Case& c : cases) {
    CodeObject code;
    // The operand of CheckNominal is an index into this list, not the name itself.
    code.names = {c.name};
    RunResult r = check(std::move(code), Op::CheckNominal, 0, c.v);
    if (!c.error) EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    else EXPECT_EQ(outcome(std::move(r)), c.error);
  }
  // A union type object bound in the VM's globals makes its name known.
  testing::eval_python("exec('class BriselUnionType: pass\\nclass Opt(BriselUnionType): pass')");
  // `owned` keeps the reference that py() recorded, so the entry in the globals is given one of
  // its own on the next line.
  vm.vm_globals["Opt"] = py("Opt()");
  value_clone(vm.vm_globals["Opt"]);
  EXPECT_TRUE(is_known_type_name(vm, "Opt"));
  CodeObject bad;
  // With one name in the list, operand 3 is out of range and is reported as an error instead of
  // being read.
  bad.names = {"a"};
  EXPECT_EQ(outcome(check(std::move(bad), Op::CheckNominal, 3, I(1))), "invalid name index 3 (names len=1)");
}

// One matching member is enough. Members follow the same leniency as the single checks: True
// passes for float, and an unknown name accepts 2.5. Element types count too, so ['a'] fails
// list[int] | None, though the message names just the outer type 'list'. An empty union accepts
// nothing and prints as ''.
TEST_F(VmPatternsTest, UnionChecks) {
  struct Case {
    std::vector<TypeSpec> members;
    const char* expr;
    const char* error;
  } cases[] = {
      {{TypeSpec::primitive(Kind::Int), TypeSpec::primitive(Kind::Str)}, "2.5",
       "TypeError: typed parameter expects 'int | str' but got 'float'"},
      {{TypeSpec::primitive(Kind::Int), TypeSpec::primitive(Kind::Str)}, "'x'", nullptr},
      {{TypeSpec::primitive(Kind::Float)}, "True", nullptr},
      {{TypeSpec::named("Nowhere")}, "2.5", nullptr},
      {{TypeSpec::container(Kind::List, {TypeSpec::primitive(Kind::Int)}), TypeSpec::primitive(Kind::None)}, "[1]",
       nullptr},
      {{TypeSpec::container(Kind::List, {TypeSpec::primitive(Kind::Int)}), TypeSpec::primitive(Kind::None)}, "['a']",
       "TypeError: typed parameter expects 'list[int] | None' but got 'list'"},
      {{TypeSpec::callable(1)}, "len", nullptr},
      {{}, "1", "TypeError: typed parameter expects '' but got 'int'"},
  };
  for (const Case& c : cases) {
    CodeObject code;
    // union_specs holds one member list per union, and operand 0 selects the first.
    code.union_specs = {c.members};
    RunResult r = check(std::move(code), Op::CheckUnion, 0, py(c.expr));
    if (!c.error) EXPECT_TRUE(r) << c.expr << ": " << r.error().display();
    else EXPECT_EQ(outcome(std::move(r)), c.error) << c.expr;
  }
}

// The container kind is tested first, then a tuple's length, then the elements, and the message
// tells which step failed. For {1: 'x'} against dict[str, int] both key and value are wrong, and
// the key is the one reported. A frozenset does not pass for a set even when empty, and True
// counts as an int element.
TEST_F(VmPatternsTest, CompositeChecks) {
  const TypeSpec i = TypeSpec::primitive(Kind::Int);
  const TypeSpec s = TypeSpec::primitive(Kind::Str);
  struct Case {
    TypeSpec spec;
    const char* expr;
    const char* error;
  } cases[] = {
      {TypeSpec::container(Kind::Tuple, {i, i}), "(1, 2, 3)",
       "TypeError: typed parameter expects 'tuple[int, int]' but got a tuple of length 3"},
      {TypeSpec::container(Kind::Tuple, {i, i}), "(1, True)", nullptr},
      {TypeSpec::container(Kind::Tuple, {i, s}), "(1, 2)",
       "TypeError: typed parameter expects 'tuple[int, str]' but an element has the wrong type"},
      {TypeSpec::container(Kind::List, {i}), "[1, 'a']",
       "TypeError: typed parameter expects 'list[int]' but an element has the wrong type"},
      {TypeSpec::container(Kind::Dict, {s, i}), "{1: 'x'}",
       "TypeError: typed parameter expects 'dict[str, int]' but a key has the wrong type"},
      {TypeSpec::container(Kind::Dict, {s, i}), "{'k': 'x'}",
       "TypeError: typed parameter expects 'dict[str, int]' but a value has the wrong type"},
      {TypeSpec::container(Kind::Set, {i}), "{1, 2}", nullptr},
      {TypeSpec::container(Kind::Set, {i}), "frozenset()",
       "TypeError: typed parameter expects 'set[int]' but got 'frozenset'"},
      {TypeSpec::container(Kind::List, {TypeSpec::union_of({i, s})}), "[1, 's', 2]", nullptr},
      {TypeSpec::container(Kind::List, {TypeSpec::named("Nowhere")}), "[1]", nullptr},
  };
  for (const Case& c : cases) {
    CodeObject code;
    code.composite_specs = {c.spec};
    RunResult r = check(std::move(code), Op::CheckComposite, 0, py(c.expr));
    if (!c.error) EXPECT_TRUE(r) << c.expr << ": " << r.error().display();
    else EXPECT_EQ(outcome(std::move(r)), c.error) << c.expr;
  }
}

// The check matches the instance's type to the generic's name, then compares payload fields with
// the type arguments. Box without arguments leaves the payload unchecked, and an unknown name such
// as Nowhere accepts even a plain int.
TEST_F(VmPatternsTest, GenericChecksReadTheVariantsParameterTypes) {
  const std::uint32_t full = struct_type("Box.Full", {"item"});
  // Says that field 0, `item`, has the type of the first type argument. For Box[int] the 5 is then
  // checked against int and passes; for Box[str] it is checked against str and fails.
  vm.struct_registry->field_specs[full] = {TypeParamRef{0}};
  // Other has to be registered, or the name would be unknown and the Box.Full instance would pass
  // for it.
  struct_type("Other");
  struct Case {
    TypeSpec spec;
    Value v;
    const char* error;
  } cases[] = {
      {TypeSpec::generic("Box", {TypeSpec::primitive(Kind::Int)}), instance(full, {I(5)}), nullptr},
      {TypeSpec::generic("Box", {TypeSpec::primitive(Kind::Str)}), instance(full, {I(5)}),
       "TypeError: typed parameter expects 'Box[str]' but a payload field has the wrong type"},
      {TypeSpec::generic("Box", {}), instance(full, {I(5)}), nullptr},
      {TypeSpec::generic("Other", {}), instance(full, {I(5)}),
       "TypeError: typed parameter expects 'Other' but got 'Box.Full'"},
      {TypeSpec::generic("Nowhere", {TypeSpec::primitive(Kind::Str)}), I(1), nullptr},
  };
  for (const Case& c : cases) {
    CodeObject code;
    code.generic_specs = {c.spec};
    RunResult r = check(std::move(code), Op::CheckGeneric, 0, c.v);
    if (!c.error) EXPECT_TRUE(r) << brisel::vm::type_spec_to_string(c.spec) << ": " << r.error().display();
    else EXPECT_EQ(outcome(std::move(r)), c.error);
  }
}

// A function passes when the arity lies between its required count and its parameter count, with
// no upper limit if it has *rest. f(a, b=1) has 2 - 1 = 1 required, so 1 and 2 pass and 3 fails,
// with a message that still quotes the required 1. h(a, *rest) also requires 1 and accepts 7.
// Python callables skip the count: len passes with 4.
TEST_F(VmPatternsTest, CallableChecksCountRequiredParameters) {
  vm.function_table = std::make_shared<FunctionTable>();
  // The order matters, since Value::vmfunc(n) refers to the n-th entry added here: 0 is f, 1 is g,
  // 2 is h. Index 9 in the cases lies past the four entries and gives an error of its own.
  for (SharedCode code : {
           function_code(2, {I(1)}, -1),                        // f(a, b=1)
           function_code(3, {}, -1),                            // g(a, b, c)
           function_code(2, {}, 1),                             // h(a, *rest)
           function_code(2, {Value::nil(), Value::nil()}, -1),  // defaults left nil count as none
       })
    vm.function_table->entries.emplace_back(std::move(code), nullptr, nullptr, nullptr);
  install_vmfunction_ops();
  struct Case {
    Value v;
    std::uint32_t arity;
    const char* error;
  } cases[] = {
      {Value::vmfunc(0), 2, nullptr},
      {Value::vmfunc(0), 1, nullptr},
      {Value::vmfunc(0), 3,
       "TypeError: typed parameter expects a callable taking 3 argument(s) but the function requires 1"},
      {Value::vmfunc(1), 2,
       "TypeError: typed parameter expects a callable taking 2 argument(s) but the function requires 3"},
      {Value::vmfunc(2), 1, nullptr},
      {Value::vmfunc(2), 7, nullptr},
      {Value::vmfunc(2), 0,
       "TypeError: typed parameter expects a callable taking 0 argument(s) but the function requires 1"},
      {Value::vmfunc(3), 1,
       "TypeError: typed parameter expects a callable taking 1 argument(s) but the function requires 2"},
      {Value::vmfunc(9), 1, "invalid function index"},
      {py("len"), 4, nullptr},
      {I(5), 1, "TypeError: typed parameter expects a callable taking 1 argument(s) but got a non-callable value"},
  };
  for (const Case& c : cases) {
    RunResult r = check(Op::CheckCallable, c.arity, c.v);
    if (!c.error) EXPECT_TRUE(r) << c.arity << ": " << r.error().display();
    else EXPECT_EQ(outcome(std::move(r)), c.error);
  }
}

VmPattern var(std::uint64_t slot) { return VmPattern{vp::Var{slot}}; }
// The pattern takes over the reference in `v`, so a heap value needs share_value() or
// value_clone() if the test keeps one too.
VmPattern lit(Value v) { return VmPattern{vp::Literal{v}}; }
VmPattern tuple(std::vector<vp::Element> elements) { return VmPattern{vp::Tuple{std::move(elements)}}; }
vp::Element el(VmPattern p) { return vp::element_of(std::move(p)); }
vp::Element star(std::uint64_t slot) { return vp::star_element(slot); }

// Slot 0 holds the subject, slots 1..3 the names a, b, c, which the run's
// end copies into the VM's globals.
//   0 LoadLocal 0; 1 <match op> 0; 2 JumpIfNone 6; 3 BindMatch;
//   4 LoadConst 0 (1); 5 Halt; 6 LoadConst 1 (0); 7 Halt
CodeObject match_code(Op op, VmPattern pattern) {
  // A failed match leaves nil, which sends JumpIfNone to 6 and so past BindMatch. The run ends
  // with 1 or 0 accordingly, which is what match() reads to tell the two paths apart.
  CodeObject c;
  c.bytecode = {{Op::LoadLocal, 0}, {op, 0},          {Op::JumpIfNone, 6}, {Op::BindMatch, 0},
                {Op::LoadConst, 0}, {Op::Halt, 0},    {Op::LoadConst, 1},  {Op::Halt, 0}};
  c.constants = {I(1), I(0)};
  c.varnames = {"subject", "a", "b", "c"};
  c.nlocals = 4;
  // Must agree with varnames, as the slot numbers in the patterns are turned back into the names
  // a, b and c when the run ends.
  for (std::uint64_t i = 0; i < 4; ++i) c.slotmap[c.varnames[i]] = i;
  c.patterns.push_back(std::move(pattern));
  return c;
}

class VmMatchTest : public VmPatternsTest {
 protected:
  // "match" or "no match" followed by the bound names, or the error.
  std::string match(Op op, VmPattern pattern, Value subject) {
    // The VM is kept between calls, so bindings of the previous match are released and reset to
    // nil first. Nil then stands for "not bound", which means a name bound to None would not show
    // in the text.
    for (const char* name : {"a", "b", "c"}) {
      auto it = vm.vm_globals.find(name);
      if (it != vm.vm_globals.end()) release(it->second);
      vm.vm_globals[name] = Value::nil();
    }
    RunResult r = run(match_code(op, std::move(pattern)), subject);
    if (!r) return r.error().display();
    std::string out = r->as_int() == 1 ? "match" : "no match";
    for (const char* name : {"a", "b", "c"}) {
      // Borrowed from the globals, so it is not released here; the next call to match() does that
      // in its reset.
      const Value v = vm.vm_globals[name];
      if (v.is_nil()) continue;
      PyObject* obj = value_to_py(v);
      PyObject* text = PyObject_Repr(obj);
      out += std::string(" ") + name + "=" + PyUnicode_AsUTF8(text);
      Py_DECREF(text);
      Py_DECREF(obj);
    }
    return out;
  }
  std::string match(VmPattern pattern, Value subject) { return match(Op::MatchPatternVM, std::move(pattern), subject); }
  std::string assign(VmPattern pattern, Value subject) {
    return match(Op::MatchAssignPatternVM, std::move(pattern), subject);
  }
};

TEST_F(VmMatchTest, LiteralsVariablesAndOrLists) {
  const Value nan = Value::from_double(std::nan(""));
  // NaN differs from itself, so even the same value used as pattern and subject does not match.
  EXPECT_EQ(match(lit(nan), nan), "no match");
  EXPECT_EQ(match(lit(Value::from_double(1.0)), I(1)), "match");
  EXPECT_EQ(match(lit(I(1)), Value::boolean(true)), "match");  // not numeric: Python's True == 1
  EXPECT_EQ(match(lit(Value::nil()), py("0")), "no match");
  const Value ab = py("'ab'");
  // lit() takes one reference and `owned` holds the other; without the clone the string would be
  // released twice.
  value_clone(ab);
  // The subject is joined at run time so that the match has to rest on equal text, not on both
  // sides being one object.
  EXPECT_EQ(match(lit(ab), py("''.join(['a', 'b'])")), "match");
  EXPECT_EQ(match(lit(share_value(py("'ab'"))), py("'ba'")), "no match");
  // Python's == failing is the match's failure.
  testing::eval_python("exec('class Bad:\\n    def __eq__(self, o): raise KeyError(\"eq\")')");
  EXPECT_EQ(match(lit(share_value(py("Bad()"))), py("'x'")), "KeyError: 'eq'");
  // With no alternatives there is nothing to succeed.
  EXPECT_EQ(match(VmPattern{vp::Or{}}, I(1)), "no match");
  // Alternatives are tried in order and the first success ends the search. For 7 the literal 2
  // fails, var(1) binds a, and var(2) is not reached, so b is missing from the result.
  std::vector<VmPattern> alts;
  alts.push_back(lit(I(2)));
  alts.push_back(var(1));
  alts.push_back(var(2));
  EXPECT_EQ(match(VmPattern{vp::Or{std::move(alts)}}, I(7)), "match a=7");
  EXPECT_EQ(match(VmPattern{vp::Wildcard{}}, I(7)), "match");
}

// A star takes what the fixed elements leave, as a list whatever the subject's type: five values
// less two fixed give b=[2, 3, 4], and two values give b=[]. Too few values, a wrong length
// without a star, a non-iterable subject or a second star are plain mismatches here, not errors.
TEST_F(VmMatchTest, TuplePatterns) {
  // Builds a new pattern per call, because match() moves its pattern into the code object.
  auto three = [] { return tuple({el(var(1)), star(2), el(var(3))}); };
  EXPECT_EQ(match(three(), py("[1, 2, 3, 4, 5]")), "match a=1 b=[2, 3, 4] c=5");
  EXPECT_EQ(match(three(), py("(1, 2)")), "match a=1 b=[] c=2");
  EXPECT_EQ(match(three(), py("[1]")), "no match");
  EXPECT_EQ(match(tuple({el(var(1)), el(var(2))}), py("[1, 2, 3]")), "no match");
  EXPECT_EQ(match(tuple({el(var(1)), el(var(2))}), py("'xy'")), "match a='x' b='y'");
  EXPECT_EQ(match(tuple({el(var(1)), el(var(2))}), I(5)), "no match");
  // Iterating a dict yields its keys in insertion order. kUnboundStarSlot lets the star absorb the
  // remaining keys without storing them.
  EXPECT_EQ(match(tuple({el(var(1)), star(kUnboundStarSlot)}), py("{'k': 1, 'j': 2}")), "match a='k'");
  EXPECT_EQ(match(tuple({star(1), el(var(2)), star(3)}), py("[1, 2, 3]")), "no match");
  // A nested pattern that does not match gives up what was bound before it.
  EXPECT_EQ(match(tuple({el(var(1)), el(lit(I(9)))}), py("[1, 2]")), "no match");
  EXPECT_EQ(match(tuple({el(var(1)), el(tuple({el(var(2)), el(var(3))}))}), py("[1, (2, 3)]")), "match a=1 b=2 c=3");
  testing::eval_python("exec('def boom():\\n    yield 1\\n    raise ValueError(\"gen\")')");
  // One value would satisfy the pattern, but the length has to be known, so iteration goes on and
  // reaches the raise. The generator's exception is passed on instead of counting as a mismatch.
  EXPECT_EQ(match(tuple({el(var(1))}), py("boom()")), "ValueError: gen");
}

// Struct patterns compare the type name, joined with the variant as Shape.Circle when there is
// one, then read the listed fields into their slots. A field or attribute that does not exist is a
// mismatch, not an error, and an empty field list tests the type alone.
TEST_F(VmMatchTest, StructAndEnumPatterns) {
  const std::uint32_t circle = struct_type("Shape.Circle", {"r"});
  const std::uint32_t square = struct_type("Shape.Square", {"side"});
  auto shape = [](const char* variant, std::vector<vp::StructField> fields) {
    return VmPattern{vp::Struct{"Shape", std::move(fields), std::string(variant)}};
  };
  EXPECT_EQ(match(shape("Circle", {{"r", 1}}), instance(circle, {I(3)})), "match a=3");
  EXPECT_EQ(match(shape("Circle", {{"r", 1}}), instance(square, {I(3)})), "no match");
  EXPECT_EQ(match(shape("Circle", {{"side", 1}}), instance(circle, {I(3)})), "no match");
  EXPECT_EQ(match(shape("Circle", {}), instance(circle, {I(3)})), "match");
  // Python objects by the name of their type and their attributes.
  testing::eval_python("exec('class Point:\\n    def __init__(self): self.x = 4')");
  VmPattern point{vp::Struct{"Point", {{"x", 2}}, std::nullopt}};
  EXPECT_EQ(match(VmPattern{point}, py("Point()")), "match b=4");
  EXPECT_EQ(match(VmPattern{vp::Struct{"Point", {{"y", 2}}, std::nullopt}}, py("Point()")), "no match");
  EXPECT_EQ(match(VmPattern{vp::Struct{"int", {}, std::nullopt}}, I(1)), "match");

  auto color = [](const char* v) { return VmPattern{vp::Enum{"Color", v}}; };
  // Must run before Color is defined in the host or registered as an enum, since an unresolved
  // enum name is an error and not a mismatch. The error's message is the bare name; display()
  // builds the sentence around it.
  EXPECT_EQ(match(color("Red"), I(1)), "NameError: name 'Color' is not defined");
  EXPECT_EQ(vm.last_error->message, "Color");
  // A nil value is enough, because has_global reports just whether the key exists.
  host.globals["Color"] = Value::nil();
  ASSERT_TRUE(register_enum(*vm.enum_registry, "Color", {"Red", "Green"}, vm.symbol_table));
  const Value red = Value::symbol(*vm.symbol_table.lookup("Color.Red"));
  const Value green = Value::symbol(*vm.symbol_table.lookup("Color.Green"));
  EXPECT_EQ(match(color("Red"), red), "match");
  EXPECT_EQ(match(color("Red"), green), "no match");
  // Without the symbol the qualified text is compared.
  EXPECT_EQ(match(color("Blue"), py("'Color.Blue'")), "match");
  EXPECT_EQ(match(color("Blue"), red), "no match");
}

// The same patterns under the assignment opcode turn a mismatch into an error. Literals and double
// stars are refused as assignment targets, even where the literal equals the value. The star rule
// is unchanged: range(4) less two fixed elements leaves b=[1, 2]. Nested tuples unpack by the same
// rules, so the inner 2 fails as a non-iterable int, and a wildcard uses up a value without
// binding it.
TEST_F(VmMatchTest, AssignmentPatterns) {
  EXPECT_EQ(assign(tuple({el(var(1)), el(var(2))}), py("[1, 2, 3]")),
            "Cannot unpack 3 values into 2 variables");
  EXPECT_EQ(assign(tuple({el(var(1)), el(var(2))}), I(5)), "TypeError: Cannot unpack non-iterable int");
  EXPECT_EQ(assign(lit(I(1)), I(1)), "Cannot unpack assignment pattern");
  EXPECT_EQ(assign(tuple({el(var(1)), star(2), el(var(3))}), py("[1]")),
            "Not enough values to unpack: expected at least 2, got 1");
  EXPECT_EQ(assign(tuple({star(1), star(2)}), py("[1]")), "Cannot unpack assignment pattern");
  EXPECT_EQ(assign(tuple({el(var(1)), star(2), el(var(3))}), py("range(4)")), "match a=0 b=[1, 2] c=3");
  EXPECT_EQ(assign(tuple({el(var(1)), el(tuple({el(var(2)), el(VmPattern{vp::Wildcard{}})}))}), py("[1, 'xy']")),
            "match a=1 b='x'");
  EXPECT_EQ(assign(var(3), I(8)), "match c=8");
  EXPECT_EQ(assign(tuple({el(var(1)), el(tuple({el(var(2))}))}), py("[1, 2]")),
            "TypeError: Cannot unpack non-iterable int");
}

TEST_F(VmMatchTest, OpcodeEdges) {
  // An index beyond the pattern list is no match; BindMatch then pops nothing.
  CodeObject none = match_code(Op::MatchPatternVM, var(1));
  // Instruction 1 is the match opcode in match_code()'s layout. The list holds one pattern, so 5
  // is out of range; the assignment opcode below reports the same index as an error.
  none.bytecode[1].arg = 5;
  EXPECT_EQ(outcome(run(std::move(none), I(1))), "0");
  CodeObject bad = match_code(Op::MatchAssignPatternVM, var(1));
  bad.bytecode[1].arg = 5;
  EXPECT_EQ(outcome(run(std::move(bad), I(1))), "Invalid assignment pattern index");
  // A failed match clears the bindings of the one before: BindMatch binds nothing.
  CodeObject twice;
  // Slot 0 starts as 7. The first match, of 1 against var(0), prepares slot 0 = 1, and PopTop
  // discards its result before it is bound. The second, of 2 against the literal 3, fails. Had the
  // first binding survived, BindMatch would store it and the result would be 1 instead of 7.
  twice.bytecode = {{Op::LoadConst, 0}, {Op::MatchPatternVM, 0}, {Op::PopTop, 0}, {Op::LoadConst, 1},
                    {Op::MatchPatternVM, 1}, {Op::BindMatch, 0}, {Op::LoadLocal, 0}, {Op::Halt, 0}};
  twice.constants = {I(1), I(2)};
  twice.nlocals = 1;
  twice.patterns.push_back(var(0));
  twice.patterns.push_back(lit(I(3)));
  EXPECT_EQ(outcome(run(std::move(twice), I(7))), "7");

  CodeObject fail;
  fail.bytecode = {{Op::MatchFail, 0}};
  // The operand of MatchFail picks a constant whose text becomes the error message. The code
  // object owns its constants, hence the added reference.
  fail.constants = {share_value(py("'No matching pattern'"))};
  EXPECT_EQ(outcome(run(std::move(fail), I(0))), "No matching pattern");
  CodeObject not_text;
  not_text.bytecode = {{Op::MatchFail, 0}};
  // A constant that is not text still raises a RuntimeError, but with an empty message.
  not_text.constants = {I(4)};
  RunResult r = run(std::move(not_text), I(0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(VMErrorKind::RuntimeError));
  EXPECT_EQ(r.error().display(), "");
  CodeObject legacy;
  // The opcode still has a number, so bytecode that contains it ends in this error and not in a
  // match.
  legacy.bytecode = {{Op::MatchPattern, 0}};
  EXPECT_EQ(outcome(run(std::move(legacy), I(0))), "legacy MatchPattern is no longer emitted");
}

}  // namespace
}  // namespace brisel::kiln::vm
