/*
 * Copies out and appends to a growable array of value words, guarded by the borrow flag. The
 * capacity doubles when full: 0, 4, 8, 16.
 */
#include "brisel_vm/src/collections/list.h"

#include <cstring>

#include "brisel_core/src/value/fatal.h"
#include "brisel_vm/src/collections/borrow.h"

namespace brisel::standalone {

std::vector<PureValue> PureList::to_vec() const {
  SharedBorrow guard(borrow);
  std::vector<PureValue> out;
  out.reserve(length);
  for (std::uint64_t i = 0; i < length; ++i) out.push_back(clone_refcount(items[i]));
  return out;
}

void PureList::push(PureValue v) {
  ExclusiveBorrow guard(borrow);
  if (length == capacity) {
    std::uint64_t grown = capacity ? capacity * 2 : 4;
    auto* fresh = static_cast<PureValue*>(value::allocate_or_die(grown * sizeof(PureValue)));
    // Ownership moves with the bits, so no reference count changes; the first growth has no old
    // array to copy from.
    if (length) std::memcpy(fresh, items, length * sizeof(PureValue));
    ::operator delete(items);
    items = fresh;
    capacity = grown;
  }
  items[length++] = v;
}

std::size_t PureList::len() const {
  SharedBorrow guard(borrow);
  return length;
}

}  // namespace brisel::standalone
