// Instances of native classes: layout, creation, borrows, thread binding,
// release and cycle-collection hooks.
//
// An instance of a class whose native state is `T` is an `Instance<T>`: the
// Python object header, an `ObjectCore` (borrow flag, whether the state is
// live, owner thread, instance dict: 24 bytes) and `T` itself, stored inline. Everything here is for
// binding code and includes the interpreter's headers.
//
//   // __new__ of a class with native state Counter:
//   return bind::new_instance<Counter>(type, counter_spec, Counter{start});
//
//   // a reading method:
//   auto self = bind::borrow<Counter>(py_self);       // shared borrow
//   if (!self) return nullptr;                        // error already set
//   return PyLong_FromLongLong(self->value);
//
//   // a changing method:
//   auto self = bind::borrow_mut<Counter>(py_self);   // exclusive borrow
//   if (!self) return nullptr;
//   self->value += 1;
//
// `borrow` and `borrow_mut` are the entries of the layer: they first drain
// deferred releases, then check the owner thread of thread-bound instances
// (panic "{path} is unsendable, but sent to another thread"), then take the
// borrow (RuntimeError "Already mutably borrowed" / "Already borrowed"). Every
// Python-visible operation of a thread-bound class goes through one of them
// (or check_thread), which is what makes the thread test hold everywhere.
// A borrow lasts for the guard's life; reset() it before dropping references
// whose finalisers might use the object again.
//
// Cycle collection: a class whose state holds Python references gives `T`
//   int traverse(visitproc visit, void* arg) const;   // Py_VISIT each reference
//   void clear();                                     // drop them
// and lists `bind::traverse_slot<T>()` and `bind::clear_slot<T>()` among its
// items. The layer adds the rest: the type and instance dict are visited,
// nothing native is visited while the object is exclusively borrowed or from
// a thread other than a bound instance's owner, and clear fails with the
// borrow or thread error instead of touching a borrowed object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "brisel_kiln/src/bind/borrow.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/bind/panic.h"

namespace brisel::kiln::bind {

struct ClassSpec;

struct ObjectCore {
  BorrowFlag borrow;
  // True once the native state is constructed; false after it was dropped.
  bool live = false;
  // The owner thread of a thread-bound instance; no thread's id (the
  // default) for instances usable from any thread. The class's native type
  // path, which the error names, is read from the class (bound_path_of):
  // every instance carried it, a word of every function value and struct
  // face stored into a list.
  std::thread::id owner;
  // Instance dictionary of classes that carry one (null otherwise).
  PyObject* dict = nullptr;

