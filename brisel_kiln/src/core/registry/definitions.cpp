// Type definitions: traits (records in the globals' "__traits__" table),
// structs (a BriselStructType with inherited fields and methods, composed
// traits and the abstract-method check), enums and unions. Each binds one
// object in the program's globals; nothing is bound when a step fails.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_core/src/constants/exceptions.h"
#include "brisel_core/src/vm/type_spec.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/core/registry/handlers.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/registry.h"
#include "brisel_kiln/src/core/registry/trait_composition.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/enums/enum_objects.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/structs/union_object.h"
#include "brisel_kiln/src/vm/structs/union_registry.h"

namespace brisel::kiln::core::registry {
namespace definitions_detail {

using brisel::vm::TypeSpec;

// Copies the text into an owned string, so the result outlives obj; text_item depends on this
// because it drops its reference on return.
std::optional<std::string> text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    bind::raise_type_mismatch(obj, "str", nullptr);
    return std::nullopt;
  }
  auto view = bind::to_str(obj, nullptr);
  if (!view) return std::nullopt;
  return std::string(*view);
}

// Fails with the type error already set, so a caller can return at once. Lists are refused:
// callers go on to use the unchecked PyTuple_GET_SIZE and PyTuple_GET_ITEM macros.
bool is_tuple(PyObject* obj) {
  if (PyTuple_Check(obj)) return true;
  bind::raise_type_mismatch(obj, "tuple", nullptr);
  return false;
}

// Item i of a tuple, with the interpreter's IndexError past its end.
Owned item(PyObject* tuple, Py_ssize_t i) { return Owned(PySequence_GetItem(tuple, i)); }

std::optional<std::string> text_item(PyObject* tuple, Py_ssize_t i) {
  Owned v = item(tuple, i);
  if (!v) return std::nullopt;
  return text_of(v.get());
}

// A Python bool (or NumPy boolean) that is true; anything else is false.
bool true_flag(PyObject* obj) {
  auto b = bind::to_bool(obj, nullptr);
  // A failed conversion counts as false here, so its error must be cleared; a pending exception
  // would make for_each report failure after its loop.
  if (!b) PyErr_Clear();
  return b && *b;
}

// Runs `each` on every element of an iterable; false with the error set.
template <class F>
bool for_each(PyObject* iterable, F&& each) {
  Owned it(PyObject_GetIter(iterable));
  if (!it) return false;
  while (Owned element{PyIter_Next(it.get())}) {
    // The callback must set a Python error before it returns false, since the handlers answer null
    // to the interpreter on that alone.
    if (!each(element.get())) return false;
  }
  // PyIter_Next returns null both at the end and on an error; the pending exception tells the two
  // apart.
  return !PyErr_Occurred();
}

// Stops at the first element that is not a str. Names read before it stay in out, so callers
// discard out on failure.
bool texts_of(PyObject* iterable, std::vector<std::string>& out) {
  return for_each(iterable, [&](PyObject* e) {
    auto t = text_of(e);
    if (!t) return false;
    out.push_back(std::move(*t));
    return true;
  });
}

PyObject* new_str(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

Owned globals_of(const Registry& r) { return Owned(PyObject_GetAttr(r.ctx, names()->globals)); }

// Calls the mapping's own get with None as the default. An empty result means the lookup raised,
// while None means the name is absent; a global that is bound to None therefore also reads as
// absent.
Owned globals_get(PyObject* globals, const std::string& name) {
  Owned key(new_str(name));
  if (!key) return Owned();
  return Owned(PyObject_CallMethodObjArgs(globals, names()->get, key.get(), Py_None, nullptr));
}

// The definitions call this last, after the type object exists, so an earlier failure leaves the
// old binding of the name in place.
bool bind_global(const Registry& r, const std::string& name, PyObject* value) {
  Owned globals = globals_of(r);
  if (!globals) return false;
  Owned key(new_str(name));
  return key && PyObject_SetItem(globals.get(), key.get(), value) == 0;
}

// The context leads to the globals, and the globals hold the new type. A strong reference from the
// type back to the context would close a cycle, so the type gets a weakref.ref instead.
Owned weak_context(const Registry& r) {
  Owned weakref(PyImport_ImportModule("weakref"));
  if (!weakref) return Owned();
  return Owned(PyObject_CallMethod(weakref.get(), "ref", "O", r.ctx));
}

// Gives an empty Owned, so a handler that returns PyObject* can write runtime_error(...).release()
// and answer null with the error set.
Owned runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return Owned();
}

