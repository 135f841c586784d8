/*
 * Checks Python values against declared parameter types and reads the descriptors that describe a
 * function's parameters. check_value_against is the entry that dispatches on the kind of type and
 * yields the value to use, converted only for a top-level primitive. The check_* functions set a
 * TypeError and return false on a mismatch, while py_value_matches_type gives a plain yes or no
 * and recurses through them for nested types. A type name that the context does not know as a type
 * restricts nothing, so such a check passes. Context lookups can run Python code, which is why
 * borrows are released before them.
 */
#include "brisel_kiln/src/vm/structs/py_type_checks.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_type_object.h"
#include "brisel_kiln/src/vm/structs/union_object.h"

namespace brisel::kiln::vm {
namespace py_type_checks_detail {

using brisel::vm::PrimitiveKind;
using brisel::vm::TypeSpec;
namespace td = brisel::vm::type_desc;

const char* kind_name(std::uint8_t kind) {
  switch (static_cast<PrimitiveKind>(kind)) {
    case PrimitiveKind::Int: return "int";
    case PrimitiveKind::Float: return "float";
    case PrimitiveKind::Str: return "str";
    case PrimitiveKind::Bool: return "bool";
    case PrimitiveKind::None: return "None";
    case PrimitiveKind::List: return "list";
    case PrimitiveKind::Dict: return "dict";
    case PrimitiveKind::Set: return "set";
    case PrimitiveKind::Tuple: return "tuple";
  }
  return "?";
}

// The Python check macros accept subclasses, so True passes as int and also as float, while 1 does
// not pass as bool. This only tests; conversion happens in coerce_primitive_param.
bool primitive_matches(PyObject* v, std::uint8_t kind) {
  switch (static_cast<PrimitiveKind>(kind)) {
    case PrimitiveKind::Int: return PyLong_Check(v);
    case PrimitiveKind::Float: return PyFloat_Check(v) || PyLong_Check(v);
    case PrimitiveKind::Str: return PyUnicode_Check(v);
    case PrimitiveKind::Bool: return PyBool_Check(v);
    case PrimitiveKind::None: return v == Py_None;
    case PrimitiveKind::List: return PyList_Check(v);
    case PrimitiveKind::Dict: return PyDict_Check(v);
    case PrimitiveKind::Set: return PySet_Check(v);  // a frozenset is no set here
    case PrimitiveKind::Tuple: return PyTuple_Check(v);
  }
  return false;
}

// Always returns false, so a check can report its error and fail in one return statement.
bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool mismatch(std::string_view expected, PyObject* value) {
  return type_error("typed parameter expects '" + std::string(expected) + "' but got '" + py_value_type_name(value) +
                    "'");
}

// The message names the whole declared type, with `which` saying what part of the value failed,
// such as "a key".
bool element_error(const TypeSpec& spec, const char* which) {
  return type_error("typed parameter expects '" + brisel::vm::type_spec_to_string(spec) + "' but " + which +
                    " has the wrong type");
}

// The check passes or fails; its error is dropped.
int passes(bool ok) {
  if (!ok) PyErr_Clear();
  return ok ? 1 : 0;
}

// Every item of a list or set against the first parameter.
bool items_match(PyObject* container, const TypeSpec& spec, const TypeSpec& param, PyObject* context) {
  PyObject* it = PyObject_GetIter(container);
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it)) {
    int r = py_value_matches_type(item, param, context);
    Py_DECREF(item);
    // The nested match leaves no error of its own for a container or callable mismatch, so the
    // error for the outer type is set here.
    if (r != 1) {
      Py_DECREF(it);
      return element_error(spec, "an element");
    }
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart. A failed iteration keeps its own exception.
  return !PyErr_Occurred();
}

// A context's member by name: `obj.get(name)` (with `default` when given);
// null without an error for a miss (any failure counts as one).
PyObject* lookup(PyObject* mapping, const char* method, PyObject* key, PyObject* dflt) {
  PyObject* name = PyUnicode_FromString(method);
  if (!name) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* args[] = {mapping, key, dflt};
  // The count includes the receiver in args[0]. The offset flag permits the call to overwrite that
  // slot temporarily, which is allowed because the array is local.
  PyObject* out = PyObject_VectorcallMethod(name, args, (dflt ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(name);
  if (!out) PyErr_Clear();
  return out;
}

bool is_union_type(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselUnionType, "BriselUnionType");
  return type && PyObject_TypeCheck(obj, type);
}

bool is_type_object(PyObject* obj) {
  if (is_struct_type(obj) || is_union_type(obj)) return true;
  const EnumOps* enums = enum_ops();
  // The enum hooks may not be installed, in which case no object counts as an enum type.
  return enums && enums->is_enum_type_object && enums->is_enum_type_object(obj);
}

// The struct name and declared types of a BriselStruct's type.
struct NamedFacts {
  std::string name;
  std::vector<std::string> also;  // the types it extends, the traits it implements
};

std::optional<NamedFacts> struct_facts(PyObject* value) {
  auto s = bind::borrow<StructObjectState>(value);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  NamedFacts facts{s->name(), {}};
  // Takes its own reference to the type so that it outlives the borrow of the value, which is
  // released before the type is borrowed.
  PyObject* type = s->struct_type ? Py_NewRef(s->struct_type) : nullptr;
  s.reset();
  if (type) {
    if (is_struct_type(type)) {
      if (auto t = bind::borrow<StructTypeState>(type)) {
        // The first mro entry is skipped, leaving the ancestors; the implemented traits are
        // appended after them. With an mro of A, B, C and a trait T, the list becomes B, C, T.
        if (t->mro.size() > 1) facts.also.assign(t->mro.begin() + 1, t->mro.end());
        facts.also.insert(facts.also.end(), t->implements.begin(), t->implements.end());
      } else {
        PyErr_Clear();
      }
    }
    Py_DECREF(type);
  }
  return facts;
}

}  // namespace py_type_checks_detail

using namespace py_type_checks_detail;

VariadicSplit::~VariadicSplit() { Py_XDECREF(variadic); }

// A struct matches by its own name, by the part before the first dot, or by an ancestor or trait.
// A struct named "Shape.Circle" therefore answers to "Shape". An enum variant matches only by its
// enum's name. A failed borrow counts as no match and leaves no error.
bool value_is_named_type(PyObject* value, std::string_view name) {
  if (is_struct_object(value)) {
    auto facts = struct_facts(value);
    if (!facts) return false;
    if (facts->name == name) return true;
    std::size_t dot = facts->name.find('.');
    if (dot != std::string::npos && std::string_view(facts->name).substr(0, dot) == name) return true;
    return std::find(facts->also.begin(), facts->also.end(), name) != facts->also.end();
  }
  const EnumOps* enums = enum_ops();
  if (enums && enums->is_variant_object(value)) {
    std::string enum_name, variant_name;
    enums->variant_names(value, &enum_name, &variant_name);
    return enum_name == name;
  }
  return false;
}

// Looks in the context's locals, then its globals, then the "__traits__" mapping in globals.
// Failures along the way are cleared and treated as a miss. Callers let a value pass when this
// returns false, so a missing context makes named types unrestricted.
bool name_is_known_type(PyObject* context, std::string_view name) {
  if (!context || context == Py_None) return false;
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!key) {
    PyErr_Clear();
    return false;
  }
  bool known = false;
  if (PyObject* locals = PyObject_GetAttrString(context, "locals")) {
    if (PyObject* has = lookup(locals, "contains", key, nullptr)) {
      int yes = PyObject_IsTrue(has);
      Py_DECREF(has);
      if (yes < 0) PyErr_Clear();
      if (yes == 1) {
        if (PyObject* bound = lookup(locals, "get", key, nullptr)) {
          known = is_type_object(bound);
          Py_DECREF(bound);
        }
      }
    }
    Py_DECREF(locals);
  } else {
    PyErr_Clear();
  }
  // A local that is bound to something other than a type does not end the search: a type of the
  // same name in globals still makes the name known.
  if (!known) {
    if (PyObject* globals = PyObject_GetAttrString(context, "globals")) {
      if (PyObject* bound = lookup(globals, "get", key, nullptr)) {
        known = is_type_object(bound);
        Py_DECREF(bound);
      }
      if (!known) {
        PyObject* traits_key = PyUnicode_FromString("__traits__");
        PyObject* traits = traits_key ? lookup(globals, "get", traits_key, Py_None) : nullptr;
        if (!traits_key) PyErr_Clear();
        // The lookup gives null on failure and None when the key is absent; both mean there are no
        // traits to search.
        if (traits && traits != Py_None) {
          if (PyObject* trait = lookup(traits, "get", key, Py_None)) {
            known = trait != Py_None;
            Py_DECREF(trait);
          }
        }
        Py_XDECREF(traits);
        Py_XDECREF(traits_key);
      }
      Py_DECREF(globals);
    } else {
      PyErr_Clear();
    }
  }
  Py_DECREF(key);
  return known;
}

