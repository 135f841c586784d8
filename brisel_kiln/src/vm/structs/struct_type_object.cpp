/*
 * Makes struct types callable from Python and answers native questions about them. A call runs
 * through type_call, which gathers one owned reference per field, has check_declared_types vet and
 * coerce them, and then builds an object that refers back to the type and to a shape cached on the
 * first call. Attribute access falls back to the static methods once the ordinary lookup has not
 * settled the name. All of this reads one StructTypeState, which make_struct_type moves into the
 * new Python object and which is reached afterwards through bind::borrow. compute_struct_mro_py
 * reads the stored resolution orders of existing types, so bases must be bound in globals before a
 * struct that extends them.
 */
#include "brisel_kiln/src/vm/structs/struct_type_object.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "brisel_core/src/vm/mro.h"
#include "brisel_tools/src/suggest.h"
#include "brisel_kiln/src/bind/attr_fallback.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/structs/py_type_checks.h"
#include "brisel_kiln/src/vm/structs/struct_object.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"

namespace brisel::kiln::vm {

// Owned references leave the source through std::exchange. The source's destructor still runs and
// must find nothing there to release a second time.
StructTypeState::StructTypeState(StructTypeState&& o) noexcept
    : name(std::move(o.name)),
      field_names(std::move(o.field_names)),
      defaults(std::exchange(o.defaults, {})),
      field_types(std::move(o.field_types)),
      methods(std::move(o.methods)),
      static_methods(std::move(o.static_methods)),
      abstract_methods(std::move(o.abstract_methods)),
      context(std::exchange(o.context, nullptr)),
      mro(std::move(o.mro)),
      extends(std::move(o.extends)),
      implements(std::move(o.implements)),
      field_type_params(std::move(o.field_type_params)),
      init(std::exchange(o.init, nullptr)),
      shape(std::exchange(o.shape, nullptr)) {}

StructTypeState::~StructTypeState() {
  for (PyObject* d : defaults) bind::release_object(d);
  bind::release_object(context);
  bind::release_object(init);
  bind::release_object(shape);
}

// Py_VISIT skips null pointers and returns from this function at the first nonzero result. It also
// relies on the parameters being called visit and arg.
int StructTypeState::traverse(visitproc visit, void* arg) const {
  for (PyObject* d : defaults) Py_VISIT(d);
  Py_VISIT(context);
  Py_VISIT(init);
  Py_VISIT(shape);
  for (const auto& entry : methods.entries()) Py_VISIT(entry.second);
  for (const auto& entry : static_methods.entries()) Py_VISIT(entry.second);
  return 0;
}

void StructTypeState::clear() {
  // Defaults become absent; the list keeps its length.
  std::vector<PyObject*> old;
  // The members are all emptied before anything is released. Dropping a reference can run Python
  // code that comes back to this type, and it then finds nulls and empty maps rather than pointers
  // to dying objects.
  for (PyObject*& d : defaults) old.push_back(std::exchange(d, nullptr));
  PyObject* old_context = std::exchange(context, nullptr);
  PyObject* old_init = std::exchange(init, nullptr);
  PyObject* old_shape = std::exchange(shape, nullptr);
  // The old maps sit in locals, so they are destroyed at the closing brace, after the explicit
  // releases below.
  MethodMap old_methods = std::exchange(methods, MethodMap());
  MethodMap old_static = std::exchange(static_methods, MethodMap());
  for (PyObject* d : old) Py_XDECREF(d);
  Py_XDECREF(old_context);
  Py_XDECREF(old_init);
  Py_XDECREF(old_shape);
}

namespace struct_type_object_detail {

using brisel::vm::PrimitiveKind;
using brisel::vm::TypeSpec;
namespace td = brisel::vm::type_desc;

extern const bind::ClassSpec type_spec;
bind::TypeCell type_cell;

// Returns null so that a caller can raise and return in one statement.
PyObject* type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

// Slots of one call, owned.
struct Slots {
  // Null marks a field that nothing has bound yet. type_call depends on this to detect repeated
  // arguments, places for defaults and missing arguments.
  std::vector<PyObject*> items;
  explicit Slots(std::size_t n) : items(n, nullptr) {}
  // Covers the early error returns of type_call, where some items may still be null. On success
  // the items have been moved out and the loop has nothing to do.
  ~Slots() {
    for (PyObject* p : items) Py_XDECREF(p);
  }
};

// A field value against its declared type while the context lives. The
// float kind takes an int that converts to a finite float.
int field_matches(PyObject* value, const TypeSpec& type, PyObject* context) {
  const auto* prim = type.get_if<td::Primitive>();
  // Python's bool is a subclass of int, so PyLong_Check alone would let True through as a float.
  // Bools go to the general check below instead.
  if (prim && prim->kind == static_cast<std::uint8_t>(PrimitiveKind::Float) && PyLong_Check(value) &&
      !PyBool_Check(value)) {
    double d = PyLong_AsDouble(value);
    // -1.0 is both the error marker and the honest result for the int -1, so only a pending
    // exception tells them apart. An int such as 10**400 overflows; the error is cleared and the
    // value counts as a plain mismatch, which the caller reports with the field's name.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return 0;
    }
    return std::isfinite(d) ? 1 : 0;
  }
  return py_value_matches_type(value, type, context);
}

// Step 7 of construction: the declared types, then the primitive coercions.
bool check_declared_types(const StructTypeState& t, Slots& slots) {
  // Without a context or declared types the values pass as they are, neither checked nor coerced.
  if (!t.context || t.field_types.empty()) return true;
  // Calling the weak reference yields a strong reference to the context, or None once it is gone.
  // Holding it keeps the context alive through both loops.
  PyObject* context = PyObject_CallNoArgs(t.context);
  if (!context) return false;
  if (context == Py_None) {
    Py_DECREF(context);
    return true;
  }
  bool ok = true;
  std::size_t n = std::min(t.field_types.size(), slots.items.size());
  for (std::size_t i = 0; ok && i < n; ++i) {
    const TypeSpec& type = t.field_types[i];
    if (type.is_any()) continue;
    // Negative means a Python error is already set and is passed on; zero is a mismatch, for which
    // the TypeError is raised here.
    int r = field_matches(slots.items[i], type, context);
    if (r < 0) {
      ok = false;
    } else if (r == 0) {
      type_error("field '" + t.field_names[i] + "' of '" + t.name + "' expects '" +
                 brisel::vm::type_spec_to_string(type) + "' but got '" + py_value_type_name(slots.items[i]) + "'");
      ok = false;
    }
  }
  // Coercion waits until every field has passed its check, so a mismatch in a late field is
  // reported before any value is converted.
  for (std::size_t i = 0; ok && i < n; ++i) {
    const auto* prim = t.field_types[i].get_if<td::Primitive>();
    if (!prim) continue;
    PyObject* coerced = coerce_primitive_param(slots.items[i], prim->kind);
    if (!coerced) {
      ok = false;
      break;
    }
    // Py_SETREF stores the new pointer before releasing the old one, so the slot never holds a
    // released object.
    Py_SETREF(slots.items[i], coerced);
  }
  Py_DECREF(context);
  return ok;
}

// Binds in the order positional, keyword, default, and each later source only fills slots that are
// still null. With fields x, y, z and defaults [null, null, 3], the call T(1, y=2) takes the slots
// from [1, null, null] to [1, 2, null] and then [1, 2, 3].
PyObject* type_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto t = bind::borrow<StructTypeState>(self);
  if (!t) return nullptr;
  if (!t->abstract_methods.empty()) {
    std::string names;
    // The set sorts by name and then by the static flag, so a name that is open in both forms is
    // listed twice.
    for (const auto& m : t->abstract_methods) names += (names.empty() ? "" : ", ") + m.first;
    return type_error("Cannot instantiate '" + t->name + "': unresolved abstract method(s): " + names);
  }
  const std::size_t nfields = t->field_names.size();
  const auto npos = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  // Must come before the copy loop, which writes one slot per positional argument without a bounds
  // check of its own.
  if (npos > nfields) {
    return type_error(t->name + "() takes at most " + std::to_string(nfields) + " argument(s) (" +
                      std::to_string(npos) + " given)");
  }
  Slots slots(nfields);
  for (std::size_t i = 0; i < npos; ++i) {
    slots.items[i] = Py_NewRef(PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)));
  }
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      auto keyword = bind::to_str(key, "key");
      if (!keyword) return nullptr;
      std::size_t i = 0;
      while (i < nfields && t->field_names[i] != *keyword) ++i;
      std::string kw(*keyword);
      // An index equal to nfields means no field matched. This test has to precede the slot test,
      // which would otherwise read past the end.
      if (i == nfields) return type_error(t->name + "() got unexpected keyword argument '" + kw + "'");
      if (slots.items[i]) return type_error(t->name + "() got multiple values for argument '" + kw + "'");
      slots.items[i] = Py_NewRef(value);
    }
  }
  // Defaults line up with the fields from the front, entry i belonging to field i, and are not
  // matched to the trailing fields as in a Python function. The bound allows for a list shorter
  // than the fields.
  for (std::size_t i = 0; i < std::min(t->defaults.size(), nfields); ++i) {
    if (!slots.items[i] && t->defaults[i]) slots.items[i] = Py_NewRef(t->defaults[i]);
  }
  // After this loop no slot is null, which check_declared_types relies on. The first gap in
  // declaration order is the one named.
  for (std::size_t i = 0; i < nfields; ++i) {
    if (!slots.items[i]) return type_error(t->name + "() missing required argument: '" + t->field_names[i] + "'");
  }
  if (!check_declared_types(*t, slots)) return nullptr;

  // Built on the first call that gets this far and then reused. If making it fails, the pointer
  // stays null and the next call tries again.
  if (!t->shape) {
    StructShapeState shape;
    shape.name = t->name;
    shape.field_names = t->field_names;
    copy_method_map(t->methods, shape.methods);
    copy_method_map(t->static_methods, shape.static_methods);
    t->shape = make_struct_shape(std::move(shape));
    if (!t->shape) return nullptr;
  }
  StructObjectState state;
  // Ownership of the values passes to the new state; the emptied vector leaves the Slots
  // destructor nothing to release.
  state.own_values() = std::exchange(slots.items, {});
  state.shape = Py_NewRef(t->shape);
  state.struct_type = Py_NewRef(self);
  // The shape reference was taken above, while the borrow still held. Nothing below reads the
  // type's state, so the borrow ends before the object is created.
  t.reset();
  return make_struct_object(std::move(state));
}

