// A finished compiler record (brisel_core/src/vm/code_finish.h) moved into a
// `CodeObject`, for either compiler's value word: `convert` turns one
// constant, default or pattern literal into a VM word the code then owns
// (the unified compiler hands its own words over; the standalone compiler's
// words are converted), or gives none with a Python error set, which fails
// the whole conversion (what was converted is released with the code).
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "brisel_core/src/vm/code_finish.h"
#include "brisel_core/src/vm/compiled_pattern.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_kiln/src/vm/frame/vm_pattern.h"

namespace brisel::kiln::vm {

// Converts one pattern node and recurses into alternatives and tuple items. An empty result means
// `convert` failed somewhere below; by then each level has released the words it had already
// gathered, so the caller has only its own to release.
template <class V, class Convert>
std::optional<VmPattern> vm_pattern_from(brisel::vm::CompiledPattern<V>& p, Convert& convert) {
  using P = brisel::vm::CompiledPattern<V>;
  VmPattern out;
  if (std::holds_alternative<typename P::Wildcard>(p.node)) {
    out.v = vm_pattern::Wildcard{};
  } else if (auto* lit = std::get_if<typename P::Literal>(&p.node)) {
    std::optional<Value> v = convert(lit->value);
    if (!v) return std::nullopt;
    out.v = vm_pattern::Literal{*v};
  } else if (auto* var = std::get_if<typename P::Var>(&p.node)) {
    out.v = vm_pattern::Var{var->slot};
  } else if (auto* any = std::get_if<typename P::Or>(&p.node)) {
    vm_pattern::Or alternatives;
    for (auto& alt : any->alternatives) {
      auto converted = vm_pattern_from(alt, convert);
      if (!converted) {
        // The failed alternative has cleaned up after itself; only its finished siblings are left.
        // In `1 | 2 | 3` with a failure at 2, the word for 1 is released and 3 is never converted.
        for (auto& done : alternatives.alternatives) release_pattern_values(done);
        return std::nullopt;
      }
      alternatives.alternatives.push_back(std::move(*converted));
    }
    out.v = std::move(alternatives);
  } else if (auto* tuple = std::get_if<typename P::Tuple>(&p.node)) {
    VmPattern built{vm_pattern::Tuple{}};
    // Refers into `built`, so `built` is moved to `out` only after the loop. Filling it in place
    // also lets a failure release all earlier elements with one call.
    auto& elements = std::get<vm_pattern::Tuple>(built.v).elements;
    for (auto& item : tuple->items) {
      // Tested first because a star item carries just a slot, and its pattern is not to be
      // dereferenced. For `(1, *r, x)` the elements are a literal, a star with the slot of `r`,
      // and a variable.
      if (item.is_star()) {
        elements.push_back(vm_pattern::star_element(item.slot));
        continue;
      }
      auto converted = vm_pattern_from(*item.pattern, convert);
      if (!converted) {
        release_pattern_values(built);
        return std::nullopt;
      }
      elements.push_back(vm_pattern::element_of(std::move(*converted)));
    }
    out = std::move(built);
  } else if (auto* st = std::get_if<typename P::Struct>(&p.node)) {
    vm_pattern::Struct s;
    s.name = st->name;
    for (const auto& f : st->fields) s.fields.push_back(vm_pattern::StructField{f.name, f.slot});
    s.variant = st->variant;
    out.v = std::move(s);
  } else if (auto* en = std::get_if<typename P::Enum>(&p.node)) {
    out.v = vm_pattern::Enum{en->enum_name, en->variant_name};
  }
  return out;
}

// Empties the record as it goes, even when it fails, so the caller must not use `f` afterwards. A
// null result means `convert` failed and left its Python error set.
template <class Traits, class Convert>
SharedCode code_from_finished(brisel::vm::FinishedCode<Traits>& f, Convert&& convert) {
  CodeObject code;
  code.name = std::move(f.name);
  code.bytecode = std::move(f.bytecode);
  code.line_table = std::move(f.line_table);
  code.names = std::move(f.names);
  code.varnames = std::move(f.varnames);
  code.nlocals = f.nlocals;
  code.nargs = f.nargs;
  code.vararg_idx = f.vararg_idx;
  code.freevars = std::move(f.freevars);
  for (auto& [k, slot] : f.slotmap) code.slotmap.emplace(k, slot);
  code.is_pure = f.is_pure;
  code.complexity = f.complexity;
  code.union_specs = std::move(f.union_specs);
  code.composite_specs = std::move(f.composite_specs);
  code.generic_specs = std::move(f.generic_specs);
  code.encoded_body = std::move(f.encoded_body);
  code.definition = std::move(f.definition);
  // Constants, defaults and patterns are each converted one for one and in order, so entry i of
  // the record stays entry i of the code, as the bytecode moved over unchanged expects.
  for (auto& c : f.constants.items()) {
    std::optional<Value> v = convert(c);
    if (!v) return nullptr;
    // From here the word belongs to `code`, so a later failure can simply return.
    code.constants.push_back(*v);
  }
  for (auto& d : f.defaults.items()) {
    std::optional<Value> v = convert(d);
    if (!v) return nullptr;
    code.defaults.push_back(*v);
  }
  for (auto& p : f.patterns.items()) {
    auto converted = vm_pattern_from(p, convert);
    if (!converted) return nullptr;
    code.patterns.push_back(std::move(*converted));
  }
  // Comes last because the bounds are worked out from the bytecode together with the sizes of the
  // tables filled above.
  code.refresh_bounds();
  return share(std::move(code));
}

}  // namespace brisel::kiln::vm