// Returns 1 or 0. Container, generic and callable checks set a TypeError when they fail, and
// passes() drops it, so a failed alternative inside a union leaves nothing behind for the next
// one.
int py_value_matches_type(PyObject* value, const TypeSpec& type, PyObject* context) {
  if (type.is_any()) return 1;
  if (const auto* p = type.get_if<td::Primitive>()) return primitive_matches(value, p->kind) ? 1 : 0;
  if (const auto* n = type.get_if<td::Named>()) {
    // Only a known name can reject a value; an unknown one gives 1.
    return value_is_named_type(value, n->name) || !name_is_known_type(context, n->name) ? 1 : 0;
  }
  if (const auto* u = type.get_if<td::Union>()) {
    for (const TypeSpec& member : u->members) {
      if (py_value_matches_type(value, member, context)) return 1;
    }
    return 0;
  }
  if (type.get_if<td::Container>()) return passes(check_container_param(value, type, context));
  if (type.get_if<td::Generic>()) return passes(check_generic_param(value, type, context));
  if (const auto* c = type.get_if<td::Callable>()) return passes(check_callable_param(value, c->count));
  return 1;
}

// Returns a new reference, or null with an error set. Unlike primitive_matches, it accepts
// anything for Set and Tuple, as a bare annotation of those kinds restricts nothing.
PyObject* coerce_primitive_param(PyObject* value, std::uint8_t kind) {
  auto fail = [&]() -> PyObject* {
    mismatch(kind_name(kind), value);
    return nullptr;
  };
  switch (static_cast<PrimitiveKind>(kind)) {
    case PrimitiveKind::Int:
      // Tested before PyLong_Check, which is also true for a bool: True is turned into the plain
      // int 1 instead of being passed on as a bool.
      if (PyBool_Check(value)) return PyObject_CallMethod(value, "__int__", nullptr);
      if (PyLong_Check(value)) return Py_NewRef(value);
      return fail();
    case PrimitiveKind::Float:
      if (PyFloat_Check(value)) return Py_NewRef(value);
      if (PyLong_Check(value)) {
        PyObject* out = PyObject_CallMethod(value, "__float__", nullptr);
        // An int beyond the range of a double, such as 10**400, raises OverflowError; it is
        // reported as a TypeError like other parameter failures. Other exceptions pass through
        // unchanged.
        if (!out && PyErr_ExceptionMatches(PyExc_OverflowError)) {
          PyErr_Clear();
          PyErr_SetString(PyExc_TypeError, "int too large to convert to float");
        }
        return out;
      }
      return fail();
    case PrimitiveKind::Str:
    case PrimitiveKind::List:
    case PrimitiveKind::Dict:
    case PrimitiveKind::Bool:
    case PrimitiveKind::None: return primitive_matches(value, kind) ? Py_NewRef(value) : fail();
    case PrimitiveKind::Set:
    case PrimitiveKind::Tuple: return Py_NewRef(value);
  }
  return Py_NewRef(value);
}