// The same error for functions that report failure as a bool.
bool fail(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return false;
}

// ---- structs ---------------------------------------------------------------

struct FieldList {
  // The three lists run in parallel: index i in each describes the same field, so entries go in
  // through add() to keep the lengths equal.
  std::vector<std::string> names;
  std::vector<PyObject*> defaults;  // owned or null (no default)
  std::vector<TypeSpec> types;

  FieldList() = default;
  // A copy would hold the same default pointers and drop each reference a second time in its
  // destructor.
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;
  ~FieldList() {
    for (PyObject* d : defaults) Py_XDECREF(d);
  }
  // Takes over the caller's reference to dflt; null stands for no default, which differs from a
  // default of None.
  void add(std::string name, PyObject* dflt, TypeSpec type) {
    names.push_back(std::move(name));
    defaults.push_back(dflt);
    types.push_back(std::move(type));
  }
};

// Reads fields of the form (name, has_default, default node, type text). The last two may be left
// out when has_default is false: ("x", False) gives x with no default and the type any. With a
// true flag, a missing node raises IndexError.
bool read_own_fields(const Registry& r, PyObject* fields, FieldList& out) {
  if (!is_tuple(fields)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
    PyObject* f = PyTuple_GET_ITEM(fields, i);
    if (!is_tuple(f)) return false;
    auto name = text_item(f, 0);
    if (!name) return false;
    Owned flag_obj = item(f, 1);
    if (!flag_obj) return false;
    // Unlike the static flag of a method, a flag that does not convert to a bool fails the
    // definition here.
    auto flag = bind::to_bool(flag_obj.get(), nullptr);
    if (!flag) return false;
    TypeSpec type = TypeSpec::any();
    if (PyTuple_GET_SIZE(f) > 3 && PyUnicode_Check(PyTuple_GET_ITEM(f, 3))) {
      auto text = bind::to_str(PyTuple_GET_ITEM(f, 3), nullptr);
      if (!text) return false;
      type = brisel::vm::parse_type_spec(*text);
    }
    PyObject* dflt = nullptr;
    if (*flag) {
      Owned node = item(f, 2);
      if (!node) return false;
      // The default's node runs once, at definition time, and the list keeps the resulting value
      // rather than the node.
      dflt = exec_stmt(r, node.get());
      if (!dflt) return false;
    }
    // Hands the new reference to the list. No exit lies between exec_stmt and this call, so the
    // raw pointer cannot leak.
    out.add(std::move(*name), dflt, std::move(type));
  }
  return true;
}

// Base names: None (none), or the str elements of an iterable; a str that
// yields no name is the one base.
bool read_base_names(PyObject* bases, std::vector<std::string>& out) {
  if (bases == Py_None) return true;
  bool ok = for_each(bases, [&](PyObject* e) {
    // Elements that are not str are passed over without an error, unlike in texts_of.
    if (PyUnicode_Check(e)) {
      auto t = bind::to_str(e, nullptr);
      if (!t) return false;
      out.emplace_back(*t);
    }
    return true;
  });
  if (!ok) return false;
  if (out.empty() && PyUnicode_Check(bases)) {
    auto t = bind::to_str(bases, nullptr);
    if (!t) return false;
    out.emplace_back(*t);
  }
  return true;
}

