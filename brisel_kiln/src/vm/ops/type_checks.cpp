/*
 * Tests VM values and Python objects against declared types and words the resulting type errors.
 * Checks that start from a VM word answer from its tag or the registries where they can and make a
 * Python object only when needed. object_matches_spec is the recursive centre for objects: the
 * container and generic checks call it for their elements and fields, and it calls them for nested
 * types. Nested tests give a plain bool, while the outer checks return an error that names the
 * whole expected type. A type name that is_known_type_name does not recognise is let through, not
 * reported.
 */
#include "brisel_kiln/src/vm/ops/type_checks.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/ops/py_ref.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/frame/function_table.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/traits/trait_registry.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace type_checks_detail {

using brisel::vm::PrimitiveKind;
using brisel::vm::TypeSpec;
namespace td = brisel::vm::type_desc;

// Without a dot, find gives npos and substr keeps the whole string: "Shape.Circle" gives "Shape",
// "Point" stays "Point".
std::string_view before_dot(std::string_view s) { return s.substr(0, s.find('.')); }

// The struct object's snapshot, its field references dropped on the way out.
struct StructSnapshot {
  StructObjectOps::Snapshot s;
  // Stays false when no struct operations are registered, when the object is no struct object and
  // when the snapshot fails, so callers must test it before they read s.
  bool ok = false;
  explicit StructSnapshot(PyObject* obj) {
    const StructObjectOps* ops = struct_object_ops();
    if (!ops || !ops->is_instance(obj)) return;
    ok = ops->snapshot(obj, &s);
    if (!ok) PyErr_Clear();
  }
  // A copy would hold the same field references and release them a second time.
  StructSnapshot(const StructSnapshot&) = delete;
  StructSnapshot& operator=(const StructSnapshot&) = delete;
  ~StructSnapshot() {
    for (PyObject* f : s.fields) Py_XDECREF(f);
  }
};

// The registry type of a struct object that mirrors an instance of the
// running VM's registry.
const StructType* mirrored_type(VM& vm, const StructObjectOps::Snapshot& s) {
  StructRegistry* reg = vm.struct_registry.get();
  // A handle is an index that means something just in the registry that issued it, so the registry
  // ids are compared before it is looked up.
  if (!reg || !s.handle || s.registry_id != reg->id) return nullptr;
  auto id = reg->type_id_of(*s.handle);
  return id ? reg->type(*id) : nullptr;
}

bool is_enum_variant_object(PyObject* obj) {
  const EnumOps* ops = enum_ops();
  return ops && ops->is_variant_object(obj);
}

// Whether `name` is a base of the type named `type_name`, depth first
// through the bases in declaration order.
bool has_base(const StructRegistry& reg, std::string_view type_name, std::string_view name,
              std::unordered_set<std::string>& seen) {
  auto id = reg.find_type_by_name(type_name);
  if (!id) return false;
  const StructType* t = reg.type(*id);
  if (!t) return false;
  for (const std::string& base : t->extends) {
    if (base == name) return true;
    // A base reached by two paths is walked once, and a cycle ends here. The name comparison comes
    // first, so skipping a base cannot hide a match.
    if (!seen.insert(base).second) continue;
    if (has_base(reg, base, name, seen)) return true;
  }
  return false;
}

// Tries the cheap answers before the walk through the bases: the type's own name, its traits, then
// the part before a dot, so that "Shape.Circle" matches "Shape". `seen` starts with the type's own
// name, which stops a cycle that leads back to it.
bool struct_type_matches(const StructRegistry& reg, const StructType& t, std::string_view name) {
  if (t.name == name) return true;
  if (std::find(t.implements.begin(), t.implements.end(), name) != t.implements.end()) return true;
  if (t.name.find('.') != std::string::npos && before_dot(t.name) == name) return true;
  std::unordered_set<std::string> seen{t.name};
  return has_base(reg, t.name, name, seen);
}

std::string py_type_name(PyTypeObject* type) {
  PyObject* n = PyType_GetName(type);
  if (!n) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8(n);
  // The UTF-8 text belongs to n, so it is copied before n is released.
  std::string out = s ? s : "object";
  if (!s) PyErr_Clear();
  Py_DECREF(n);
  return out;
}

