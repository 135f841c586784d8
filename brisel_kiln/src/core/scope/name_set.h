// The name sets of a scope frame: the names a frame introduced, assigned,
// took as parameters or read from the module. Most frames hold a handful,
// so a set is a flat list of names with their hashes, searched in order;
// past kIndexFrom names an open-addressed index of positions by hash
// answers instead. Names are only ever added, and iteration is in the order
// they were added. A cleared set keeps its storage for the next frame.
//
//   ScopeNameSet s;
//   s.emplace("x");                      // once: a second emplace is a no-op
//   s.find(HashedName("x")) != s.end()   // the hash worked out once per lookup
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::kiln::core {

// A name with its hash worked out once, for a lookup that probes the name
// sets of several frames and the scope's map of bindings.
struct HashedName {
  std::string_view text;
  std::size_t hash;
  explicit HashedName(std::string_view t) : text(t), hash(std::hash<std::string_view>{}(t)) {}
  // A name whose hash was worked out before (the executor's compiled names).
  HashedName(std::string_view t, std::size_t h) : text(t), hash(h) {}
};

// Where a compiled name read last found its binding in a scope's map: good
// while that scope's generation is the one it was found under. Every change
// to which names are bound, or in which frames, gives the scope a new
// generation (drawn from one counter, so no two scopes share one);
// replacing the value of a bound name does not.
struct NameSlot {
  std::uint64_t generation = 0;  // never a scope's
  std::size_t index = 0;
};

class ScopeNameSet {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  const_iterator begin() const { return names_.begin(); }
  const_iterator end() const { return names_.end(); }
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

  const_iterator find(const HashedName& key) const;
  const_iterator find(std::string_view name) const { return find(HashedName(name)); }
  // The hash of the name at `it` (an iterator of this set).
  std::size_t hash_at(const_iterator it) const { return hashes_[static_cast<std::size_t>(it - names_.begin())]; }

  void emplace(const HashedName& key);
  // Adds `key`, which the caller found absent.
  void add_absent(const HashedName& key);
  void emplace(std::string_view name) { emplace(HashedName(name)); }
  void clear();

 private:
  static constexpr std::size_t kIndexFrom = 16;
  void rebuild_index();
  void index_insert(std::size_t position);

  std::vector<std::string> names_;
  std::vector<std::size_t> hashes_;
  // Position + 1 by hash, linear probing; empty while the set is small.
  std::vector<std::uint32_t> index_;
};

}  // namespace brisel::kiln::core
