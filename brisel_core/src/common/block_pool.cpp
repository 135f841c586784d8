#include "brisel_core/src/common/block_pool.h"

#include <cstdint>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "brisel_core/src/common/spin_lock.h"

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

// A slab starts with the link to the slab carved after it; the pool keeps
// every slab it took. Slabs are mapped from the system, not taken from the
// C library: a slab taken on a passing thread (the linter's parts run on
// threads of their own) would sit in that thread's heap for good, and the
// heap could never give back the memory around it.
struct alignas(16) Slab {
  Slab* next;
};

struct Pool {
  common::SpinLock lock;
  FreeBlock* free_lists[kClasses] = {};
  Slab* first = nullptr;    // the chain of slabs
  Slab* current = nullptr;  // the slab being carved
  char* slab_next = nullptr;
  char* slab_end = nullptr;
  std::size_t live = 0;  // blocks taken and not given back
};

// Moves the carving to the next slab of the chain, taking a new one at its
// end; false when no memory is left.
bool next_slab(Pool& pool) {
  Slab* next = pool.current ? pool.current->next : pool.first;
  if (next == nullptr) {
    void* mapped = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    next = static_cast<Slab*>(mapped);
    next->next = nullptr;
    if (pool.current) pool.current->next = next;
    else pool.first = next;
  }
  pool.current = next;
  pool.slab_next = reinterpret_cast<char*>(next + 1);
  pool.slab_end = reinterpret_cast<char*>(next) + kSlabBytes;
  return true;
}

// With every block back, the next blocks are carved again from the first
// slab, in order: the next structure's blocks lie together, as the first
// structure's did, instead of wherever the free lists had scattered them.
void start_over(Pool& pool) {
  for (FreeBlock*& list : pool.free_lists) list = nullptr;
  pool.current = nullptr;
  pool.slab_next = pool.slab_end = nullptr;
}

// The IR's slabs past the first kKeptIrBytes give their pages (all but the
// first, which holds the link) back to the system once every block is
// back: the IR of a large module (about 20 bytes a byte of its text)
// would otherwise stay resident after the module has gone, beside
// whatever comes next (the linter's findings, the next module's syntax
// tree). Smaller IRs, and the slabs of the VM's closures (whose pool may
// empty and fill again at every turn of a loop), keep their pages.
constexpr std::size_t kKeptIrBytes = std::size_t{8} << 20;

void release_far_slabs(Pool& pool) {
  constexpr std::size_t kPage = 4096;
  std::size_t kept = 0;
  for (Slab* s = pool.first; s != nullptr; s = s->next) {
    if (kept < kKeptIrBytes) {
      kept += kSlabBytes;
      continue;
    }
    madvise(reinterpret_cast<char*>(s) + kPage, kSlabBytes - kPage, MADV_DONTNEED);
  }
}

Pool pools[kPoolUsers];

#endif

}  // namespace block_pool_impl

void* pool_take(PoolUser user, std::size_t size) noexcept {
  namespace d = block_pool_impl;
  const std::size_t c = d::class_of(size);
#if defined(__SANITIZE_ADDRESS__)
  (void)user;
  return ::operator new((c + 1) * d::kGranule, std::align_val_t{16}, std::nothrow);
#else
  d::Pool& pool = d::pools[static_cast<std::size_t>(user)];
  std::lock_guard<common::SpinLock> held(pool.lock);
  if (d::FreeBlock* b = pool.free_lists[c]) {
    pool.free_lists[c] = b->next;
    ++pool.live;
    return b;
  }
  const std::size_t block = (c + 1) * d::kGranule;
  // The rest of a slab too short for this block stays unused.
  if (static_cast<std::size_t>(pool.slab_end - pool.slab_next) < block && !d::next_slab(pool)) return nullptr;
  void* out = pool.slab_next;
  pool.slab_next += block;
  ++pool.live;
  return out;
#endif
}

void pool_release_idle(PoolUser user) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  (void)user;
#else
  namespace d = block_pool_impl;
  d::Pool& pool = d::pools[static_cast<std::size_t>(user)];
  std::lock_guard<common::SpinLock> held(pool.lock);
  if (pool.live != 0) return;
  for (d::Slab* s = pool.first; s != nullptr;) {
    d::Slab* next = s->next;
    munmap(s, d::kSlabBytes);
    s = next;
  }
  for (d::FreeBlock*& list : pool.free_lists) list = nullptr;
  pool.first = pool.current = nullptr;
  pool.slab_next = pool.slab_end = nullptr;
#endif
}

void pool_give(PoolUser user, void* block, std::size_t size) noexcept {
  namespace d = block_pool_impl;
  if (block == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  (void)user;
  (void)size;
  ::operator delete(block, std::align_val_t{16});
#else
  const std::size_t c = d::class_of(size);
  auto* b = static_cast<d::FreeBlock*>(block);
  d::Pool& pool = d::pools[static_cast<std::size_t>(user)];
  std::lock_guard<common::SpinLock> held(pool.lock);
  b->next = pool.free_lists[c];
  pool.free_lists[c] = b;
  if (--pool.live == 0) {
    d::start_over(pool);
    if (user == PoolUser::IR) d::release_far_slabs(pool);
  }
#endif
}

}  // namespace brisel
