/*
 * Builds Python types from constant class descriptions and hands out one type object per class.
 * The item makers pack typed function pointers into a uniform ClassItem; create_class_type sorts
 * the items into method, property and slot tables, puts guards around the native functions and has
 * the interpreter make the type. get_type_object does this on first use, publishes the type in its
 * TypeCell and only then computes the class attributes, since these may need the type itself. The
 * tables a type points into are never freed.
 */
#include "brisel_kiln/src/bind/class.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/bind/guard.h"
#include "brisel_kiln/src/bind/panic.h"

namespace brisel::kiln::bind {
namespace class_detail {

// One property as the interpreter sees it; lives as long as the type.
struct PropertyFns {
  // The getset table points at these characters, so the record must stay at one address; it is
  // allocated on its own and referred to by pointer.
  std::string name;
  GetterFn get = nullptr;
  SetterFn set = nullptr;
  // Of the plain and the closure form of an accessor at most one is set, chosen by whether the
  // item carried a closure.
  ClosureGetterFn closure_get = nullptr;
  ClosureSetterFn closure_set = nullptr;
  const void* get_closure = nullptr;
  const void* set_closure = nullptr;
  const char* class_name = nullptr;
  const char* delete_text = nullptr;

  bool has_get() const { return get || closure_get; }
  bool has_set() const { return set || closure_set; }
};

// Shared by the properties of every class made here; the closure says which one is meant. It needs
// no check for a missing getter, because create_class_type refuses such a property.
PyObject* property_get(PyObject* self, void* closure) {
  drain_deferred();
  auto* p = static_cast<PropertyFns*>(closure);
  return guarded_call<PyObject*>(nullptr, [&] { return p->get ? p->get(self) : p->closure_get(self, p->get_closure); });
}

// Installed for read-only properties too, so that the refusal is worded here. Deletion is tested
// first and therefore gives delete_text whether or not there is a setter.
int property_set(PyObject* self, PyObject* value, void* closure) {
  auto* p = static_cast<PropertyFns*>(closure);
  // The interpreter asks for deletion by passing a null value.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, p->delete_text);
    return -1;
  }
  if (!p->has_set()) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable", p->name.c_str(),
                 p->class_name);
    return -1;
  }
  drain_deferred();
  return guarded_call<int>(-1, [&] { return p->set ? p->set(self, value) : p->closure_set(self, value, p->set_closure); });
}

// The function's type is erased here and form is the only record of it, so the two must agree: the
// call flags are later chosen from form alone.
ClassItem method_item(const char* name, void* fn, CallForm form, Binding binding, const Signature* sig,
                      const char* doc) {
  ClassItem item{ItemKind::Method};
  item.name = name;
  item.fn = fn;
  item.form = form;
  item.binding = binding;
  item.signature = sig;
  item.doc = doc;
  return item;
}

// Appends "name($self, a, b=1)\n--\n\nbody" and a NUL: the form from which
// the interpreter derives __text_signature__ and __doc__. All the methods
// of a class write into one buffer: every method of every class makes one
// at start-up.
void append_method_doc(std::string& out, const ClassItem& item) {
  std::string_view params = item.signature ? std::string_view(item.signature->text()) : std::string_view("()");
  // Drops the parentheses, so that "(amount, times=1)" can follow the receiver: "add($self,
  // amount, times=1)". A static method has no receiver and gets no leading comma.
  std::string_view inner = params.substr(1, params.size() - 2);
  std::string_view first = item.binding == Binding::Instance ? "$self"
                           : item.binding == Binding::Class  ? "$cls"
                                                             : "";
  out.append(item.name).append("(").append(first);
  if (!first.empty() && !inner.empty()) out.append(", ");
  out.append(inner).append(")\n--\n\n");
  if (item.doc) out.append(item.doc);
  // Ends this doc as a C string of its own inside the shared buffer.
  out.push_back('\0');
}

// Keeps strings and definition arrays alive as long as the type objects
// that point into them (for the process).
template <class T>
T* keep(T&& value) {
  // Takes rvalues only: for an lvalue T would be a reference type, which new cannot create. Moving
  // a vector in hands over its array, so data() of the kept one stays valid.
  return new T(std::forward<T>(value));
}