// The first test of the container check, one kind against one object.
bool primitive_kind_matches(PyObject* obj, std::uint8_t kind) {
  switch (static_cast<PrimitiveKind>(kind)) {
    // Python's bool derives from int, so True passes as Int here and as Float below, whereas Bool
    // accepts nothing but the two bool objects.
    case PrimitiveKind::Int: return PyLong_Check(obj);
    case PrimitiveKind::Float: return PyFloat_Check(obj) || PyLong_Check(obj);
    case PrimitiveKind::Str: return PyUnicode_Check(obj);
    case PrimitiveKind::Bool: return PyBool_Check(obj);
    case PrimitiveKind::None: return obj == Py_None;
    case PrimitiveKind::List: return PyList_Check(obj);
    case PrimitiveKind::Dict: return PyDict_Check(obj);
    case PrimitiveKind::Set: return PySet_Check(obj);
    case PrimitiveKind::Tuple: return PyTuple_Check(obj);
  }
  // Reached for a kind byte that matches none of the enumerators.
  return false;
}

VMError mismatch(const std::string& expected, const std::string& got) {
  return VMError::type_error("typed parameter expects '" + expected + "' but got '" + got + "'");
}

VMError element_error(const std::string& expected, const char* what) {
  return VMError::type_error("typed parameter expects '" + expected + "' but " + what + " has the wrong type");
}

// Every item of an iterable against one spec; false at the first failure or
// when the iteration fails.
bool all_items_match(VM& vm, PyObject* iterable, const TypeSpec& spec) {
  PyRef it(PyObject_GetIter(iterable));
  if (!it.get()) {
    PyErr_Clear();
    return false;
  }
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item(raw);
    if (!object_matches_spec(vm, item.get(), spec)) return false;
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart. A set that changes size during the walk raises one and so counts as a failed
  // match.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The minimum argument count of a function's code object, and whether
// `arity` fits.
struct Arity {
  std::uint64_t minimum = 0;
  bool fits = false;
};

// A nil entry in defaults counts as no default. With nargs 3 and one default the minimum is 2, so
// 2 and 3 fit and 4 does not. With vararg_idx 1 and no defaults, 1 and anything above it fit.
Arity code_arity(const CodeObject& code, std::uint32_t arity) {
  std::uint64_t given = 0;
  for (Value d : code.defaults) given += d.is_nil() ? 0 : 1;
  Arity a;
  if (code.vararg_idx < 0) {
    // The counts are unsigned, so more defaults than parameters would wrap around without this
    // test.
    a.minimum = given > code.nargs ? 0 : code.nargs - given;
    a.fits = a.minimum <= arity && arity <= code.nargs;
  } else {
    const auto idx = static_cast<std::uint64_t>(code.vararg_idx);
    a.minimum = given > idx ? 0 : idx - given;
    a.fits = arity >= a.minimum;
  }
  return a;
}

CheckResult check_function_index(std::uint32_t index, std::uint32_t arity) {
  FunctionTable* table = current_tables().functions;
  if (!table || index >= table->entries.size()) return unexpected(VMError::runtime_error("invalid function index"));
  // An entry without code has no parameter counts to compare with, so it is accepted.
  const CodeObject* code = table->entries[index].code.get();
  if (!code) return {};
  const Arity a = code_arity(*code, arity);
  if (a.fits) return {};
  return unexpected(VMError::type_error("typed parameter expects a callable taking " + std::to_string(arity) +
                                        " argument(s) but the function requires " + std::to_string(a.minimum)));
}

// What a union member of a Python-object value may be, read once.
struct PyKinds {
  // These stay false for a value that is not a Python object, so such a value cannot satisfy a
  // str, list, set, dict or tuple member.
  bool str = false, list = false, set = false, dict = false, tuple = false;
};

// Works on the word's tag, without a Python object, yet follows the rules of
// primitive_kind_matches: a bool passes as Int and Float, and an int as Float.
bool union_primitive_accepts(Value v, std::uint8_t kind, const PyKinds& k) {
  switch (static_cast<PrimitiveKind>(kind)) {
    case PrimitiveKind::Int: return v.is_int() || v.is_bigint() || v.is_bool();
    case PrimitiveKind::Float: return v.is_float() || v.is_int() || v.is_bigint() || v.is_bool();
    case PrimitiveKind::Str: return k.str;
    case PrimitiveKind::Bool: return v.is_bool();
    case PrimitiveKind::None: return v.is_nil();
    case PrimitiveKind::List: return k.list;
    case PrimitiveKind::Dict: return k.dict;
    case PrimitiveKind::Set: return k.set;
    case PrimitiveKind::Tuple: return k.tuple;
  }
  return false;
}

}  // namespace type_checks_detail

