/*
 * Stores a host's global names and values and guards access to them with borrows that last for one
 * call. An operation such as get or insert first settles the pending writer, then takes a Shared
 * or Exclusive guard, then touches the map; settling writes through insert, which needs the
 * exclusive borrow for itself, so it cannot come after the guard. get and insert also share a
 * table of position hints that spares them hashing a name they meet again. Where entries move or
 * go, positions_moved runs so that positions handed out by position_of are given up.
 */
#include "brisel_kiln/src/vm/frame/globals.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <random>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/hash/siphash.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace globals_detail {

// The random device is read once per thread; after that each map takes the current pair and k0
// steps by one. The third map of a thread thus gets k0 + 2 with the same k1, so its hashes differ
// from those of its neighbours at no further cost.
GlobalsNameHash random_hash() {
  struct Seed {
    std::uint64_t k0, k1;
    Seed() {
      std::random_device rd;
      k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
      k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
  };
  thread_local Seed seed;
  GlobalsNameHash out{seed.k0, seed.k1};
  seed.k0 += 1;
  return out;
}

}  // namespace globals_detail

std::size_t GlobalsNameHash::operator()(std::string_view name) const {
  return static_cast<std::size_t>(hash::siphash13(name.data(), name.size(), k0, k1));
}

// Holds a reader's borrow for one scope. flag_ stays null when the borrow was refused, so the
// destructor gives back only what was taken; callers must test the guard before they read the map.
class Globals::Shared {
 public:
  explicit Shared(const Globals& g) : flag_(g.flag_.try_shared() ? &g.flag_ : nullptr) {}
  ~Shared() {
    if (flag_) flag_->release_shared();
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  bind::BorrowFlag* flag_;
};

class Globals::Exclusive {
 public:
  explicit Exclusive(const Globals& g) : flag_(g.flag_.try_exclusive() ? &g.flag_ : nullptr) {}
  ~Exclusive() {
    if (flag_) flag_->release_exclusive();
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  bind::BorrowFlag* flag_;
};

Globals::Globals() : map_(0, globals_detail::random_hash()) {}

Globals::~Globals() {
  positions_moved();
  for (auto& entry : map_) value_release(entry.second);
}

GlobalsResult<std::optional<Value>> Globals::get(std::string_view name) const {
  settle();
  Shared borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::MutablyBorrowed);
  // A name a code object reads again (a builtin in a loop) is found where
  // the last read or store of the same text found it.
  InsertHint& hint = insert_hints_[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) & (kInsertHints - 1)];
  // Names whose addresses lie 512 bytes apart share a hint slot (512 >> 3 is 64, which the mask of
  // 63 drops), so the address is compared first. The position may lie past the end after a
  // removal, so it is checked before it indexes the container.
  if (hint.text == name.data() && hint.position < map_.size()) {
    const auto& entry = map_.values_container()[hint.position];
    if (same_text(entry.first, name)) {
      value_clone(entry.second);
      return std::optional<Value>(entry.second);
    }
  }
  auto it = map_.find(name);
  if (it == map_.end()) return std::optional<Value>();
  hint = InsertHint{name.data(), static_cast<std::size_t>(it - map_.begin())};
  value_clone(it->second);
  return std::optional<Value>(it->second);
}

// Unlike get, this does not settle: a name that a pending writer has yet to add is not found. The
// flag is raised only once a position is really given out, so a map that was never asked does not
// renew the VMs' epochs.
std::optional<std::size_t> Globals::position_of(std::string_view name) const {
  Shared borrow(*this);
  if (!borrow) return std::nullopt;
  auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  positions_given_.store(true, std::memory_order_relaxed);
  return static_cast<std::size_t>(it - map_.begin());
}

GlobalsResult<bool> Globals::contains(std::string_view name) const {
  settle();
  Shared borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::MutablyBorrowed);
  return map_.find(name) != map_.end();
}

// The value's reference moves in without a clone. On a BorrowError nothing was stored or released,
// so the caller still owns it. Replacing and appending leave the other entries in place, so no
// epoch is renewed.
GlobalsResult<std::optional<Value>> Globals::insert(std::string_view name, Value value) {
  settle();
  Exclusive borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::Borrowed);
  InsertHint& hint = insert_hints_[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) & (kInsertHints - 1)];
  auto it = map_.end();
  if (hint.text == name.data() && hint.position < map_.size() &&
      same_text(map_.values_container()[hint.position].first, name)) {
    it = map_.begin() + static_cast<std::ptrdiff_t>(hint.position);
  } else {
    it = map_.find(name);
  }
  if (it != map_.end()) {
    hint = InsertHint{name.data(), static_cast<std::size_t>(it - map_.begin())};
    Value previous = it->second;
    it.value() = value;
    return std::optional<Value>(previous);
  }
  map_.emplace(std::string(name), value);
  hint = InsertHint{name.data(), map_.size() - 1};
  return std::optional<Value>();
}

