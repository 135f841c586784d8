/*
 * Exposes a ScopeCore to Python as methods, item access, a getter and pickle hooks. A call binds
 * its arguments, checks their types, borrows the core (shared to read, exclusive to change) and
 * hands over to the matching core operation; null or -1 means a Python error is set. Values that a
 * change displaces are collected in a ScopeDrops that outlives the borrow. The tables near the end
 * tie these functions to their Python names, and the last two functions give C++ code the type and
 * fresh instances.
 */
#include "brisel_kiln/src/core/scope/py_scope.h"

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/core/scope/scope.h"

namespace brisel::kiln::core {
namespace py_scope_detail {

// Declared ahead because scope_new needs the spec, while the spec points to the item table that
// lists scope_new. The `extern` lets a const object be declared here and defined below.
extern const bind::ClassSpec scope_spec;
bind::TypeCell scope_cell;

const bind::Signature new_sig("Scope.__new__", "(symbols=None)");

// With no argument or None the scope has just its module frame. A dict is bound entry by entry
// into that frame through ScopeCore::update, and a key that is not a str fails the construction.
PyObject* scope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  PyObject* symbols = a.get(0, Py_None);
  ScopeCore scope;
  ScopeDrops drops;
  if (symbols != Py_None) {
    if (!bind::expect_dict(symbols, "symbols")) return nullptr;
    if (!scope.init_from(symbols, drops)) return nullptr;
  }
  // The move gives the new instance a generation of its own, so no NameSlot filled from the local
  // scope could match it.
  return bind::new_instance(type, scope_spec, std::move(scope));
}

// ---- changing methods (exclusive borrow) -----------------------------------

PyObject* push_frame(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return nullptr;
  // No ScopeDrops is needed: an empty frame displaces no value.
  s->push_frame();
  Py_RETURN_NONE;
}

PyObject* pop_frame(PyObject* self, PyObject*) {
  // Declared before the borrow, hence destroyed after it, as locals go in reverse order. Swapped,
  // any Python code run by the release of an old value would find the scope still exclusively
  // borrowed. The other changing methods keep the same order.
  ScopeDrops drops;
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return nullptr;
  // With just the module frame left this changes nothing, and the call still returns None.
  s->pop_frame(drops);
  Py_RETURN_NONE;
}

const bind::Signature captured_sig("Scope.push_frame_with_captures", "(captured)");

// Opens a function frame and binds the captured entries in it. From then on `_set` on an outer
// name makes a local binding, unless the function has already read that name from the module
// frame.
PyObject* push_frame_with_captures(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(captured_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::expect_dict(a[0], "captured")) return nullptr;
  ScopeDrops drops;
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return nullptr;
  if (!s->push_frame_with_captures(a[0], drops)) return nullptr;
  Py_RETURN_NONE;
}

using NameValueOp = void (ScopeCore::*)(std::string_view, PyObject*, ScopeDrops&);

// The operation is a template argument, so every wrapper below gets its own instantiation. The
// NameValueOp type also selects the string_view overload where ScopeCore has several, as it does
// for set.
template <NameValueOp Op>
PyObject* name_value_op(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
  // A view of the str's text, not a copy: the caller's argument keeps it alive for the call.
  // Reading it before the borrow means a bad name fails without touching the scope.
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  ScopeDrops drops;
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return nullptr;
  ((*s).*Op)(*name, a[1], drops);
  Py_RETURN_NONE;
}

const bind::Signature set_sig("Scope.set", "(name, value)");
const bind::Signature assign_sig("Scope._set", "(name, value)");
const bind::Signature param_sig("Scope._set_param", "(name, value)");
const bind::Signature existing_sig("Scope.set_existing", "(name, value)");

// Binds in the top frame even if an outer frame has the name. With x = 1 in the module frame,
// push_frame, set x to 2 and pop_frame leave x at 1 again, because the frame saved the hidden
// value.
PyObject* set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return name_value_op<&ScopeCore::set>(set_sig, self, args, nargs, kwnames);
}
// Updates a visible binding in place where set would hide it: x = 1, push_frame, `_set` x to 2,
// pop_frame leaves x at 2. Across a function frame x returns to 1, unless the function had read
// the module's x first; then the module binding takes the 2.
PyObject* assign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return name_value_op<&ScopeCore::assign>(assign_sig, self, args, nargs, kwnames);
}
// Binds as set does, but above the module frame also records the name as a parameter, which keeps
// it out of sync_to_captures and `_modified_names`.
PyObject* set_param(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return name_value_op<&ScopeCore::set_param>(param_sig, self, args, nargs, kwnames);
}

// Replaces the value in whichever frame holds the binding, function frames notwithstanding, and
// does not count it as modified in the top frame. An unbound name stays unbound and gives False.
PyObject* set_existing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(existing_sig, args, nargs, kwnames, a)) return nullptr;
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  ScopeDrops drops;
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return nullptr;
  return PyBool_FromLong(s->set_existing(*name, a[1], drops));
}

const bind::Signature update_sig("Scope.update", "(other)");

