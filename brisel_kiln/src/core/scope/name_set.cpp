/*
 * Answers membership for sets that have outgrown their flat list: adding a name appends its id,
 * then either places the new position in the probe table or rebuilds the table.
 */
#include "brisel_kiln/src/core/scope/name_set.h"

namespace brisel::kiln::core {
namespace name_set_detail {

// Ids are dense and often consecutive: spread them over the index.
std::size_t spread(NameId id) { return static_cast<std::size_t>(id) * 0x9E3779B1u; }

}  // namespace name_set_detail

using name_set_detail::spread;

bool ScopeNameSet::indexed_contains(NameId id) const {
  const std::size_t mask = index_.size() - 1;
  // Ends because at least half the slots are empty (0), so an absent id meets one.
  for (std::size_t slot = spread(id) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) return false;
    if (ids_[entry - 1] == id) return true;
  }
}

void ScopeNameSet::add_absent(NameId id) {
  ids_.push_back(id);
  if (ids_.size() <= kIndexFrom) return;
  // At most half the index is in use.
  if (index_.size() < 2 * ids_.size()) {
    // The 17th name builds 128 slots, since 4 * 17 = 68 exceeds 64; the 65th makes 512.
    rebuild_index();
  } else {
    index_insert(ids_.size() - 1);
  }
}

void ScopeNameSet::index_insert(std::size_t position) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = spread(ids_[position]) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(position + 1);
}

void ScopeNameSet::rebuild_index() {
  std::size_t size = 64;
  while (size < 4 * ids_.size()) size *= 2;
  index_.assign(size, 0);
  for (std::size_t i = 0; i < ids_.size(); ++i) index_insert(i);
}

}  // namespace brisel::kiln::core
