// `PureDict`: the dict block (tag 10): borrow state, then the insertion-
// ordered map from ValueKey to value (owning one reference per value).
#pragma once

#include <cstdint>
#include <vector>

#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {

class PureDict {
 public:
  mutable std::int64_t borrow = 0;
  DictMap map{0, ValueKeyHasher::random()};

  // Keys as values (ValueKey::to_value), insertion order.
  std::vector<PureValue> keys() const;
  // Values, each cloned, insertion order.
  std::vector<PureValue> values() const;
  // Keys, each cloned, insertion order.
  std::vector<ValueKey> key_list() const;
  // The value, cloned, or KeyError with the key's diagnostic form.
  PureResult<PureValue> get(const ValueKey& key) const;
  bool contains(const ValueKey& key) const;
  // Takes over `value`. An existing key keeps its position and first key;
  // its old value is released.
  void insert(ValueKey key, PureValue value);
  // The key made from a value (borrowed); `value` is taken over on success
  // and left with the caller on failure.
  PureResult<void> insert_value(PureValue key, PureValue value, const StructKeyContext* context = nullptr);
  std::size_t len() const;
};

}  // namespace brisel::standalone