// Fields and methods along the resolution order after the struct itself:
// the first type that supplies a name wins.
bool inherit(PyObject* globals, const std::vector<std::string>& mro, FieldList& fields,
             vm::MethodMap& methods, vm::MethodMap& static_methods) {
  // Field names already taken. A struct type stores its inherited fields beside its own, so later
  // ancestors often repeat them. With the order C, A, B, where A has x, y and B has y, z, the
  // result is x, y, z and y comes from A.
  std::vector<std::string> seen;
  for (std::size_t i = 1; i < mro.size(); ++i) {
    const std::string& entry = mro[i];
    // Built-in exception names may stand in the order, but they are not looked up in the globals
    // and supply no fields or methods.
    if (constants::exception_kind_from_name(entry) != constants::ExceptionKind::NotBuiltin) continue;
    Owned base = globals_get(globals, entry);
    if (!base) return false;
    if (base.get() == Py_None) return fail("Unknown base struct '" + entry + "' in extends");
    if (!vm::is_struct_type(base.get())) return fail("Base '" + entry + "' is not a BriselStructType");
    auto t = bind::borrow<vm::StructTypeState>(base.get());
    if (!t) return false;
    if (t->defaults.size() < t->field_names.size()) {
      // A type made elsewhere may carry fewer defaults than fields; its
      // fields cannot be inherited soundly.
      return fail("Base '" + entry + "' has " + std::to_string(t->defaults.size()) + " default(s) for " +
                            std::to_string(t->field_names.size()) + " field(s)");
    }
    for (std::size_t k = 0; k < t->field_names.size(); ++k) {
      const std::string& field = t->field_names[k];
      if (std::find(seen.begin(), seen.end(), field) != seen.end()) continue;
      seen.push_back(field);
      // The type list may be shorter than the name list; fields past its end take the type any.
      TypeSpec type = k < t->field_types.size() ? t->field_types[k] : TypeSpec::any();
      // Py_XNewRef passes null through, so a base field without a default stays without one.
      fields.add(field, Py_XNewRef(t->defaults[k]), std::move(type));
    }
    for (const auto& [m, fn] : t->methods.entries()) {
      // The base keeps its own reference, so the map is given a new one. Instance and static
      // methods are tested against separate maps.
      if (!methods.find(m)) methods.insert(m, Py_NewRef(fn));
    }
    for (const auto& [m, fn] : t->static_methods.entries()) {
      if (!static_methods.find(m)) static_methods.insert(m, Py_NewRef(fn));
    }
  }
  return true;
}

}  // namespace definitions_detail

using namespace definitions_detail;