// The generic lookup goes first, so an attribute of the type object itself, such as __name__, wins
// over a static method of that name. Candidate names for the hint are gathered only on the failing
// path.
PyObject* type_getattro(PyObject* self, PyObject* name) {
  bind::AttrLookup look = bind::generic_attr_first(self, name);
  if (look.settled) return look.found;
  std::string_view attr = look.name;
  auto t = bind::borrow<StructTypeState>(self);
  if (!t) return nullptr;
  if (PyObject* m = t->static_methods.find(attr)) return Py_NewRef(m);
  std::vector<std::string> candidates;
  for (const auto& entry : t->static_methods.entries()) candidates.push_back(entry.first);
  std::string message = "<struct '" + t->name + "'> has no attribute '" + std::string(attr) + "'";
  if (auto hint = tools::did_you_mean_other(attr, candidates)) message += ". " + *hint;
  PyErr_SetString(PyExc_AttributeError, message.c_str());
  return nullptr;
}

// Lists static methods only; attributes found by the generic lookup are left out.
PyObject* type_dir(PyObject* self, PyObject*) {
  auto t = bind::borrow<StructTypeState>(self);
  if (!t) return nullptr;
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const auto& entry : t->static_methods.entries()) {
    PyObject* item = PyUnicode_FromStringAndSize(entry.first.data(), static_cast<Py_ssize_t>(entry.first.size()));
    if (!bind::append_new(list, item)) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

PyObject* type_get_name(PyObject* self) {
  auto t = bind::borrow<StructTypeState>(self);
  if (!t) return nullptr;
  return PyUnicode_FromStringAndSize(t->name.data(), static_cast<Py_ssize_t>(t->name.size()));
}

PyObject* type_repr(PyObject* self) {
  auto t = bind::borrow<StructTypeState>(self);
  if (!t) return nullptr;
  return PyUnicode_FromFormat("<struct '%s'>", t->name.c_str());
}

const bind::ClassItem type_items[] = {
    bind::method("__dir__", type_dir, "The static member names."),
    bind::getter("__name__", type_get_name, "Expose name as a Python attribute for introspection"),
    bind::slot(Py_tp_call, type_call),
    bind::slot(Py_tp_getattro, type_getattro),
    bind::slot(Py_tp_repr, type_repr),
    bind::slot(Py_tp_str, type_repr),
    bind::traverse_slot<StructTypeState>(),
    bind::clear_slot<StructTypeState>(),
};

const bind::ClassSpec type_spec = {
    .name = "BriselStructType",
    .module = "brisel._kiln",
    .doc = "Callable struct type for AST mode. Replaces `dataclasses.make_dataclass`.\n\n"
           "Calling it binds positional and keyword arguments to the fields in declaration order, fills "
           "defaults, checks declared field types and returns a new BriselStruct.",
    .layout = bind::layout_of<StructTypeState>(),
    .declared_items = type_items,
};

}  // namespace struct_type_object_detail

