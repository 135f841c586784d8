#include "brisel_core/src/parser/tree_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <tree_sitter/api.h>

#include "brisel_core/src/common/spin_lock.h"

namespace brisel::parser {

namespace tree_memory_impl {

// Blocks live in slabs of kSlabBytes, each aligned to its size and holding
// blocks of one size class; the slab's header, found from any block by
// masking its address, gives the size. So a block carries no header of its
// own, and the classes go up in steps of 8 bytes, all the runtime's records
// ask for (pointers and 32-bit counts, no wider type): a node record of 80
// bytes and one child slot takes 88 bytes, where a header and classes of 16
// took 96, and one with two slots 96 where it took 112 (a tree of 4 MB:
// 201 -> 181 MB).
//
// A block larger than the classes (the arrays of wide nodes, the parser's
// stacks once they grow: a few for a module of 4 MB) gets a mapping of its
// own, aligned as a slab is, with the same header in front of it.
constexpr std::size_t kSlabBytes = std::size_t{64} << 10;
// Slabs are mapped this many at a time.
constexpr std::size_t kChunkSlabs = 64;
constexpr std::size_t kGranule = 8;
constexpr std::size_t kMaxSmall = 512;
constexpr std::size_t kClasses = kMaxSmall / kGranule;  // class c: blocks of (c + 1) * 8 bytes

struct alignas(16) Slab {
  std::uint32_t block;    // the bytes of each block; 0: a large block's mapping
  std::uint16_t live;     // its blocks taken and not given back
  std::uint16_t listed;   // its blocks waiting in the class's free list
  Slab* next;             // the next slab of the same class
  std::size_t mapped;     // a large block's mapping length
  std::size_t capacity;   // a large block's usable bytes
};
static_assert(sizeof(Slab) == 32);

struct FreeBlock {
  FreeBlock* next;
};

// A class's slabs in the order they were taken, the one being carved, and
// the blocks given back.
struct SizeClass {
  FreeBlock* free = nullptr;
  Slab* first = nullptr;
  Slab* current = nullptr;
  char* carve = nullptr;
  char* carve_end = nullptr;
};

// One lock guards the heap: trees are made and dropped on any thread, and a
// block may be given back by another thread than the one that took it.
struct Heap {
  common::SpinLock lock;
  SizeClass classes[kClasses];
  char* chunk_next = nullptr;  // the slabs of the last chunk not yet handed out
  char* chunk_end = nullptr;
  std::size_t live = 0;        // small blocks taken and not given back
};

Heap heap;

Slab* slab_of(void* block) {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSlabBytes - 1));
}

// `bytes` (a multiple of the page size) of fresh memory aligned to
// kSlabBytes, or null.
void* map_aligned(std::size_t bytes) {
  const std::size_t over = bytes + kSlabBytes;
  void* raw = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t base = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (base > start) munmap(raw, base - start);
  const std::uintptr_t tail = base + bytes;
  if (start + over > tail) munmap(reinterpret_cast<void*>(tail), start + over - tail);
  return reinterpret_cast<void*>(base);
}

// A slab from the current chunk, mapping the next chunk when it is used up
// (a lone slab when a chunk cannot be had); null when no memory is left.
Slab* new_slab(Heap& h) {
  if (h.chunk_next == h.chunk_end) {
    std::size_t slabs = kChunkSlabs;
    void* chunk = map_aligned(slabs * kSlabBytes);
    if (chunk == nullptr) {
      slabs = 1;
      chunk = map_aligned(kSlabBytes);
      if (chunk == nullptr) return nullptr;
    }
    h.chunk_next = static_cast<char*>(chunk);
    h.chunk_end = h.chunk_next + slabs * kSlabBytes;
  }
  auto* s = reinterpret_cast<Slab*>(h.chunk_next);
  h.chunk_next += kSlabBytes;
  return s;
}

// With every small block back, each class carves again from its first slab,
// in order: the next tree's nodes lie together, as the first tree's did,
// instead of wherever the free lists had scattered them.
void start_over(Heap& h) {
  for (SizeClass& c : h.classes) {
    for (Slab* s = c.first; s != nullptr; s = s->next) s->listed = 0;
    c.free = nullptr;
    c.current = nullptr;
    c.carve = c.carve_end = nullptr;
  }
}

// The runtime aborts when an allocation fails, as with its own functions.
[[noreturn]] void out_of_memory() { std::abort(); }

void* take_large(std::size_t size) {
  constexpr std::size_t kPage = 4096;
  const std::size_t bytes = (sizeof(Slab) + size + kPage - 1) / kPage * kPage;
  auto* s = static_cast<Slab*>(map_aligned(bytes));
  if (s == nullptr) out_of_memory();
  s->block = 0;
  s->next = nullptr;
  s->mapped = bytes;
  s->capacity = bytes - sizeof(Slab);
  return s + 1;
}

