#include "brisel_kiln/src/core/scope/name_set.h"

namespace brisel::kiln::core {

ScopeNameSet::const_iterator ScopeNameSet::find(const HashedName& key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      if (hashes_[i] == key.hash && names_[i] == key.text) return names_.begin() + static_cast<std::ptrdiff_t>(i);
    }
    return names_.end();
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = key.hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) return names_.end();
    const std::size_t i = entry - 1;
    if (hashes_[i] == key.hash && names_[i] == key.text) return names_.begin() + static_cast<std::ptrdiff_t>(i);
  }
}

void ScopeNameSet::emplace(const HashedName& key) {
  if (find(key) != end()) return;
  add_absent(key);
}

void ScopeNameSet::add_absent(const HashedName& key) {
  names_.emplace_back(key.text);
  hashes_.push_back(key.hash);
  if (names_.size() <= kIndexFrom) return;
  // At most half the index is in use.
  if (index_.size() < 2 * names_.size()) {
    rebuild_index();
  } else {
    index_insert(names_.size() - 1);
  }
}

void ScopeNameSet::clear() {
  if (names_.empty()) return;
  names_.clear();
  hashes_.clear();
  index_.clear();
}

void ScopeNameSet::index_insert(std::size_t position) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hashes_[position] & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(position + 1);
}

void ScopeNameSet::rebuild_index() {
  std::size_t size = 64;
  while (size < 4 * names_.size()) size *= 2;
  index_.assign(size, 0);
  for (std::size_t i = 0; i < names_.size(); ++i) index_insert(i);
}

}  // namespace brisel::kiln::core