// Used to build error messages, so its own failures are cleared and replaced by the word "value".
std::string py_value_type_name(PyObject* value) {
  if (auto name = struct_object_type_name(value)) return *name;
  if (const EnumOps* enums = enum_ops(); enums && enums->is_variant_object(value)) return enums->qualified_name(value);
  PyObject* name = PyType_GetName(Py_TYPE(value));
  if (!name) {
    PyErr_Clear();
    return "value";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  std::string out = text ? std::string(text, static_cast<std::size_t>(size)) : std::string("value");
  if (!text) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

bool check_named_param(PyObject* value, std::string_view name, PyObject* context) {
  if (value_is_named_type(value, name) || !name_is_known_type(context, name)) return true;
  return mismatch(name, value);
}

// Succeeds on the first matching member. If none matches, a single member with an unknown type
// name is still enough to accept the value, since it cannot be ruled out. The value is never
// converted: True given to a union containing int stays True.
bool check_union_param(PyObject* value, const std::vector<TypeSpec>& members, PyObject* context) {
  bool unknown_name = false;
  for (const TypeSpec& member : members) {
    if (const auto* p = member.get_if<td::Primitive>()) {
      if (primitive_matches(value, p->kind)) return true;
    } else if (const auto* n = member.get_if<td::Named>()) {
      if (value_is_named_type(value, n->name)) return true;
      if (!name_is_known_type(context, n->name)) unknown_name = true;
    } else if (member.get_if<td::Container>()) {
      if (passes(check_container_param(value, member, context))) return true;
    } else if (const auto* g = member.get_if<td::Generic>()) {
      // When the name fits but the fields do not, this member simply fails. The name is looked up
      // in the context only when the value is not of that type.
      if (value_is_named_type(value, g->name)) {
        if (passes(check_generic_param(value, member, context))) return true;
      } else if (!name_is_known_type(context, g->name)) {
        unknown_name = true;
      }
    } else if (const auto* c = member.get_if<td::Callable>()) {
      if (passes(check_callable_param(value, c->count))) return true;
    }
  }
  return unknown_name || mismatch(brisel::vm::type_specs_to_string(members), value);
}

// Tests the container itself first, then its contents. Contents are tested but not converted: for
// a list of float, [1] passes and still holds the int 1.
bool check_container_param(PyObject* value, const TypeSpec& spec, PyObject* context) {
  const auto* c = spec.get_if<td::Container>();
  if (!c) return true;
  const auto kind = static_cast<PrimitiveKind>(c->kind);
  const bool container = kind == PrimitiveKind::List || kind == PrimitiveKind::Set || kind == PrimitiveKind::Dict ||
                         kind == PrimitiveKind::Tuple;
  if (!primitive_matches(value, c->kind)) {
    return container ? mismatch(brisel::vm::type_spec_to_string(spec), value)
                     : mismatch(kind_name(c->kind), value);
  }
  switch (kind) {
    case PrimitiveKind::List:
    case PrimitiveKind::Set:
      // Only the first parameter describes the elements of a list or set.
      if (c->params.empty() || c->params[0].is_any()) return true;
      return items_match(value, spec, c->params[0], context);
    case PrimitiveKind::Dict: {
      // Keys and values are checked only when exactly two parameters are given.
      if (c->params.size() != 2) return true;
      Py_ssize_t pos = 0;
      PyObject *key, *item;
      while (PyDict_Next(value, &pos, &key, &item)) {
        if (!c->params[0].is_any() && !py_value_matches_type(key, c->params[0], context)) {
          return element_error(spec, "a key");
        }
        if (!c->params[1].is_any() && !py_value_matches_type(item, c->params[1], context)) {
          return element_error(spec, "a value");
        }
      }
      return true;
    }
    case PrimitiveKind::Tuple: {
      if (c->params.empty()) return true;
      const Py_ssize_t n = PyTuple_GET_SIZE(value);
      // Tuple parameters are positional, so the lengths must agree: two declared types reject (1,)
      // before any element is looked at. An empty parameter list accepts every length.
      if (n != static_cast<Py_ssize_t>(c->params.size())) {
        return type_error("typed parameter expects '" + brisel::vm::type_spec_to_string(spec) +
                          "' but got a tuple of length " + std::to_string(n));
      }
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!py_value_matches_type(PyTuple_GET_ITEM(value, i), c->params[static_cast<std::size_t>(i)], context)) {
          return element_error(spec, "an element");
        }
      }
      return true;
    }
    default: return true;
  }
}

