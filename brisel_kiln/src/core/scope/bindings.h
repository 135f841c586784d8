// The bindings of a scope: one entry per bound name, in the order the
// names came in, found by name id. Removing a binding moves the last entry
// into its place (the order a scope shows after a frame is popped).
// Positions are by id directly for the ids most programs use, and through
// a map for the rest, so a find is an index read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel_kiln/src/core/scope/name_table.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::core {

struct ScopeBinding {
  NameId id;
  PyObject* value;  // owned by the scope
};

class ScopeBindings {
 public:
  static constexpr std::size_t npos = ~std::size_t{0};

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  ScopeBinding& operator[](std::size_t i) { return entries_[i]; }
  const ScopeBinding& operator[](std::size_t i) const { return entries_[i]; }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // The position of `id`'s binding, or npos.
  std::size_t find(NameId id) const {
    if (id < kDirect) return id < where_.size() ? static_cast<std::size_t>(where_[id]) - 1 : npos;
    auto it = far_.find(id);
    return it == far_.end() ? npos : it->second - 1;
  }
  // A binding at the end for `id`, which the caller found unbound.
  void add(NameId id, PyObject* value) {
    entries_.push_back({id, value});
    set_where(id, entries_.size());
  }
  // Removes the binding at `pos`, the last one taking its place; its value
  // is the caller's to release.
  void remove_at(std::size_t pos) {
    set_where(entries_[pos].id, 0);
    if (pos + 1 != entries_.size()) {
      entries_[pos] = entries_.back();
      set_where(entries_[pos].id, pos + 1);
    }
    entries_.pop_back();
  }
  void swap(ScopeBindings& o) noexcept {
    entries_.swap(o.entries_);
    where_.swap(o.where_);
    far_.swap(o.far_);
  }

 private:
  static constexpr NameId kDirect = 1 << 16;

  void set_where(NameId id, std::size_t position_plus_one) {
    const auto v = static_cast<std::uint32_t>(position_plus_one);
    if (id < kDirect) {
      if (id >= where_.size()) {
        if (v == 0) return;
        where_.resize(std::max<std::size_t>(id + 1, 2 * where_.size()), 0);
      }
      where_[id] = v;
    } else if (v == 0) {
      far_.erase(id);
    } else {
      far_[id] = v;
    }
  }

  std::vector<ScopeBinding> entries_;
  std::vector<std::uint32_t> where_;  // position + 1 by id below kDirect (0: unbound)
  std::unordered_map<NameId, std::uint32_t> far_;
};

}  // namespace brisel::kiln::core
