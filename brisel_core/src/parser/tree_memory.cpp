#include "brisel_core/src/parser/tree_memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <tree_sitter/api.h>

namespace brisel::parser {

namespace tree_memory_impl {

// Every block starts with this header, so a free or a resize knows the
// block's class (and a large block its size) from the pointer alone. 16
// bytes keep the payload as aligned as the C library's.
struct alignas(16) Header {
  std::uint32_t size_class;  // kLarge for a block of the C library
  std::uint32_t unused;
  std::size_t large_size;  // the payload size of a large block
};
static_assert(sizeof(Header) == 16);

constexpr std::size_t kGranule = 16;
constexpr std::uint32_t kClasses = 32;  // payloads of 16, 32, ... 512 bytes
constexpr std::uint32_t kLarge = kClasses;
constexpr std::size_t kSlabBytes = std::size_t{256} << 10;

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

class Lock {
 public:
  Lock() {
    while (pool.locked.exchange(true, std::memory_order_acquire)) {
      while (pool.locked.load(std::memory_order_relaxed)) {
      }
    }
  }
  ~Lock() { pool.locked.store(false, std::memory_order_release); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

std::uint32_t class_of(std::size_t size) {
  return size == 0 ? 0 : static_cast<std::uint32_t>((size - 1) / kGranule);
}

std::size_t payload_of(std::uint32_t size_class) { return (std::size_t{size_class} + 1) * kGranule; }

Header* header_of(void* payload) { return static_cast<Header*>(payload) - 1; }

// The runtime aborts when an allocation fails, as with its own functions.
[[noreturn]] void out_of_memory() { std::abort(); }

void* take_large(std::size_t size) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) out_of_memory();
  h->size_class = kLarge;
  h->large_size = size;
  return h + 1;
}

void* take(std::size_t size) {
  if (size > payload_of(kClasses - 1)) return take_large(size);
  const std::uint32_t c = class_of(size);
  Lock lock;
  if (FreeBlock* b = pool.free_lists[c]) {
    pool.free_lists[c] = b->next;
    return b;
  }
  const std::size_t block = sizeof(Header) + payload_of(c);
  if (static_cast<std::size_t>(pool.slab_end - pool.slab_next) < block) {
    // The rest of the old slab (less than one block of this class) stays
    // unused.
    auto* slab = static_cast<char*>(std::malloc(kSlabBytes));
    if (slab == nullptr) out_of_memory();
    pool.slab_next = slab;
    pool.slab_end = slab + kSlabBytes;
  }
  auto* h = reinterpret_cast<Header*>(pool.slab_next);
  pool.slab_next += block;
  h->size_class = c;
  h->large_size = 0;
  return h + 1;
}

void give_back(void* payload) {
  if (payload == nullptr) return;
  Header* h = header_of(payload);
  if (h->size_class == kLarge) {
    std::free(h);
    return;
  }
  auto* b = static_cast<FreeBlock*>(payload);
  Lock lock;
  b->next = pool.free_lists[h->size_class];
  pool.free_lists[h->size_class] = b;
}

void* tree_malloc(std::size_t size) { return take(size); }

void* tree_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) out_of_memory();
  void* p = take(count * size);
  std::memset(p, 0, count * size);
  return p;
}

void* tree_realloc(void* payload, std::size_t size) {
  if (payload == nullptr) return take(size);
  Header* h = header_of(payload);
  if (h->size_class == kLarge) {
    if (size > payload_of(kClasses - 1)) {
      auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
      if (moved == nullptr) out_of_memory();
      moved->large_size = size;
      return moved + 1;
    }
  } else if (size <= payload_of(h->size_class)) {
    return payload;
  }
  const std::size_t old_size = h->size_class == kLarge ? h->large_size : payload_of(h->size_class);
  void* fresh = take(size);
  std::memcpy(fresh, payload, old_size < size ? old_size : size);
  give_back(payload);
  return fresh;
}

void tree_free(void* payload) { give_back(payload); }

}  // namespace tree_memory_impl

TreeAllocator tree_allocator() {
  using namespace tree_memory_impl;
  return TreeAllocator{tree_malloc, tree_calloc, tree_realloc, tree_free};
}

bool install_tree_allocator() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build keeps the C library's allocator, so that the
  // sanitizer sees every block of the runtime (a block reused inside the
  // pool would hide a use after its release).
  return false;
#else
  const TreeAllocator a = tree_allocator();
  ts_set_allocator(a.malloc, a.calloc, a.realloc, a.free);
  return true;
#endif
}

}  // namespace brisel::parser