// Takes (name, extends, fields[, methods]) and builds the whole record before it touches the trait
// table. A node that raises halfway therefore leaves any earlier trait of that name as it was.
// Names in extends are checked to be str, but not looked up here.
PyObject* trait_def_impl(const Registry& r, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 3) {
    PyErr_SetString(PyExc_TypeError, "trait requires at least 3 arguments: name, extends, fields");
    return nullptr;
  }
  auto name = text_of(PyTuple_GET_ITEM(args, 0));
  if (!name) return nullptr;
  Owned extends(PyList_New(0));
  if (!extends) return nullptr;
  if (!for_each(PyTuple_GET_ITEM(args, 1), [&](PyObject* e) {
        // text_of serves as the type check alone; the original str object goes into the list.
        return text_of(e) && PyList_Append(extends.get(), e) == 0;
      })) {
    return nullptr;
  }
  Owned fields(PyList_New(0));
  if (!fields) return nullptr;
  if (!for_each(PyTuple_GET_ITEM(args, 2), [&](PyObject* f) {
        if (!is_tuple(f)) return false;
        Owned field_name = item(f, 0);
        if (!field_name || !text_of(field_name.get())) return false;
        Owned node = item(f, 1);
        if (!node) return false;
        // A None node stands for the value None and is not executed, so a field without a value is
        // stored as (name, None).
        Owned value(node.get() == Py_None ? Py_NewRef(Py_None) : exec_stmt(r, node.get()));
        if (!value) return false;
        Owned pair(PyTuple_Pack(2, field_name.get(), value.get()));
        return pair && PyList_Append(fields.get(), pair.get()) == 0;
      })) {
    return nullptr;
  }
  Owned methods(PyDict_New()), static_methods(PyDict_New());
  Owned abstract(PyList_New(0)), abstract_static(PyList_New(0));
  if (!methods || !static_methods || !abstract || !abstract_static) return nullptr;
  if (PyTuple_GET_SIZE(args) > 3 && !for_each(PyTuple_GET_ITEM(args, 3), [&](PyObject* m) {
        if (!is_tuple(m)) return false;
        Owned method_name = item(m, 0);
        if (!method_name || !text_of(method_name.get())) return false;
        Owned node = item(m, 1);
        if (!node) return false;
        const bool is_static = PyTuple_GET_SIZE(m) >= 3 && true_flag(PyTuple_GET_ITEM(m, 2));
        // A None body makes the method abstract: just its name is recorded, in the list that
        // matches its static flag.
        if (node.get() == Py_None) {
          return PyList_Append(is_static ? abstract_static.get() : abstract.get(), method_name.get()) == 0;
        }
        Owned value(exec_stmt(r, node.get()));
        if (!value) return false;
        return PyDict_SetItem(is_static ? static_methods.get() : methods.get(), method_name.get(), value.get()) == 0;
      })) {
    return nullptr;
  }
  Owned record(PyDict_New());
  if (!record) return nullptr;
  // These pointers are borrowed from the Owned objects above; the dict takes its own references as
  // they are stored.
  const std::pair<const char*, PyObject*> entries[] = {
      {"extends", extends.get()},          {"fields", fields.get()},
      {"methods", methods.get()},          {"static_methods", static_methods.get()},
      {"abstract_methods", abstract.get()}, {"abstract_static_methods", abstract_static.get()},
  };
  for (const auto& [key, value] : entries) {
    if (PyDict_SetItemString(record.get(), key, value) < 0) return nullptr;
  }
  Owned globals = globals_of(r);
  if (!globals) return nullptr;
  Owned table = globals_get(globals.get(), "__traits__");
  if (!table) return nullptr;
  Owned key(new_str(*name));
  if (!key) return nullptr;
  // The first trait creates the table. It is filled before it is bound, so the globals do not show
  // an empty table if storing the record fails. Later traits are written into the existing table.
  if (table.get() != Py_None) {
    if (PyObject_SetItem(table.get(), key.get(), record.get()) < 0) return nullptr;
  } else {
    Owned fresh(PyDict_New());
    if (!fresh || PyDict_SetItem(fresh.get(), key.get(), record.get()) < 0) return nullptr;
    if (PyObject_SetItem(globals.get(), Owned(new_str("__traits__")).get(), fresh.get()) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Collects own fields, then bases, own methods and traits, checks the abstract methods, and then
// creates and binds the type. The order matters: own method names must be known before inherited
// and trait methods are merged, and the abstract check needs the finished method maps.
PyObject* struct_impl(const Registry& r, PyObject* args) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 2) {
    PyErr_SetString(PyExc_TypeError, "struct requires 2 arguments: name, fields");
    return nullptr;
  }
  auto name = text_of(PyTuple_GET_ITEM(args, 0));
  if (!name) return nullptr;
  FieldList own;
  if (!read_own_fields(r, PyTuple_GET_ITEM(args, 1), own)) return nullptr;

  std::vector<std::string> traits, bases;
  PyObject* methods_arg = nullptr;
  // With three arguments the last may be trait names or methods, and its first element decides.
  // ("T",) is read as traits and (("area", body),) as methods; an empty sequence counts as an
  // empty trait list. From four arguments on, the places are fixed: traits, bases, then optional
  // methods.
  if (n == 3) {
    PyObject* third = PyTuple_GET_ITEM(args, 2);
    Py_ssize_t len = PyObject_Length(third);
    // A negative length means the object has no length or its length raised; the error is already
    // set.
    if (len < 0) return nullptr;
    bool trait_list = len == 0;
    if (!trait_list) {
      Owned first(PySequence_GetItem(third, 0));
      if (!first) return nullptr;
      trait_list = PyUnicode_Check(first.get());
    }
    if (trait_list) {
      if (!texts_of(third, traits)) return nullptr;
    } else {
      methods_arg = third;
    }
  } else if (n >= 4) {
    if (!texts_of(PyTuple_GET_ITEM(args, 2), traits)) return nullptr;
    if (!read_base_names(PyTuple_GET_ITEM(args, 3), bases)) return nullptr;
    if (n >= 5) methods_arg = PyTuple_GET_ITEM(args, 4);
  }

  FieldList fields;
  // Without bases the resolution order is the struct alone.
  std::vector<std::string> mro{*name};
  vm::MethodMap inherited, static_methods;
  if (!bases.empty()) {
    Owned globals = globals_of(r);
    if (!globals) return nullptr;
    auto computed = vm::compute_struct_mro_py(*name, bases, globals.get());
    if (!computed) return runtime_error(computed.error()).release();
    mro = std::move(*computed);
    // Inherited instance methods go to a map of their own, to be merged after the struct's methods
    // are known; inherited static methods go straight into the final map.
    if (!inherit(globals.get(), mro, fields, inherited, static_methods)) return nullptr;
    for (const std::string& f : own.names) {
      // A base with field x and a struct that declares x again ends in an error, not in an
      // override.
      if (std::find(fields.names.begin(), fields.names.end(), f) != fields.names.end()) {
        return runtime_error("Struct '" + *name + "' redefines inherited field '" + f + "'").release();
      }
    }
  }
  // Own fields follow the inherited ones: a base with x, y and an own z give x, y, z. The exchange
  // leaves null in the old list, so its destructor does not drop a reference that fields now owns.
  for (std::size_t i = 0; i < own.names.size(); ++i) {
    fields.add(own.names[i], std::exchange(own.defaults[i], nullptr), std::move(own.types[i]));
  }

  vm::MethodMap methods;
  vm::NameSet own_names;
  std::unordered_map<std::string, bool> abstract;
  Owned init;
  if (methods_arg && !for_each(methods_arg, [&](PyObject* m) {
        if (!is_tuple(m)) return false;
        auto method_name = text_item(m, 0);
        if (!method_name) return false;
        Owned body = item(m, 1);
        if (!body) return false;
        const bool is_static = PyTuple_GET_SIZE(m) >= 3 && true_flag(PyTuple_GET_ITEM(m, 2));
        // Recorded before the body is examined, so a method declared abstract also counts as own.
        // If a base implements area and this struct declares area with a None body, the inherited
        // version is not copied in and area stays open.
        own_names.insert(*method_name);
        if (body.get() == Py_None) {
          abstract[*method_name] = is_static;
          return true;
        }
        Owned value(exec_stmt(r, body.get()));
        if (!value) return false;
        // Takes a second reference while value still owns the first; the next line releases value
        // into the map. This slot is filled from the struct's own methods alone, so an inherited
        // or trait init is present just in the method maps.
        if (*method_name == "init") init = Owned(Py_NewRef(value.get()));
        (is_static ? static_methods : methods).insert(*method_name, value.release());
        return true;
      })) {
    return nullptr;
  }
  for (const auto& [m, fn] : inherited.entries()) {
    if (!own_names.contains(m) && !methods.find(m)) methods.insert(m, Py_NewRef(fn));
  }
  // Read before trait requirements join the map, because it records whether the struct itself
  // declares an abstract method. That declaration is what allows open requirements further down.
  const bool declares_abstract = !abstract.empty();

  if (!traits.empty()) {
    Owned globals = globals_of(r);
    if (!globals) return nullptr;
    Owned table = globals_get(globals.get(), "__traits__");
    if (!table) return nullptr;
    // Naming a trait before any was defined is an error, while an empty trait list skips the table
    // altogether.
    if (table.get() == Py_None) return runtime_error("No traits registered (missing __traits__ in globals)").release();
    vm::TraitResolution composed;
    if (!compose_traits(table.get(), traits, own_names, composed)) return nullptr;
    for (const auto& [m, fn] : composed.methods.entries()) {
      if (!own_names.contains(m)) methods.insert(m, Py_NewRef(fn));
    }
    for (const auto& [m, fn] : composed.static_methods.entries()) {
      // A static method already in the map, whether inherited or own, keeps its place over the
      // trait's.
      if (!static_methods.find(m)) static_methods.insert(m, Py_NewRef(fn));
    }
    for (const auto& [m, is_static] : composed.abstract_methods) {
      // A trait's requirement does not replace the struct's own entry for that name, so the
      // struct's static flag stands.
      if (!own_names.contains(m)) abstract[m] = is_static;
    }
  }

  // The pair holds name and static flag, so an instance and a static requirement of one name are
  // separate. The set also sorts them, which gives the error message a fixed order.
  std::set<std::pair<std::string, bool>> open(abstract.begin(), abstract.end());
  if (!bases.empty()) {
    Owned globals = globals_of(r);
    if (!globals) return nullptr;
    for (const std::string& b : bases) {
      Owned base = globals_get(globals.get(), b);
      if (!base) return nullptr;
      // A base without a struct type in the globals, such as a built-in exception, has no
      // requirements to pass on.
      if (base.get() == Py_None || !vm::is_struct_type(base.get())) continue;
      auto t = bind::borrow<vm::StructTypeState>(base.get());
      if (!t) return nullptr;
      // Reading the direct bases is enough for structs defined here, since each stored the unmet
      // requirements of its own bases in abstract_methods.
      for (const auto& req : t->abstract_methods) {
        if (!methods.find(req.first)) open.insert(req);
      }
    }
  }
  // A requirement is met just by a method of the same kind: ("area", false) needs area among the
  // instance methods, and a static area leaves it open.
  std::erase_if(open, [&](const std::pair<std::string, bool>& req) {
    return (req.second ? static_methods : methods).find(req.first) != nullptr;
  });
  // A struct that declares no abstract method must meet every requirement. If a trait asks for
  // area and nothing supplies it, the definition fails; if the struct also declares an abstract
  // draw, both stay open and are stored for its subtypes.
  if (!declares_abstract && !open.empty()) {
    std::vector<std::string> missing;
    for (const auto& req : open) missing.push_back(req.first);
    return runtime_error(vm::unimplemented_abstract_message(*name, std::move(missing))).release();
  }

  Owned context = weak_context(r);
  if (!context) return nullptr;
  vm::StructTypeState state;
  state.name = *name;
  state.field_names = std::move(fields.names);
  // The exchange empties the list, so the FieldList destructor does not release references that
  // the state now owns.
  state.defaults = std::exchange(fields.defaults, {});
  state.field_types = std::move(fields.types);
  state.methods = std::move(methods);
  state.static_methods = std::move(static_methods);
  state.extends = std::move(bases);
  state.mro = std::move(mro);
  state.implements = std::move(traits);
  state.abstract_methods = std::move(open);
  state.context = context.release();
  state.init = init.release();
  Owned type(vm::make_struct_type(std::move(state)));
  if (!type || !bind_global(r, *name, type.get())) return nullptr;
  Py_RETURN_NONE;
}