using namespace type_checks_detail;

bool object_matches_named(VM& vm, PyObject* obj, std::string_view name) {
  StructSnapshot snap(obj);
  if (snap.ok) {
    const std::string& type_name = snap.s.type_name;
    if (type_name == name) return true;
    if (type_name.find('.') != std::string::npos && before_dot(type_name) == name) return true;
    if (const StructType* t = mirrored_type(vm, snap.s)) {
      // These lists are available just for an object that mirrors a live instance of this VM's
      // registry. For any other struct object the two name comparisons above decide.
      for (const auto* list : {&t->extends, &t->implements, &t->mro})
        if (std::find(list->begin(), list->end(), name) != list->end()) return true;
    }
    return false;
  }
  if (is_enum_variant_object(obj)) {
    std::string enum_name, variant_name;
    enum_ops()->variant_names(obj, &enum_name, &variant_name);
    // A variant is matched by the name of its enum; the variant's own name plays no part.
    return enum_name == name;
  }
  return false;
}

bool value_matches_named(VM& vm, Value v, std::string_view name) {
  if (v.is_symbol()) {
    // A symbol reading "Color.Red" matches "Color". One without text in the table goes on to the
    // object conversion below.
    if (const std::string* text = vm.symbol_table.name(v.index())) return before_dot(*text) == name;
  } else if (v.is_struct()) {
    StructRegistry* reg = vm.struct_registry.get();
    const StructInstance* inst = reg ? reg->instance(v.index()) : nullptr;
    // A handle whose instance is gone matches nothing, and no conversion is tried.
    if (!inst) return false;
    const StructType* t = reg->type(inst->type_id);
    return t && struct_type_matches(*reg, *t, name);
  }
  PyRef obj(value_to_py(v));
  if (!obj.get()) {
    PyErr_Clear();  // not converted: no match
    return false;
  }
  return object_matches_named(vm, obj.get(), name);
}

// Decides whether a failed name test may be reported at all, since the callers let a value pass
// when the name is unknown here. The three registries are asked first, then the VM's globals,
// where a union type lives as an ordinary Python object.
bool is_known_type_name(VM& vm, std::string_view name) {
  if (vm.struct_registry && vm.struct_registry->find_type_by_name(name)) return true;
  if (vm.enum_registry && vm.enum_registry->find(name)) return true;
  if (vm.trait_registry && vm.trait_registry->find(name)) return true;
  auto it = vm.vm_globals.find(name);
  if (it == vm.vm_globals.end() || !it->second.is_pyobj()) return false;
  PyRef obj(value_to_py(it->second));
  if (!obj.get()) {
    PyErr_Clear();
    return false;
  }
  // The union type class, or a class derived from it.
  PyObject* mro = Py_TYPE(obj.get())->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    // The class is recognised by its name anywhere in the mro, so an instance of a derived class
    // counts too.
    if (py_type_name(t) == "BriselUnionType") return true;
  }
  return false;
}

CheckResult check_named_value(VM& vm, Value v, std::string_view name) {
  // For a parameter typed "Foo", a value that is no Foo is refused only if Foo is known; otherwise
  // the check passes.
  if (value_matches_named(vm, v, name) || !is_known_type_name(vm, name)) return {};
  return unexpected(mismatch(std::string(name), value_type_name(vm, v)));
}

