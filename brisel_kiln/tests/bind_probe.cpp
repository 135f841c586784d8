/*
 * Builds small Python classes on the binding layer so that tests can exercise its features one by
 * one. Each class has a ClassSpec and a TypeCell, and its type_object getter hands both to the
 * layer, which creates the type on the first request. A Python call that takes arguments binds
 * them against a Signature, converts them, borrows the native state out of self and returns a new
 * reference, or null with an exception set. Two plain globals sit outside the instances: one
 * counts dropped native states, the other makes a class attribute fail on demand.
 */
#include "brisel_kiln/tests/bind_probe.h"

#include <cstdint>
#include <string>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::bind_probe {

// ---- Probe ---------------------------------------------------------------

struct ProbeState {
  std::int64_t value = 0;
  // Null stands for None: the constructor and the setter map None to null, and the getter maps
  // null back to None.
  PyObject* payload = nullptr;  // owned
  std::string label;

  // Takes its own reference, so the caller keeps the one it passed. The label starts empty and is
  // filled only through the property setter.
  ProbeState(std::int64_t v, PyObject* p) : value(v), payload(Py_XNewRef(p)) {}
  // Nulls the source's payload, so the single reference moves along with the state. Without that,
  // the temporary built in probe_new would release the payload a second time when it is destroyed.
  ProbeState(ProbeState&& o) noexcept
      : value(o.value), payload(std::exchange(o.payload, nullptr)), label(std::move(o.label)) {}
  // Goes through release_object rather than Py_XDECREF because a state may be destroyed by a
  // thread that does not hold the interpreter lock.
  ~ProbeState() { bind::release_object(payload); }
  int traverse(visitproc visit, void* arg) const {
    // Py_VISIT expands to code that uses the names visit and arg, so the parameters must keep
    // them. It returns early if the visitor gives a nonzero result.
    Py_VISIT(payload);
    return 0;
  }
  // Py_CLEAR sets the field to null before dropping the reference, so code run by the payload's
  // finaliser sees no stale pointer and the destructor has nothing left to release.
  void clear() { Py_CLEAR(payload); }
};

// Declared ahead of its definition because the getter needs the spec, while the spec's item table
// needs functions that call the getter. The extern is required: a const at namespace scope can't
// otherwise be declared without an initialiser.
extern const bind::ClassSpec probe_spec;
bind::TypeCell probe_cell;
PyTypeObject* type_object_Probe() { return bind::get_type_object(probe_cell, probe_spec); }

const bind::Signature probe_new_sig("Probe.__new__", "(value=0, payload=None)");
PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(probe_new_sig, args, kwargs, a)) return nullptr;
  std::int64_t value = 0;
  // An omitted argument leaves a null entry, so the default in the signature text has to be
  // repeated here as the initial 0.
  if (a[0]) {
    auto v = bind::to_i64(a[0], "value");
    if (!v) return nullptr;
    value = *v;
  }
  PyObject* payload = a.get(1, Py_None);
  // Passing type rather than a fixed class lets the layer create whichever class was called. An
  // explicit None and an omitted payload both end up as null.
  return bind::new_instance(type, probe_spec, ProbeState(value, payload == Py_None ? nullptr : payload));
}

// The second parameter belongs to the calling convention for methods without arguments and is
// unused, which is why probe_get_value can pass nullptr for it.
PyObject* probe_get(PyObject* self, PyObject*) {
  auto p = bind::borrow<ProbeState>(self);
  return p ? PyLong_FromLongLong(p->value) : nullptr;
}