// Both arguments are nodes and are executed first, unlike a struct's name, which is read as it
// stands. The variants must evaluate to a tuple of str.
PyObject* enum_def_impl(const Registry& r, PyObject* args) {
  if (PyTuple_GET_SIZE(args) < 2) {
    PyErr_SetString(PyExc_TypeError, "enum: expected (name, variants)");
    return nullptr;
  }
  Owned name_obj(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!name_obj) return nullptr;
  auto name = text_of(name_obj.get());
  if (!name) return nullptr;
  Owned variants_obj(exec_stmt(r, PyTuple_GET_ITEM(args, 1)));
  if (!variants_obj || !is_tuple(variants_obj.get())) return nullptr;
  std::vector<std::string> variants;
  if (!texts_of(variants_obj.get(), variants)) return nullptr;
  Owned type(vm::make_enum_type_object(vm::make_enum_def(*name, variants)));
  if (!type || !bind_global(r, *name, type.get())) return nullptr;
  Py_RETURN_NONE;
}

// Runs the nodes for name, type parameters and variants, reads the method bodies, and lets
// build_union_type work out the variants. A runtime object is then made for each of them. The
// globals receive the union alone; its variants are reached through the map it holds.
PyObject* union_def_impl(const Registry& r, PyObject* args) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 3) {
    PyErr_SetString(PyExc_TypeError, "union: expected (name, type_params, variants)");
    return nullptr;
  }
  Owned name_obj(exec_stmt(r, PyTuple_GET_ITEM(args, 0)));
  if (!name_obj) return nullptr;
  auto name = text_of(name_obj.get());
  if (!name) return nullptr;
  Owned params_obj(exec_stmt(r, PyTuple_GET_ITEM(args, 1)));
  if (!params_obj) return nullptr;
  std::vector<std::string> params;
  if (!texts_of(params_obj.get(), params)) return nullptr;
  Owned variants_obj(exec_stmt(r, PyTuple_GET_ITEM(args, 2)));
  if (!variants_obj) return nullptr;
  std::vector<vm::UnionVariantDef> defs;
  if (!for_each(variants_obj.get(), [&](PyObject* v) {
        if (!is_tuple(v)) return false;
        if (PyTuple_GET_SIZE(v) < 2) {
          PyErr_SetString(PyExc_TypeError, "union: variant must be (name, fields)");
          return false;
        }
        vm::UnionVariantDef def;
        auto variant_name = text_of(PyTuple_GET_ITEM(v, 0));
        if (!variant_name) return false;
        def.name = std::move(*variant_name);
        if (!for_each(PyTuple_GET_ITEM(v, 1), [&](PyObject* f) {
              if (!is_tuple(f)) return false;
              auto field = text_item(f, 0);
              if (!field) return false;
              def.field_names.push_back(std::move(*field));
              // An entry is pushed even when the annotation is missing or not a str, so annotation
              // i still belongs to field i.
              std::string annotation;
              if (PyTuple_GET_SIZE(f) > 1 && PyUnicode_Check(PyTuple_GET_ITEM(f, 1))) {
                auto text = bind::to_str(PyTuple_GET_ITEM(f, 1), nullptr);
                if (!text) return false;
                annotation = std::string(*text);
              }
              def.field_annotations.push_back(std::move(annotation));
              return true;
            })) {
          return false;
        }
        defs.push_back(std::move(def));
        return true;
      })) {
    return nullptr;
  }
  // Union methods have no static flag and no abstract form here; each body node is executed as
  // given.
  vm::MethodMap methods;
  if (n > 3 && !for_each(PyTuple_GET_ITEM(args, 3), [&](PyObject* m) {
        if (!is_tuple(m)) return false;
        auto method_name = text_item(m, 0);
        if (!method_name) return false;
        Owned body = item(m, 1);
        if (!body) return false;
        Owned value(exec_stmt(r, body.get()));
        if (!value) return false;
        methods.insert(std::move(*method_name), value.release());
        return true;
      })) {
    return nullptr;
  }
  Owned context = weak_context(r);
  if (!context) return nullptr;
  auto built = vm::build_union_type(*name, params, defs, methods, vm::current_type_methods().get());
  if (!built) {
    // A union that cannot be built raises ValueError, where the struct checks raise RuntimeError.
    PyErr_SetString(PyExc_ValueError, built.error().c_str());
    return nullptr;
  }
  auto variant_types = std::make_shared<vm::MethodMap>();
  for (const vm::UnionVariant& v : built->variants) {
    PyObject* obj = nullptr;
    // A unit variant becomes an enum variant object that shares the built method map. Any other
    // variant becomes a struct type under its qualified name, with a copy of the methods and a
    // resolution order of just itself.
    if (v.is_unit) {
      obj = vm::make_enum_variant_object(vm::EnumVariantRecord{*name, v.name, v.qualified, built->methods});
    } else {
      vm::StructTypeState state;
      state.name = v.qualified;
      state.field_names = v.field_names;
      state.field_types = v.field_types;
      for (const vm::FieldSpec& spec : v.field_specs) {
        const auto* param = std::get_if<vm::TypeParamRef>(&spec);
        // Keeps one number per field: the index of the type parameter it refers to, or -1 for any
        // other type. A field that refers to index 1 followed by a concrete one gives 1, -1.
        state.field_type_params.push_back(param ? static_cast<std::int64_t>(param->index) : -1);
      }
      if (built->methods) vm::copy_method_map(*built->methods, state.methods);
      state.mro = {v.qualified};
      // The loop may need the weak reference again for the next variant, so each state gets a new
      // reference instead of the released one.
      state.context = Py_NewRef(context.get());
      obj = vm::make_struct_type(std::move(state));
    }
    if (!obj) return nullptr;
    variant_types->insert(v.name, obj);
  }
  Owned type(vm::make_union_object(vm::UnionObjectState{*name, built->variant_names, params, variant_types}));
  if (!type || !bind_global(r, *name, type.get())) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace brisel::kiln::core::registry