// The first member that accepts the value ends the check. Errors from container, generic and
// callable members are dropped along the way, because the final message names the whole union.
CheckResult check_union_value(VM& vm, Value v, const std::vector<TypeSpec>& members) {
  PyKinds kinds;
  std::optional<PyRef> obj;
  if (v.is_pyobj()) {
    obj.emplace(value_to_py(v));
    // The kinds are read once here, so that several primitive members need neither a new
    // conversion nor repeated type tests.
    PyObject* o = obj->get();
    if (!o) return unexpected(vm_error_from_pending_pyerr());
    kinds = {PyUnicode_Check(o) != 0, PyList_Check(o) != 0, PySet_Check(o) != 0, PyDict_Check(o) != 0,
             PyTuple_Check(o) != 0};
  }
  // The Python object of a non-object value, made on first need.
  auto object = [&]() -> PyObject* {
    // The optional keeps the object for later members, so a union with several container members
    // converts the value once.
    if (!obj) obj.emplace(value_to_py(v));
    return obj->get();
  };
  // Set when a member's name is not known. Such a member can neither accept nor refuse the value,
  // so the union as a whole then passes even if every other member said no.
  bool unknown = false;
  for (const TypeSpec& m : members) {
    if (const auto* p = m.get_if<td::Primitive>()) {
      if (union_primitive_accepts(v, p->kind, kinds)) return {};
    } else if (const auto* n = m.get_if<td::Named>()) {
      if (value_matches_named(vm, v, n->name)) return {};
      if (!is_known_type_name(vm, n->name)) unknown = true;
    } else if (m.get_if<td::Container>()) {
      if (!object()) return unexpected(vm_error_from_pending_pyerr());
      if (check_container_value(vm, object(), m)) return {};
    } else if (const auto* g = m.get_if<td::Generic>()) {
      if (value_matches_named(vm, v, g->name)) {
        if (!object()) return unexpected(vm_error_from_pending_pyerr());
        if (check_generic_value(vm, object(), m)) return {};
      } else if (!is_known_type_name(vm, g->name)) {
        unknown = true;
      }
    } else if (const auto* c = m.get_if<td::Callable>()) {
      if (check_callable_value(vm, v, c->count)) return {};
    }
  }
  if (unknown) return {};
  return unexpected(mismatch(brisel::vm::type_specs_to_string(members), value_type_name(vm, v)));
}

CheckResult check_container_value(VM& vm, PyObject* obj, const TypeSpec& spec) {
  const auto* c = spec.get_if<td::Container>();
  if (!c) return {};
  const std::string expected = brisel::vm::type_spec_to_string(spec);
  const auto kind = static_cast<PrimitiveKind>(c->kind);
  // The range test comes first because primitive_kind_matches and the switch below depend on a
  // valid kind. This step settles the container itself; the cases look at its elements.
  if (c->kind >= brisel::vm::kPrimitiveKindCount || !primitive_kind_matches(obj, c->kind))
    return unexpected(mismatch(expected, object_type_name(obj)));
  // A list or set without parameters, or with "any" as its first one, needs no walk over its
  // elements.
  const bool typed_items = !c->params.empty() && !c->params.front().is_any();
  switch (kind) {
    case PrimitiveKind::List: {
      if (!typed_items) return {};
      const Py_ssize_t start_len = PyList_GET_SIZE(obj);
      // An element test may run Python code that resizes the list. start_len keeps a growing list
      // from extending the loop, and the live size ends it early: a list of 5 cut to 2 stops at i
      // = 2.
      for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(obj); ++i) {
        // The item is held by a reference of its own, so it outlives its removal from the list
        // during the test.
        PyRef item(PyList_GetItemRef(obj, i));
        if (!item.get()) {
          PyErr_Clear();
          break;
        }
        if (!object_matches_spec(vm, item.get(), c->params.front()))
          return unexpected(element_error(expected, "an element"));
      }
      return {};
    }
    case PrimitiveKind::Dict: {
      if (c->params.size() != 2) return {};
      // A snapshot of the items: the element tests may run Python code.
      PyRef items(PyDict_Items(obj));
      if (!items.get()) {
        PyErr_Clear();
        return {};
      }
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        // Each pair is borrowed from the snapshot list, which keeps keys and values alive even if
        // the dict changes.
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        if (!c->params[0].is_any() && !object_matches_spec(vm, PyTuple_GET_ITEM(pair, 0), c->params[0]))
          return unexpected(element_error(expected, "a key"));
        if (!c->params[1].is_any() && !object_matches_spec(vm, PyTuple_GET_ITEM(pair, 1), c->params[1]))
          return unexpected(element_error(expected, "a value"));
      }
      return {};
    }
    case PrimitiveKind::Set:
      if (typed_items && !all_items_match(vm, obj, c->params.front()))
        return unexpected(element_error(expected, "an element"));
      return {};
    case PrimitiveKind::Tuple: {
      if (c->params.empty()) return {};
      const Py_ssize_t n = PyTuple_GET_SIZE(obj);
      // Tuple parameters are positional, one per item: a spec with int and str refuses a tuple of
      // three by its length, before any item is looked at.
      if (n != static_cast<Py_ssize_t>(c->params.size())) {
        return unexpected(VMError::type_error("typed parameter expects '" + expected + "' but got a tuple of length " +
                                              std::to_string(n)));
      }
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!object_matches_spec(vm, PyTuple_GET_ITEM(obj, i), c->params[static_cast<std::size_t>(i)]))
          return unexpected(element_error(expected, "an element"));
      }
      return {};
    }
    default:
      // The scalar kinds carry no elements.
      return {};
  }
}

