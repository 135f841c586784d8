// The declaration opcodes: struct and trait types from their descriptor
// constants (fields with defaults from the operand stack, bases by C3 order,
// traits, abstract methods), enums and tagged unions, each bound as a global
// and indexed by its Python type object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/py_interop/py_code_object.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/ops/objects.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/traits/trait_registry.h"
#include "brisel_kiln/src/vm/py_interop/tuple_read.h"
#include "brisel_kiln/src/vm/structs/union_object.h"
#include "brisel_kiln/src/vm/structs/union_registry.h"

namespace brisel::kiln::vm {
namespace declarations_detail {

// Turns a code object into the Python callable stored as a method. It stays null until
// install_method_function_maker is called; a declaration with a concrete method before then fails
// in build_method_tables, while one with only abstract methods, or none, does not need it.
MethodFunctionMaker g_method_maker = nullptr;

using brisel::vm::TypeSpec;

// A borrowed Python object that releases its reference at scope end.
struct DeclRef {
  PyObject* p = nullptr;
  explicit DeclRef(PyObject* o) : p(o) {}
  // A copy would drop the same reference twice. A null pointer is accepted, so the result of a
  // Python call can be wrapped first and tested afterwards.
  DeclRef(const DeclRef&) = delete;
  ~DeclRef() { Py_XDECREF(p); }
};

// None is named by its value, other objects by their type: with expected "tuple", None gives
// "'None' is not an instance of 'tuple'" and an int gives "'int' object is not an instance of
// 'tuple'".
std::string decl_type_mismatch(PyObject* obj, std::string_view expected) {
  if (obj == Py_None) return "'None' is not an instance of '" + std::string(expected) + "'";
  return "'" + std::string(Py_TYPE(obj)->tp_name) + "' object is not an instance of '" + std::string(expected) + "'";
}

VMError bad_shape(std::string_view prefix, PyObject* obj) {
  return VMError::runtime_error(std::string(prefix) + decl_type_mismatch(obj, "tuple"));
}

HostResult<std::string> decl_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    return unexpected(VMError::runtime_error("TypeError: expected str, got " + std::string(Py_TYPE(obj)->tp_name)));
  }
  // The UTF-8 buffer belongs to the str object, so it is copied out. Passing the length keeps a
  // text with an embedded NUL whole. The encoding can fail even for a real str, for instance on a
  // lone surrogate.
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) return unexpected(runtime_error_from_pyerr());
  return std::string(s, static_cast<std::size_t>(len));
}

// The items of any iterable as texts.
HostResult<std::vector<std::string>> decl_texts(PyObject* iterable) {
  // A list or tuple comes back as itself, another iterable as a new list. The items read below are
  // borrowed from it, so this reference has to outlive the loop. A str also counts as an iterable
  // and gives its characters, which is why callers that need a tuple check for one first.
  DeclRef seq(PySequence_Fast(iterable, "expected an iterable"));
  if (!seq.p) return unexpected(runtime_error_from_pyerr());
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.p); ++i) {
    BRISEL_TRY(t, decl_text(PySequence_Fast_GET_ITEM(seq.p, i)));
    out.push_back(std::move(t));
  }
  return out;
}

// The constant as a Python tuple (new reference), or the prefixed error.
HostResult<PyObject*> constant_tuple(Value constant, std::string_view prefix) {
  PyObject* obj = value_to_py(constant);
  if (!obj) return unexpected(vm_error_from_pending_pyerr());
  if (!PyTuple_Check(obj)) {
    // The message reads the object's type name, so it is built before the reference is dropped.
    VMError e = bad_shape(prefix, obj);
    Py_DECREF(obj);
    return unexpected(std::move(e));
  }
  return obj;
}