// Entries go through set in the dict's order, so they hide outer bindings instead of overwriting
// them. If a key is not a str, the entries before it stay bound.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(update_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::expect_dict(a[0], "other")) return nullptr;
  ScopeDrops drops;
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return nullptr;
  if (!s->update(a[0], drops)) return nullptr;
  Py_RETURN_NONE;
}

const bind::Signature setstate_sig("Scope.__setstate__", "(state)");

// The whole state is read into temporaries before the scope changes, so a malformed one raises and
// leaves the scope as it was. Frames already present at the same position keep their token and
// function flag, which the state does not carry.
PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(setstate_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::expect_dict(a[0], "state")) return nullptr;
  ScopeDrops drops;
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return nullptr;
  if (!s->set_state(a[0], drops)) return nullptr;
  Py_RETURN_NONE;
}

// ---- reading methods (shared borrow) ----------------------------------------

template <class F>
PyObject* with_name(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, F&& body) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
  auto name = bind::to_str(a[0], "name");
  if (!name) return nullptr;
  auto s = bind::borrow<ScopeCore>(self);
  if (!s) return nullptr;
  // The result goes straight back to the interpreter, so `body` must return a new reference, or
  // null with the error set.
  return body(*s, *name);
}

const bind::Signature resolve_sig("Scope.resolve", "(name)");
const bind::Signature resolve_alias_sig("Scope._resolve", "(name)");
const bind::Signature get_sig("Scope.get", "(name)");
const bind::Signature contains_sig("Scope.contains", "(name)");
const bind::Signature owner_sig("Scope.owner_frame", "(name)");
const bind::Signature mark_sig("Scope.mark_global_read", "(name)");

// Not a pure read: finding a module name from inside a function records the read on the function's
// frame, and a later `_set` of that name then writes to the module binding.
PyObject* resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_name(resolve_sig, self, args, nargs, kwnames,
                   [](const ScopeCore& s, std::string_view n) { return s.resolve(n); });
}
PyObject* resolve_alias(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_name(resolve_alias_sig, self, args, nargs, kwnames,
                   [](const ScopeCore& s, std::string_view n) { return s.resolve(n); });
}
PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_name(get_sig, self, args, nargs, kwnames, [](const ScopeCore& s, std::string_view n) {
    // Borrowed, or null when unbound, hence the new reference below. A name bound to None and an
    // unbound one both come back as None; `contains` tells them apart.
    PyObject* v = s.get(n);
    return Py_NewRef(v ? v : Py_None);
  });
}
PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_name(contains_sig, self, args, nargs, kwnames,
                   [](const ScopeCore& s, std::string_view n) { return PyBool_FromLong(s.contains(n)); });
}
// Frames count from 0, the module frame. A name introduced in frames 0 and 2 gives 2; one that no
// frame introduced gives None.
PyObject* owner_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_name(owner_sig, self, args, nargs, kwnames, [](const ScopeCore& s, std::string_view n) {
    auto f = s.owner_frame(n);
    return f ? PyLong_FromSize_t(*f) : Py_NewRef(Py_None);
  });
}
PyObject* mark_global_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_name(mark_sig, self, args, nargs, kwnames, [](const ScopeCore& s, std::string_view n) {
    // Possible under a shared borrow because the record is a mutable set guarded by the core's
    // mutex. It has no effect unless the module frame owns the visible binding and a function
    // frame lies above it.
    s.mark_global_read(n);
    return Py_NewRef(Py_None);
  });
}

const bind::Signature sync_sig("Scope.sync_to_captures", "(captured)");

// Call it before the pop, which takes the frame's bindings away. It writes to the dict and not to
// the scope, so a shared borrow is enough. Keys already in the dict are refreshed when the bound
// object is a different one; parameters and unbound names are skipped, and new names are not
// added.
PyObject* sync_to_captures(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(sync_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::expect_dict(a[0], "captured")) return nullptr;
  auto s = bind::borrow<ScopeCore>(self);
  if (!s) return nullptr;
  if (!s->sync_to_captures(a[0])) return nullptr;
  Py_RETURN_NONE;
}

template <class F>
PyObject* reading(PyObject* self, F&& body) {
  auto s = bind::borrow<ScopeCore>(self);
  if (!s) return nullptr;
  return body(*s);
}

PyObject* items(PyObject* self, PyObject*) { return reading(self, [](const ScopeCore& s) { return s.items(); }); }
// The same fresh dict as items(), under the getter's one-argument shape; changing it does not
// rebind anything in the scope.
PyObject* get_symbols(PyObject* self) { return reading(self, [](const ScopeCore& s) { return s.items(); }); }
// Leaves out names whose visible binding belongs to the module frame: with x there and y in a
// pushed frame the result holds y alone. At depth 1 it is empty.
PyObject* snapshot(PyObject* self, PyObject*) { return reading(self, [](const ScopeCore& s) { return s.snapshot(); }); }
PyObject* depth(PyObject* self, PyObject*) {
  return reading(self, [](const ScopeCore& s) { return PyLong_FromSize_t(s.depth()); });
}
// Unlike the depth, the token tells a frame from a later one at the same level: popping and
// pushing again gives a new number.
PyObject* frame_token(PyObject* self, PyObject*) {
  return reading(self, [](const ScopeCore& s) { return PyLong_FromUnsignedLongLong(s.current_frame_token()); });
}
PyObject* frame_names(PyObject* self, PyObject*) {
  return reading(self, [](const ScopeCore& s) { return bind::text_list(s.current_frame_names()); });
}
// Parameters are left out, and assignments made at the module frame are not recorded.
PyObject* modified_names(PyObject* self, PyObject*) {
  return reading(self, [](const ScopeCore& s) { return bind::text_list(s.modified_names_of_top()); });
}
PyObject* getstate(PyObject* self, PyObject*) {
  return reading(self, [](const ScopeCore& s) { return s.get_state(); });
}