const bind::Signature probe_add_sig("Probe.add", "(amount, times=1)");
// Adds amount * times and returns the new total: with a value of 1, add(2, times=3) stores and
// returns 7. Both arguments are converted before the borrow is taken, so a failed conversion
// leaves the value untouched.
PyObject* probe_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_add_sig, args, nargs, kwnames, a)) return nullptr;
  auto amount = bind::to_i64(a[0], "amount");
  if (!amount) return nullptr;
  std::int64_t times = 1;
  if (a[1]) {
    auto t = bind::to_i64(a[1], "times");
    if (!t) return nullptr;
    times = *t;
  }
  auto p = bind::borrow_mut<ProbeState>(self);
  if (!p) return nullptr;
  p->value += *amount * times;
  return PyLong_FromLongLong(p->value);
}

const bind::Signature probe_level_sig("Probe.level", "(n)");
PyObject* probe_level(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_level_sig, args, nargs, kwnames, a)) return nullptr;
  // The narrowing happens in to_i32, so 2147483647 passes and 2147483648 raises an error instead
  // of wrapping.
  auto n = bind::to_i32(a[0], "n");
  return n ? PyLong_FromLong(*n) : nullptr;
}

const bind::Signature probe_flag_sig("Probe.flag", "(b)");
PyObject* probe_flag(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_flag_sig, args, nargs, kwnames, a)) return nullptr;
  // Only real bools are accepted: the tests expect 1 and None to be refused, not read for their
  // truth.
  auto b = bind::to_bool(a[0], "b");
  return b ? PyBool_FromLong(*b) : nullptr;
}

const bind::Signature probe_text_sig("Probe.text", "(s)");
PyObject* probe_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_text_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::to_str(a[0], "s");
  return s ? PyLong_FromSize_t(s->size()) : nullptr;
}

const bind::Signature probe_same_kind_sig("Probe.same_kind", "(other)");
PyObject* probe_same_kind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_same_kind_sig, args, nargs, kwnames, a)) return nullptr;
  // The type check must come before the second borrow, which reads the argument's memory as a
  // ProbeState. Passing the same object as self and other works, since both borrows are shared.
  if (!bind::instance_of(a[0], type_object_Probe, "Probe", "other")) return nullptr;
  auto mine = bind::borrow<ProbeState>(self);
  if (!mine) return nullptr;
  auto theirs = bind::borrow<ProbeState>(a[0]);
  if (!theirs) return nullptr;
  return PyBool_FromLong(mine->value == theirs->value);
}

const bind::Signature probe_gather_sig("Probe.gather", "(*items)");
PyObject* probe_gather(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_gather_sig, args, nargs, kwnames, a)) return nullptr;
  // The tuple belongs to the BoundArgs, which dies on return, so the caller needs a reference of
  // its own. With no items it is an empty tuple.
  return Py_NewRef(a.star());
}

// Calls fn() while holding a borrow, so that fn can meet the conflict.
const bind::Signature probe_read_during_sig("Probe.read_during", "(fn)");
PyObject* probe_read_during(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_read_during_sig, args, nargs, kwnames, a)) return nullptr;
  auto p = bind::borrow<ProbeState>(self);
  if (!p) return nullptr;
  // The borrow p is destroyed only after the call has produced its result, so it covers all of fn.
  // If fn raises, its null result is passed straight on.
  return PyObject_CallNoArgs(a[0]);
}

const bind::Signature probe_write_during_sig("Probe.write_during", "(fn)");
PyObject* probe_write_during(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(probe_write_during_sig, args, nargs, kwnames, a)) return nullptr;
  // Same shape as probe_read_during but with the exclusive borrow, so that even a plain read of
  // this object inside fn is refused.
  auto p = bind::borrow_mut<ProbeState>(self);
  if (!p) return nullptr;
  return PyObject_CallNoArgs(a[0]);
}

PyObject* probe_get_value(PyObject* self) { return probe_get(self, nullptr); }