// Field specs with defaults from `defaults` (taken, in order).
HostResult<std::vector<FieldDef>> parse_field_specs(PyObject* fields, std::vector<Value> defaults) {
  // Index of the first default no field has taken yet. With fields a (no default), b and c (both
  // with one) and defaults [10, 20], b takes 10, c takes 20 and next ends at 2.
  std::size_t next = 0;
  std::vector<FieldDef> out;
  // Gives up what this function owns by then: the defaults from `next` on, still in the vector,
  // and those already moved into fields of `out`. The two ranges do not overlap, because `next`
  // advances as a default is handed to its field.
  auto fail = [&](VMError e) -> HostResult<std::vector<FieldDef>> {
    for (std::size_t i = next; i < defaults.size(); ++i) release_owned_value(defaults[i]);
    for (auto& f : out) release_owned_value(f.default_value);
    return unexpected(std::move(e));
  };
  if (!PyTuple_Check(fields)) return fail(VMError::runtime_error(decl_type_mismatch(fields, "tuple")));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
    PyObject* item = PyTuple_GET_ITEM(fields, i);
    if (!PyTuple_Check(item)) return fail(VMError::runtime_error(decl_type_mismatch(item, "tuple")));
    auto name = tuple_item_str(item, 0);
    if (!name) return fail(std::move(name.error()));
    auto has_default = tuple_item_bool(item, 1);
    if (!has_default) return fail(std::move(has_default.error()));
    FieldDef f;
    f.name = std::move(*name);
    f.has_default = *has_default;
    if (f.has_default && next < defaults.size()) f.default_value = defaults[next++];
    // The annotation is optional. A field without a third item, or with one that is not a str,
    // keeps no type, and struct_type_object later shows it as the any type.
    if (PyTuple_GET_SIZE(item) > 2 && PyUnicode_Check(PyTuple_GET_ITEM(item, 2))) {
      auto text = decl_text(PyTuple_GET_ITEM(item, 2));
      if (!text) return fail(std::move(text.error()));
      f.type = brisel::vm::parse_type_spec(*text);
    }
    out.push_back(std::move(f));
  }
  // Values beyond the fields that ask for one have no owner: three defaults for two such fields
  // leave the third to be released here.
  for (std::size_t i = next; i < defaults.size(); ++i) release_owned_value(defaults[i]);
  return out;
}

// Methods of one declaration sorted by kind. An abstract method is a pair of its name and whether
// it is static, so a static and an instance method of the same name are separate requirements.
struct MethodTables {
  MethodMap methods;
  MethodMap static_methods;
  std::set<AbstractMethod> abstract_methods;
};

// Reads entries of the form (name, code) or (name, code, is_static). For example ("area", None)
// adds the abstract instance method area, and ("make", code, True) makes a callable and files it
// under static_methods.
HostResult<MethodTables> build_method_tables(VM& vm, Frame& frame, const Host& host, PyObject* entries) {
  MethodTables out;
  DeclRef it(PyObject_GetIter(entries));
  if (!it.p) return unexpected(runtime_error_from_pyerr());
  while (PyObject* raw = PyIter_Next(it.p)) {
    DeclRef item(raw);
    if (!PyTuple_Check(item.p)) return unexpected(VMError::runtime_error(decl_type_mismatch(item.p, "tuple")));
    BRISEL_TRY(name, tuple_item_str(item.p, 0));
    // The flag is compared by identity with True, so another truthy object, such as 1, leaves the
    // method an instance method.
    const bool is_static = PyTuple_GET_SIZE(item.p) >= 3 && PyTuple_GET_ITEM(item.p, 2) == Py_True;
    BRISEL_TRY(code_obj, tuple_item_object(item.p, 1));
    DeclRef code(code_obj);
    // None instead of code marks an abstract method. This has to come before the code object
    // check, which would reject None as a wrong type.
    if (code.p == Py_None) {
      out.abstract_methods.emplace(name, is_static);
      continue;
    }
    if (!is_code_object_instance(code.p)) {
      return unexpected(VMError::type_error("Expected CodeObject: " + decl_type_mismatch(code.p, "CodeObject")));
    }
    if (!g_method_maker) return unexpected(VMError::runtime_error("no function maker for method '" + name + "'"));
    PyObject* fn = g_method_maker(vm, frame, host, code.p);
    if (!fn) return unexpected(runtime_error_from_pyerr());
    (is_static ? out.static_methods : out.methods).insert(std::move(name), fn);
  }
  // PyIter_Next returns null both at the end and on an error; the pending exception tells them
  // apart. Without this test a failing iterator would pass for a shorter method list.
  if (PyErr_Occurred()) return unexpected(runtime_error_from_pyerr());
  return out;
}

