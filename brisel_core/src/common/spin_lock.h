// A lock held for a few instructions at a time: test and test-and-set,
// two atomic operations when it is free. A thread that finds it taken
// spins briefly and then yields, so that a holder the scheduler preempted
// gets to run; that wait is out of line, so the uncontended path stays a
// few instructions where it is inlined. Meets the standard's Lockable
// requirements (std::lock_guard).
#pragma once

#include <atomic>
#include <thread>

namespace brisel::common {

class SpinLock {
 public:
  __attribute__((always_inline)) void lock() {
    if (flag_.exchange(true, std::memory_order_acquire)) wait_and_lock();
  }
  __attribute__((always_inline)) bool try_lock() {
    return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire);
  }
  __attribute__((always_inline)) void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  [[gnu::noinline]] void wait_and_lock() {
    do {
      for (int spins = 0; flag_.load(std::memory_order_relaxed); ++spins) {
        if (spins >= 64) std::this_thread::yield();
      }
    } while (flag_.exchange(true, std::memory_order_acquire));
  }

  std::atomic<bool> flag_{false};
};

}  // namespace brisel::common
