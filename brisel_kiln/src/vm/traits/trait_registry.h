// Traits: named bundles of fields, methods, static methods and abstract
// method declarations that structs take in through their implements list.
//
// The VM keeps its traits in a TraitRegistry. Resolving a struct's traits
// linearises them (parents before children, each once) and merges their
// members in that order: a later trait overrides an earlier one only when it
// extends it, two unrelated traits defining one method conflict unless the
// struct defines it itself, and an abstract method is settled by any trait
// that defines it, before or after the declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/common/text.h"
#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/symbols.h"

namespace brisel::kiln::vm {

struct TraitField {
  std::string name;
  Value default_value = Value::nil();  // owned by the registry
  bool has_default = false;
};

struct TraitDef {
  std::string name;
  std::vector<std::string> extends;
  std::vector<TraitField> fields;
  MethodMap methods;
  MethodMap static_methods;
  std::set<AbstractMethod> abstract_methods;
};

struct TraitResolution {
  std::vector<std::string> order;
  // Default words as the traits hold them (no reference taken): clone one
  // before keeping it.
  std::vector<TraitField> fields;
  MethodMap methods;
  MethodMap static_methods;
  std::set<AbstractMethod> abstract_methods;
};

using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct TraitRegistry {
  TraitRegistry() = default;
  TraitRegistry(const TraitRegistry&) = delete;
  TraitRegistry& operator=(const TraitRegistry&) = delete;
  ~TraitRegistry();

  // A redefinition replaces the old trait in place (it keeps its position).
  void insert(TraitDef trait);
  const TraitDef* find(std::string_view name) const;
  // `own_methods`: the names of the struct's own (instance) methods.
  Result<TraitResolution, std::string> resolve(const std::vector<std::string>& implements,
                                               const NameSet& own_methods) const;

  hash::OrderedMap<std::string, TraitDef> traits;
};

// Appends `name` and its ancestors to `order`; "Cycle detected in trait
// hierarchy involving '{}'" or "Trait '{}' not found".
Result<void, std::string> linearize_traits(const TraitRegistry& registry, const std::string& name, NameSet& visited,
                                           NameSet& in_progress, std::vector<std::string>& order);
// Whether `trait` extends `ancestor`, directly or transitively (a trait does
// not extend itself).
bool trait_extends(const TraitRegistry& registry, std::string_view ancestor, std::string_view trait);

}  // namespace brisel::kiln::vm
