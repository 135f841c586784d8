/*
 * Tests, adds and copies out the keys of an insertion-ordered set, each access under a borrow of
 * its block. Shared borrows stack, so all_in works even when a and b are one set.
 */
#include "brisel_vm/src/collections/set.h"

#include "brisel_vm/src/collections/borrow.h"

namespace brisel::standalone {

std::vector<PureValue> PureSet::to_values() const {
  SharedBorrow guard(borrow);
  std::vector<PureValue> out;
  out.reserve(set.size());
  for (const ValueKey& k : set) out.push_back(k.to_value());
  return out;
}

PureValue PureSet::clone() const {
  SharedBorrow guard(borrow);
  PureValue copy = make_set();
  set_block(copy)->set = set;  // same hash keys, same order, keys shared
  return copy;
}

bool PureSet::all_in(const PureSet& a, const PureSet& b) {
  SharedBorrow guard(a.borrow);
  // An empty a gives true. A NaN key is never found, so a set holding one is not even in itself.
  for (const ValueKey& k : a.set) {
    if (!b.contains(k)) return false;
  }
  return true;
}

bool PureSet::contains(const ValueKey& key) const {
  SharedBorrow guard(borrow);
  return set.find(key) != set.end();
}

bool PureSet::insert(ValueKey key) {
  ExclusiveBorrow guard(borrow);
  return set.insert(std::move(key)).second;
}

std::size_t PureSet::len() const {
  SharedBorrow guard(borrow);
  return set.size();
}

}  // namespace brisel::standalone