// Names already in `to` win, so calling this along the mro from nearest to farthest gives the
// nearest definition. The map takes over the reference passed to insert, hence the increment for
// an entry that `from` still holds.
void add_missing_methods(const MethodMap& from, MethodMap& to) {
  for (const auto& [name, fn] : from.entries()) {
    if (to.find(name)) continue;
    Py_INCREF(fn);
    to.insert(name, fn);
  }
}

// Inserts without looking for the name first, unlike add_missing_methods. make_struct calls it
// after the inherited methods are in place, so that the struct's own definitions override them.
void add_methods_over(const MethodMap& from, MethodMap& to) {
  for (const auto& [name, fn] : from.entries()) {
    Py_INCREF(fn);
    to.insert(name, fn);
  }
}

void release_displaced_global(VM& vm, Value v) {
  if (v.is_pyobj()) {
    if (auto obj = object_table().get(v.index())) {
      // The index entries go before the references are dropped: once the object is freed, its
      // address may be given to another object, which the index would then take for this type.
      vm.struct_type_index.erase(*obj);
      vm.enum_type_index.erase(*obj);
      // A union's variant types were indexed with it: a dead type object's
      // address left in the index would keep its type from being reclaimed.
      if (auto variants = union_variant_types(*obj)) {
        for (const auto& [variant, type_obj] : variants->entries()) vm.struct_type_index.erase(type_obj);
      }
      Py_DECREF(*obj);
    }
  }
  release_owned_value(v, vm.struct_registry.get());
}

// Binds `obj` (a new reference, taken over) as the global `name`.
HostResult<void> bind_declaration(VM& vm, const Host& host, const std::string& name, PyObject* obj) {
  // From here on the table entry owns the reference. If no handle can be made, the caller has
  // already given `obj` up, so it is dropped here.
  auto handle = object_table().insert(obj);
  if (!handle) {
    Py_DECREF(obj);
    return unexpected(VMError::runtime_error(handle.error().message));
  }
  const Value v = Value::pyobj(*handle);
  // The host is asked first. When it refuses, the handle is released and the VM's own globals are
  // still as they were.
  auto previous = host.set_global(name, v);
  if (!previous) {
    release_owned_value(v);
    return unexpected(std::move(previous.error()));
  }
  if (*previous) release_owned_value(**previous, vm.struct_registry.get());
  auto it = vm.vm_globals.find(name);
  ++vm.globals_writes;
  if (it != vm.vm_globals.end()) {
    const Value old = it->second;
    // The new value is in place before the old one is released, since dropping a Python object can
    // run code that reads this global.
    it.value() = v;
    release_displaced_global(vm, old);
  } else {
    vm.vm_globals.insert({name, v});
    // A name that was not a global before changes the set of names, so the epoch is renewed.
    // Replacing the value of an existing name only counts as a write.
    vm.renew_builtins_epoch();
  }
  return {};
}

