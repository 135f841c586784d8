#include "brisel_kiln/src/bind/deferred.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace brisel::kiln::bind {
namespace deferred_detail {

struct ReleaseQueue {
  std::mutex mutex;
  std::vector<PyObject*> items;
};

// The number of queued releases, kept outside the queue so that the common
// case (nothing queued) is one load, without the queue's construction guard.
std::atomic<std::size_t> queued{0};

// Never destroyed: releases may arrive from threads still running at exit.
ReleaseQueue& release_queue() {
  static ReleaseQueue* q = new ReleaseQueue();
  return *q;
}

bool this_thread_holds_lock() {
  // A thread holds the lock exactly while it has an attached thread state
  // (detaching clears it), which is one thread-local read; PyGILState_Check
  // would add a second lookup on every freed slot. Without a live
  // interpreter nothing is decref'd.
  return Py_IsInitialized() && PyThreadState_GetUnchecked() != nullptr;
}

// The children waiting in the release loop running on this thread; null
// when no loop runs.
thread_local std::vector<PyObject*>* nested_queue = nullptr;

}  // namespace deferred_detail

void drain_deferred() {
  if (deferred_detail::queued.load(std::memory_order_acquire) == 0) return;
  if (!deferred_detail::this_thread_holds_lock()) return;
  auto& q = deferred_detail::release_queue();
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    batch.swap(q.items);
    deferred_detail::queued.store(0, std::memory_order_release);
  }
  // Decref outside the mutex: a destructor may itself release objects.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

void release_object(PyObject* obj) {
  if (!obj) return;
  if (deferred_detail::this_thread_holds_lock()) {
    if (deferred_detail::queued.load(std::memory_order_acquire) != 0) drain_deferred();
    Py_DECREF(obj);
    return;
  }
  auto& q = deferred_detail::release_queue();
  std::lock_guard<std::mutex> guard(q.mutex);
  q.items.push_back(obj);
  deferred_detail::queued.store(q.items.size(), std::memory_order_release);
}

void release_object_holding_lock(PyObject* obj) {
#ifdef BRISEL_CHECKED_BUILD
  if (!deferred_detail::this_thread_holds_lock()) __builtin_trap();
#endif
  if (deferred_detail::queued.load(std::memory_order_acquire) != 0) drain_deferred();
  Py_DECREF(obj);
}

void release_nested(PyObject* obj) {
  if (!obj) return;
  if (!deferred_detail::this_thread_holds_lock()) {
    release_object(obj);
    return;
  }
  if (deferred_detail::nested_queue) {
    try {
      deferred_detail::nested_queue->push_back(obj);
    } catch (const std::bad_alloc&) {
      Py_DECREF(obj);  // no room to queue it: release it here
    }
    return;
  }
  drain_deferred();
  std::vector<PyObject*> work;
  try {
    work.push_back(obj);
  } catch (const std::bad_alloc&) {
    Py_DECREF(obj);
    return;
  }
  deferred_detail::nested_queue = &work;
  while (!work.empty()) {
    PyObject* next = work.back();
    work.pop_back();
    Py_DECREF(next);
  }
  deferred_detail::nested_queue = nullptr;
}

namespace dealloc_detail {

unsigned depth = 0;
std::size_t waiting = 0;

namespace {
using Waiting = std::pair<PyObject*, void (*)(PyObject*)>;
// Never destroyed: deallocations may still run at exit.
std::vector<Waiting>& waiting_list() {
  static auto* list = new std::vector<Waiting>();
  return *list;
}
}  // namespace

bool wait(PyObject* obj, void (*dealloc)(PyObject*)) {
  try {
    waiting_list().emplace_back(obj, dealloc);
  } catch (const std::bad_alloc&) {
    return false;  // no room to wait: it is freed here, one level deeper
  }
  // The collector must not meet an object whose count is zero.
  if (PyObject_IS_GC(obj) && PyObject_GC_IsTracked(obj)) PyObject_GC_UnTrack(obj);
  waiting = waiting_list().size();
  return true;
}

void free_waiting() {
  // Held at one level while the list empties, so that the deallocations run
  // here queue behind it and never start a second loop.
  ++depth;
  auto& list = waiting_list();
  while (!list.empty()) {
    Waiting next = list.back();
    list.pop_back();
    waiting = list.size();
    next.second(next.first);
  }
  --depth;
}

}  // namespace dealloc_detail

std::size_t deferred_pending() {
  return deferred_detail::queued.load(std::memory_order_acquire);
}

}  // namespace brisel::kiln::bind
