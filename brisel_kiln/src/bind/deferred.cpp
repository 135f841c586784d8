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
  // Lets the common case (nothing queued) skip the mutex.
  std::atomic<std::size_t> count{0};
};

// Never destroyed: releases may arrive from threads still running at exit.
ReleaseQueue& release_queue() {
  static ReleaseQueue* q = new ReleaseQueue();
  return *q;
}

bool this_thread_holds_lock() {
  // PyGILState_Check reports 1 when the interpreter is not initialised yet;
  // guard on that first so nothing is decref'd without a live interpreter.
  return Py_IsInitialized() && PyGILState_Check() == 1;
}

// The children waiting in the release loop running on this thread; null
// when no loop runs.
thread_local std::vector<PyObject*>* nested_queue = nullptr;

}  // namespace deferred_detail

void drain_deferred() {
  auto& q = deferred_detail::release_queue();
  if (q.count.load(std::memory_order_acquire) == 0) return;
  if (!deferred_detail::this_thread_holds_lock()) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    batch.swap(q.items);
    q.count.store(0, std::memory_order_release);
  }
  // Decref outside the mutex: a destructor may itself release objects.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

void release_object(PyObject* obj) {
  if (!obj) return;
  if (deferred_detail::this_thread_holds_lock()) {
    drain_deferred();
    Py_DECREF(obj);
    return;
  }
  auto& q = deferred_detail::release_queue();
  std::lock_guard<std::mutex> guard(q.mutex);
  q.items.push_back(obj);
  q.count.store(q.items.size(), std::memory_order_release);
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

std::size_t deferred_pending() {
  return deferred_detail::release_queue().count.load(std::memory_order_acquire);
}

}  // namespace brisel::kiln::bind
