// `ClosureAllocator`: the allocator of closure scopes and their captured
// entries, over the block pool's closure blocks (common/block_pool.h).
//
// A loop that makes a closure per turn makes a scope and an entry vector
// per turn, and the function-table collection gives them back hundreds at
// a time: the C library's allocator then sorts and consolidates its bins on
// the next requests, several hundred instructions a closure. The pool's
// free lists take and give a block in a few. Blocks above the pool's
// largest size (a module frame's long snapshot) come from operator new.
#pragma once

#include <cstddef>
#include <new>

#include "brisel_core/src/common/block_pool.h"

namespace brisel::kiln::vm {

template <class T>
struct ClosureAllocator {
  using value_type = T;

  ClosureAllocator() = default;
  template <class U>
  ClosureAllocator(const ClosureAllocator<U>&) noexcept {}  // NOLINT: allocators convert between their rebinds

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    static_assert(alignof(T) <= 16, "pool blocks are aligned to 16");
    if (bytes <= kPoolMaxBlock) {
      if (void* block = pool_take(PoolUser::Closures, bytes)) return static_cast<T*>(block);
      std::__throw_bad_alloc();  // as operator new fails, in code built with or without exceptions
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes <= kPoolMaxBlock) pool_give(PoolUser::Closures, p, bytes);
    else ::operator delete(p);
  }

  template <class U>
  bool operator==(const ClosureAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace brisel::kiln::vm
