// The syntax trees' heap: blocks keep their contents across resizes between
// size classes and to and from large blocks (also larger than a slab), calloc zeroes,
// blocks freed on other threads are reused safely, trees parsed with the
// pool installed are those of the C library's allocator, and an idle heap
// gives its slabs back when asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/parser/tree_memory.h"

namespace brisel::parser {
namespace {

void fill(void* p, std::size_t n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
}

bool holds(const void* p, std::size_t n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i)) return false;
  }
  return true;
}

TEST(TreeMemory, ResizesKeepContentsAcrossClassesAndLargeBlocks) {
  const TreeAllocator a = tree_allocator();
  // (from, to): within a class, to a larger class, to a large block, from a
  // large block to a larger one and back to a class, and shrinking; large
  // blocks past a slab's size, whose header lies a slab or more below
  // their end.
  const std::size_t steps[][2] = {{1, 16},      {16, 17},       {100, 500},   {500, 513},  {513, 4000},
                                  {4000, 40},   {300, 8},       {0, 8},       {4000, 200000},
                                  {200000, 70000}, {70000, 100}};
  for (const auto& s : steps) {
    void* p = a.malloc(s[0]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);  // as aligned as the runtime's records need
    fill(p, s[0], 7);
    void* q = a.realloc(p, s[1]);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds(q, s[0] < s[1] ? s[0] : s[1], 7)) << s[0] << " -> " << s[1];
    fill(q, s[1], 9);  // the whole new size is usable
    a.free(q);
  }
  void* fresh = a.realloc(nullptr, 24);
  ASSERT_NE(fresh, nullptr);
  a.free(fresh);
  a.free(nullptr);
}

TEST(TreeMemory, CallocZeroesReusedBlocks) {
  const TreeAllocator a = tree_allocator();
  for (const std::size_t n : {std::size_t{48}, std::size_t{2048}}) {
    void* dirty = a.malloc(n);
    std::memset(dirty, 0xAB, n);
    a.free(dirty);
    auto* zeroed = static_cast<std::uint8_t*>(a.calloc(n / 8, 8));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(zeroed[i], 0) << n << " at " << i;
    a.free(zeroed);
  }
}

TEST(TreeMemory, BlocksMoveBetweenThreads) {
  const TreeAllocator a = tree_allocator();
  constexpr int kThreads = 4;
  constexpr int kBlocks = 20000;
  std::vector<std::vector<void*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::size_t n = 8 + static_cast<std::size_t>((i * 37 + t) % 600);
        void* p = a.malloc(n);
        fill(p, n < 16 ? n : 16, static_cast<std::uint8_t>(t));
        made[t].push_back(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  // Each thread frees another's blocks, then takes new ones from the lists.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int other = (t + 1) % kThreads;
      for (void* p : made[other]) {
        ASSERT_TRUE(holds(p, 8, static_cast<std::uint8_t>(other)));
        a.free(p);
      }
      for (int i = 0; i < kBlocks; ++i) a.free(a.malloc(64));
    });
  }
  for (auto& th : threads) th.join();
}

TEST(TreeMemory, BlocksReleasedForGoodGiveTheirSlabsPagesBack) {
  const TreeAllocator a = tree_allocator();
  // Blocks of a class no other test takes (496 bytes, 132 to a slab), so
  // that the middle slab holds these blocks alone.
  constexpr std::size_t kSize = 496;
  std::vector<void*> blocks;
  for (int i = 0; i < 400; ++i) {
    void* p = a.malloc(kSize);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kSize);
    blocks.push_back(p);
  }
  constexpr std::uintptr_t kSlab = 64 << 10;
  auto* slab = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(blocks[200]) & ~(kSlab - 1));
  constexpr long kPage = 4096;
  unsigned char resident[kSlab / kPage];
  ASSERT_EQ(mincore(slab, kSlab, resident), 0);
  EXPECT_EQ(resident[5] & 1, 1);
  for (void* p : blocks) give_back_released_block(p);
  ASSERT_EQ(mincore(slab, kSlab, resident), 0);
  // The header's page stays; the others went back to the system.
  EXPECT_EQ(resident[0] & 1, 1);
  for (std::size_t i = 1; i < kSlab / kPage; ++i) EXPECT_EQ(resident[i] & 1, 0) << "page " << i;
  // The class hands out blocks again, in pages that fill anew.
  void* again = a.malloc(kSize);
  ASSERT_NE(again, nullptr);
  std::memset(again, 2, kSize);
  a.free(again);
}

std::string tree_text(const std::string& source) {
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, tree_sitter_brisel_fast()));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  char* text = ts_node_string(ts_tree_root_node(tree));
  std::string out(text);
  std::free(text);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

TEST(TreeMemory, InstalledPoolParsesTheSameTrees) {
  std::string source;
  for (int i = 0; i < 300; ++i) {
    source += "f" + std::to_string(i) + " = (xs, k = 2) => { for x in xs { if x > k { print(x) } } }\n";
  }
  // A list of a thousand items: a node whose child array outgrows the size
  // classes while it is parsed.
  source += "g = [1";
  for (int i = 0; i < 999; ++i) source += ", 1";
  source += "]\n";
  // The C library's allocator first: the runtime's string is its malloc's.
  const std::string before = tree_text(source);
  if (!install_tree_allocator()) GTEST_SKIP() << "the sanitizer build keeps the C library's allocator";
  std::string after;
  {
    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_brisel_fast()));
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
    char* text = ts_node_string(ts_tree_root_node(tree));
    after = text;
    tree_allocator().free(text);
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  uninstall_tree_allocator();
  EXPECT_EQ(before, after);
}

TEST(TreeMemory, AnIdleHeapGivesItsSlabsBack) {
  if (!install_tree_allocator()) GTEST_SKIP() << "the sanitizer build keeps the C library's allocator";
  const TreeAllocator a = tree_allocator();
  void* block = a.malloc(40);
  ASSERT_NE(block, nullptr);
  fill(block, 40, 3);
  auto* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{4095});
  // A block still taken: nothing goes.
  release_idle_tree_memory();
  EXPECT_TRUE(holds(block, 40, 3));
  a.free(block);
  release_idle_tree_memory();
  unsigned char resident = 0;
  EXPECT_EQ(mincore(page, 4096, &resident), -1);  // unmapped
  // The classes carve from fresh slabs.
  void* again = a.malloc(40);
  ASSERT_NE(again, nullptr);
  fill(again, 40, 5);
  EXPECT_TRUE(holds(again, 40, 5));
  a.free(again);
  uninstall_tree_allocator();
}

}  // namespace
}  // namespace brisel::parser