using namespace struct_type_object_detail;

PyTypeObject* type_object_BriselStructType() { return bind::get_type_object(type_cell, type_spec); }

Result<std::vector<std::string>, std::string> compute_struct_mro_py(std::string_view name,
                                                                    const std::vector<std::string>& bases,
                                                                    PyObject* globals) {
  // The callback hands back the stored order of one base, or nullopt when the name is not bound to
  // a readable struct type. For D with bases B and C, whose stored orders are [B, A] and [C, A],
  // C3 gives [D, B, C, A].
  return brisel::vm::compute_mro(name, bases, [globals](std::string_view base) -> std::optional<std::vector<std::string>> {
    PyObject* key = PyUnicode_FromStringAndSize(base.data(), static_cast<Py_ssize_t>(base.size()));
    PyObject* found = key ? PyObject_CallMethod(globals, "get", "OO", key, Py_None) : nullptr;
    Py_XDECREF(key);
    if (!found) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::optional<std::vector<std::string>> mro;
    if (is_struct_type(found)) {
      if (auto t = bind::borrow<StructTypeState>(found)) {
        // The list is copied because the reference to the base is dropped before returning.
        mro = t->mro;
      } else {
        PyErr_Clear();
      }
    }
    Py_DECREF(found);
    return mro;
  });
}