// A VM made without a struct registry gets one on its first declaration,
// published as the thread's: the fork a call from Python put off, or a new
// one carrying the VM's registry id.
StructRegistry& structs_of(VM& vm) {
  if (!vm.struct_registry) {
    // The exchange clears the pending parent, so the fork is made once; later calls find
    // struct_registry set and return it.
    if (const StructRegistry* parent = std::exchange(vm.deferred_fork, nullptr)) {
      vm.struct_registry = StructRegistry::fork(*parent);
    } else {
      vm.struct_registry = StructRegistry::create();
      vm.struct_registry->id = vm.struct_registry_id;
      vm.struct_registry->lineage = vm.struct_registry_id;
    }
    // The thread's table holds a plain pointer while the VM owns the registry, so this has to be
    // set whenever struct_registry is first filled.
    current_tables().structs = vm.struct_registry.get();
  }
  return *vm.struct_registry;
}

// The BriselStructType of a registered type (new reference).
HostResult<PyObject*> struct_type_object(const StructType& t) {
  StructTypeState state;
  state.name = t.name;
  for (const auto& f : t.fields) {
    state.field_names.push_back(f.name);
    // None fills the place of a missing default to keep the lists in step.
    PyObject* dflt = f.has_default ? value_to_py(f.default_value) : Py_NewRef(Py_None);
    if (!dflt) return unexpected(vm_error_from_pending_pyerr());
    state.defaults.push_back(dflt);
    state.field_types.push_back(f.type ? *f.type : TypeSpec::any());
  }
  copy_method_map(t.methods, state.methods);
  copy_method_map(t.static_methods, state.static_methods);
  state.abstract_methods.insert(t.abstract_methods.begin(), t.abstract_methods.end());
  state.mro = t.mro;
  state.extends = t.extends;
  state.implements = t.implements;
  PyObject* obj = make_struct_type(std::move(state));
  if (!obj) return unexpected(runtime_error_from_pyerr());
  return obj;
}

}  // namespace declarations_detail

using namespace declarations_detail;

// To be called before the first declaration that has a method with code.
void install_method_function_maker(MethodFunctionMaker maker) { g_method_maker = maker; }

