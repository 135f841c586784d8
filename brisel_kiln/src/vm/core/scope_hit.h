// The closure-name hint test of GlobalSlotHints (core/vm.h), inline for
// the interpreter loops' LoadScope.
#pragma once

#include <string>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/vm/core/vm.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/value.h"

namespace brisel::kiln::vm {

inline const Value* GlobalSlotHints::scope_hit(const NativeClosureScope* scope, const std::string* name) {
  ScopeEntry& e = scope_entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kSize - 1)];
  if (e.name != name) return nullptr;
  const auto& entries = scope->captured().values_container();
  const std::uint64_t layout = scope->layout_id();
  if (e.layout != layout) {
    // Another scope (a sibling closure, mostly): the position is a guess.
    if (e.position >= entries.size() || !same_text(entries[e.position].first, *name)) return nullptr;
    e.layout = layout;
  }
  const Value* v = &entries[e.position].second;
  return v->is_nil() ? nullptr : v;
}

}  // namespace brisel::kiln::vm
