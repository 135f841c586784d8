#include "brisel_kiln/src/core/scope/name_table.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "brisel_core/src/value/fatal.h"

namespace brisel::kiln::core {
namespace name_table_detail {

constexpr std::size_t kChunkBits = 12;
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
constexpr std::size_t kChunks = 1 << 14;  // room for 64M names

struct Table {
  std::mutex mutex;
  // Keys view the texts of the chunks, which never move.
  std::unordered_map<std::string_view, NameId> ids;
  std::array<std::atomic<std::string*>, kChunks> chunks{};
  NameId next = 0;
};

// Never destroyed: scopes released at exit still read their names. Made
// before any scope exists (a static initialiser), so reading it takes no
// guard.
Table* const the_table = new Table();
Table& table() { return *the_table; }

}  // namespace name_table_detail

using namespace name_table_detail;

NameId intern_name(std::string_view text) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.ids.find(text);
  if (it != t.ids.end()) return it->second;
  const NameId id = t.next;
  // Past the last chunk the table cannot grow: a process that made that
  // many distinct names (some gigabytes of them) stops here rather than
  // write beyond it.
  if ((id >> kChunkBits) >= kChunks) brisel::value::fatal_abort("the table of scope names is full");
  std::string* chunk = t.chunks[id >> kChunkBits].load(std::memory_order_relaxed);
  if (!chunk) {
    chunk = new std::string[kChunkSize];
    t.chunks[id >> kChunkBits].store(chunk, std::memory_order_release);
  }
  std::string& slot = chunk[id & (kChunkSize - 1)];
  slot.assign(text);
  t.ids.emplace(std::string_view(slot), id);
  ++t.next;
  return id;
}

const std::string& name_text(NameId id) {
  return table().chunks[id >> kChunkBits].load(std::memory_order_acquire)[id & (kChunkSize - 1)];
}

}  // namespace brisel::kiln::core