// Answers for one object and one spec and recurses through unions and nested containers. Messages
// from the nested checks are reduced to true or false here; the outermost check words the error
// from its own spec.
bool object_matches_spec(VM& vm, PyObject* obj, const TypeSpec& spec) {
  if (spec.is_any()) return true;
  if (const auto* n = spec.get_if<td::Named>())
    return object_matches_named(vm, obj, n->name) || !is_known_type_name(vm, n->name);
  if (const auto* p = spec.get_if<td::Primitive>()) return primitive_kind_matches(obj, p->kind);
  if (const auto* u = spec.get_if<td::Union>()) {
    return std::any_of(u->members.begin(), u->members.end(),
                       [&](const TypeSpec& m) { return object_matches_spec(vm, obj, m); });
  }
  if (spec.get_if<td::Container>()) return static_cast<bool>(check_container_value(vm, obj, spec));
  if (spec.get_if<td::Generic>()) return static_cast<bool>(check_generic_value(vm, obj, spec));
  if (const auto* c = spec.get_if<td::Callable>()) return static_cast<bool>(check_callable_object(vm, obj, c->count));
  return false;
}

// The check has two stages: the object must match the generic's name, then each recorded field
// must match its type with the parameters filled in. Where no field types can be found for the
// object, the name alone decides.
CheckResult check_generic_value(VM& vm, PyObject* obj, const TypeSpec& spec) {
  const auto* g = spec.get_if<td::Generic>();
  if (!g) return {};
  if (!object_matches_named(vm, obj, g->name)) {
    if (is_known_type_name(vm, g->name))
      return unexpected(mismatch(brisel::vm::type_spec_to_string(spec), object_type_name(obj)));
    return {};
  }
  StructSnapshot snap(obj);
  if (!snap.ok) return {};
  // The parameter types recorded for the instance's struct type.
  StructRegistry* reg = vm.struct_registry.get();
  // Field specs are stored per type of this VM's registry, so a struct object without a handle, or
  // from another registry, has none to compare with.
  if (!reg || !snap.s.handle || snap.s.registry_id != reg->id) return {};
  auto type_id = reg->type_id_of(*snap.s.handle);
  if (!type_id) return {};
  auto found = reg->field_specs.find(*type_id);
  if (found == reg->field_specs.end()) return {};
  // Copied because the field tests below may run Python code, and a change to the registry's map
  // must not pull the specs away during the loop.
  const std::vector<FieldSpec> specs = found->second;
  const std::size_t n = std::min(specs.size(), snap.s.fields.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TypeSpec* entry = nullptr;
    if (const auto* ref = std::get_if<TypeParamRef>(&specs[i])) {
      // For a spec Box with parameter int, a field that refers to index 0 is tested against int. A
      // reference past the parameters given has nothing to be tested against and is skipped.
      if (ref->index >= g->params.size()) continue;
      entry = &g->params[ref->index];
    } else {
      entry = &std::get<TypeSpec>(specs[i]);
    }
    if (entry->is_any()) continue;
    if (!object_matches_spec(vm, snap.s.fields[i], *entry)) {
      return unexpected(VMError::type_error("typed parameter expects '" + brisel::vm::type_spec_to_string(spec) +
                                            "' but a payload field has the wrong type"));
    }
  }
  return {};
}