void* take(std::size_t size) {
  if (size > kMaxSmall) return take_large(size);
  const std::size_t c = size == 0 ? 0 : (size - 1) / kGranule;
  const std::size_t block = (c + 1) * kGranule;
  Heap& h = heap;
  std::lock_guard<common::SpinLock> held(h.lock);
  SizeClass& sc = h.classes[c];
  if (FreeBlock* b = sc.free) {
    sc.free = b->next;
    Slab* s = slab_of(b);
    --s->listed;
    ++s->live;
    ++h.live;
    return b;
  }
  if (static_cast<std::size_t>(sc.carve_end - sc.carve) < block) {
    // The rest of a slab too short for a block stays unused.
    Slab* next = sc.current ? sc.current->next : sc.first;
    if (next == nullptr) {
      next = new_slab(h);
      if (next == nullptr) out_of_memory();
      next->block = static_cast<std::uint32_t>(block);
      next->next = nullptr;
      if (sc.current) sc.current->next = next;
      else sc.first = next;
    }
    sc.current = next;
    sc.carve = reinterpret_cast<char*>(next + 1);
    sc.carve_end = reinterpret_cast<char*>(next) + kSlabBytes;
  }
  void* out = sc.carve;
  sc.carve += block;
  ++sc.current->live;
  ++h.live;
  return out;
}

// The usable bytes of a block.
std::size_t capacity_of(void* payload) {
  const Slab* s = slab_of(payload);
  return s->block ? s->block : s->capacity;
}

void give_back(void* payload) {
  if (payload == nullptr) return;
  Slab* s = slab_of(payload);
  if (s->block == 0) {
    munmap(s, s->mapped);
    return;
  }
  Heap& h = heap;
  auto* b = static_cast<FreeBlock*>(payload);
  std::lock_guard<common::SpinLock> held(h.lock);
  SizeClass& sc = h.classes[s->block / kGranule - 1];
  b->next = sc.free;
  sc.free = b;
  --s->live;
  ++s->listed;
  if (--h.live == 0) start_over(h);
}

// A block of a tree taken apart: it joins no free list, and a slab with no
// block taken and none listed (so none that anyone could take before the
// heap starts over) gives its pages but the header's back to the system.
// Its blocks are carved again once every block of the heap is back.
void give_back_for_good(void* payload) {
  if (payload == nullptr) return;
  Slab* s = slab_of(payload);
  if (s->block == 0) {
    munmap(s, s->mapped);
    return;
  }
  constexpr std::size_t kPage = 4096;
  Heap& h = heap;
  std::lock_guard<common::SpinLock> held(h.lock);
  if (--s->live == 0 && s->listed == 0) {
    madvise(reinterpret_cast<char*>(s) + kPage, kSlabBytes - kPage, MADV_DONTNEED);
  }
  if (--h.live == 0) start_over(h);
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
  const Slab* s = slab_of(payload);
  const std::size_t capacity = capacity_of(payload);
  // A block keeps its place while the size fits it; a large block shrunk
  // into the classes moves to them.
  if (size <= capacity && (s->block != 0 || size > kMaxSmall)) return payload;
  void* fresh = take(size);
  std::memcpy(fresh, payload, capacity < size ? capacity : size);
  give_back(payload);
  return fresh;
}

void tree_free(void* payload) { give_back(payload); }

// The free lists emptied: their blocks wait, unused, for the heap to start
// over, and every slab can go back to the system once its taken blocks
// are released for good.
void forget_free_blocks() {
  Heap& h = heap;
  std::lock_guard<common::SpinLock> held(h.lock);
  for (SizeClass& c : h.classes) {
    for (Slab* s = c.first; s != nullptr; s = s->next) s->listed = 0;
    c.free = nullptr;
  }
}

// Every slab unmapped, when no small block is taken; the classes start
// empty. The slabs of the last chunk not yet handed out stay for the next
// ones (untouched, they hold no pages).
void release_idle() {
  Heap& h = heap;
  std::lock_guard<common::SpinLock> held(h.lock);
  if (h.live != 0) return;
  for (SizeClass& c : h.classes) {
    for (Slab* s = c.first; s != nullptr;) {
      Slab* next = s->next;
      munmap(s, kSlabBytes);
      s = next;
    }
    c = SizeClass{};
  }
}

}  // namespace tree_memory_impl

TreeAllocator tree_allocator() {
  using namespace tree_memory_impl;
  return TreeAllocator{tree_malloc, tree_calloc, tree_realloc, tree_free};
}

namespace tree_memory_impl {
bool installed = false;
}  // namespace tree_memory_impl

bool tree_allocator_installed() { return tree_memory_impl::installed; }

void give_back_released_block(void* block) { tree_memory_impl::give_back_for_good(block); }

void release_idle_tree_memory() {
  if (tree_memory_impl::installed) tree_memory_impl::release_idle();
}

void forget_free_tree_blocks() {
  if (tree_memory_impl::installed) tree_memory_impl::forget_free_blocks();
}

void uninstall_tree_allocator() {
  ts_set_allocator(nullptr, nullptr, nullptr, nullptr);
  tree_memory_impl::installed = false;
}

bool install_tree_allocator() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build keeps the C library's allocator, so that the
  // sanitizer sees every block of the runtime (a block reused inside the
  // heap would hide a use after its release).
  return false;
#else
  const TreeAllocator a = tree_allocator();
  ts_set_allocator(a.malloc, a.calloc, a.realloc, a.free);
  tree_memory_impl::installed = true;
  return true;
#endif
}

}  // namespace brisel::parser
