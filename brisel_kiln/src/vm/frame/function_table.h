// `FunctionTable`: the function values of a VM. A `VmFunc` word names an
// entry by its index; `MakeFunction` is the only opcode that adds one.
//
// Words carry no count, so an entry cannot know when the last word naming
// it goes. Instead the table is collected now and then (ops/function_collect.h):
// from the VM's roots (its frames, globals, struct instances and the
// entries that Python objects still stand for) every entry a word can still
// reach is marked, through the closure scopes and code defaults of what is
// marked; the others are emptied, which frees their closure scopes and code
// copies, and their indexes are handed out again by later MakeFunctions
// (`take_index`). This departs from an index staying valid for the life of
// the table: no word that names an emptied entry is left anywhere the
// program can reach, so nothing can tell. Entries stay for good where the
// words naming them cannot all be found: `pinned` ones (entries handed over
// from a nested pipeline, words a Python dict put into a native scope) and
// those of a table that is a copy of another (the VM of a VMFunction call
// from Python, whose closures the original's entries share). An index is
// not handed out again while the JIT may hold traces that test words (a
// name's guard compares the word), nor an index a struct method had (call
// sites keep method entries by index).
//
// Each entry counts the VMFunction objects made from it (`objects`): while
// one lives the entry is a root, so that the object converts back to the
// word of the same function.
//
// Every table has a process-wide id. A table made as a copy of another (the
// VM of a VMFunction called from Python) keeps the copied entries under the
// original's id (`base_id`, `base_len`), so function objects made from
// either table agree on those indexes, while entries appended later carry
// the copy's own id. A VMFunction object remembers the id of the entry it
// was made from, and conversion back into a VM value uses its index only
// in a table that owns that id for that index; any other table calls it
// through its code.
//
// One kind of entry can be emptied before the table goes: a struct
// method's. Its entry is reached through the one VMFunction made for it
// (which the method maps hold), and while no word names the entry
// (`object_only`) nothing else finds it but the method caches, which
// compare the entry's code and closure. When that object goes, the entry
// waits in `orphans` until no frame of the VM runs (one may still run its
// code); `release_orphans` then empties it. An emptied entry matches no
// cache and converts to no word, and its index is not used again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "brisel_kiln/src/vm/frame/closure_scope.h"
#include "brisel_kiln/src/vm/frame/code_object.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

struct FunctionEntry {
  SharedCode code;
  PyObject* code_object = nullptr;  // owned: the Python CodeObject
  SharedScope closure;              // may be null
  PyObject* context = nullptr;      // owned, may be null
  // No word names this entry: only its one VMFunction reaches it.
  bool object_only = false;
  // Never collected (see above).
  bool pinned = false;
  // Its index may not be handed out again once emptied (a method's).
  bool retired = false;
  // At the table's last collection no word reached the entry but through
  // the Python objects made from it, and none has been given since
  // (note_named clears it); as a whole trusted only while the table's
  // `names_steady` holds (see there). An entry found so by two collections
  // in a row, whose one object alone holds it, gives that object what it
  // holds and is emptied (ops/function_collect.h).
  mutable bool unnamed = false;
  // Live VMFunction objects made from this entry.
  std::uint32_t objects = 0;
  // The VMFunction this table hands out for the entry while it lives
  // (borrowed; the object takes itself off when it goes), so that a
  // function value crossing to Python again and again is one object.
  PyObject* object = nullptr;

  FunctionEntry() = default;
  FunctionEntry(SharedCode c, PyObject* code_obj, SharedScope scope, PyObject* ctx)
      : code(std::move(c)), code_object(code_obj), closure(std::move(scope)), context(ctx) {}
  FunctionEntry(FunctionEntry&& o) noexcept;
  FunctionEntry& operator=(FunctionEntry&& o) noexcept;
  FunctionEntry(const FunctionEntry&) = delete;
  FunctionEntry& operator=(const FunctionEntry&) = delete;
  // Drops the Python references through the deferred release.
  ~FunctionEntry();
  // A copy with new references (interpreter lock held).
  FunctionEntry copy() const;
};

