// The block pool: a block given back is the next one of its class, blocks
// still taken keep their contents, and a pool whose blocks are all back
// carves again from its first slab, and gives its slabs back when asked
// while idle.
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "brisel_core/src/common/block_pool.h"

namespace brisel {
namespace {

TEST(BlockPool, ReusesFreedBlocksAndStartsOverWhenAllAreBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build takes every block from operator new";
#else
  // The closure scopes' pool: nothing else in this test program takes from
  // it (the VM is not part of it).
  constexpr PoolUser user = PoolUser::Closures;
  void* first = pool_take(user, 64);
  void* second = pool_take(user, 64);
  void* other_class = pool_take(user, 200);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(other_class, nullptr);
  std::memset(second, 0x5A, 64);
  pool_give(user, first, 64);
  // A block of the same class comes from the free list; the others stay.
  EXPECT_EQ(pool_take(user, 50), first);
  EXPECT_EQ(static_cast<unsigned char*>(second)[63], 0x5A);
  // Enough blocks to fill more than one slab, then all of them back.
  std::vector<void*> many;
  for (int i = 0; i < 5000; ++i) many.push_back(pool_take(user, 128));
  for (void* p : many) pool_give(user, p, 128);
  pool_give(user, first, 64);
  pool_give(user, second, 64);
  pool_give(user, other_class, 200);
  // Every block is back: carving starts again at the first slab's start.
  void* again = pool_take(user, 64);
  EXPECT_EQ(again, first);
  void* next = pool_take(user, 128);
  EXPECT_EQ(next, second);
  pool_give(user, again, 64);
  pool_give(user, next, 128);
#endif
}

TEST(BlockPool, AnIdlePoolGivesItsSlabsBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build takes every block from operator new";
#else
  constexpr PoolUser user = PoolUser::Closures;
  void* block = pool_take(user, 64);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 64);
  auto* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{4095});
  unsigned char resident = 0;
  // A block still taken: nothing goes.
  pool_release_idle(user);
  EXPECT_EQ(static_cast<unsigned char*>(block)[63], 0x5A);
  pool_give(user, block, 64);
  pool_release_idle(user);
  EXPECT_EQ(mincore(page, 4096, &resident), -1);  // unmapped
  // The pool maps slabs anew.
  void* again = pool_take(user, 64);
  ASSERT_NE(again, nullptr);
  std::memset(again, 1, 64);
  pool_give(user, again, 64);
#endif
}

}  // namespace
}  // namespace brisel