GlobalsResult<std::optional<Value>> Globals::remove(std::string_view name) {
  settle();
  Exclusive borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::Borrowed);
  auto it = map_.find(name);
  if (it == map_.end()) return std::optional<Value>();
  Value removed = it->second;
  // With a, b, c, d in the map, removing b leaves a, d, c: position 1 now names d and position 3
  // is past the end. The hints need no reset, since their bound and text checks turn down a stale
  // one.
  positions_moved();
  map_.unordered_erase(it);  // the last entry moves into the hole
  return std::optional<Value>(removed);
}

GlobalsResult<std::size_t> Globals::size() const {
  settle();
  Shared borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::MutablyBorrowed);
  return map_.size();
}

GlobalsResult<std::vector<std::string>> Globals::names() const {
  settle();
  Shared borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::MutablyBorrowed);
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& entry : map_) out.push_back(entry.first);
  return out;
}

GlobalsResult<std::vector<std::pair<std::string, Value>>> Globals::snapshot() const {
  settle();
  Shared borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::MutablyBorrowed);
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(map_.size());
  for (const auto& entry : map_) {
    value_clone(entry.second);
    out.emplace_back(entry.first, entry.second);
  }
  return out;
}

GlobalsResult<bool> Globals::insert_from_dict(PyObject* dict, PyObject* mirror, std::vector<Value>& replaced) {
  settle();
  Exclusive borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::Borrowed);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    // A str with lone surrogates has no UTF-8 form. Its error is cleared and the pair skipped, for
    // the mirror as well.
    if (!text) {
      PyErr_Clear();
      continue;
    }
    // The loop's references are borrowed from a dict that conversion may
    // change; hold them for the step.
    Py_INCREF(key);
    Py_INCREF(item);
    std::optional<Value> v = value_from_py(item);
    if (!v) {
      PyErr_Clear();
    } else {
      // The text lies in the key object's own UTF-8 buffer, so it is valid only while the key's
      // reference is held.
      std::string_view name(text, static_cast<std::size_t>(size));
      auto it = map_.find(name);
      if (it != map_.end()) {
        replaced.push_back(it->second);
        it.value() = *v;
      } else {
        map_.emplace(std::string(name), *v);
      }
    }
    // The mirror gets the pair even when the map could not take it.
    if (mirror && PyObject_SetItem(mirror, key, item) < 0) {
      Py_DECREF(item);
      Py_DECREF(key);
      return false;
    }
    Py_DECREF(item);
    Py_DECREF(key);
  }
  return true;
}

// The writer is copied out and cleared before the call because it stores through insert, which
// settles first; were it still armed, the two would call each other without end.
void Globals::settle_pending() const {
  const PendingWriter w = pending_;
  pending_ = PendingWriter{};
  w.settle(w.writer);
}

// The words are copied out and the map cleared under the borrow, but released only after it ends.
// If a release leads back to this map, it finds it empty and free instead of meeting a conflict.
void Globals::drain(StructRegistry* registry) {
  std::vector<Value> values;
  {
    Exclusive borrow(*this);
    if (!borrow) return;
    pending_ = PendingWriter{};
    values.reserve(map_.size());
    for (const auto& entry : map_) values.push_back(entry.second);
    positions_moved();
    map_.clear();
  }
  for (Value v : values) release_global_value(v, registry);
}

GlobalsResult<void> Globals::rewrite_values(const std::function<void(Value&)>& rewrite) {
  settle();
  Exclusive borrow(*this);
  if (!borrow) return brisel::unexpected(BorrowError::Borrowed);
  for (auto it = map_.begin(); it != map_.end(); ++it) rewrite(it.value());
  return {};
}

// The shared borrow lets this run beside readers; only a writer at work makes it visit nothing.
int Globals::traverse(HandleTraversal& traversal, int (*visit)(PyObject*, void*), void* arg) const {
  Shared borrow(*this);
  if (!borrow) return 0;
  for (const auto& entry : map_) {
    if (int r = traversal.visit(entry.second, visit, arg)) return r;
  }
  return 0;
}

void release_global_value(Value v, StructRegistry* registry) {
  // A struct handle is released by its registry under its index, and the return keeps the same
  // reference from being dropped again by value_release.
  if (registry && v.is_struct()) {
    if (const StructRegistryOps* ops = struct_registry_ops()) ops->release(*registry, v.index());
    return;
  }
  value_release(v);
}

}  // namespace brisel::kiln::vm