std::string unimplemented_abstract_message(std::string_view name, std::vector<std::string> methods) {
  std::sort(methods.begin(), methods.end());
  // std::unique removes adjacent repeats only, hence the sort first: b, a, b becomes a, b, b and
  // then a, b.
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out = "struct '" + std::string(name) + "' must implement abstract method(s): ";
  for (std::size_t i = 0; i < methods.size(); ++i) out += (i ? ", '" : "'") + methods[i] + "'";
  return out;
}

PyObject* make_struct_type(StructTypeState&& state) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselStructType, "BriselStructType");
  if (!type) {
    // Moving into a local releases the references at once, so the caller's state is left owning
    // none on failure as well as on success.
    StructTypeState dropped(std::move(state));
    return nullptr;
  }
  PyObject* obj = bind::new_instance(type, type_spec, std::move(state));
  // Works whether or not new_instance had already moved the state out, since moving from an
  // emptied state yields only nulls.
  if (!obj) StructTypeState dropped(std::move(state));
  return obj;
}

bool is_struct_type(PyObject* obj) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_BriselStructType, "BriselStructType");
  return type && PyObject_TypeCheck(obj, type);
}

PyObject* struct_type_static_member(PyObject* type, std::string_view name) {
  auto t = bind::borrow<StructTypeState>(type);
  if (!t) return nullptr;
  // Py_XNewRef passes null through, which is how a missing member is reported without an error.
  return Py_XNewRef(t->static_methods.find(name));
}

std::optional<ConstructorArity> struct_type_arity(PyObject* obj) {
  if (!is_struct_type(obj)) return std::nullopt;
  auto t = bind::borrow<StructTypeState>(obj);
  if (!t) {
    PyErr_Clear();
    return std::nullopt;
  }
  ConstructorArity arity{0, t->field_names.size()};
  for (std::size_t i = 0; i < arity.fields; ++i) {
    // Fields beyond the end of defaults count as required. With three fields and defaults [null,
    // 4], fields 0 and 2 are required and the result is {2, 3}.
    if (i >= t->defaults.size() || !t->defaults[i]) ++arity.required;
  }
  return arity;
}

}  // namespace brisel::kiln::vm
