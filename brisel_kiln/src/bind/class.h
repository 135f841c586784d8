// Native Python classes: the class description, the per-class type cell and
// the creation of type objects.
//
// A class is described once by a constant `ClassSpec` (name, module, text
// signature and documentation, base, flags, item lists) and its type object
// is created from that description lazily, once per process, by its getter
// `type_object_<Name>()`, which goes through the class's `TypeCell`. The
// module's initialisation calls the getters of the published classes; native
// code calls them to make instances and to test arguments.
//
// A class that is a plain record of fields (the IR node and pattern classes)
// is described with record.h instead, which builds this description from
// its fields. Worked example: a counter with a constructor, a reading and a changing
// method, a read-only and a read-write property, a class attribute and repr.
//
//   // counter.h — what other code needs
//   PyTypeObject* type_object_Counter();
//
//   // counter.cpp
//   #include "brisel_kiln/src/bind/bind.h"
//
//   namespace brisel::example {
//
//   struct Counter {
//     std::int64_t value = 0;
//     PyObject* label = nullptr;            // owned reference, may be null
//     Counter(std::int64_t v, PyObject* l) : value(v), label(Py_XNewRef(l)) {}
//     Counter(Counter&& o) noexcept : value(o.value), label(std::exchange(o.label, nullptr)) {}
//     ~Counter() { bind::release_object(label); }   // safe on any thread
//     int traverse(visitproc visit, void* arg) const { Py_VISIT(label); return 0; }
//     void clear() { Py_CLEAR(label); }
//   };
//
//   extern const bind::ClassSpec counter_spec;
//   bind::TypeCell counter_cell;
//   PyTypeObject* type_object_Counter() { return bind::get_type_object(counter_cell, counter_spec); }
//
//   const bind::Signature counter_new_sig("Counter.__new__", "(start=0, label=None)");
//   PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
//     bind::BoundArgs a;
//     if (!bind::bind_tuple(counter_new_sig, args, kwargs, a)) return nullptr;
//     std::int64_t start = 0;
//     if (a[0]) {
//       auto v = bind::to_i64(a[0], "start");
//       if (!v) return nullptr;
//       start = *v;
//     }
//     PyObject* label = a.get(1, Py_None);
//     return bind::new_instance(type, counter_spec, Counter(start, label == Py_None ? nullptr : label));
//   }
//
//   const bind::Signature counter_add_sig("Counter.add", "(amount, times=1)");
//   PyObject* counter_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     bind::BoundArgs a;
//     if (!bind::bind_fast(counter_add_sig, args, nargs, kwnames, a)) return nullptr;
//     auto amount = bind::to_i64(a[0], "amount");
//     if (!amount) return nullptr;
//     auto c = bind::borrow_mut<Counter>(self);
//     if (!c) return nullptr;
//     c->value += *amount;
//     return PyLong_FromLongLong(c->value);
//   }
//
//   PyObject* counter_get_value(PyObject* self) {
//     auto c = bind::borrow<Counter>(self);
//     return c ? PyLong_FromLongLong(c->value) : nullptr;
//   }
//   PyObject* counter_get_label(PyObject* self) { ... }
//   int counter_set_label(PyObject* self, PyObject* v) { ... }   // v is never null
//   PyObject* counter_zero() { return PyLong_FromLong(0); }        // class attribute
//   PyObject* counter_repr(PyObject* self) { ... }
//
//   const bind::ClassItem counter_items[] = {
//       bind::method("add", counter_add, counter_add_sig, "Adds amount and returns the new value."),
//       bind::getter("value", counter_get_value),
//       bind::getter("label", counter_get_label),
//       bind::setter("label", counter_set_label),
//       bind::class_attr("ZERO", counter_zero),
//       bind::slot(Py_tp_new, counter_new),
//       bind::slot(Py_tp_repr, counter_repr),
//       bind::traverse_slot<Counter>(),
//       bind::clear_slot<Counter>(),
//   };
//   const bind::ClassSpec counter_spec = {
//       .name = "Counter",
//       .module = "brisel._kiln",
//       .constructor = &counter_new_sig,
//       .doc = "A counter.",
//       .layout = bind::layout_of<Counter>(),
//       .declared_items = counter_items,
//   };
//
//   }  // namespace brisel::example
//
// and the module's initialisation adds it with
//   bind::add_class(module, "Counter", type_object_Counter)
//
// What follows from that description:
// - `Counter.__module__` is "brisel._kiln" (a class without `module` gets
//   "builtins"); `__text_signature__` is "(start=0, label=None)" and
//   `__doc__` "A counter." (None when the body is empty).
// - Without a Py_tp_new item the class cannot be called (TypeError), and its
//   doc has no signature. Without `subclassable` the class is final. No
//   instance supports weak references. `instance_dict` gives a `__dict__`.
// - A getter without a setter makes a read-only property; deleting any
//   property raises AttributeError "property has no deleter" (a class may
//   word it otherwise with `delete_text`).
// - Class attributes are computed after the type object exists, so the
//   members of an enumeration can be instances of the class itself (their
//   functions call type_object_<Name>(), which answers at once while the same
//   thread is computing the attributes).
// - Every method, protocol slot, accessor and class attribute runs inside
//   the layer's guard (guard.h): C++ exceptions become MemoryError or
//   RuntimeError there, and errors the value layer recorded become the panic.
// - A `Py_tp_traverse` item makes the class take part in cycle collection.
// - A thread-bound class sets `thread_bound` to its native type path;
//   borrow()/borrow_mut()/check_thread() refuse other threads with the panic
//   exception, and release on another thread leaves the native state
//   allocated and reports an unraisable RuntimeError.
// - A class with a base (`base = type_object_Member`) must lay out its state
//   with the base's state first, so that the base's methods read it; set
//   `base_name` too (it names the base in the panic of a failed lookup).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "brisel_kiln/src/bind/args.h"
#include "brisel_kiln/src/bind/object.h"

