/*
 * Resolves a list of trait names into one merged set of fields, methods and abstract methods.
 * resolve first has linearize_traits put parents before children, then folds the traits into the
 * result in that order, with merge_methods run once for instance methods and once for static ones.
 * merge_methods asks trait_extends whether a later definition may replace an earlier one. The
 * registry owns the default values of its fields and releases them when a trait is replaced or the
 * registry is destroyed.
 */
#include "brisel_kiln/src/vm/traits/trait_registry.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <unordered_map>

#include "brisel_core/src/value/fatal.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {
namespace trait_registry_detail {

void release_defaults(const TraitDef& trait) {
  for (const TraitField& f : trait.fields) value_release(f.default_value);
}

// The merge of one kind of method (instance or static) over the order.
struct MethodMerge {
  const char* conflict_prefix;  // "Method" or "Static method"
  bool is_static;
  std::unordered_map<std::string, std::string> defined_by;  // method -> trait
};

// For a repeated name, the trait that supplied it last is the one compared. If B extends A and
// both define f, B replaces A; a third trait C that extends only A then conflicts with B, unless
// own_methods contains f.
Result<void, std::string> merge_methods(const TraitRegistry& registry, const TraitDef& trait, const MethodMap& from,
                                        MethodMap& into, MethodMerge& merge, const NameSet& own_methods,
                                        std::set<AbstractMethod>& abstract) {
  for (const auto& [name, callable] : from.entries()) {
    auto it = merge.defined_by.find(name);
    if (it != merge.defined_by.end() && it->second != trait.name && !own_methods.contains(name) &&
        !trait_extends(registry, it->second, trait.name)) {
      return unexpected(std::string(merge.conflict_prefix) + " '" + name + "' has conflicting definitions from traits '" +
                        it->second + "' and '" + trait.name + "'");
    }
    // Settles a declaration left by an earlier trait. The key includes the static flag, so an
    // instance method does not settle a static declaration of the same name.
    abstract.erase({name, merge.is_static});
    Py_INCREF(callable);
    into.insert(name, callable);
    merge.defined_by[name] = trait.name;
  }
  return {};
}

}  // namespace trait_registry_detail

using namespace trait_registry_detail;

TraitRegistry::~TraitRegistry() {
  for (const auto& entry : traits) release_defaults(entry.second);
}

void TraitRegistry::insert(TraitDef trait) {
  auto it = traits.find(trait.name);
  if (it == traits.end()) {
    std::string name = trait.name;
    traits.emplace(std::move(name), std::move(trait));
    return;
  }
  // The old definition is moved out first, so its default values are released after the new one is
  // in place.
  TraitDef old = std::move(it.value());
  it.value() = std::move(trait);
  release_defaults(old);
}

const TraitDef* TraitRegistry::find(std::string_view name) const {
  auto it = traits.find(std::string(name));
  return it == traits.end() ? nullptr : &it->second;
}

// Depth-first, with name appended after its parents: if D extends B and C, which both extend A,
// the order is A, B, C, D. On failure in_progress still holds the names on the current path, so a
// caller must start again with fresh sets.
Result<void, std::string> linearize_traits(const TraitRegistry& registry, const std::string& name, NameSet& visited,
                                           NameSet& in_progress, std::vector<std::string>& order) {
  if (visited.contains(name)) return {};
  if (in_progress.contains(name)) return unexpected("Cycle detected in trait hierarchy involving '" + name + "'");
  const TraitDef* trait = registry.find(name);
  if (!trait) return unexpected("Trait '" + name + "' not found");
  in_progress.insert(name);
  for (const std::string& parent : trait->extends) {
    BRISEL_TRY_VOID(linearize_traits(registry, parent, visited, in_progress, order));
  }
  in_progress.erase(name);
  visited.insert(name);
  order.push_back(name);
  return {};
}

bool trait_extends(const TraitRegistry& registry, std::string_view ancestor, std::string_view trait) {
  std::vector<std::string> stack{std::string(trait)};
  // Keeps the walk finite when the definitions form a cycle. Names that are not registered are
  // skipped.
  NameSet seen{std::string(trait)};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    const TraitDef* def = registry.find(name);
    if (!def) continue;
    for (const std::string& parent : def->extends) {
      if (parent == ancestor) return true;
      if (seen.insert(parent).second) stack.push_back(parent);
    }
  }
  return false;
}

Result<TraitResolution, std::string> TraitRegistry::resolve(const std::vector<std::string>& implements,
                                                            const NameSet& own_methods) const {
  TraitResolution out;
  NameSet visited, in_progress;
  for (const std::string& name : implements) {
    if (!find(name)) return unexpected("Trait '" + name + "' not found");
    BRISEL_TRY_VOID(linearize_traits(*this, name, visited, in_progress, out.order));
  }
  MethodMerge methods{"Method", false, {}};
  MethodMerge statics{"Static method", true, {}};
  for (const std::string& name : out.order) {
    const TraitDef* trait = find(name);
    if (!trait) value::fatal_abort("TraitRegistry: linearised trait vanished");
    for (const TraitField& f : trait->fields) {
      auto same = std::find_if(out.fields.begin(), out.fields.end(), [&](const TraitField& m) { return m.name == f.name; });
      if (same == out.fields.end()) {
        out.fields.push_back(f);
      } else {
        // The field keeps its first position but takes the later trait's default, even when that
        // trait gives none.
        same->default_value = f.default_value;
        same->has_default = f.has_default;
      }
    }
    BRISEL_TRY_VOID(merge_methods(*this, *trait, trait->methods, out.methods, methods, own_methods, out.abstract_methods));
    BRISEL_TRY_VOID(merge_methods(*this, *trait, trait->static_methods, out.static_methods, statics, own_methods,
                                  out.abstract_methods));
    // Runs after this trait's own methods are merged, so only names still undefined are added; a
    // definition in a later trait erases them again.
    for (const AbstractMethod& m : trait->abstract_methods) {
      const MethodMap& merged = m.second ? out.static_methods : out.methods;
      if (!merged.find(m.first)) out.abstract_methods.insert(m);
    }
  }
  return out;
}

}  // namespace brisel::kiln::vm
