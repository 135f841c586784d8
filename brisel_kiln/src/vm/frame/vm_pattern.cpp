/*
 * Copies and releases match patterns by recursing through or-lists and tuples down to the
 * literals. Each copy takes its own reference per literal, so every copy needs its own release.
 */
#include "brisel_kiln/src/vm/frame/vm_pattern.h"

#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {

VmPattern clone_pattern(const VmPattern& p) {
  using namespace vm_pattern;
  if (const auto* lit = p.get_if<Literal>()) {
    value_clone(lit->value);
    return VmPattern{Literal{lit->value}};
  }
  if (const auto* o = p.get_if<Or>()) {
    Or copy;
    copy.alternatives.reserve(o->alternatives.size());
    for (const auto& a : o->alternatives) copy.alternatives.push_back(clone_pattern(a));
    return VmPattern{std::move(copy)};
  }
  if (const auto* t = p.get_if<Tuple>()) {
    Tuple copy;
    copy.elements.reserve(t->elements.size());
    for (const auto& e : t->elements) {
      // A nested element is cloned in turn; a star is copied with its slot. An element with
      // neither becomes an unbound star.
      if (const auto* nested = e.pattern()) copy.elements.push_back(element_of(clone_pattern(*nested)));
      else copy.elements.push_back(e.star() ? Element{*e.star()} : Element{Star{}});
    }
    return VmPattern{std::move(copy)};
  }
  // The remaining kinds hold no literal, so a plain copy is enough.
  return p;
}

void release_pattern_values(VmPattern& p) {
  using namespace vm_pattern;
  if (auto* lit = std::get_if<Literal>(&p.v)) {
    release_owned_value(lit->value);
    // Nil replaces the released value, so the pattern no longer names a reference it gave up.
    lit->value = Value::nil();
  } else if (auto* o = std::get_if<Or>(&p.v)) {
    for (auto& a : o->alternatives) release_pattern_values(a);
  } else if (auto* t = std::get_if<Tuple>(&p.v)) {
    for (auto& e : t->elements)
      if (auto* nested = std::get_if<std::vector<VmPattern>>(&e.v))
        for (auto& n : *nested) release_pattern_values(n);
  }
}

}  // namespace brisel::kiln::vm
