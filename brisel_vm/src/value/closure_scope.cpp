/*
 * Keeps plain, non-atomic counts on scopes linked to their parents, and drops a chain in a loop,
 * so a long line of parents takes no extra stack.
 */
#include "brisel_vm/src/value/closure_scope.h"

#include "brisel_core/src/value/fatal.h"

namespace brisel::standalone {

ClosureScope* closure_scope_new(ClosureScope* parent) {
  auto* scope = new ClosureScope();
  if (parent) {
    closure_scope_retain(parent);
    scope->parent = parent;
  }
  return scope;
}

void closure_scope_retain(ClosureScope* scope) { ++scope->count; }

void closure_scope_release(ClosureScope* scope) {
  // Iterative along the parent chain.
  while (scope && --scope->count == 0) {
    if (scope->borrow != 0) value::fatal_abort("closure scope is borrowed while being dropped");
    scope->borrow = -1;
    hash::OrderedMap<std::string, PureValue> taken = std::move(scope->captured);
    scope->captured.clear();
    scope->borrow = 0;
    for (const auto& entry : taken) decref(entry.second);
    // Read before the delete; the next pass gives up the count this scope held on it.
    ClosureScope* parent = scope->parent;
    delete scope;
    scope = parent;
  }
}

}  // namespace brisel::standalone
