/*
 * Keeps results in a hash map local to each thread, so lookups and stores take no lock; only the
 * id counter is shared.
 */
#include "brisel_core/src/jit/memo_cache.h"

#include <atomic>
#include <unordered_map>

#include "brisel_core/src/jit/runtime_entry.h"

namespace brisel::jit {

namespace {

struct KeyPair {
  std::uint64_t k1, k2;
  bool operator==(const KeyPair&) const = default;
};

struct KeyPairHash {
  std::size_t operator()(const KeyPair& k) const noexcept {
    // The two keys enter differently, so swapped pairs such as (1, 2) and (2, 1) are mixed apart.
    std::uint64_t h = k.k1 * 0x9E3779B97F4A7C15ull ^ (k.k2 + 0x632BE59BD9B4E019ull + (k.k1 << 6) + (k.k1 >> 2));
    h ^= h >> 29;
    return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
  }
};

using MemoTable = std::unordered_map<KeyPair, std::int64_t, KeyPairHash>;

MemoTable& thread_table() {
  thread_local MemoTable table;
  return table;
}

std::atomic<std::uint64_t> next_id{1};

}  // namespace

// Relaxed order suffices: the atomic add alone makes the ids distinct, and no other data is
// published through it.
std::uint64_t new_memo_id() { return next_id.fetch_add(1, std::memory_order_relaxed); }

void memo_forget(std::uint64_t id) {
  MemoTable& table = thread_table();
  // The hash covers both keys, so finding one id's entries means walking the whole table.
  std::erase_if(table, [id](const auto& entry) { return entry.first.k1 == id; });
}

}  // namespace brisel::jit

std::int64_t memo_lookup(std::uint64_t k1, std::uint64_t k2) {
  brisel::jit::MemoTable& table = brisel::jit::thread_table();
  if (table.empty()) return -1;
  auto it = table.find({k1, k2});
  return it == table.end() ? -1 : it->second;
}

void memo_store(std::uint64_t k1, std::uint64_t k2, std::int64_t value) {
  brisel::jit::thread_table().insert_or_assign({k1, k2}, value);
}
