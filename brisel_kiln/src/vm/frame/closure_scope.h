// `NativeClosureScope`: the captured variables of a function value, with a
// parent link (vm/host/host.h `ParentScope`) of four kinds: none, another native
// scope, a Python globals dict or the standalone host's shared `Globals`.
//
// A scope is shared (std::shared_ptr) by function-table entries, frames
// running the function, VMFunction objects and child scopes. Every
// captured value holds one reference; the last share releases them (as
// `clear` does) and then the parent link. A captured entry holding nil
// counts as absent for lookups (`lookup_native`, `resolve`, `contains`,
// `export_to_dict`) but as present for writes (`assign_existing`,
// `define`). Values found in a `Globals` parent count as present whatever
// they hold.
//
// A scope is used by one thread at a time, with the interpreter lock held
// whenever a lookup reaches a dict parent or a value is converted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/vm/frame/capture_map.h"
#include "brisel_kiln/src/vm/host/host.h"
#include "brisel_kiln/src/vm/value/value_context.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;

class NativeClosureScope : public std::enable_shared_from_this<NativeClosureScope> {
 public:
  NativeClosureScope(CaptureMap&& captured, ParentScope&& parent);
  NativeClosureScope(const NativeClosureScope&) = delete;
  NativeClosureScope& operator=(const NativeClosureScope&) = delete;
  ~NativeClosureScope();

  // Takes over both (a closure is made per turn of a loop: each move of
  // either is a few stores and tests more).
  static std::shared_ptr<NativeClosureScope> make(CaptureMap&& captured, ParentScope&& parent);

  // Inserts or replaces name -> value (taking over the reference; a replaced
  // value is released) and records the name as defined by the scope itself.
  void define(std::string_view name, Value value);
  // This scope, then native parents only; a clone of the value.
  std::optional<Value> lookup_native(std::string_view name) const;
  // As lookup_native; `own_position` is set to the entry's position when
  // the value was found in this scope itself.
  std::optional<Value> lookup_native(std::string_view name, std::optional<std::uint32_t>& own_position) const;
  // The whole chain; a clone or a newly converted value. Python failures of
  // a dict parent count as unbound.
  std::optional<Value> resolve(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Overwrites the first binding of the name along the chain (taking over
  // the reference); false when none has it and the caller keeps the value.
  bool assign_existing(std::string_view name, Value value, StructRegistry* registry);
  // dict[name] = value for every non-nil captured entry in order; false with
  // the Python error set at the first failure.
  bool export_to_dict(PyObject* dict) const;
  // Every captured entry in order, nil ones included; plain words, no
  // reference taken.
  std::vector<std::pair<std::string, Value>> snapshot() const;
  // Removes every entry, releasing values other than struct handles.
  void clear();
  // Symbol ids that are keys of `map` become the mapped ids.
  void remap_symbols(const std::unordered_map<std::uint32_t, std::uint32_t>& map);
  // Every captured function value but the canary moves `offset` entries on
  // (modulo 2^32): its entries now sit that far into another table.
  void rebase_functions(std::uint32_t offset);

  const CaptureMap& captured() const { return captured_; }
  // The entries of a scope just made, for its maker to fill before anyone
  // else sees the scope (its layout id is its own until then).
  CaptureMap& captured_to_fill() { return captured_; }
  const ParentScope& parent() const { return parent_; }
  bool is_defined_name(std::string_view name) const;

  // Names this arrangement of the captured entries: a scope's own from its
  // making, or one it shares with scopes whose entries have the same names
  // in the same order (share_layout), and a new one whenever its entries
  // grow (define of a new name) or shrink (clear), so that a position found
  // under it holds for every scope that has it.
  std::uint64_t layout_id() const { return layout_id_; }
  // Takes `id`, the layout id of a scope with the same names in the same
  // order and a closure parent (so that no hint of either speaks of the
  // parent: frame/code_object.h), as sibling closures made at one
  // definition have: the hints one finds hold for all of them.
  void share_layout(std::uint64_t id) {
    layout_id_ = id;
    present_key_ = id << 1;
  }
  // layout_id() << 1: a hint word shifted to keep its absent bit below the
  // layout (frame/code_object.h) equals it exactly when the hint names an
  // entry of this layout, so that the loop's read tests both with one
  // compare.
  std::uint64_t present_key() const { return present_key_; }

  // Whether the function table's collection `walk` (ops/function_collect.h,
  // a process-wide number, never 0) meets the scope for the first time; it
  // is marked met. A mark in the scope, where a set of the scopes met
  // would take a hash and an insertion for each.
  bool first_met_in(std::uint64_t walk) const {
    if (walked_in_ == walk) return false;
    walked_in_ = walk;
    return true;
  }

 private:
  CaptureMap captured_;
  std::uint64_t layout_id_;
  std::uint64_t present_key_;
  ParentScope parent_;
  // The few names `define` wrote (a self-binding, mostly): a short list,
  // scanned, made at the first, so that a scope without one carries one
  // word for it. A closure is made per turn of a loop, and most never
  // define a name.
  std::unique_ptr<std::vector<std::string>> defined_names_;
  mutable std::uint64_t walked_in_ = 0;
};

using SharedScope = std::shared_ptr<NativeClosureScope>;

// The closure scopes alive in the process (leak hunting).
std::int64_t live_closure_scope_count();

}  // namespace brisel::kiln::vm
