// The captured names of a closure: names to values, a parent link, a
// single-threaded count. A scope belongs to the thread that runs its
// closures; only the count block of a Closure value refers to it across
// threads, and such a value is used on that thread.
#pragma once

#include <cstdint>
#include <string>

#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

struct ClosureScope {
  std::uint64_t count = 1;
  std::int64_t borrow = 0;
  hash::OrderedMap<std::string, PureValue> captured;  // owns one reference per value
  ClosureScope* parent = nullptr;                     // owns one count
};

// A new scope (count 1) holding one count of `parent` when given.
ClosureScope* closure_scope_new(ClosureScope* parent);
void closure_scope_retain(ClosureScope* scope);
// The last count drains the captured values (an existing borrow is a fatal
// internal error), then releases the parent link.
void closure_scope_release(ClosureScope* scope);

}  // namespace brisel::standalone
