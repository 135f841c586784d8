/*
 * Keeps one of three parent scopes, or none, in storage whose lifetime is managed by hand. kind_
 * says which member is alive, so each construction, destruction and move must change it in step.
 */
#include "brisel_kiln/src/vm/host/host.h"

#include <new>
#include <utility>

#include "brisel_kiln/src/bind/deferred.h"

namespace brisel::kiln::vm {

ParentScope ParentScope::closure(std::shared_ptr<NativeClosureScope> scope) {
  ParentScope p;
  // The member is not alive yet, so it is constructed in place rather than assigned.
  new (&p.closure_) std::shared_ptr<NativeClosureScope>(std::move(scope));
  p.kind_ = Kind::Closure;
  return p;
}

ParentScope ParentScope::py_globals(PyObject* dict) {
  ParentScope p;
  // Takes over the caller's reference; reset() gives it back.
  p.dict_ = dict;
  p.kind_ = Kind::PyGlobals;
  return p;
}

ParentScope ParentScope::globals(std::shared_ptr<Globals> globals) {
  ParentScope p;
  new (&p.globals_) std::shared_ptr<Globals>(std::move(globals));
  p.kind_ = Kind::Globals;
  return p;
}

// Lets a reference be returned when there is no closure.
const std::shared_ptr<NativeClosureScope>& ParentScope::no_closure() {
  static const std::shared_ptr<NativeClosureScope> none;
  return none;
}

const std::shared_ptr<Globals>& ParentScope::no_globals() {
  static const std::shared_ptr<Globals> none;
  return none;
}

void ParentScope::reset() noexcept {
  switch (kind_) {
    case Kind::None: break;
    case Kind::Closure: closure_.~shared_ptr(); break;
    case Kind::PyGlobals:
      if (dict_) bind::release_object(dict_);
      break;
    case Kind::Globals: globals_.~shared_ptr(); break;
  }
  // Makes a repeated reset do nothing.
  kind_ = Kind::None;
}

// Expects this scope to hold nothing, as whatever it held would be overwritten without release.
void ParentScope::take(ParentScope& other) noexcept {
  switch (other.kind_) {
    case Kind::None: return;
    case Kind::Closure:
      new (&closure_) std::shared_ptr<NativeClosureScope>(std::move(other.closure_));
      // A moved-from shared_ptr must still be destroyed, since kind_ None makes reset() skip it.
      other.closure_.~shared_ptr();
      break;
    case Kind::PyGlobals: dict_ = other.dict_; break;
    case Kind::Globals:
      new (&globals_) std::shared_ptr<Globals>(std::move(other.globals_));
      other.globals_.~shared_ptr();
      break;
  }
  kind_ = std::exchange(other.kind_, Kind::None);
}

ParentScope::ParentScope(ParentScope&& other) noexcept { take(other); }

ParentScope& ParentScope::operator=(ParentScope&& other) noexcept {
  // Without this test, self-assignment would destroy the scope before taking it.
  if (this != &other) {
    reset();
    take(other);
  }
  return *this;
}

}  // namespace brisel::kiln::vm