// ---- item access ------------------------------------------------------------

PyObject* subscript(PyObject* self, PyObject* key) {
  auto name = bind::to_str(key, "name");
  if (!name) return nullptr;
  auto s = bind::borrow<ScopeCore>(self);
  if (!s) return nullptr;
  // An unbound name therefore raises NameError here, not the KeyError of a dict, and the lookup
  // records a global read as resolve does.
  return s->resolve(*name);
}

int ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  auto name = bind::to_str(key, "name");
  if (!name) return -1;
  // Python signals `del scope[name]` by passing a null value to this slot.
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
    return -1;
  }
  ScopeDrops drops;
  auto s = bind::borrow_mut<ScopeCore>(self);
  if (!s) return -1;
  // Item assignment follows the rule of `_set`, not that of `set`, so it can update an outer
  // binding.
  s->assign(*name, value, drops);
  return 0;
}

// Entries without a signature take no arguments. The traverse and clear slots let the cycle
// collector see the bound and saved values, which may refer back to the scope that holds them.
const bind::ClassItem scope_items[] = {
    bind::method("push_frame", push_frame, "Push a new frame (entering a function/block)."),
    bind::method("current_frame_token", frame_token, "Monotonic id of the current frame."),
    bind::method("current_frame_names", frame_names, "Names introduced in the current frame."),
    bind::method("pop_frame", pop_frame, "Pop a frame (exiting a function/block)."),
    bind::method("owner_frame", owner_frame, owner_sig,
                 "The frame owning the visible binding of the name (the highest frame that introduced it)."),
    bind::method("mark_global_read", mark_global_read, mark_sig,
                 "Record a read of a module-level binding from inside a function, on the function frame."),
    bind::method("get", get, get_sig, "Get a symbol value. Returns None if not found."),
    bind::method("resolve", resolve, resolve_sig, "Resolve a symbol, raising NameError if not found."),
    bind::method("set", set, set_sig, "Set a symbol in the current frame."),
    bind::method("set_existing", set_existing, existing_sig,
                 "Set a symbol, updating in place if it exists anywhere in scope."),
    bind::method("contains", contains, contains_sig, "Check if a symbol exists."),
    bind::method("items", items, "Get all symbols as a dict."),
    bind::method("update", update, update_sig, "Update scope with dict items."),
    bind::method("depth", depth, "Get current frame depth."),
    bind::method("snapshot", snapshot, "Snapshot current scope state for closure capture."),
    bind::method("push_frame_with_captures", push_frame_with_captures, captured_sig,
                 "Push a new frame with captured variables from a closure."),
    bind::method("sync_to_captures", sync_to_captures, sync_sig,
                 "Sync modified variables back to the captured dict before pop."),
    bind::method("_resolve", resolve_alias, resolve_alias_sig, "Resolve a symbol (same as resolve)."),
    bind::method("_set", assign, assign_sig, "Assign a symbol with the scope's assignment rule."),
    bind::method("_set_param", set_param, param_sig,
                 "Set a function parameter (always shadows parent frame variables)."),
    bind::method("_modified_names", modified_names),
    bind::method("__getstate__", getstate, "Pickle support: get state for serialization."),
    bind::method("__setstate__", setstate, setstate_sig, "Pickle support: restore state from serialization."),
    bind::getter("_symbols", get_symbols),
    bind::slot(Py_tp_new, scope_new),
    bind::slot(Py_mp_subscript, subscript),
    bind::slot(Py_mp_ass_subscript, ass_subscript),
    bind::traverse_slot<ScopeCore>(),
    bind::clear_slot<ScopeCore>(),
};

const bind::ClassSpec scope_spec = {
    .name = "Scope",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Flat scope with O(1) lookup and push/pop frame support.",
    .layout = bind::layout_of<ScopeCore>(),
    .declared_items = scope_items,
};

}  // namespace py_scope_detail

PyTypeObject* type_object_Scope() {
  return bind::get_type_object(py_scope_detail::scope_cell, py_scope_detail::scope_spec);
}

// Skips scope_new and its argument binding, since there are no symbols to read.
PyObject* new_scope() {
  PyTypeObject* type = type_object_Scope();
  if (!type) return nullptr;
  return bind::new_instance(type, py_scope_detail::scope_spec, ScopeCore());
}

}  // namespace brisel::kiln::core
