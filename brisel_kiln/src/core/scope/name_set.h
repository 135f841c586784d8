// The name sets of a scope frame: the names a frame introduced, assigned,
// took as parameters or read from the module. Most frames hold a handful,
// so a set is a flat list of name ids, searched in order; past kIndexFrom
// names an open-addressed index of positions by id answers instead. Names
// are only ever added, and iteration is in the order they were added. A
// cleared set keeps its storage for the next frame.
//
//   ScopeNameSet s;
//   s.emplace(NameKey("x"));             // once: a second emplace is a no-op
//   s.contains(NameKey("x"))             // the text interned once per key
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_kiln/src/core/scope/name_table.h"

namespace brisel::kiln::core {

// A name as the scope keys it: its id in the process's name table, looked
// up once (the executor's compiled names keep theirs).
struct NameKey {
  NameId id;
  explicit NameKey(std::string_view text) : id(intern_name(text)) {}
  explicit NameKey(NameId i) : id(i) {}
  const std::string& text() const { return name_text(id); }
};

// Where a compiled name read last found its binding in a scope: good while
// that scope's generation is the one it was found under. Every change to
// which names are bound, or in which frames, gives the scope a new
// generation (drawn from one counter, so no two scopes share one);
// replacing the value of a bound name does not.
struct NameSlot {
  std::uint64_t generation = 0;  // never a scope's
  std::size_t index = 0;
};

class ScopeNameSet {
 public:
  using const_iterator = std::vector<NameId>::const_iterator;

  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  bool contains(NameId id) const {
    if (index_.empty()) {
      for (NameId n : ids_)
        if (n == id) return true;
      return false;
    }
    return indexed_contains(id);
  }
  bool contains(const NameKey& key) const { return contains(key.id); }

  void emplace(NameId id) {
    if (!contains(id)) add_absent(id);
  }
  void emplace(const NameKey& key) { emplace(key.id); }
  // Adds `id`, which the caller found absent.
  void add_absent(NameId id);
  void clear() {
    ids_.clear();
    if (!index_.empty()) index_.clear();
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  bool indexed_contains(NameId id) const;
  void rebuild_index();
  void index_insert(std::size_t position);

  std::vector<NameId> ids_;
  // Position + 1 by id, linear probing; empty while the set is small.
  std::vector<std::uint32_t> index_;
};

}  // namespace brisel::kiln::core
