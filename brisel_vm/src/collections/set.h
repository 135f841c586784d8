// `PureSet`: the set block (tag 12): borrow state, then the insertion-ordered
// set of ValueKey.
#pragma once

#include <cstdint>
#include <vector>

#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {

class PureSet {
 public:
  mutable std::int64_t borrow = 0;
  SetMap set{0, ValueKeyHasher::random()};

  // Elements as values (ValueKey::to_value), insertion order.
  std::vector<PureValue> to_values() const;
  // A new set word: same elements and order, cloned keys, same hash keys.
  PureValue clone() const;
  // Every element of a is in b.
  static bool all_in(const PureSet& a, const PureSet& b);
  bool contains(const ValueKey& key) const;
  // False when an equal key is already there.
  bool insert(ValueKey key);
  std::size_t len() const;
};

}  // namespace brisel::standalone
