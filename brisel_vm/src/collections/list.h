// `PureList`: the list block (tag 9). Its layout is fixed for native plugins:
// borrow state, capacity, element pointer, length.
#pragma once

#include <cstdint>
#include <vector>

#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

class PureList {
 public:
  mutable std::int64_t borrow = 0;
  std::uint64_t capacity = 0;
  PureValue* items = nullptr;
  std::uint64_t length = 0;

  // The elements, each cloned.
  std::vector<PureValue> to_vec() const;
  // Takes over the reference.
  void push(PureValue v);
  std::size_t len() const;
};

}  // namespace brisel::standalone