PyObject* probe_get_payload(PyObject* self) {
  auto p = bind::borrow<ProbeState>(self);
  if (!p) return nullptr;
  return Py_NewRef(p->payload ? p->payload : Py_None);
}
// Follows the setter convention of 0 for success and -1 with an exception set. The reference to
// the new value is taken before the old one is dropped, so assigning the payload it already holds
// is harmless.
int probe_set_payload(PyObject* self, PyObject* value) {
  auto p = bind::borrow_mut<ProbeState>(self);
  if (!p) return -1;
  PyObject* old = std::exchange(p->payload, value == Py_None ? nullptr : Py_NewRef(value));
  p.reset();  // the old payload's finaliser may use this object
  Py_XDECREF(old);
  return 0;
}

PyObject* probe_get_label(PyObject* self) {
  auto p = bind::borrow<ProbeState>(self);
  return p ? PyUnicode_FromStringAndSize(p->label.data(), static_cast<Py_ssize_t>(p->label.size())) : nullptr;
}
int probe_set_label(PyObject* self, PyObject* value) {
  // Conversion comes first, so a value that is not a str is refused before the object is borrowed
  // and the old label stays.
  auto s = bind::to_str(value, "label");
  if (!s) return -1;
  auto p = bind::borrow_mut<ProbeState>(self);
  if (!p) return -1;
  // The state keeps a copy of the characters, so the label does not depend on the Python string
  // staying alive.
  p->label = std::string(*s);
  return 0;
}

// Computes the ZERO attribute and so asks for the Probe type while that type is still being
// initialised. The type cell must already be able to hand out the type at this point.
PyObject* probe_zero() {
  PyTypeObject* tp = bind::type_object_or_panic(type_object_Probe, "Probe");
  if (!tp) return nullptr;
  return bind::new_instance(tp, probe_spec, ProbeState(0, nullptr));
}

PyObject* probe_repr(PyObject* self) {
  auto p = bind::borrow<ProbeState>(self);
  return p ? PyUnicode_FromFormat("Probe(%lld)", static_cast<long long>(p->value)) : nullptr;
}

// Methods given without a signature take no arguments. A getter and a setter under the same name
// form one property, and value has no setter, which makes it read-only. The traverse and clear
// slots are what bring Probe under the cycle collector.
const bind::ClassItem probe_items[] = {
    bind::method("get", probe_get, "The value."),
    bind::method("add", probe_add, probe_add_sig, "Adds amount times times."),
    bind::method("level", probe_level, probe_level_sig),
    bind::method("flag", probe_flag, probe_flag_sig),
    bind::method("text", probe_text, probe_text_sig),
    bind::method("same_kind", probe_same_kind, probe_same_kind_sig),
    bind::method("gather", probe_gather, probe_gather_sig),
    bind::method("read_during", probe_read_during, probe_read_during_sig),
    bind::method("write_during", probe_write_during, probe_write_during_sig),
    bind::getter("value", probe_get_value, "The value (read-only)."),
    bind::getter("payload", probe_get_payload),
    bind::setter("payload", probe_set_payload),
    bind::getter("label", probe_get_label),
    bind::setter("label", probe_set_label),
    bind::class_attr("ZERO", probe_zero),
    bind::slot(Py_tp_new, probe_new),
    bind::slot(Py_tp_repr, probe_repr),
    bind::traverse_slot<ProbeState>(),
    bind::clear_slot<ProbeState>(),
};

// Fields left out keep their defaults. Leaving out subclassable makes the class final, and the
// constructor's signature also supplies the class's __text_signature__.
const bind::ClassSpec probe_spec = {
    .name = "Probe",
    .module = "brisel._kiln",
    .constructor = &probe_new_sig,
    .doc = "A probe of the binding layer.",
    .layout = bind::layout_of<ProbeState>(),
    .declared_items = probe_items,
};

// ---- Bound ---------------------------------------------------------------

// Counts native states dropped, to show that a release on another thread
// drops nothing.
long bound_states_dropped = 0;