// Replaces the pending error by a RuntimeError that has the old one as its __cause__. The new
// error is set and fetched back once to obtain an exception object to which the cause can be
// attached.
void wrap_error(const std::string& message) {
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyObject* exc = PyErr_GetRaisedException();
  if (cause) PyException_SetCause(exc, cause);  // steals cause
  PyErr_SetRaisedException(exc);
}

}  // namespace class_detail

ClassItem method(const char* name, NoArgsFn fn, const char* doc) {
  return class_detail::method_item(name, reinterpret_cast<void*>(fn), CallForm::NoArgs, Binding::Instance,
                                   nullptr, doc);
}
// Only the address of sig is stored, so the Signature must outlive the item.
ClassItem method(const char* name, FastFn fn, const Signature& sig, const char* doc) {
  return class_detail::method_item(name, reinterpret_cast<void*>(fn), CallForm::ArgsKwargs, Binding::Instance,
                                   &sig, doc);
}
ClassItem class_method(const char* name, NoArgsFn fn, const char* doc) {
  return class_detail::method_item(name, reinterpret_cast<void*>(fn), CallForm::NoArgs, Binding::Class, nullptr,
                                   doc);
}
ClassItem class_method(const char* name, FastFn fn, const Signature& sig, const char* doc) {
  return class_detail::method_item(name, reinterpret_cast<void*>(fn), CallForm::ArgsKwargs, Binding::Class, &sig,
                                   doc);
}
ClassItem static_method(const char* name, NoArgsFn fn, const char* doc) {
  return class_detail::method_item(name, reinterpret_cast<void*>(fn), CallForm::NoArgs, Binding::Static, nullptr,
                                   doc);
}
ClassItem static_method(const char* name, FastFn fn, const Signature& sig, const char* doc) {
  return class_detail::method_item(name, reinterpret_cast<void*>(fn), CallForm::ArgsKwargs, Binding::Static, &sig,
                                   doc);
}
ClassItem getter(const char* name, GetterFn fn, const char* doc) {
  ClassItem item{ItemKind::Getter};
  item.name = name;
  item.fn = reinterpret_cast<void*>(fn);
  item.doc = doc;
  return item;
}
ClassItem setter(const char* name, SetterFn fn, const char* doc) {
  ClassItem item{ItemKind::Setter};
  item.name = name;
  item.fn = reinterpret_cast<void*>(fn);
  item.doc = doc;
  return item;
}
// closure must not be null: create_class_type tells this form from the plain one by that pointer,
// and would otherwise call fn with the wrong signature.
ClassItem getter(const char* name, ClosureGetterFn fn, const void* closure, const char* doc) {
  ClassItem item{ItemKind::Getter};
  item.name = name;
  item.fn = reinterpret_cast<void*>(fn);
  item.closure = closure;
  item.doc = doc;
  return item;
}
ClassItem setter(const char* name, ClosureSetterFn fn, const void* closure) {
  ClassItem item{ItemKind::Setter};
  item.name = name;
  item.fn = reinterpret_cast<void*>(fn);
  item.closure = closure;
  return item;
}
// fn does not run here or while the type is created, but in get_type_object once the type exists.
ClassItem class_attr(const char* name, ClassAttrFn fn) {
  ClassItem item{ItemKind::ClassAttr};
  item.name = name;
  item.fn = reinterpret_cast<void*>(fn);
  return item;
}

// The interpreter splits the name at its last dot to get __module__, hence a module part even when
// the spec has none.
std::string full_class_name(const ClassSpec& spec) {
  return std::string(spec.module ? spec.module : "builtins") + "." + spec.name;
}

