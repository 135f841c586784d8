// The closure-name hint test of GlobalSlotHints (core/vm.h), inline for
// the interpreter loops' LoadScope.
#pragma once

#include <optional>
#include <string>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/vm/core/vm.h"
#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/value.h"

namespace brisel::kiln::vm {

inline std::optional<Value> GlobalSlotHints::scope_hit(const NativeClosureScope* scope, const std::string* name) {
  const Entry& e = scope_entries[(reinterpret_cast<std::uintptr_t>(name) >> 5) & (kSize - 1)];
  if (e.name != name) return std::nullopt;
  const auto& entries = scope->captured().values_container();
  if (e.position >= entries.size()) return std::nullopt;
  const auto& entry = entries[e.position];
  if (!same_text(entry.first, *name) || entry.second.is_nil()) return std::nullopt;
  value_clone(entry.second);
  return entry.second;
}

}  // namespace brisel::kiln::vm
