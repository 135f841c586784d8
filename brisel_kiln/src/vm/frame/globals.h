// `Globals`: the standalone host's insertion-ordered map of global names to
// values. The builtins are its first entries (inserted when a host is
// created); programs add theirs after them.
//
// The map is shared (std::shared_ptr) by the host, the Python proxies, a
// thread's current-Globals slot and snapshots, and guarded by a borrow flag:
// readers share it, a writer excludes everyone, and nothing waits. Every
// operation takes the borrow it needs for its own duration and reports a
// conflict as BorrowError, which only re-entrant use on the one thread that
// owns the map can cause.
//
// Each stored value holds one reference of its own, released when the entry
// is replaced (the previous value is handed back), removed or drained.
// Removing a name moves the last entry into its position; every other entry
// keeps its place. Lookups hash the name with SipHash-1-3 under keys drawn
// per map from the thread's random state.
//
// A running VM may hold newer values of some names than the map (its module
// stores, frame/deferred_globals.h): it leaves a pending writer here, which
// every operation that reads or changes the map settles first, so that no
// reader sees the map behind the program. The cycle collector's traversal
// and drain do not settle (the VM holds and visits those values itself).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/bind/borrow.h"
#include "brisel_kiln/src/vm/value/value_context.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

class HandleTraversal;

using bind::BorrowError;
using value::Value;

template <class T>
using GlobalsResult = brisel::Result<T, BorrowError>;

struct GlobalsNameHash {
  using is_transparent = void;
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(std::string_view name) const;
};

struct GlobalsNameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Renews every VM's builtins_epoch (frame/vm.h): an entry of a map moved
// or went, so that the positions the VMs keep of builtin names no longer
// hold. (A value replaced in place needs nothing: the readers read the
// entry.)
void renew_builtin_reads();

class Globals {
 public:
  using Map = hash::OrderedMap<std::string, Value, GlobalsNameHash, GlobalsNameEq>;

  Globals();
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;
  // Releases every value still held through value_release. Struct handles
  // need their registry, which the map does not know: drain() releases
  // them against a given one before the last share goes.
  ~Globals();

  // A copy of the value (value_clone), or none.
  GlobalsResult<std::optional<Value>> get(std::string_view name) const;
  GlobalsResult<bool> contains(std::string_view name) const;
  // The position of the name's entry, or none; none too while the map is
  // mutably borrowed. Positions hold until renew_builtin_reads (below).
  std::optional<std::size_t> position_of(std::string_view name) const;
  // The value at `position`, borrowed, without settling or borrowing: for a
  // reader that holds a position VM::builtins_epoch vouches for, once it
  // has settled.
  Value value_at(std::size_t position) const { return map_.values_container()[position].second; }
  // Takes over `value`. An existing name keeps its position; a new one is
  // appended. The replaced value goes back to the caller.
  GlobalsResult<std::optional<Value>> insert(std::string_view name, Value value);
  // The removed value goes back to the caller; the last entry takes the
  // removed entry's position.
  GlobalsResult<std::optional<Value>> remove(std::string_view name);

  GlobalsResult<std::size_t> size() const;
  GlobalsResult<std::vector<std::string>> names() const;
  // The entries in order, each value a copy (value_clone) owned by the
  // caller: what a pool thread gets instead of a share.
  GlobalsResult<std::vector<std::pair<std::string, Value>>> snapshot() const;

  // Inserts the str-keyed pairs of a Python dict in its order, under one
  // exclusive borrow: other keys are skipped, values that do not convert
  // are left out of the map; replaced values are appended to `replaced` for
  // the caller to release once the borrow has ended. With `mirror`, each
  // str key is also set there to the object read from the dict (converted
  // or not); a failure there stops the pass with the Python error set and
  // `false` returned.
  GlobalsResult<bool> insert_from_dict(PyObject* dict, PyObject* mirror, std::vector<Value>& replaced);

  // Empties the map and releases every value: a Struct handle in
  // `registry` when given, everything else (and everything without a
  // registry) through value_release. A borrowed map is left as it is.
  void drain(StructRegistry* registry);

  // Hands every stored value, in order, to `rewrite`, which may replace the
  // word in place (the entry's reference goes with the new word), under one
  // exclusive borrow: `rewrite` must not reach the map.
  GlobalsResult<void> rewrite_values(const std::function<void(Value&)>& rewrite);

  // For the cycle collector: hands every value to `traversal`, which visits
  // the object behind each PyObj slot it has not met yet (a slot holds one
  // reference however many handles name it); stops at the first non-zero
  // visit result. A borrowed map visits nothing.
  int traverse(HandleTraversal& traversal, int (*visit)(PyObject*, void*), void* arg) const;

  bool is_borrowed() const { return !flag_.is_free(); }

  // The writer with values the map has yet to take: `settle(writer)` writes
  // them (through insert) before the next operation. One writer at a time;
  // settling clears it first, so a writer that cannot finish re-arms.
  struct PendingWriter {
    void (*settle)(void* writer) = nullptr;
    void* writer = nullptr;
  };
  void defer_to(PendingWriter w) { pending_ = w; }
  // Forgets the pending writer without settling (its values stay its own).
  void drop_pending(const void* writer) {
    if (pending_.writer == writer) pending_ = PendingWriter{};
  }
  bool has_pending() const { return pending_.settle != nullptr; }
  void settle() const {
    if (__builtin_expect(pending_.settle != nullptr, 0)) settle_pending();
  }

 private:
  void settle_pending() const;
  mutable PendingWriter pending_;
  class Shared;
  class Exclusive;
  mutable bind::BorrowFlag flag_;
  Map map_;
  // Where insert or get last found or put a name, keyed by the address of
  // the caller's text (the names of a code object stay where they are):
  // tried first and checked by text, so that a store or read a loop repeats
  // finds its entry without hashing the name. A stale guess costs the
  // lookup. (Reads write it too: the map is read under the interpreter
  // lock.)
  struct InsertHint {
    const char* text = nullptr;
    std::size_t position = 0;
  };
  static constexpr std::size_t kInsertHints = 64;
  mutable std::array<InsertHint, kInsertHints> insert_hints_{};
  // Whether position_of has answered: only then may a VM keep a position
  // here, and a moved or removed entry renew the VMs' epochs.
  mutable std::atomic<bool> positions_given_{false};
  void positions_moved() const {
    if (positions_given_.load(std::memory_order_relaxed)) renew_builtin_reads();
  }
};

// Releases one value of a drained or replaced entry, against `registry`.
void release_global_value(Value v, StructRegistry* registry);

}  // namespace brisel::kiln::vm