// Builds the type in layers: inherited fields and methods, the struct's own, then those of its
// traits, and last the check on abstract methods. Until register_type, the field lists here own
// their default values, so the error paths after parsing release them by hand.
HostResult<void> make_struct(VM& vm, Frame& frame, const Host& host, Value constant, const TakeValues& take) {
  BRISEL_TRY(tuple_obj, constant_tuple(constant, "MakeStruct: bad constant: "));
  DeclRef c(tuple_obj);
  const Py_ssize_t len = PyTuple_GET_SIZE(c.p);
  BRISEL_TRY(name, tuple_item_str(c.p, 0));
  BRISEL_TRY(fields_obj, tuple_item_object(c.p, 1));
  DeclRef fields(fields_obj);
  BRISEL_TRY(n, tuple_item_u64(c.p, 2));
  std::vector<std::string> traits;
  std::vector<std::string> bases;
  PyObject* methods_obj = nullptr;  // borrowed from the constant
  // Items from index 3 on have three layouts, told apart by the type of item 3. A tuple holds
  // traits, followed by the bases (a tuple, or a str for one base) and the methods at index 5. A
  // str is the single base, with methods at index 4. Anything else is the methods themselves, so a
  // method table at index 3 must not be a tuple: ("P", fields, 0, [...]) declares methods, ("P",
  // fields, 0, (...)) declares traits.
  if (len > 3) {
    PyObject* p3 = PyTuple_GET_ITEM(c.p, 3);
    if (PyTuple_Check(p3)) {
      BRISEL_TRY(t, decl_texts(p3));
      traits = std::move(t);
      if (len >= 5) {
        PyObject* p4 = PyTuple_GET_ITEM(c.p, 4);
        if (PyTuple_Check(p4)) {
          BRISEL_TRY(b, decl_texts(p4));
          bases = std::move(b);
        } else if (PyUnicode_Check(p4)) {
          BRISEL_TRY(b, decl_text(p4));
          bases.push_back(std::move(b));
        }
      }
      if (len >= 6) methods_obj = PyTuple_GET_ITEM(c.p, 5);
    } else if (PyUnicode_Check(p3)) {
      BRISEL_TRY(b, decl_text(p3));
      bases.push_back(std::move(b));
      if (len >= 5) methods_obj = PyTuple_GET_ITEM(c.p, 4);
    } else {
      methods_obj = p3;
    }
  }
  // The defaults leave the operand stack only after the constant's items have been read, so an
  // error before this point has no values to release.
  BRISEL_TRY(own_fields, parse_field_specs(fields.p, take(static_cast<std::size_t>(n))));
  // Clearing the list after the release keeps a later call on it from releasing the same values
  // again.
  auto release_fields_of = [](std::vector<FieldDef>& fs) {
    for (auto& f : fs) release_owned_value(f.default_value);
    fs.clear();
  };
  MethodTables own;
  if (methods_obj) {
    auto built = build_method_tables(vm, frame, host, methods_obj);
    if (!built) {
      release_fields_of(own_fields);
      return unexpected(std::move(built.error()));
    }
    own = std::move(*built);
  }
  StructRegistry& reg = structs_of(vm);
  StructType type;
  type.name = name;
  type.mro = {name};
  if (!bases.empty()) {
    auto mro = compute_struct_mro(name, bases, reg.types);
    if (!mro) {
      release_fields_of(own_fields);
      return unexpected(VMError::runtime_error(mro.error()));
    }
    type.mro = std::move(*mro);
    std::vector<FieldDef> inherited;
    // Index 0 is the struct itself. A registered base already lists its inherited fields first,
    // and the first field of a name wins. For D(B, C), where both extend A and A, B and C declare
    // a, b and c, the order is D, B, C, A: B gives a and b, C adds c, A adds nothing, so D
    // inherits a, b, c.
    for (std::size_t i = 1; i < type.mro.size(); ++i) {
      auto id = reg.find_type_by_name(type.mro[i]);
      // The order can hold names without a struct type, since the names of a type's traits are
      // appended to its mro below.
      if (!id) continue;
      const StructType* base = reg.type(*id);
      for (const auto& f : base->fields) {
        if (std::any_of(inherited.begin(), inherited.end(), [&](const FieldDef& g) { return g.name == f.name; })) {
          continue;
        }
        // The base keeps its default, and the new type needs a reference of its own to release.
        value_clone(f.default_value);
        inherited.push_back(FieldDef{f.name, f.type, f.default_value, f.has_default});
      }
      add_missing_methods(base->methods, type.methods);
      add_missing_methods(base->static_methods, type.static_methods);
    }
    // An own field may not repeat an inherited name, unlike a method, which overrides.
    for (const auto& f : own_fields) {
      auto clash = std::find_if(inherited.begin(), inherited.end(), [&](const FieldDef& g) { return g.name == f.name; });
      if (clash != inherited.end()) {
        // `f` refers into own_fields, which the next line clears, so the name is copied out for
        // the message.
        std::string field = f.name;
        release_fields_of(own_fields);
        release_fields_of(inherited);
        return unexpected(VMError::runtime_error("Struct '" + name + "' redefines inherited field '" + field + "'"));
      }
    }
    type.fields = std::move(inherited);
    for (auto& f : own_fields) type.fields.push_back(std::move(f));
    // The default values now belong to type.fields; no second list may go on naming them.
    own_fields.clear();
  } else {
    type.fields = std::move(own_fields);
  }
  add_methods_over(own.methods, type.methods);
  add_methods_over(own.static_methods, type.static_methods);
  std::set<AbstractMethod> abstract = own.abstract_methods;
  // Decides the check further down: a struct that declares an abstract method of its own may leave
  // inherited ones open too.
  const bool declares_abstract = !own.abstract_methods.empty();
  if (!traits.empty()) {
    // The resolver is told the instance methods the struct has by now, inherited ones included;
    // static methods are not in the set.
    NameSet current;
    for (const auto& [m, fn] : type.methods.entries()) current.insert(m);
    const TraitRegistry empty_traits;
    const TraitRegistry& tr = vm.trait_registry ? *vm.trait_registry : empty_traits;
    auto res = tr.resolve(traits, current);
    if (!res) {
      release_fields_of(type.fields);
      return unexpected(VMError::runtime_error(res.error()));
    }
    std::vector<FieldDef> trait_fields;
    for (const auto& tf : res->fields) {
      // The struct's own and inherited fields win over a trait field of the same name, and between
      // traits the first one wins. The lookup needs type.fields intact, so the lists are joined
      // after this loop.
      if (type.field_index(tf.name)) continue;
      if (std::any_of(trait_fields.begin(), trait_fields.end(), [&](const FieldDef& g) { return g.name == tf.name; })) {
        continue;
      }
      value_clone(tf.default_value);
      trait_fields.push_back(FieldDef{tf.name, std::nullopt, tf.default_value, tf.has_default});
    }
    // Trait fields go in front: a struct with field y and a trait with field x give the order x,
    // y, which is also the order the type object reports.
    for (auto& f : type.fields) trait_fields.push_back(std::move(f));
    type.fields = std::move(trait_fields);
    add_missing_methods(res->methods, type.methods);
    add_missing_methods(res->static_methods, type.static_methods);
    for (const auto& t : res->order) type.mro.push_back(t);
    abstract.insert(res->abstract_methods.begin(), res->abstract_methods.end());
  }
  // Direct bases are enough, because the stored abstract_methods of a base already include what it
  // left open from its own bases and traits.
  for (const auto& b : bases) {
    if (auto id = reg.find_type_by_name(b)) {
      const StructType* base = reg.type(*id);
      abstract.insert(base->abstract_methods.begin(), base->abstract_methods.end());
    }
  }
  // Runs once the own, inherited and trait methods are all in, so a trait's method can fulfil what
  // a base demands. A static requirement is met by a static method alone, an instance one by an
  // instance method alone.
  std::erase_if(abstract, [&](const AbstractMethod& m) {
    return m.second ? type.static_methods.find(m.first) != nullptr : type.methods.find(m.first) != nullptr;
  });
  // With a base that leaves area abstract, an empty struct fails here. If it declares an abstract
  // method name itself, it passes, and both area and name stay abstract for the structs that
  // extend it.
  if (!declares_abstract && !abstract.empty()) {
    std::vector<std::string> missing;
    for (const auto& [m, s] : abstract) missing.push_back(m);
    release_fields_of(type.fields);
    return unexpected(VMError::runtime_error(unimplemented_abstract_message(name, std::move(missing))));
  }
  type.abstract_methods = std::move(abstract);
  type.implements = traits;
  type.extends = bases;
  type.reclaimable = true;
  const std::uint32_t id = reg.register_type(std::move(type));
  BRISEL_TRY(obj, struct_type_object(*reg.type(id)));
  // The index is keyed by the object's address and takes no reference. Replacing the global later
  // removes the entry through release_displaced_global.
  vm.struct_type_index[obj] = id;
  return bind_declaration(vm, host, name, obj);
}

