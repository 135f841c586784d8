// Deferred release of Python references.
//
// Native objects (VM values, caches, worker results) can hold Python
// references and may be dropped on threads that do not hold the interpreter
// lock: pool workers, background compilers, destructors run from C++ code.
// Decrementing a reference count there is a data race, so such releases are
// queued and performed the next time any thread holding the lock enters the
// binding layer.
//
//   brisel::kiln::bind::release_object(obj);   // any thread, lock held or not
//   brisel::kiln::bind::drain_deferred();      // lock held: runs queued releases
//
// Both are safe to call before the interpreter is initialised or after it is
// finalised (release_object then only queues; drain_deferred does nothing
// unless the lock is held).
#pragma once

#include <cstddef>
#include <utility>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::bind {

// Drops one reference to `obj` (null is ignored). If the calling thread holds
// the interpreter lock the reference is dropped now (after the queue is
// drained); otherwise it is queued.
void release_object(PyObject* obj);

// Drops a reference held by a native object that is itself being released
// (a node's child). With the interpreter lock held, a release that drops
// further children queues them to the outermost call on this thread, which
// drops them one after another, so a chain of nodes of any length is freed in
// a loop and not by recursion. Without the lock it is release_object.
void release_nested(PyObject* obj);

// release_object for a caller that holds the interpreter lock (the VM's
// loops): the lock test is left out, the queue is drained all the same.
void release_object_holding_lock(PyObject* obj);

// Performs every queued release. Must be called with the interpreter lock
// held; does nothing otherwise. Called at binding entries.
void drain_deferred();

// Number of releases waiting (for tests and diagnostics).
std::size_t deferred_pending();

// The depth of the deallocations on the stack. A freed object can free the
// next one and that one the next (instances chained through lists): each
// native deallocation takes a DeallocDepth, and past kDeallocDepth nested
// ones the object waits, its count zero and untracked by the collector,
// until the outermost deallocation ends and frees the waiting ones in a
// loop. The stack stays bounded on any thread; chains no deeper than that
// are freed in the order they always were. Deallocation runs under the
// interpreter lock, which guards the count and the queue.
inline constexpr unsigned kDeallocDepth = 64;
namespace dealloc_detail {
extern unsigned depth;
extern std::size_t waiting;
// Queues `obj` for `dealloc` (run again on it later); false without room.
bool wait(PyObject* obj, void (*dealloc)(PyObject*));
void free_waiting();
}  // namespace dealloc_detail

class DeallocDepth {
 public:
  // `deferred()` is true when `obj` now waits: the caller returns at once.
  DeallocDepth(PyObject* obj, void (*dealloc)(PyObject*)) {
    if (dealloc_detail::depth >= kDeallocDepth && dealloc_detail::wait(obj, dealloc)) {
      deferred_ = true;
      return;
    }
    ++dealloc_detail::depth;
  }
  ~DeallocDepth() {
    if (deferred_) return;
    if (--dealloc_detail::depth == 0 && dealloc_detail::waiting != 0) dealloc_detail::free_waiting();
  }
  DeallocDepth(const DeallocDepth&) = delete;
  DeallocDepth& operator=(const DeallocDepth&) = delete;
  bool deferred() const { return deferred_; }

 private:
  bool deferred_ = false;
};

// One strong reference, dropped through release_object: for a native record
// that may be destroyed on a thread that does not hold the interpreter lock.
// May be empty (an unset optional field).
struct DeferredRef {
  PyObject* obj = nullptr;
  DeferredRef() = default;
  explicit DeferredRef(PyObject* owned) : obj(owned) {}
  DeferredRef(DeferredRef&& o) noexcept : obj(std::exchange(o.obj, nullptr)) {}
  DeferredRef& operator=(DeferredRef&&) = delete;
  ~DeferredRef() { release_object(obj); }
  PyObject* get() const { return obj; }
  // Holds `owned` instead; gives back what it held, for the caller to drop.
  PyObject* replace(PyObject* owned) { return std::exchange(obj, owned); }
};

}  // namespace brisel::kiln::bind