CheckResult check_callable_value(VM& vm, Value v, std::uint32_t arity) {
  // A function word carries its table index, so its arity is checked without making a Python
  // object. The one word excluded here takes the object route like any other value.
  if (v.is_vmfunc() && v.bits != value::kCanaryWord) return check_function_index(v.index(), arity);
  PyRef obj(value_to_py(v));
  if (!obj.get()) return unexpected(vm_error_from_pending_pyerr());
  return check_callable_object(vm, obj.get(), arity);
}

namespace type_checks_detail {

// What a struct type's constructor takes: this VM's own record of its fields
// when it declared the type (a type object keeps None for a field without a
// default), else what the type object holds.
std::optional<ConstructorArity> constructor_arity(const VM& vm, PyObject* obj) {
  if (auto it = vm.struct_type_index.find(obj); it != vm.struct_type_index.end() && vm.struct_registry) {
    if (const StructType* t = vm.struct_registry->type(it->second)) {
      // Fields x and y, with a default on y, give required 1 and fields 2, so the constructor fits
      // an arity of 1 or 2.
      ConstructorArity arity{0, t->fields.size()};
      for (const FieldDef& f : t->fields) arity.required += f.has_default ? 0 : 1;
      return arity;
    }
  }
  return struct_type_arity(obj);
}

}  // namespace type_checks_detail

// Goes from the most precise knowledge to the least: a VM function is checked by its code, a
// struct type by its constructor's field counts, and any other object just for being callable.
CheckResult check_callable_object(VM& vm, PyObject* obj, std::uint32_t arity) {
  if (const FunctionOps* ops = function_ops(); ops && ops->is_vmfunction(obj)) {
    FunctionTable* table = current_tables().functions;
    if (!table) return {};
    // The index counts only for the current table. A function that has no index there is accepted
    // without an arity check.
    auto index = ops->remembered_index(obj, *table);
    if (index && *index < table->entries.size()) return check_function_index(*index, arity);
    return {};
  }
  if (const auto arity_of = constructor_arity(vm, obj)) {
    if (arity_of->required <= arity && arity <= arity_of->fields) return {};
    return unexpected(VMError::type_error("typed parameter expects a callable taking " + std::to_string(arity) +
                                          " argument(s) but the constructor requires " +
                                          std::to_string(arity_of->required)));
  }
  // The parameter count of an ordinary Python callable is not examined, so it passes for every
  // arity.
  const int callable = PyCallable_Check(obj);
  if (callable) return {};
  return unexpected(VMError::type_error("typed parameter expects a callable taking " + std::to_string(arity) +
                                        " argument(s) but got a non-callable value"));
}

std::string value_type_name(VM& vm, Value v) {
  // The names the Python objects of these words would give.
  if (v.is_int() || v.is_bigint()) return "int";
  if (v.is_float()) return "float";
  if (v.is_bool()) return "bool";
  if (v.is_nil()) return "NoneType";
  if (v.is_complex()) return "complex";
  if (v.is_symbol()) {
    // The full text is used, so a message says "Color.Red" although value_matches_named compares
    // just "Color". A symbol without text, or a struct whose type is not found, is named through
    // its Python object.
    if (const std::string* text = vm.symbol_table.name(v.index())) return *text;
  } else if (v.is_struct()) {
    StructRegistry* reg = vm.struct_registry.get();
    const StructInstance* inst = reg ? reg->instance(v.index()) : nullptr;
    const StructType* t = inst ? reg->type(inst->type_id) : nullptr;
    if (t) return t->name;
  }
  PyRef obj(value_to_py(v));
  if (!obj.get()) {
    PyErr_Clear();  // only a message's word
    return "object";
  }
  return object_type_name(obj.get());
}

std::string object_type_name(PyObject* obj) {
  {
    // The inner block ends the snapshot's life, and with it the field references, before the other
    // tests run.
    StructSnapshot snap(obj);
    if (snap.ok) return snap.s.type_name;
  }
  if (is_enum_variant_object(obj)) {
    std::string enum_name, variant_name;
    enum_ops()->variant_names(obj, &enum_name, &variant_name);
    return enum_name + "." + variant_name;
  }
  return py_type_name(Py_TYPE(obj));
}

}  // namespace brisel::kiln::vm
