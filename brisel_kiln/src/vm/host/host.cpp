#include "brisel_kiln/src/vm/host/host.h"

#include <utility>

#include "brisel_kiln/src/bind/deferred.h"

namespace brisel::kiln::vm {

ParentScope ParentScope::closure(std::shared_ptr<NativeClosureScope> scope) {
  ParentScope p;
  p.kind_ = Kind::Closure;
  p.closure_ = std::move(scope);
  return p;
}

ParentScope ParentScope::py_globals(PyObject* dict) {
  ParentScope p;
  p.kind_ = Kind::PyGlobals;
  p.dict_ = dict;
  return p;
}

ParentScope ParentScope::globals(std::shared_ptr<Globals> globals) {
  ParentScope p;
  p.kind_ = Kind::Globals;
  p.globals_ = std::move(globals);
  return p;
}

ParentScope::ParentScope(ParentScope&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::None)),
      closure_(std::move(other.closure_)),
      dict_(std::exchange(other.dict_, nullptr)),
      globals_(std::move(other.globals_)) {}

// A parent is moved a few times into each closure made and mostly holds no
// dict: the empty reference is tested here, not in a call.
ParentScope& ParentScope::operator=(ParentScope&& other) noexcept {
  if (this != &other) {
    if (dict_) bind::release_object(dict_);
    kind_ = std::exchange(other.kind_, Kind::None);
    closure_ = std::move(other.closure_);
    dict_ = std::exchange(other.dict_, nullptr);
    globals_ = std::move(other.globals_);
  }
  return *this;
}

ParentScope::~ParentScope() {
  if (dict_) bind::release_object(dict_);
}

}  // namespace brisel::kiln::vm