// Returns a new reference, or null with a Python error set. Class attributes are not yet in place
// on the result.
PyObject* create_class_type(const ClassSpec& spec) {
  PyTypeObject* base = &PyBaseObject_Type;
  if (spec.base) {
    // Asking for the base through its getter creates that type first if need be.
    base = type_object_or_panic(spec.base, spec.base_name ? spec.base_name : "base class");
    if (!base) return nullptr;
  }

  std::vector<PyMethodDef> methods;
  std::vector<class_detail::PropertyFns*> props;
  std::vector<const char*> prop_docs;
  std::vector<PyType_Slot> slots;
  const std::size_t item_count = spec.generated_items.size() + spec.declared_items.size();
  methods.reserve(item_count + 1);
  // The six extra places are for methods, getset, members, dealloc, doc and the terminator.
  slots.reserve(item_count + 6);
  // The methods' docs, one after another; each method's place in it, set
  // into its definition once the buffer has stopped growing.
  std::string* method_docs = class_detail::keep(std::string());
  // 64 bytes per item is only an estimate; the buffer may still grow and move, which is why
  // offsets rather than pointers are noted.
  method_docs->reserve(item_count * 64);
  std::vector<std::size_t> doc_at;
  doc_at.reserve(item_count);
  // Both are learned from the slots met during the walk and decide the type flags, and has_gc also
  // the dealloc function.
  bool has_new = false;
  bool has_gc = false;

  auto walk = [&](std::span<const ClassItem> items) -> bool {
    for (const ClassItem& item : items) {
      switch (item.kind) {
        case ItemKind::Method: {
          if (item.signature && !item.signature->valid()) {
            PyErr_Format(PyExc_SystemError, "unreadable parameter list %s of %s.%s",
                         item.signature->text(), spec.name, item.name);
            return false;
          }
          int flags = item.form == CallForm::NoArgs ? METH_NOARGS : (METH_FASTCALL | METH_KEYWORDS);
          if (item.binding == Binding::Class) flags |= METH_CLASS;
          if (item.binding == Binding::Static) flags |= METH_STATIC;
          PyCFunction fn = guard_method(flags, reinterpret_cast<PyCFunction>(item.fn));
          if (!fn) return false;
          // Taken before appending, so it is where this doc begins: if the first doc takes 40
          // bytes with its NUL, the second starts at 40.
          doc_at.push_back(method_docs->size());
          class_detail::append_method_doc(*method_docs, item);
          methods.push_back(PyMethodDef{item.name, fn, flags, nullptr});
          break;
        }
        case ItemKind::Getter:
        case ItemKind::Setter: {
          // A getter and a setter of the same name share one record, whichever comes first.
          auto it = std::find_if(props.begin(), props.end(), [&](auto* p) { return p->name == item.name; });
          class_detail::PropertyFns* p;
          if (it == props.end()) {
            p = new class_detail::PropertyFns{item.name};
            p->class_name = spec.name;
            p->delete_text = spec.delete_text;
            props.push_back(p);
            // The property's doc is that of the first item met under its name; a later item's doc
            // is not used.
            prop_docs.push_back(item.doc);
          } else {
            p = *it;
          }
          if (item.kind == ItemKind::Getter) {
            // Both forms are written each time, so a later getter of the same name fully replaces
            // an earlier one; the setter branch does likewise.
            p->get = item.closure ? nullptr : reinterpret_cast<GetterFn>(item.fn);
            p->closure_get = item.closure ? reinterpret_cast<ClosureGetterFn>(item.fn) : nullptr;
            p->get_closure = item.closure;
          } else {
            p->set = item.closure ? nullptr : reinterpret_cast<SetterFn>(item.fn);
            p->closure_set = item.closure ? reinterpret_cast<ClosureSetterFn>(item.fn) : nullptr;
            p->set_closure = item.closure;
          }
          break;
        }
        case ItemKind::ClassAttr:
          break;  // computed once the type exists
        case ItemKind::Slot: {
          if (item.slot == Py_tp_new) has_new = true;
          if (item.slot == Py_tp_traverse) has_gc = true;
          void* fn = guard_slot(item.slot, item.fn);
          if (!fn) return false;
          // A later entry for the same slot is the one in force.
          auto it = std::find_if(slots.begin(), slots.end(), [&](const PyType_Slot& s) { return s.slot == item.slot; });
          if (it != slots.end()) it->pfunc = fn;
          else slots.push_back(PyType_Slot{item.slot, fn});
          break;
        }
      }
    }
    return true;
  };
  // Generated items go first, so that a declared slot, getter or setter overrides the generated
  // one.
  if (!walk(spec.generated_items) || !walk(spec.declared_items)) return nullptr;
  for (std::size_t i = 0; i < methods.size(); ++i) methods[i].ml_doc = method_docs->c_str() + doc_at[i];

  // property_get falls through to closure_get when there is no plain getter, so a property with
  // neither would call a null pointer.
  for (auto* p : props) {
    if (!p->has_get()) {
      PyErr_Format(PyExc_SystemError, "property %s.%s has a setter but no getter", spec.name, p->name.c_str());
      return nullptr;
    }
  }
  if (spec.constructor && !spec.constructor->valid()) {
    PyErr_Format(PyExc_SystemError, "unreadable parameter list %s of %s", spec.constructor->text(),
                 spec.name);
    return nullptr;
  }

  std::vector<PyGetSetDef> getsets;
  getsets.reserve(props.size() + 2);
  for (std::size_t i = 0; i < props.size(); ++i) {
    getsets.push_back(PyGetSetDef{props[i]->name.c_str(), class_detail::property_get, class_detail::property_set,
                                  prop_docs[i], props[i]});
  }
  std::vector<PyMemberDef> members;
  if (spec.instance_dict) {
    getsets.push_back(PyGetSetDef{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
    // This member name is special to the interpreter: it tells the type where in an instance the
    // dict pointer lies. The offset is that of core in the object plus that of dict in core.
    members.push_back(PyMemberDef{"__dictoffset__", Py_T_PYSSIZET,
                                  static_cast<Py_ssize_t>(offsetof(ObjectHead, core) + offsetof(ObjectCore, dict)),
                                  Py_READONLY, nullptr});
  }

  const std::string* doc;
  // A class with a constructor signature gets the same "name(params)\n--\n\n" head as a method,
  // from which the interpreter takes the text signature.
  if (spec.constructor) doc = class_detail::keep(std::string(spec.name) + spec.constructor->text() + "\n--\n\n" + spec.doc);
  else doc = class_detail::keep(std::string(spec.doc));

  if (!methods.empty()) {
    // The interpreter finds the end of each table by an all-null entry. It must go in before the
    // vector is moved away.
    methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back(PyType_Slot{Py_tp_methods, class_detail::keep(std::move(methods))->data()});
  }
  if (!getsets.empty()) {
    getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back(PyType_Slot{Py_tp_getset, class_detail::keep(std::move(getsets))->data()});
  }
  if (!members.empty()) {
    members.push_back(PyMemberDef{nullptr, 0, 0, 0, nullptr});
    slots.push_back(PyType_Slot{Py_tp_members, class_detail::keep(std::move(members))->data()});
  }
  // has_gc covers only a traverse slot of this class's own. A subclass of a collected base has
  // tracked instances as well and needs the matching release.
  bool base_gc = PyType_HasFeature(base, Py_TPFLAGS_HAVE_GC);
  destructor release = (has_gc || base_gc) ? spec.layout.release_tracked : spec.layout.release;
  slots.push_back(PyType_Slot{Py_tp_dealloc, reinterpret_cast<void*>(release)});
  slots.push_back(PyType_Slot{Py_tp_doc, const_cast<char*>(doc->c_str())});
  slots.push_back(PyType_Slot{0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (has_gc) flags |= Py_TPFLAGS_HAVE_GC;
  // Without a tp_new entry, calling the class from Python raises TypeError instead of using the
  // base's constructor.
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  const std::string* full_name = class_detail::keep(full_class_name(spec));
  // An instance must have room for the base's part: a layout of 48 bytes over a base of 64 gives
  // 64.
  Py_ssize_t basicsize = std::max(spec.layout.basicsize, base->tp_basicsize);
  // The slot array is read only during the creation call and may stay local, unlike the tables it
  // points to.
  PyType_Spec type_spec{full_name->c_str(), static_cast<int>(basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpecWithBases(&type_spec, reinterpret_cast<PyObject*>(base));
  if (!type) return nullptr;
  // The interpreter gives an empty body as ""; the class has no doc then.
  if (spec.doc[0] == '\0' && PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  if (spec.thread_bound) note_bound_class(reinterpret_cast<PyTypeObject*>(type), spec.thread_bound);
  return type;
}

namespace class_detail {

// Tests and registers the calling thread under one lock. A false result means that it is now
// listed and must be taken off again if the initialisation fails.
bool thread_is_initialising(TypeCell& cell) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  auto me = std::this_thread::get_id();
  if (std::find(cell.initialising_threads.begin(), cell.initialising_threads.end(), me) !=
      cell.initialising_threads.end())
    return true;
  cell.initialising_threads.push_back(me);
  return false;
}

// Used on failure, so that the next call from this thread tries the attributes again rather than
// taking itself for a nested call.
void forget_thread(TypeCell& cell) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  auto me = std::this_thread::get_id();
  auto& v = cell.initialising_threads;
  v.erase(std::remove(v.begin(), v.end(), me), v.end());
}

// Adds the outermost link of the error chain; after a failed attribute its cause is the error
// naming that attribute, whose cause is the original exception.
PyTypeObject* fail_class(const ClassSpec& spec) {
  wrap_error(std::string("An error occurred while initializing class ") + spec.name);
  return nullptr;
}

}  // namespace class_detail

// Returns a pointer borrowed from the cell, or null with an error set. Several threads may go
// through both stages at once; the first type stored is the one they all use, and surplus results
// are dropped.
PyTypeObject* get_type_object(TypeCell& cell, const ClassSpec& spec) {
  PyTypeObject* tp = cell.type_object.load(std::memory_order_acquire);
  if (!tp) {
    PyObject* made = create_class_type(spec);
    if (!made) return class_detail::fail_class(spec);
    PyTypeObject* expected = nullptr;
    if (cell.type_object.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(made),
                                                 std::memory_order_acq_rel)) {
      tp = reinterpret_cast<PyTypeObject*>(made);
    } else {
      Py_DECREF(made);  // another thread stored one first
      // The failed exchange has written the winner's type into expected.
      tp = expected;
    }
  }
  // Pairs with the release store at the end, so a thread that sees true also sees the attributes
  // set.
  if (cell.attributes_done.load(std::memory_order_acquire)) return tp;
  // A class attribute of this class asking for the type while it builds an
  // instance of it: answer at once instead of waiting on ourselves.
  if (class_detail::thread_is_initialising(cell)) return tp;

  std::vector<std::pair<const char*, PyObject*>> values;
  auto drop_values = [&] {
    for (auto& [name, v] : values) Py_DECREF(v);
    values.clear();
  };
  for (auto items : {spec.generated_items, spec.declared_items}) {
    for (const ClassItem& item : items) {
      if (item.kind != ItemKind::ClassAttr) continue;
      // All the values are computed before one is stored, so a failing attribute function leaves
      // the type as it was.
      PyObject* v = guarded_call<PyObject*>(nullptr, reinterpret_cast<ClassAttrFn>(item.fn));
      if (!v) {
        drop_values();
        class_detail::forget_thread(cell);
        class_detail::wrap_error(std::string("An error occurred while initializing `") + spec.name + "." +
                                 item.name + "`");
        return class_detail::fail_class(spec);
      }
      values.emplace_back(item.name, v);
    }
  }
  if (cell.attributes_done.load(std::memory_order_acquire)) {
    drop_values();  // another thread finished first
    return tp;
  }
  // Stored outside the mutex: setting an attribute may run arbitrary code
  // (a collection, a finaliser) that asks for this type again.
  for (auto& [name, v] : values) {
    // The type takes its own reference to the value, so drop_values releases ours on success and
    // failure alike.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(tp), name, v) < 0) {
      drop_values();
      class_detail::forget_thread(cell);
      class_detail::wrap_error(std::string("An error occurred while initializing `") + spec.name + ".__dict__`");
      return class_detail::fail_class(spec);
    }
  }
  drop_values();
  {
    // From here on new calls return at the attributes_done test, so the list of threads has served
    // its purpose.
    std::lock_guard<std::mutex> lock(cell.mutex);
    cell.attributes_done.store(true, std::memory_order_release);
    cell.initialising_threads.clear();
  }
  return tp;
}

PyTypeObject* type_object_or_panic(PyTypeObject* (*getter)(), const char* class_name) {
  PyTypeObject* tp = getter();
  if (tp) return tp;
  // Reports the getter's error through the unraisable hook and clears it, so that the panic raised
  // next is the only pending exception.
  PyErr_WriteUnraisable(nullptr);
  raise_panic(std::string("failed to create type object for `") + class_name + "`");
  return nullptr;
}

}  // namespace brisel::kiln::bind