// Checks the type name first, then each field of a struct against the type arguments. A value that
// matches by name but is not a struct, such as an enum variant, is accepted without a look at its
// payload.
bool check_generic_param(PyObject* value, const TypeSpec& spec, PyObject* context) {
  const auto* g = spec.get_if<td::Generic>();
  if (!g) return true;
  if (!value_is_named_type(value, g->name)) {
    if (!name_is_known_type(context, g->name)) return true;
    return mismatch(brisel::vm::type_spec_to_string(spec), value);
  }
  if (!is_struct_object(value)) return true;
  // Copies of the field values and declared types, so that no borrow is
  // held while the matches call into Python.
  std::vector<PyObject*> values;
  std::vector<TypeSpec> types;
  std::vector<std::int64_t> params;
  {
    auto s = bind::borrow<StructObjectState>(value);
    if (!s) return false;
    PyObject* type = s->struct_type;
    if (!type || !is_struct_type(type)) return true;
    auto t = bind::borrow<StructTypeState>(type);
    if (!t) return false;
    if (t->field_types.empty()) return true;
    types = t->field_types;
    params = t->field_type_params;
    // The new references keep the field values alive after the borrow ends, even if a match runs
    // code that changes the struct. The loop below stops through `ok` instead of returning, so
    // they are always released.
    for (PyObject* v : s->values()) values.push_back(Py_NewRef(v));
  }
  bool ok = true;
  for (std::size_t i = 0; ok && i < values.size(); ++i) {
    const TypeSpec* declared = i < types.size() ? &types[i] : nullptr;
    // A non-negative entry is an index into the type arguments and overrides the field's declared
    // type. With arguments [int] and entries [0, -1], field 0 must be an int and field 1 is
    // checked against types[1]. An index past the arguments leaves the field unchecked.
    if (i < params.size() && params[i] >= 0) {
      const auto j = static_cast<std::size_t>(params[i]);
      declared = j < g->params.size() ? &g->params[j] : nullptr;
    }
    if (!declared || declared->is_any()) continue;
    if (!py_value_matches_type(values[i], *declared, context)) {
      ok = type_error("typed parameter expects '" + brisel::vm::type_spec_to_string(spec) +
                      "' but a payload field has the wrong type");
    }
  }
  for (PyObject* v : values) Py_DECREF(v);
  return ok;
}

