// Mapped arrays: a vector growing past the mapping size and shrinking back
// keeps its items, and a mapped array's pages are gone once it goes.
#include <cerrno>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brisel_core/src/common/mapped_blocks.h"

namespace brisel {
namespace {

TEST(MappedBlocks, ItemsSurviveGrowthAcrossTheMappingSizeAndBack) {
  const std::size_t many = kMappedBlockBytes / sizeof(std::uint64_t) * 3;
  MappedVector<std::uint64_t> items;
  for (std::uint64_t i = 0; i < many; ++i) items.push_back(i * 7);
  MappedVector<std::uint64_t> copy = items;
  items.resize(10);
  items.shrink_to_fit();
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_EQ(items[i], i * 7);
  ASSERT_EQ(copy.size(), many);
  for (std::uint64_t i = 0; i < many; ++i) ASSERT_EQ(copy[i], i * 7);
}

TEST(MappedBlocks, AMappedArrayIsUnmappedWhenItGoes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build takes every array from operator new";
#else
  const long page = sysconf(_SC_PAGESIZE);
  void* first_page = nullptr;
  {
    MappedVector<char> block(kMappedBlockBytes * 2, 'x');
    first_page = block.data();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(first_page) % static_cast<std::uintptr_t>(page), 0u);
    EXPECT_EQ(msync(first_page, static_cast<std::size_t>(page), MS_ASYNC), 0);
  }
  errno = 0;
  EXPECT_EQ(msync(first_page, static_cast<std::size_t>(page), MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
#endif
}

}  // namespace
}  // namespace brisel
