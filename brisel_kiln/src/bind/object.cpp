#include "brisel_kiln/src/bind/object.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/class.h"

namespace brisel::kiln::bind {

PyObject* raise_borrow_error(BorrowError e) {
  PyErr_SetString(PyExc_RuntimeError, borrow_error_text(e));
  return nullptr;
}

PyObject* panic_borrow_error(BorrowError e) { return raise_panic(borrow_error_text(e)); }

PyObject* raise_unsendable(const char* path) {
  return raise_panic(std::string(path) + " is unsendable, but sent to another thread");
}

bool check_thread(PyObject* obj) {
  const ObjectCore& core = core_of(obj);
  if (!core.bound() || core.owner == std::this_thread::get_id()) return true;
  raise_unsendable(bound_path_of(obj));
  return false;
}

namespace {
// The thread-bound classes and their paths: a few, made once each and
// never freed while an instance may ask.
struct BoundClasses {
  std::mutex mutex;
  std::vector<std::pair<PyTypeObject*, const char*>> classes;
};
BoundClasses& bound_classes() {
  static BoundClasses* b = new BoundClasses();
  return *b;
}
}  // namespace

void note_bound_class(PyTypeObject* type, const char* path) {
  BoundClasses& b = bound_classes();
  std::lock_guard<std::mutex> guard(b.mutex);
  // A class made where a gone one lay takes its place.
  for (auto& entry : b.classes) {
    if (entry.first == type) {
      entry.second = path;
      return;
    }
  }
  b.classes.emplace_back(type, path);
}

const char* bound_path_of(PyObject* obj) {
  BoundClasses& b = bound_classes();
  std::lock_guard<std::mutex> guard(b.mutex);
  for (PyTypeObject* tp = Py_TYPE(obj); tp; tp = tp->tp_base) {
    for (const auto& [type, path] : b.classes) {
      if (type == tp) return path;
    }
  }
  return "?";
}

PyObject* raise_not_live(PyObject* obj) {
  return raise_panic(std::string(Py_TYPE(obj)->tp_name) + " object has no native state");
}

namespace object_detail {
void mark_owner_alive();
void finish_handed_over();
// Thread-bound instances waiting for their owner thread's release.
std::atomic<std::size_t> handed_over_count{0};
// Releases what was handed over to this thread, and what waits for an
// ended one; one load when nothing waits.
inline void take_handed_over() {
  if (handed_over_count.load(std::memory_order_relaxed) != 0) finish_handed_over();
}
}  // namespace object_detail

PyObject* alloc_instance(PyTypeObject* type, const ClassSpec& spec) {
  drain_deferred();
  object_detail::take_handed_over();
  allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  // The allocator zeroed the memory; give the core its proper state before
  // a collection can look at it.
  ObjectCore* core = new (&reinterpret_cast<ObjectHead*>(obj)->core) ObjectCore();
  if (spec.thread_bound) {
    core->owner = std::this_thread::get_id();
    object_detail::mark_owner_alive();
  }
  return obj;
}

namespace object_detail {

ReleaseStep begin_release(PyObject* obj) {
  drain_deferred();
  take_handed_over();
  ObjectCore& core = core_of(obj);
  if (!core.live) return ReleaseStep::Free;
  if (core.bound() && core.owner != std::this_thread::get_id()) return ReleaseStep::HandOver;
  return ReleaseStep::Drop;
}

// Releases handed over to their owner threads, by thread, and those whose
// owner has ended (any thread finishes them: nothing else of that thread is
// left to use the state). Never destroyed: threads may still hand over at
// exit.
using Handoff = std::pair<PyObject*, void (*)(PyObject*)>;
struct HandedOver {
  std::mutex mutex;
  std::unordered_set<std::thread::id> owners_alive;
  std::unordered_map<std::thread::id, std::vector<Handoff>> by_owner;
  std::vector<Handoff> orphaned;
};

HandedOver& handed_over() {
  static HandedOver* h = new HandedOver();
  return *h;
}

// Marks this thread as an owner while it runs; at its end, its releases
// still waiting become orphans.
struct OwnerThread {
  void mark() {}  // a use: the thread's instance is made on the first
  OwnerThread() {
    HandedOver& h = handed_over();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.owners_alive.insert(std::this_thread::get_id());
  }
  ~OwnerThread() {
    HandedOver& h = handed_over();
    std::lock_guard<std::mutex> guard(h.mutex);
    const std::thread::id me = std::this_thread::get_id();
    h.owners_alive.erase(me);
    if (auto it = h.by_owner.find(me); it != h.by_owner.end()) {
      h.orphaned.insert(h.orphaned.end(), it->second.begin(), it->second.end());
      h.by_owner.erase(it);
    }
  }
};
thread_local OwnerThread owner_thread;

void mark_owner_alive() { owner_thread.mark(); }

void hand_to_owner(PyObject* obj, void (*finish)(PyObject*)) {
  HandedOver& h = handed_over();
  std::lock_guard<std::mutex> guard(h.mutex);
  const std::thread::id owner = core_of(obj).owner;
  if (h.owners_alive.contains(owner)) h.by_owner[owner].emplace_back(obj, finish);
  else h.orphaned.emplace_back(obj, finish);
  handed_over_count.fetch_add(1, std::memory_order_relaxed);
}

void finish_release(PyObject* obj) {
  ObjectCore& core = core_of(obj);
  Py_CLEAR(core.dict);
  PyTypeObject* tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

int traverse_head(PyObject* obj, traverseproc own, visitproc visit, void* arg) {
  // Find the class that uses `own`, then the nearest base above it with a
  // traverse of its own.
  PyTypeObject* tp = Py_TYPE(obj);
  while (tp && tp->tp_traverse != own) tp = tp->tp_base;
  PyTypeObject* base = tp ? tp->tp_base : nullptr;
  while (base && base->tp_traverse == own) base = base->tp_base;
  if (base && base->tp_traverse) {
    if (int r = base->tp_traverse(obj, visit, arg)) return r;
  }
  // Instances of heap types hold a reference to their type.
  if (!(base && base->tp_traverse && PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)))
    Py_VISIT(Py_TYPE(obj));
  Py_VISIT(core_of(obj).dict);
  return 0;
}

bool begin_clear(PyObject* obj) {
  if (!check_thread(obj)) return false;
  ObjectCore& core = core_of(obj);
  if (!core.borrow.try_exclusive()) {
    raise_borrow_error(BorrowError::Borrowed);
    return false;
  }
  return true;
}

void end_clear(PyObject* obj) {
  ObjectCore& core = core_of(obj);
  PyObject* dict = std::exchange(core.dict, nullptr);
  core.borrow.release_exclusive();
  // Dropped after the borrow is given back: finalisers may use the object.
  Py_XDECREF(dict);
}

void finish_handed_over() {
  std::vector<Handoff> mine;
  {
    HandedOver& h = handed_over();
    std::lock_guard<std::mutex> guard(h.mutex);
    mine.swap(h.orphaned);
    if (auto it = h.by_owner.find(std::this_thread::get_id()); it != h.by_owner.end()) {
      mine.insert(mine.end(), it->second.begin(), it->second.end());
      h.by_owner.erase(it);
    }
    if (mine.empty()) return;
  }
  handed_over_count.fetch_sub(mine.size(), std::memory_order_relaxed);
  // Outside the mutex: a state's destructor may release further objects.
  for (auto& [obj, finish] : mine) finish(obj);
}

}  // namespace object_detail
}  // namespace brisel::kiln::bind