struct BoundState {
  int pings = 0;
  // True while this object is the one whose destruction should be counted.
  bool counted = true;
  BoundState() = default;
  // The source stops counting once it has been moved from. Creating and dropping one Bound
  // therefore adds 1 to the total, not one more for each temporary on the way into the instance.
  BoundState(BoundState&& o) noexcept : pings(o.pings) { o.counted = false; }
  ~BoundState() {
    if (counted) ++bound_states_dropped;
  }
};

extern const bind::ClassSpec bound_spec;
bind::TypeCell bound_cell;
PyTypeObject* type_object_Bound() { return bind::get_type_object(bound_cell, bound_spec); }

const bind::Signature bound_new_sig("Bound.__new__", "()");
PyObject* bound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(bound_new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, bound_spec, BoundState{});
}

PyObject* bound_ping(PyObject* self, PyObject*) {
  // The thread check happens inside the borrow: on a thread other than the creating one it fails
  // and the count stays as it was.
  auto b = bind::borrow_mut<BoundState>(self);
  if (!b) return nullptr;
  return PyLong_FromLong(++b->pings);
}

PyObject* bound_drops(PyObject*, PyObject*) { return PyLong_FromLong(bound_states_dropped); }

// A class method: makes an instance of the class it is called on.
PyObject* bound_make(PyObject* cls, PyObject*) { return PyObject_CallNoArgs(cls); }

const bind::ClassItem bound_items[] = {
    bind::method("ping", bound_ping),
    bind::static_method("drops", bound_drops, "Native states dropped so far."),
    bind::class_method("make", bound_make),
    bind::slot(Py_tp_new, bound_new),
};

// Without a module the class reports 'builtins', and without a doc its __doc__ is None. The
// thread_bound text turns on the thread check and opens its error message.
const bind::ClassSpec bound_spec = {
    .name = "Bound",
    .constructor = &bound_new_sig,
    .thread_bound = "_kiln::test::Bound",
    .layout = bind::layout_of<BoundState>(),
    .declared_items = bound_items,
};

// ---- Open and Derived ----------------------------------------------------

struct OpenState {
  std::int64_t tag = 0;
  int traverse(visitproc, void*) const { return 0; }
  void clear() {}
};

// Open's methods, called on a Derived, borrow the same memory as an OpenState. That works only
// while base stays at offset 0.
struct DerivedState {
  OpenState base;  // first, so that Open's methods read it
  std::int64_t extra = 7;
};

extern const bind::ClassSpec open_spec;
bind::TypeCell open_cell;
PyTypeObject* type_object_Open() { return bind::get_type_object(open_cell, open_spec); }

// Accepts any arguments, so a Python subclass can be called with whatever it likes.
const bind::Signature open_new_sig("Open.__new__", "(*_args, **_kwargs)");
PyObject* open_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(open_new_sig, args, kwargs, a)) return nullptr;
  // The tag is the number of positional arguments; keywords don't count, so Open(1, 2, k=3) gets
  // tag 2.
  return bind::new_instance(type, open_spec, OpenState{static_cast<std::int64_t>(PyTuple_GET_SIZE(a.star()))});
}

PyObject* open_tag(PyObject* self, PyObject*) {
  auto o = bind::borrow<OpenState>(self);
  return o ? PyLong_FromLongLong(o->tag) : nullptr;
}

const bind::ClassItem open_items[] = {
    bind::method("tag", open_tag),
    bind::slot(Py_tp_new, open_new),
    bind::traverse_slot<OpenState>(),
    bind::clear_slot<OpenState>(),
};

const bind::ClassSpec open_spec = {
    .name = "Open",
    .module = "brisel._kiln",
    .constructor = &open_new_sig,
    .doc = "Subclassable, with a dict.",
    .subclassable = true,
    .instance_dict = true,
    .layout = bind::layout_of<OpenState>(),
    .declared_items = open_items,
};

extern const bind::ClassSpec derived_spec;
bind::TypeCell derived_cell;
PyTypeObject* type_object_Derived() { return bind::get_type_object(derived_cell, derived_spec); }

