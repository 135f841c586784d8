#include "brisel_core/src/common/block_pool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

namespace brisel {

namespace block_pool_impl {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kPoolMaxBlock / kGranule;
constexpr std::size_t kSlabBytes = std::size_t{256} << 10;

std::size_t class_of(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }

#if !defined(__SANITIZE_ADDRESS__)

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  std::atomic<bool> locked{false};
  FreeBlock* free_lists[kClasses] = {};
  char* slab_next = nullptr;
  char* slab_end = nullptr;
};

Pool pool;

// Held for a few instructions; a thread that finds it taken spins briefly
// and then yields, so that a holder the scheduler preempted gets to run.
class Lock {
 public:
  Lock() {
    while (pool.locked.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; pool.locked.load(std::memory_order_relaxed); ++spins) {
        if (spins >= 64) std::this_thread::yield();
      }
    }
  }
  ~Lock() { pool.locked.store(false, std::memory_order_release); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

#endif

}  // namespace block_pool_impl

void* pool_take(std::size_t size) noexcept {
  namespace d = block_pool_impl;
  const std::size_t c = d::class_of(size);
#if defined(__SANITIZE_ADDRESS__)
  return ::operator new((c + 1) * d::kGranule, std::align_val_t{16}, std::nothrow);
#else
  d::Lock lock;
  if (d::FreeBlock* b = d::pool.free_lists[c]) {
    d::pool.free_lists[c] = b->next;
    return b;
  }
  const std::size_t block = (c + 1) * d::kGranule;
  if (static_cast<std::size_t>(d::pool.slab_end - d::pool.slab_next) < block) {
    // The rest of the old slab (less than this block) stays unused.
    auto* slab = static_cast<char*>(std::aligned_alloc(16, d::kSlabBytes));
    if (slab == nullptr) return nullptr;
    d::pool.slab_next = slab;
    d::pool.slab_end = slab + d::kSlabBytes;
  }
  void* out = d::pool.slab_next;
  d::pool.slab_next += block;
  return out;
#endif
}

void pool_give(void* block, std::size_t size) noexcept {
  namespace d = block_pool_impl;
  if (block == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  (void)size;
  ::operator delete(block, std::align_val_t{16});
#else
  const std::size_t c = d::class_of(size);
  auto* b = static_cast<d::FreeBlock*>(block);
  d::Lock lock;
  b->next = d::pool.free_lists[c];
  d::pool.free_lists[c] = b;
#endif
}

}  // namespace brisel
