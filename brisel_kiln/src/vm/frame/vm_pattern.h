// Compiled match patterns of a code object, indexed by the argument of the
// pattern opcodes.
//
//   # variant   fields
//   0 Wildcard  -
//   1 Literal   value (owned reference)
//   2 Var       slot
//   3 Or        alternatives
//   4 Tuple     elements: a nested pattern, or a star with a slot
//   5 Struct    name, optional variant, (field name, slot) pairs
//   6 Enum      enum name, variant name
//
// A pattern owns the reference of every literal it holds, through or-lists
// and tuples; `release_pattern_values` gives them back. Slots come from
// outside input as well as from the compilers: nothing here bounds them
// (a star's all-ones slot means "not bound").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brisel_core/src/value/value.h"

namespace brisel::kiln::vm {

using value::Value;

struct VmPattern;

inline constexpr std::uint64_t kUnboundStarSlot = ~std::uint64_t{0};

namespace vm_pattern {
struct Wildcard {};
struct Literal {
  Value value;
};
struct Var {
  std::uint64_t slot = 0;
};
struct Or {
  std::vector<VmPattern> alternatives;
};
struct Star {
  std::uint64_t slot = kUnboundStarSlot;
};
// A tuple element: a nested pattern or a star.
struct Element {
  std::variant<std::vector<VmPattern>, Star> v;  // the vector holds exactly one pattern
  const VmPattern* pattern() const;
  const Star* star() const { return std::get_if<Star>(&v); }
};
struct Tuple {
  std::vector<Element> elements;
};
struct StructField {
  std::string name;
  std::uint64_t slot = 0;
};
struct Struct {
  std::string name;
  std::vector<StructField> fields;
  std::optional<std::string> variant;
};
struct Enum {
  std::string enum_name;
  std::string variant_name;
};
}  // namespace vm_pattern

struct VmPattern {
  using Variant = std::variant<vm_pattern::Wildcard, vm_pattern::Literal, vm_pattern::Var, vm_pattern::Or,
                               vm_pattern::Tuple, vm_pattern::Struct, vm_pattern::Enum>;
  Variant v;

  std::size_t index() const { return v.index(); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
};

namespace vm_pattern {
inline Element element_of(VmPattern p) {
  Element e;
  e.v = std::vector<VmPattern>{std::move(p)};
  return e;
}
inline Element star_element(std::uint64_t slot) { return Element{Star{slot}}; }
inline const VmPattern* Element::pattern() const {
  const auto* p = std::get_if<std::vector<VmPattern>>(&v);
  return p && !p->empty() ? &p->front() : nullptr;
}
}  // namespace vm_pattern

// A copy that owns a new reference of every literal value.
VmPattern clone_pattern(const VmPattern& p);
// Releases every literal value held by the pattern (which must not be used
// afterwards).
void release_pattern_values(VmPattern& p);

}  // namespace brisel::kiln::vm
