#include "brisel_kiln/src/core/registry/names.h"

namespace brisel::kiln::core::registry {
namespace names_detail {

bool make(Names& n) {
#define BRISEL_X(name) \
  if (!(n.name = PyUnicode_InternFromString(#name))) return false;
  BRISEL_REGISTRY_NAMES(BRISEL_X)
#undef BRISEL_X
  return true;
}

}  // namespace names_detail

const Names* names() {
  // Made under the interpreter lock by the first Registry; never dropped.
  static Names table;
  static bool done = false;
  if (!done) {
    if (!names_detail::make(table)) return nullptr;
    done = true;
  }
  return &table;
}

}  // namespace brisel::kiln::core::registry