// Shared (a VM's table is a shared_ptr): a function value handed to Python
// keeps the table its words index (vmfunction_from_entry).
struct FunctionTable : std::enable_shared_from_this<FunctionTable> {
  FunctionTable();
  // A table with copies of `other`'s entries, sharing its id for them.
  static std::shared_ptr<FunctionTable> copy_of(const FunctionTable& other);
  // copy_of, or the copy `other` keeps from the last call from Python when
  // neither has changed since (keep_copy): under a fresh id, it is what
  // copy_of would make, without copying and dropping every entry per call.
  static std::shared_ptr<FunctionTable> take_copy(const FunctionTable& other);
  // Keeps `copy` (taken from `other`) in `other` for the next take_copy when
  // nothing but the table holds it and it is still as made: no entry added,
  // emptied or marked since. Otherwise it goes.
  static void keep_copy(std::shared_ptr<FunctionTable> copy, const FunctionTable& other);

  std::uint64_t id = 0;
  std::uint64_t base_id = 0;     // the id the first base_len entries belong to
  std::uint64_t base_len = 0;
  std::vector<FunctionEntry> entries;
  // Moves whenever an entry gains or loses its function (take_index, a
  // collection, release_orphans, a handover): a copy made at one version
  // holds what the table holds while the version stands.
  std::uint64_t version = 0;
  // For a copy: the version of the original it was made at.
  std::uint64_t copied_version = 0;
  // The copy kept for the next call from Python (keep_copy); dropped by a
  // collection, so that it holds no emptied entry's function for long.
  mutable std::shared_ptr<FunctionTable> spare_copy;
  // The table this one copies (copy_of), whose entries the first base_len
  // stand for: a VMFunction made from one of them counts in the original.
  std::weak_ptr<FunctionTable> base;

  // Emptied entries whose indexes the next MakeFunctions take, and the
  // collection's pace: functions made and VMFunction objects of entries
  // gone since the last one, and how many of those may come before the
  // next (ops/function_collect.h).
  std::vector<std::uint32_t> free_indexes;
  std::uint64_t made_since_collect = 0;
  std::uint64_t collect_budget = 256;
  // Whether the entries' `unnamed` marks still hold: set by a collection
  // that read every root, cleared by anything that may give an unnamed
  // entry a word again (its object converted to a word or called from
  // Python, a collection under way). A function object shows CPython's
  // collector what its scope holds only for an entry marked so: a word
  // reaching the scope is a holder the collector cannot see.
  mutable bool names_steady = false;
  // How many times a word may have been given to an entry from outside the
  // VM's roots: a collection trusts the marks it made only if none came
  // while it released what it found unreached (that may run Python code).
  mutable std::uint64_t namings = 0;
  // A word may name `e` from now on.
  void note_named(const FunctionEntry& e) const {
    if (e.unnamed) {
      names_steady = false;
      e.unnamed = false;
    }
    ++namings;
  }
  // Whether the Python object `e` hands out is the one to show the
  // collector what e's scope holds: no word reaches the entry and the
  // scope is held by the entry and that object alone. Its holders (the
  // object, or the pipeline that owns the table) visit the scope's slots
  // by this one test, so that each reference is shown once.
  bool object_shows_scope(const FunctionEntry& e) const {
    return names_steady && e.unnamed && e.object && e.closure && e.closure.use_count() == 2;
  }
  // The index a new entry goes to: an emptied one's, or the end.
  std::uint32_t take_index() {
    ++version;
    if (free_indexes.empty()) {
      entries.emplace_back();
      return static_cast<std::uint32_t>(entries.size() - 1);
    }
    const std::uint32_t index = free_indexes.back();
    free_indexes.pop_back();
    return index;
  }

  // The table id entry `index` belongs to.
  std::uint64_t owner_of(std::uint32_t index) const { return index < base_len ? base_id : id; }
  // Whether an object made from (owner, index) names this table's entry.
  bool names_entry(std::uint64_t owner, std::uint32_t index) const {
    return index < entries.size() && owner_of(index) == owner;
  }

  // Entries whose VMFunction went while no word named them.
  std::vector<std::uint32_t> orphans;
  // The object made from (owner, index) is gone.
  void note_object_gone(std::uint64_t owner, std::uint32_t index) {
    if (names_entry(owner, index) && entries[index].object_only) orphans.push_back(index);
  }
  // Empties the orphaned entries that still no word names; only while no
  // frame runs code of this table (interpreter lock held).
  void release_orphans();
};

}  // namespace brisel::kiln::vm