  bool bound() const { return owner != std::thread::id(); }
};

// The part of every instance that does not depend on T.
struct ObjectHead {
  PyObject_HEAD
  ObjectCore core;
};

template <class T>
struct Instance {
  PyObject_HEAD
  ObjectCore core;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

inline ObjectCore& core_of(PyObject* obj) { return reinterpret_cast<ObjectHead*>(obj)->core; }

template <class T>
inline T& state_of(PyObject* obj) {
  return reinterpret_cast<Instance<T>*>(obj)->value();
}

// ---- errors --------------------------------------------------------------

// Raises RuntimeError with the borrow error's text; returns null.
PyObject* raise_borrow_error(BorrowError e);
// Raises the panic exception with the borrow error's text (for a borrow of a
// native object inside another object's operation); returns null.
PyObject* panic_borrow_error(BorrowError e);

// Raises the panic exception "{path} is unsendable, but sent to another
// thread"; returns null.
PyObject* raise_unsendable(const char* path);
// The native type path of the thread-bound class `obj` is an instance of
// (or of a subclass of); "?" for another.
const char* bound_path_of(PyObject* obj);
// Records `type` as a class of thread-bound instances with that path (the
// class's making: class.cpp).
void note_bound_class(PyTypeObject* type, const char* path);

// Checks the owner thread of `obj` (no-op for instances that are not
// thread-bound). On failure the panic exception is set and false returned.
bool check_thread(PyObject* obj);

// ---- borrow guards -------------------------------------------------------

template <class T, bool Exclusive>
class Borrowed {
 public:
  using Ref = std::conditional_t<Exclusive, T, const T>;
  Borrowed() = default;
  Borrowed(Borrowed&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Borrowed& operator=(Borrowed&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~Borrowed() { reset(); }

  explicit operator bool() const { return obj_ != nullptr; }
  Ref& operator*() const { return state_of<T>(obj_); }
  Ref* operator->() const { return &state_of<T>(obj_); }
  PyObject* object() const { return obj_; }

  // Gives the borrow back early (before calling out into Python code that
  // may use the object again, for example).
  void reset() {
    if (!obj_) return;
    if constexpr (Exclusive) core_of(obj_).borrow.release_exclusive();
    else core_of(obj_).borrow.release_shared();
    obj_ = nullptr;
  }

 private:
  template <class U, bool E>
  friend Borrowed<U, E> acquire(PyObject* obj);
  explicit Borrowed(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

template <class T>
using Shared = Borrowed<T, false>;
template <class T>
using Exclusive = Borrowed<T, true>;

// Raises the panic exception for an instance whose native state is gone
// (never constructed, or dropped); returns null.
PyObject* raise_not_live(PyObject* obj);

template <class T, bool E>
Borrowed<T, E> acquire(PyObject* obj) {
  drain_deferred();
  if (!check_thread(obj)) return {};
  ObjectCore& core = core_of(obj);
  if (!core.live) {
    raise_not_live(obj);
    return {};
  }
  bool ok = E ? core.borrow.try_exclusive() : core.borrow.try_shared();
  if (!ok) {
    raise_borrow_error(E ? BorrowError::Borrowed : BorrowError::MutablyBorrowed);
    return {};
  }
  return Borrowed<T, E>(obj);
}

// A quiet shared borrow of `obj` when it is a live instance of the class
// `type_of` gives (or of a subclass) that no one holds exclusively: true
// with the borrow taken (give it back with release_shared). False, with no
// Python error set, otherwise. `cache` keeps the class once it exists
// (read under the interpreter lock).
inline bool try_borrow_instance(PyObject* obj, PyTypeObject* (*type_of)(), PyTypeObject*& cache) {
  if (!cache) cache = type_of();
  if (!cache) {
    PyErr_Clear();
    return false;
  }
  if (!PyObject_TypeCheck(obj, cache)) return false;
  ObjectCore& core = core_of(obj);
  return core.live && core.borrow.try_shared();
}

// Shared borrow of `obj`'s native state. `obj` must be an instance of the
// class (or a subclass): check foreign arguments with instance_of() first.
template <class T>
Shared<T> borrow(PyObject* obj) {
  return acquire<T, false>(obj);
}

// Exclusive borrow of `obj`'s native state.
template <class T>
Exclusive<T> borrow_mut(PyObject* obj) {
  return acquire<T, true>(obj);
}

// ---- creation ------------------------------------------------------------

// Allocates an instance of `type` (the class or a Python subclass of it) and
// moves `value` in. Thread-bound classes (spec.thread_bound set) record the
// calling thread as owner. Returns a new reference, or null with an error.
PyObject* alloc_instance(PyTypeObject* type, const ClassSpec& spec);

template <class T>
PyObject* new_instance(PyTypeObject* type, const ClassSpec& spec, T&& value) {
  using V = std::remove_cvref_t<T>;
  PyObject* obj = alloc_instance(type, spec);
  if (!obj) return nullptr;
  new (reinterpret_cast<Instance<V>*>(obj)->storage) V(std::forward<T>(value));
  core_of(obj).live = true;
  return obj;
}

// new_instance with T made in place by its default constructor, for the
// caller to fill before anything else can see the object: no state is
// built aside and moved in.
template <class T>
PyObject* new_default_instance(PyTypeObject* type, const ClassSpec& spec) {
  PyObject* obj = alloc_instance(type, spec);
  if (!obj) return nullptr;
  new (reinterpret_cast<Instance<T>*>(obj)->storage) T();
  core_of(obj).live = true;
  return obj;
}

// ---- release -------------------------------------------------------------

namespace object_detail {
enum class ReleaseStep : unsigned char {
  Drop,      // drop the native state, then free the object
  Free,      // no native state: only free the object
  HandOver,  // a thread-bound instance released on another thread
};
// What release does apart from dropping T: deferred drain, the thread test.
ReleaseStep begin_release(PyObject* obj);
void finish_release(PyObject* obj);
// Queues the release of a thread-bound instance for its owner thread, which
// runs `finish` on it (dropping the state, freeing the object) when it next
// makes or releases a native object.
void hand_to_owner(PyObject* obj, void (*finish)(PyObject*));
}  // namespace object_detail

// The release function of an instance. A thread-bound instance released on
// another thread keeps its native state and its memory until its owner
// thread drops them: the state is only ever touched by that thread.
template <class T, bool Tracked>
void release_instance(PyObject* obj) {
  DeallocDepth depth(obj, &release_instance<T, Tracked>);
  if (depth.deferred()) return;
  if constexpr (Tracked) PyObject_GC_UnTrack(obj);
  object_detail::ReleaseStep step = object_detail::begin_release(obj);
  if (step == object_detail::ReleaseStep::HandOver) {
    object_detail::hand_to_owner(obj, [](PyObject* o) {
      PyObject* pending = PyErr_GetRaisedException();
      state_of<T>(o).~T();
      core_of(o).live = false;
      PyErr_SetRaisedException(pending);
      object_detail::finish_release(o);
    });
    return;
  }
  if (step == object_detail::ReleaseStep::Drop) {
    // A destructor may release Python objects; keep a pending exception.
    PyObject* pending = PyErr_GetRaisedException();
    state_of<T>(obj).~T();
    core_of(obj).live = false;
    PyErr_SetRaisedException(pending);
  }
  object_detail::finish_release(obj);
}

// ---- cycle collection ----------------------------------------------------

namespace object_detail {
// Runs the traverse of the nearest base class of Py_TYPE(obj) whose traverse
// is neither `own` nor absent, then visits the type and the instance dict.
int traverse_head(PyObject* obj, traverseproc own, visitproc visit, void* arg);
// Clear prologue: thread test and exclusive borrow; false with an error set.
bool begin_clear(PyObject* obj);
void end_clear(PyObject* obj);
}  // namespace object_detail

template <class T>
int traverse_instance(PyObject* obj, visitproc visit, void* arg) {
  if (int r = object_detail::traverse_head(obj, &traverse_instance<T>, visit, arg)) return r;
  ObjectCore& core = core_of(obj);
  if (!core.live) return 0;
  if (core.bound() && core.owner != std::this_thread::get_id()) return 0;
  if (!core.borrow.try_shared()) return 0;
  int r = std::as_const(state_of<T>(obj)).traverse(visit, arg);
  core.borrow.release_shared();
  return r;
}

template <class T>
int clear_instance(PyObject* obj) {
  if (!object_detail::begin_clear(obj)) return -1;
  if (core_of(obj).live) state_of<T>(obj).clear();
  object_detail::end_clear(obj);
  return 0;
}

}  // namespace brisel::kiln::bind