// Tells whether the value can be called with `arity` arguments as far as it reveals its
// parameters. A callable without a `params` list is accepted, because nothing is known about its
// arity.
bool check_callable_param(PyObject* value, std::uint32_t arity) {
  const std::string n = std::to_string(arity);
  if (!PyCallable_Check(value)) {
    return type_error("typed parameter expects a callable taking " + n +
                      " argument(s) but got a non-callable value");
  }
  if (auto a = struct_type_arity(value)) {
    // A constructor with three fields, one of them required, accepts an arity from 1 to 3.
    if (a->required <= arity && arity <= a->fields) return true;
    return type_error("typed parameter expects a callable taking " + n +
                      " argument(s) but the constructor requires " + std::to_string(a->required));
  }
  PyObject* params = PyObject_GetAttrString(value, "params");
  if (!params) {
    PyErr_Clear();
    return true;
  }
  if (!PyList_Check(params)) {
    Py_DECREF(params);
    return true;
  }
  VariadicSplit split;
  if (!find_variadic_param(params, split)) {
    Py_DECREF(params);
    return false;
  }
  // The size is read again because examining the last descriptor can run Python code that shortens
  // the list.
  const Py_ssize_t regular = std::min(split.fixed, PyList_GET_SIZE(params));
  Py_ssize_t defaults = 0;
  for (Py_ssize_t i = 0; i < regular; ++i) {
    PyObject* d = PyList_GET_ITEM(params, i);
    if ((PyTuple_Check(d) || PyList_Check(d)) && PySequence_Size(d) >= 2) {
      PyObject* dflt = param_default(d);
      if (!dflt) {
        Py_DECREF(params);
        return false;
      }
      // A default of None counts as no default, so that parameter stays required.
      if (dflt != Py_None) ++defaults;
      Py_DECREF(dflt);
    }
  }
  Py_DECREF(params);
  const Py_ssize_t required = std::max<Py_ssize_t>(regular - defaults, 0);
  const auto k = static_cast<Py_ssize_t>(arity);
  // For "a" and ("b", 1), regular is 2 and required is 1, so arities 1 and 2 fit. With ("*",
  // "rest") added, regular stays 2 but the upper limit disappears.
  const bool ok = split.variadic ? k >= required : (required <= k && k <= regular);
  if (ok) return true;
  return type_error("typed parameter expects a callable taking " + n +
                    " argument(s) but the function requires " + std::to_string(required));
}

