#include "brisel_core/src/parser/tree_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <tree_sitter/api.h>

#include "brisel_core/src/common/block_pool.h"

namespace brisel::parser {

namespace tree_memory_impl {

// Every block starts with this header, so a free or a resize knows the
// block's size from the pointer alone. 8 bytes leave the payload aligned to
// 8, all the runtime's records ask for (pointers and 32-bit counts, no
// wider type): most tree nodes (80 bytes and one or two child slots) then
// fit a block of 96 or 112 bytes where a 16-byte header took the next
// class up, a tenth of a tree's memory.
struct Header {
  std::uint64_t capacity : 63;  // the payload's usable size
  std::uint64_t large : 1;      // 1: a block of the C library
};
static_assert(sizeof(Header) == 8);

// Payloads up to this size live in the pool.
constexpr std::size_t kPooledPayload = kPoolMaxBlock - sizeof(Header);

Header* header_of(void* payload) { return static_cast<Header*>(payload) - 1; }

// The runtime aborts when an allocation fails, as with its own functions.
[[noreturn]] void out_of_memory() { std::abort(); }

void* take(std::size_t size) {
  Header* h = nullptr;
  if (size > kPooledPayload) {
    h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (h == nullptr) out_of_memory();
    h->capacity = size;
    h->large = 1;
  } else {
    const std::size_t block = pool_block_size(sizeof(Header) + size);
    h = static_cast<Header*>(pool_take(PoolUser::SyntaxTree, block));
    if (h == nullptr) out_of_memory();
    h->capacity = block - sizeof(Header);
    h->large = 0;
  }
  return h + 1;
}

void give_back(void* payload) {
  if (payload == nullptr) return;
  Header* h = header_of(payload);
  if (h->large) std::free(h);
  else pool_give(PoolUser::SyntaxTree, h, sizeof(Header) + h->capacity);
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
  if (h->large && size > kPooledPayload) {
    auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
    if (moved == nullptr) out_of_memory();
    moved->capacity = size;
    return moved + 1;
  }
  if (!h->large && size <= h->capacity) return payload;
  const std::size_t old_size = h->capacity;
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