// A trait gets no Python type object and no global: it lives in the VM's trait registry, where
// make_struct resolves it by name. The names it extends are stored as given and not looked up
// here.
HostResult<void> make_trait(VM& vm, Frame& frame, const Host& host, Value constant, const TakeValues& take) {
  BRISEL_TRY(tuple_obj, constant_tuple(constant, "MakeTrait: bad constant: "));
  DeclRef c(tuple_obj);
  BRISEL_TRY(name, tuple_item_str(c.p, 0));
  BRISEL_TRY(ext_obj, tuple_item_object(c.p, 1));
  DeclRef ext(ext_obj);
  BRISEL_TRY(extends, decl_texts(ext.p));
  BRISEL_TRY(fields_obj, tuple_item_object(c.p, 2));
  DeclRef fields(fields_obj);
  BRISEL_TRY(n, tuple_item_u64(c.p, 3));
  BRISEL_TRY(specs, parse_field_specs(fields.p, take(static_cast<std::size_t>(n))));
  TraitDef def;
  def.name = name;
  def.extends = std::move(extends);
  // The default values pass to `def`, so the error path below releases them from there and not
  // from `specs`. A trait field has no type, so a parsed annotation ends here.
  for (auto& f : specs) def.fields.push_back(TraitField{f.name, f.default_value, f.has_default});
  if (PyTuple_GET_SIZE(c.p) >= 5) {
    auto built = build_method_tables(vm, frame, host, PyTuple_GET_ITEM(c.p, 4));
    if (!built) {
      for (auto& f : def.fields) release_owned_value(f.default_value);
      return unexpected(std::move(built.error()));
    }
    def.methods = std::move(built->methods);
    def.static_methods = std::move(built->static_methods);
    def.abstract_methods = std::move(built->abstract_methods);
  }
  // Made on the first trait and published for the thread. Before that, make_struct resolves
  // against an empty registry.
  if (!vm.trait_registry) {
    vm.trait_registry = std::make_shared<TraitRegistry>();
    current_tables().traits = vm.trait_registry.get();
  }
  vm.trait_registry->insert(std::move(def));
  return {};
}

