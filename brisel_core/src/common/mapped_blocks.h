// An allocator for the large arrays a tool's run makes and drops on several
// threads (a text's lines, the lists of its tree's nodes): an array of
// kMappedBlockBytes or more is mapped from the system and unmapped when it
// goes; a smaller one comes from operator new.
//
//   MappedVector<std::string_view> lines;   // a std::vector in all but its allocator
//
// Why: the C library maps such arrays too, but only until the first of them
// is freed. From then on its mapping threshold rises to that array's size,
// and later arrays come from the heap of the thread that makes them, where
// a freed one stays for that thread alone to reuse: a second run of a tool
// on several threads holds each thread's freed arrays at once. Mapped here,
// a freed array's pages go back to the system at once, whichever thread
// frees it, and the C library's threshold is left where it was.
//
// The sanitizer build takes every array from operator new, so that the
// sanitizer sees each one's bounds and life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace brisel {

inline constexpr std::size_t kMappedBlockBytes = std::size_t{256} << 10;

// `bytes` (at least kMappedBlockBytes) of fresh zeroed pages; throws
// std::bad_alloc as operator new does when none can be had.
void* map_block(std::size_t bytes);
// Gives back a block map_block made for the same `bytes`.
void unmap_block(void* block, std::size_t bytes) noexcept;

template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  static bool mapped(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    (void)n;
    return false;
#else
    return n * sizeof(T) >= kMappedBlockBytes;
#endif
  }

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (mapped(n)) return static_cast<T*>(map_block(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (mapped(n)) {
      unmap_block(p, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace brisel