namespace brisel::kiln::bind {

enum class ItemKind : std::uint8_t { Method, Getter, Setter, ClassAttr, Slot };
enum class Binding : std::uint8_t { Instance, Class, Static };
enum class CallForm : std::uint8_t { NoArgs, ArgsKwargs };

using NoArgsFn = PyObject* (*)(PyObject* self, PyObject* unused);
using FastFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using GetterFn = PyObject* (*)(PyObject* self);
// `value` is never null: deletion is refused before the setter runs.
using SetterFn = int (*)(PyObject* self, PyObject* value);
// Accessors that receive the `closure` of their item (the record helper's
// field descriptions, for one).
using ClosureGetterFn = PyObject* (*)(PyObject* self, const void* closure);
using ClosureSetterFn = int (*)(PyObject* self, PyObject* value, const void* closure);
// Returns a new reference: the value of a class attribute.
using ClassAttrFn = PyObject* (*)();

struct ClassItem {
  ItemKind kind;
  const char* name = nullptr;  // methods, properties, class attributes
  int slot = 0;                // protocol operations: the type slot number
  CallForm form = CallForm::NoArgs;
  Binding binding = Binding::Instance;
  const Signature* signature = nullptr;  // methods with arguments
  const char* doc = nullptr;
  void* fn = nullptr;
  // Getters and setters made with a closure receive it; null otherwise.
  const void* closure = nullptr;
};

// An instance method without arguments ("name($self)").
ClassItem method(const char* name, NoArgsFn fn, const char* doc = "");
// An instance method with positional and keyword arguments.
ClassItem method(const char* name, FastFn fn, const Signature& sig, const char* doc = "");
// A class method: receives the class as `self`.
ClassItem class_method(const char* name, NoArgsFn fn, const char* doc = "");
ClassItem class_method(const char* name, FastFn fn, const Signature& sig, const char* doc = "");
// A static method: `self` is null.
ClassItem static_method(const char* name, NoArgsFn fn, const char* doc = "");
ClassItem static_method(const char* name, FastFn fn, const Signature& sig, const char* doc = "");
ClassItem getter(const char* name, GetterFn fn, const char* doc = nullptr);
ClassItem setter(const char* name, SetterFn fn, const char* doc = nullptr);
ClassItem getter(const char* name, ClosureGetterFn fn, const void* closure, const char* doc = nullptr);
ClassItem setter(const char* name, ClosureSetterFn fn, const void* closure);
ClassItem class_attr(const char* name, ClassAttrFn fn);

// A protocol operation: `Py_tp_repr`, `Py_tp_richcompare`, `Py_nb_add`, ...
template <class F>
ClassItem slot(int slot_id, F fn) {
  ClassItem item{ItemKind::Slot};
  item.slot = slot_id;
  item.fn = reinterpret_cast<void*>(fn);
  return item;
}

template <class T>
ClassItem traverse_slot() {
  return slot(Py_tp_traverse, &traverse_instance<T>);
}
template <class T>
ClassItem clear_slot() {
  return slot(Py_tp_clear, &clear_instance<T>);
}

// Instance size and the two release functions of a native state type.
struct Layout {
  Py_ssize_t basicsize = 0;
  destructor release = nullptr;
  destructor release_tracked = nullptr;
};

template <class T>
constexpr Layout layout_of() {
  return Layout{static_cast<Py_ssize_t>(sizeof(Instance<T>)), &release_instance<T, false>,
                &release_instance<T, true>};
}

struct ClassSpec {
  // The Python class name.
  const char* name = nullptr;
  // "brisel._kiln", or null for classes whose `__module__` is "builtins".
  const char* module = nullptr;
  // The constructor's parameters, also used to bind them; null for classes
  // that cannot be called from Python.
  const Signature* constructor = nullptr;
  // The documentation body (may be empty).
  const char* doc = "";
  // The base type's getter and class name; null for `object`.
  PyTypeObject* (*base)() = nullptr;
  const char* base_name = nullptr;
  bool subclassable = false;
  bool instance_dict = false;
  // The AttributeError text of deleting a property.
  const char* delete_text = "property has no deleter";
  // Native type path of a class bound to its creating thread, or null.
  const char* thread_bound = nullptr;
  Layout layout = {};
  std::span<const ClassItem> generated_items = {};
  std::span<const ClassItem> declared_items = {};
};

// The process-wide cell of one class. Constant-initialised; never emptied.
struct TypeCell {
  std::atomic<PyTypeObject*> type_object{nullptr};
  std::atomic<bool> attributes_done{false};
  std::mutex mutex;
  std::vector<std::thread::id> initialising_threads;
};

// A new type object built from `spec`, or null with the interpreter's error.
PyObject* create_class_type(const ClassSpec& spec);

// The class's type object (borrowed; the cell keeps it for the process),
// created and given its class attributes on first use. Errors come back as
// RuntimeError "An error occurred while initializing class {name}" whose
// cause is the underlying error; nothing is marked done, so the next call
// tries again. Once done this is two acquire loads.
PyTypeObject* get_type_object(TypeCell& cell, const ClassSpec& spec);

// For callers without an error path of their own (making an instance,
// testing an argument, a base lookup): the getter's error is reported as
// unraisable and replaced by the panic "failed to create type object for
// `{class_name}`".
PyTypeObject* type_object_or_panic(PyTypeObject* (*getter)(), const char* class_name);

// The full name "brisel._kiln.{name}" or "builtins.{name}".
std::string full_class_name(const ClassSpec& spec);

}  // namespace brisel::kiln::bind