HostResult<void> make_enum(VM& vm, const Host& host, Value constant) {
  BRISEL_TRY(tuple_obj, constant_tuple(constant, "MakeEnum: bad constant: "));
  DeclRef c(tuple_obj);
  BRISEL_TRY(name, tuple_item_str(c.p, 0));
  BRISEL_TRY(variants_obj, tuple_item_object(c.p, 1));
  DeclRef variants_ref(variants_obj);
  // decl_texts would accept a str and split it, turning "AB" into the variants A and B, so the
  // tuple is required here.
  if (!PyTuple_Check(variants_ref.p)) return unexpected(VMError::runtime_error(decl_type_mismatch(variants_ref.p, "tuple")));
  BRISEL_TRY(variants, decl_texts(variants_ref.p));
  if (!vm.enum_registry) {
    vm.enum_registry = std::make_shared<EnumRegistry>();
    current_tables().enums = vm.enum_registry.get();
  }
  auto id = register_enum(*vm.enum_registry, name, variants, vm.symbol_table);
  if (!id) return unexpected(VMError::runtime_error(id.error()));
  PyObject* obj = make_enum_type_object(make_enum_def(name, variants));
  if (!obj) return unexpected(runtime_error_from_pyerr());
  vm.enum_type_index[obj] = *id;
  return bind_declaration(vm, host, name, obj);
}

