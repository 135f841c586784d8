/*
 * Builds, moves and takes down the record an executor runs on, and reads the context through it.
 * build_registry looks at the context's class once and stores what it finds as fixed_locals and
 * the native_ flags; the small accessors after it then choose between a direct call and the
 * ordinary Python attribute or method by those fields. fixed_locals is the gate, since each
 * native_ flag is set only when that Scope was found. The move constructor, the destructor,
 * traverse and clear must agree on which references the record owns.
 */
#include "brisel_kiln/src/core/registry/registry.h"

#include <algorithm>
#include <utility>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/context/context_base.h"
#include "brisel_kiln/src/core/registry/names.h"
#include "brisel_kiln/src/core/registry/native_tree.h"
#include "brisel_kiln/src/core/registry/spread_helpers.h"

namespace brisel::kiln::core::registry {
namespace registry_detail {

// The Scope `ctx.locals` gives for good, or null (no error): only for a
// ContextBase whose class reads attributes the ordinary way and leaves
// ContextBase's `locals` getter in place.
PyObject* fixed_locals_of(PyObject* ctx) {
  PyTypeObject* base = context::type_object_ContextBase();
  if (!base) {
    PyErr_Clear();
    return nullptr;
  }
  PyTypeObject* type = Py_TYPE(ctx);
  // A subclass that defines `__getattribute__` or `__getattr__` has another tp_getattro, so its
  // `locals` could give a different object at each read; it is turned away here.
  if (!PyObject_TypeCheck(ctx, base) || type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  PyObject* getter = _PyType_Lookup(type, names()->locals);
  // _PyType_Lookup walks the base classes and gives a borrowed reference, so equal pointers mean
  // that no class in between overrides `locals`. A subclass with its own `locals` property finds
  // another object and gets null.
  if (!getter || getter != _PyType_Lookup(base, names()->locals)) return nullptr;
  PyObject* scope = PyObject_GetAttr(ctx, names()->locals);
  if (!scope) PyErr_Clear();
  return scope;
}

// Whether the class of `ctx` (a ContextBase) keeps ContextBase's own frame
// methods.
// Whether the class of `ctx` (a ContextBase) keeps ContextBase's own
// method `name`.
bool keeps_method(PyObject* ctx, PyObject* name) {
  PyTypeObject* base = context::type_object_ContextBase();
  if (!base) {
    PyErr_Clear();
    return false;
  }
  PyObject* own = _PyType_Lookup(base, name);
  return own && _PyType_Lookup(Py_TYPE(ctx), name) == own;
}

// One override among the four is enough for false: a class that replaces only `pop_scope` also has
// its pushes made by method call, so a push and its pop take the same road.
bool keeps_frame_methods(PyObject* ctx) {
  PyTypeObject* base = context::type_object_ContextBase();
  if (!base) {
    PyErr_Clear();
    return false;
  }
  const Names& n = *names();
  for (PyObject* name : {n.push_scope, n.pop_scope, n.push_scope_with_capture, n.pop_scope_with_sync}) {
    PyObject* own = _PyType_Lookup(base, name);
    if (!own || _PyType_Lookup(Py_TYPE(ctx), name) != own) return false;
  }
  return true;
}

}  // namespace registry_detail

// Each owned pointer is exchanged for null, because the destructor of `o` still runs and would
// otherwise release the same references a second time.
Registry::Registry(Registry&& o) noexcept
    : self(std::exchange(o.self, nullptr)),
      ctx(std::exchange(o.ctx, nullptr)),
      internals(std::exchange(o.internals, nullptr)),
      fixed_locals(std::exchange(o.fixed_locals, nullptr)),
      native_frames(o.native_frames),
      native_capture(o.native_capture),
      native_globals(o.native_globals),
      native_tco(o.native_tco),
      control_flow_ops(std::move(o.control_flow_ops)),
      operators(std::move(o.operators)),
      op_cache(std::in_place, std::move(o.op_cache.unguarded())),
      value_stack(std::in_place, std::move(o.value_stack.unguarded())),
      opcodes(o.opcodes),
      dispatch(std::move(o.dispatch)),
      current_exception(std::in_place, std::exchange(o.current_exception.unguarded(), nullptr)),
      error_byte(o.error_byte),
      cache_enabled(o.cache_enabled),
      native_cache(std::in_place, std::move(o.native_cache.unguarded())) {
  // The standard leaves a moved-from map in an unspecified state, so both containers are emptied
  // explicitly; a handler left in `o` would be released twice.
  o.op_cache.unguarded().clear();
  o.value_stack.unguarded().clear();
}

// `self` is left alone because it is not owned. The native bodies go with their unique_ptr after
// this body, which needs the full NativeCache type from native_tree.h.
Registry::~Registry() {
  bind::release_object(ctx);
  bind::release_object(internals);
  bind::release_object(fixed_locals);
  for (auto& [ident, handler] : op_cache.unguarded()) bind::release_object(handler);
  for (PyObject* v : value_stack.unguarded()) bind::release_object(v);
  bind::release_object(current_exception.unguarded());
}

bool Registry::is_control_flow_op(std::int32_t ident) const {
  // Relies on the list being sorted: with 3, 7, 12 in it, 7 gives true and 8 gives false.
  return std::binary_search(control_flow_ops.begin(), control_flow_ops.end(), ident);
}

int Registry::traverse(visitproc visit, void* arg) const {
  Py_VISIT(ctx);
  Py_VISIT(internals);
  Py_VISIT(fixed_locals);
  // A cell whose borrow is refused is passed over. The collector then accounts for fewer
  // references than exist and treats those objects as reachable from outside, so they stay alive.
  if (auto cache = op_cache.try_borrow()) {
    for (const auto& [ident, handler] : *cache) Py_VISIT(handler);
  }
  if (auto stack = value_stack.try_borrow()) {
    for (PyObject* v : *stack) Py_VISIT(v);
  }
  if (auto bodies = native_cache.try_borrow()) {
    if (*bodies) {
      if (int err = (*bodies)->traverse(visit, arg)) return err;
    }
  }
  return 0;
}

void Registry::clear() {
  // Everything is taken out first and dropped afterwards: a finaliser may
  // reach this registry again.
  std::vector<PyObject*> drop;
  // None, not null, replaces ctx and internals: a later locals_of finds fixed_locals null, asks
  // None for `locals` and ends in an AttributeError instead of reading through a null pointer.
  drop.push_back(std::exchange(ctx, Py_NewRef(Py_None)));
  drop.push_back(std::exchange(internals, Py_NewRef(Py_None)));
  drop.push_back(std::exchange(fixed_locals, nullptr));
  // Each borrow ends with its own `if`, before the first reference is dropped, so a finaliser that
  // comes back here does not meet a cell still held by this call.
  if (auto cache = op_cache.try_borrow_mut()) {
    for (auto& [ident, handler] : *cache) drop.push_back(handler);
    cache->clear();
  }
  if (auto stack = value_stack.try_borrow_mut()) {
    drop.insert(drop.end(), stack->begin(), stack->end());
    stack->clear();
  }
  if (auto current = current_exception.try_borrow_mut()) drop.push_back(std::exchange(*current, nullptr));
  std::unique_ptr<NativeCache> bodies;
  if (auto cache = native_cache.try_borrow_mut()) bodies = std::move(*cache);
  // The list may hold nulls, from fixed_locals or from an empty current_exception, hence the X
  // form.
  for (PyObject* o : drop) Py_XDECREF(o);
  bodies.reset();
}

PyObject* locals_of(const Registry& r) {
  if (r.fixed_locals) return Py_NewRef(r.fixed_locals);
  return PyObject_GetAttr(r.ctx, names()->locals);
}

PyObject* import_loaded(PyObject* name) {
  // A name that could not be made once stays missing.
  if (!name) return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
  if (PyObject* loaded = PyImport_GetModule(name)) return loaded;
  // PyImport_GetModule gives null both for a module not yet imported and for a failed lookup; only
  // the first, with no error set, goes on to the import.
  if (PyErr_Occurred()) return nullptr;
  return PyImport_Import(name);
}

PyObject* read_globals(const Registry& r) {
  if (r.native_globals) return context::context_globals(r.ctx);
  return PyObject_GetAttr(r.ctx, names()->globals);
}

bool push_scope_of(const Registry& r) {
  // Both conditions are needed: clear() empties fixed_locals but leaves native_frames set, and the
  // direct call would then be given a null Scope. pop_scope_of tests the same pair, so frames are
  // pushed and popped by the same road.
  Owned done(r.native_frames && r.fixed_locals ? context::push_plain_frame(r.fixed_locals)
                                               : PyObject_CallMethodNoArgs(r.ctx, names()->push_scope));
  return static_cast<bool>(done);
}

bool pop_scope_of(const Registry& r) {
  Owned done(r.native_frames && r.fixed_locals ? context::pop_frame(r.fixed_locals)
                                               : PyObject_CallMethodNoArgs(r.ctx, names()->pop_scope));
  return static_cast<bool>(done);
}

std::optional<Registry> build_registry(PyObject* context) {
  // Comes first because the class checks further down use names() without testing it. On each
  // early return the destructor of `r` releases whatever was stored so far.
  if (!names()) return std::nullopt;
  Registry r;
  auto control_flow = load_control_flow_ops();
  if (!control_flow) return std::nullopt;
  r.control_flow_ops = std::move(*control_flow);
  auto opcodes = load_opcode_table();
  if (!opcodes) return std::nullopt;
  r.opcodes = *opcodes;
  auto operators = build_operator_table();
  if (!operators) return std::nullopt;
  r.operators = std::move(*operators);
  r.ctx = Py_NewRef(context);
  r.fixed_locals = registry_detail::fixed_locals_of(context);
  // The `&&` also guards a precondition: keeps_frame_methods and keeps_method expect a
  // ContextBase, which a non-null fixed_locals proves.
  r.native_frames = r.fixed_locals && registry_detail::keeps_frame_methods(context);
  r.native_capture = r.fixed_locals && registry_detail::keeps_method(context, names()->capture_scope);
  // fixed_locals is only found for a class with the plain attribute lookup.
  r.native_globals = r.fixed_locals && registry_detail::keeps_method(context, names()->globals);
  r.native_tco = r.fixed_locals && registry_detail::keeps_method(context, names()->tco_enabled);
  r.internals = build_internals();
  if (!r.internals) return std::nullopt;
  // Writes into the program's globals, so it stands after the other steps whose failure is tested;
  // when one of those fails, this call is never reached.
  if (!build_spread_helpers(context)) return std::nullopt;
  r.dispatch.build(r.opcodes);
  // The record is moved into the optional, and the emptied `r` is then destroyed. `self` is still
  // null at this point and is set by whoever places the record.
  return r;
}

}  // namespace brisel::kiln::core::registry