// Returns a new reference to the value to use, or null with an error set. Kinds without a branch
// here accept the value unchanged.
PyObject* check_value_against(PyObject* value, const TypeSpec& spec, PyObject* context) {
  bool ok = true;
  if (const auto* p = spec.get_if<td::Primitive>()) return coerce_primitive_param(value, p->kind);
  if (const auto* n = spec.get_if<td::Named>()) {
    ok = check_named_param(value, n->name, context);
  } else if (const auto* u = spec.get_if<td::Union>()) {
    ok = check_union_param(value, u->members, context);
  } else if (const auto* c = spec.get_if<td::Container>()) {
    // The parser gives a bare "set" or "tuple" as a container without
    // parameters; as an annotation it is the primitive, which restricts nothing.
    const auto kind = static_cast<PrimitiveKind>(c->kind);
    if (c->params.empty() && (kind == PrimitiveKind::Set || kind == PrimitiveKind::Tuple)) return Py_NewRef(value);
    ok = check_container_param(value, spec, context);
  } else if (spec.get_if<td::Generic>()) {
    ok = check_generic_param(value, spec, context);
  } else if (const auto* f = spec.get_if<td::Callable>()) {
    ok = check_callable_param(value, f->count);
  }
  return ok ? Py_NewRef(value) : nullptr;
}

// ---- parameter descriptors --------------------------------------------------

PyObject* param_name(PyObject* descriptor) {
  if (PyUnicode_Check(descriptor)) return Py_NewRef(descriptor);
  PyObject* name = nullptr;
  if (PyTuple_Check(descriptor) || PyList_Check(descriptor)) {
    name = PySequence_GetItem(descriptor, 0);
    if (!name) return nullptr;
  } else {
    name = Py_NewRef(descriptor);
  }
  if (!bind::to_str(name, nullptr)) {
    Py_DECREF(name);
    return nullptr;
  }
  return name;
}

// Returns item 1 as a new reference. A one-item descriptor fails with the sequence's own error, so
// callers check the size first, as check_callable_param does.
PyObject* param_default(PyObject* descriptor) {
  if (PyTuple_Check(descriptor) || PyList_Check(descriptor)) return PySequence_GetItem(descriptor, 1);
  PyErr_SetString(PyExc_TypeError, "Invalid param");
  return nullptr;
}

// Unlike param_name, this converts whatever it finds with str(), so the name need not be a string.
PyObject* param_display_name(PyObject* descriptor) {
  if (PyTuple_Check(descriptor) || PyList_Check(descriptor)) {
    PyObject* first = PySequence_GetItem(descriptor, 0);
    if (!first) return nullptr;
    PyObject* text = PyObject_Str(first);
    Py_DECREF(first);
    return text;
  }
  return PyObject_Str(descriptor);
}

// Gives -1 with an error set when the size of a tuple or list subclass cannot be read.
std::ptrdiff_t param_element_count(PyObject* descriptor) {
  if (PyTuple_Check(descriptor) || PyList_Check(descriptor)) return PySequence_Size(descriptor);
  return 1;
}

// `params` must be a list, as the size macro does not check. Only the last entry can be variadic,
// and only as a pair whose first item is "*". Returning true means no error occurred, not that one
// was found: out.variadic tells that.
bool find_variadic_param(PyObject* params, VariadicSplit& out) {
  const Py_ssize_t n = PyList_GET_SIZE(params);
  out.fixed = n;
  if (n == 0) return true;
  PyObject* last = PyList_GET_ITEM(params, n - 1);
  if (!(PyTuple_Check(last) || PyList_Check(last)) || PySequence_Size(last) != 2) return true;
  PyObject* star = PySequence_GetItem(last, 0);
  if (!star) return false;
  const bool is_star = PyUnicode_Check(star) && PyUnicode_EqualToUTF8(star, "*");
  Py_DECREF(star);
  if (!is_star) return true;
  PyObject* name = PySequence_GetItem(last, 1);
  if (!name) return false;
  if (!bind::to_str(name, nullptr)) {
    Py_DECREF(name);
    return false;
  }
  // The reference moves into `out`, whose destructor releases it. From ["a", ("*", "rest")] the
  // split is fixed 1 and variadic "rest".
  out.variadic = name;
  out.fixed = n - 1;
  return true;
}

}  // namespace brisel::kiln::vm