// Variants with fields become registered struct types and those without become enum variant
// objects; one union object holds them all and is bound as the global.
HostResult<void> make_union(VM& vm, Frame& frame, const Host& host, Value constant) {
  BRISEL_TRY(tuple_obj, constant_tuple(constant, "MakeUnion: bad constant: "));
  DeclRef c(tuple_obj);
  if (PyTuple_GET_SIZE(c.p) < 3) {
    return unexpected(VMError::runtime_error("MakeUnion: expected (name, type_params, variants) tuple"));
  }
  BRISEL_TRY(name, tuple_item_str(c.p, 0));
  PyObject* params_obj = PyTuple_GET_ITEM(c.p, 1);
  if (!PyTuple_Check(params_obj)) return unexpected(VMError::runtime_error(decl_type_mismatch(params_obj, "tuple")));
  BRISEL_TRY(params, decl_texts(params_obj));
  PyObject* variants_obj = PyTuple_GET_ITEM(c.p, 2);
  if (!PyTuple_Check(variants_obj)) return unexpected(VMError::runtime_error(decl_type_mismatch(variants_obj, "tuple")));
  std::vector<UnionVariantDef> defs;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(variants_obj); ++i) {
    PyObject* v = PyTuple_GET_ITEM(variants_obj, i);
    if (!PyTuple_Check(v)) return unexpected(bad_shape("MakeUnion: bad variant: ", v));
    if (PyTuple_GET_SIZE(v) < 2) return unexpected(VMError::runtime_error("MakeUnion: variant tuple too small"));
    UnionVariantDef def;
    BRISEL_TRY(vname, tuple_item_str(v, 0));
    def.name = std::move(vname);
    PyObject* fields = PyTuple_GET_ITEM(v, 1);
    if (!PyTuple_Check(fields)) return unexpected(bad_shape("MakeUnion: bad fields: ", fields));
    BRISEL_TRY(field_names, decl_texts(fields));
    def.field_names = std::move(field_names);
    if (PyTuple_GET_SIZE(v) > 2 && PyTuple_Check(PyTuple_GET_ITEM(v, 2))) {
      PyObject* ann = PyTuple_GET_ITEM(v, 2);
      for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(ann); ++k) {
        auto t = decl_text(PyTuple_GET_ITEM(ann, k));
        // An annotation that is not readable text becomes an empty string instead of being
        // skipped, so annotation k still belongs to field k.
        def.field_annotations.push_back(t ? *t : std::string());
      }
    }
    defs.push_back(std::move(def));
  }
  // Waits until all variants have been read, so a malformed one leaves the symbol table untouched.
  // A variant Empty of the union Shape is interned as "Shape.Empty".
  for (const auto& d : defs) {
    if (d.field_names.empty()) vm.symbol_table.intern(name + "." + d.name);
  }
  MethodMap methods;
  if (PyTuple_GET_SIZE(c.p) > 3) {
    BRISEL_TRY(built, build_method_tables(vm, frame, host, PyTuple_GET_ITEM(c.p, 3)));
    // The instance methods are the ones passed on to the union's variants.
    add_methods_over(built.methods, methods);
  }
  // The thread's table is made on first use: a unit variant's methods must
  // land where CallMethod and the symbol's Python form look them up.
  auto built = build_union_type(name, params, defs, methods, current_type_methods().get());
  if (!built) return unexpected(VMError::runtime_error(built.error()));
  StructRegistry& reg = structs_of(vm);
  const std::vector<std::uint32_t> ids = register_union_struct_types(reg, *built);
  auto variant_types = std::make_shared<MethodMap>();
  // Held back until the union object exists: a failure before then must not leave addresses of
  // type objects in the VM's index.
  std::vector<std::pair<PyObject*, std::uint32_t>> indexed;
  std::size_t next_id = 0;
  for (const UnionVariant& v : built->variants) {
    PyObject* obj = nullptr;
    if (v.is_unit) {
      obj = make_enum_variant_object(EnumVariantRecord{name, v.name, v.qualified, built->methods});
      if (!obj) return unexpected(runtime_error_from_pyerr());
    } else {
      // The ids cover just the variants with fields, in order. For Circle(r), Empty, Rect(w, h),
      // Circle takes ids[0], Empty takes none and Rect takes ids[1]; advancing for Empty too would
      // give Rect a wrong type.
      const std::uint32_t id = ids[next_id++];
      BRISEL_TRY(type_obj, struct_type_object(*reg.type(id)));
      obj = type_obj;
      indexed.emplace_back(obj, id);
    }
    // The map takes over the new object's reference. The union object shares this map, and
    // release_displaced_global walks it to take the variant types out of the index when the union
    // is replaced.
    variant_types->insert(v.name, obj);
  }
  PyObject* obj = make_union_object(UnionObjectState{name, built->variant_names, params, variant_types});
  if (!obj) return unexpected(runtime_error_from_pyerr());
  for (const auto& [o, id] : indexed) vm.struct_type_index[o] = id;
  return bind_declaration(vm, host, name, obj);
}

}  // namespace brisel::kiln::vm