const bind::Signature derived_new_sig("Derived.__new__", "(tag=0)");
PyObject* derived_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(derived_new_sig, args, kwargs, a)) return nullptr;
  std::int64_t tag = 0;
  if (a[0]) {
    auto t = bind::to_i64(a[0], "tag");
    if (!t) return nullptr;
    tag = *t;
  }
  // Only the base part is given, so extra keeps its initialiser, 7.
  return bind::new_instance(type, derived_spec, DerivedState{OpenState{tag}});
}

PyObject* derived_extra(PyObject* self, PyObject*) {
  auto d = bind::borrow<DerivedState>(self);
  return d ? PyLong_FromLongLong(d->extra) : nullptr;
}

const bind::ClassItem derived_items[] = {
    bind::method("extra", derived_extra),
    bind::slot(Py_tp_new, derived_new),
};

// The base is given as a getter function, not a type pointer, so Open is created when Derived
// first needs it and not during static initialisation. Derived itself is final.
const bind::ClassSpec derived_spec = {
    .name = "Derived",
    .module = "brisel._kiln",
    .constructor = &derived_new_sig,
    .base = type_object_Open,
    .base_name = "Open",
    .layout = bind::layout_of<DerivedState>(),
    .declared_items = derived_items,
};

// ---- Sealed --------------------------------------------------------------

struct SealedState {};

extern const bind::ClassSpec sealed_spec;
bind::TypeCell sealed_cell;
PyTypeObject* type_object_Sealed() { return bind::get_type_object(sealed_cell, sealed_spec); }

// With no items there is no Py_tp_new, so calling the class raises TypeError.
const bind::ClassSpec sealed_spec = {
    .name = "Sealed",
    .layout = bind::layout_of<SealedState>(),
};

// ---- Fresh ---------------------------------------------------------------

extern const bind::ClassSpec fresh_spec;
bind::TypeCell fresh_cell;
PyTypeObject* type_object_Fresh() { return bind::get_type_object(fresh_cell, fresh_spec); }

// Borrows Sealed's empty state struct, since only the creation of the type matters here.
const bind::ClassSpec fresh_spec = {
    .name = "Fresh",
    .layout = bind::layout_of<SealedState>(),
};

// ---- Flaky ---------------------------------------------------------------

struct FlakyState {};
int flaky_failures_left = 0;
void set_flaky_failures(int n) { flaky_failures_left = n; }

extern const bind::ClassSpec flaky_spec;
bind::TypeCell flaky_cell;
PyTypeObject* type_object_Flaky() { return bind::get_type_object(flaky_cell, flaky_spec); }

// Each failing attempt uses up one failure, so after set_flaky_failures(2) the first two
// computations raise ValueError and the third returns 1.
PyObject* flaky_first() {
  if (flaky_failures_left > 0) {
    --flaky_failures_left;
    PyErr_SetString(PyExc_ValueError, "not yet");
    return nullptr;
  }
  return PyLong_FromLong(1);
}

const bind::ClassItem flaky_items[] = {
    bind::class_attr("FIRST", flaky_first),
};

const bind::ClassSpec flaky_spec = {
    .name = "Flaky",
    .subclassable = true,
    .layout = bind::layout_of<FlakyState>(),
    .declared_items = flaky_items,
};

extern const bind::ClassSpec orphan_spec;
bind::TypeCell orphan_cell;
PyTypeObject* type_object_Orphan() { return bind::get_type_object(orphan_cell, orphan_spec); }

// Creating Orphan first requests Flaky, so a pending failure there uses up one count and stops
// Orphan too.
const bind::ClassSpec orphan_spec = {
    .name = "Orphan",
    .base = type_object_Flaky,
    .base_name = "Flaky",
    .layout = bind::layout_of<FlakyState>(),
};

}  // namespace brisel::kiln::bind_probe
