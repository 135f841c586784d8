// The closure-name hint test of GlobalSlotHints (frame/vm.h), inline for
// the interpreter loops' LoadScope.
#pragma once

#include <string>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/vm.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

inline const Value* GlobalSlotHints::scope_hit(const NativeClosureScope* scope, const std::string* name,
                                               std::uint32_t* position) {
  ScopeEntry& e = scope_entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kSize - 1)];
  if (e.name != name || e.position == kAbsent) return nullptr;
  const auto& entries = scope->captured().values_container();
  const std::uint64_t layout = scope->layout_id();
  if (e.layout != layout) {
    // Another scope (a sibling closure, mostly): the position is a guess.
    if (e.position >= entries.size() || !same_text(entries[e.position].first, *name)) return nullptr;
    e.layout = layout;
  }
  const Value* v = &entries[e.position].second;
  if (v->is_nil()) return nullptr;
  if (position) *position = e.position;
  return v;
}

inline bool GlobalSlotHints::scope_lacks(const NativeClosureScope* scope, const std::string* name) const {
  const ScopeEntry& e = scope_entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kSize - 1)];
  return e.name == name && e.position == kAbsent && e.layout == scope->layout_id() &&
         e.size == scope->captured().size();
}

inline bool GlobalSlotHints::note_scope_miss(const NativeClosureScope* scope, const std::string* name) {
  // A nil entry may be bound later in place, and a native parent may gain
  // the name unseen: neither is noted.
  if (scope->parent().kind() == ParentScope::Kind::Closure || scope->captured().contains(*name)) return false;
  scope_entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kSize - 1)] =
      ScopeEntry{name, scope->layout_id(), kAbsent, static_cast<std::uint32_t>(scope->captured().size())};
  return true;
}

}  // namespace brisel::kiln::vm
