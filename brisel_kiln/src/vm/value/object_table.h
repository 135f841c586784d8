// The process-wide table of Python objects behind PyObj value words.
//
// A Value cannot carry a PyObject* (47-bit payload, and copying a value must
// not touch Python reference counts), so each Python object that becomes a
// value gets a slot here and the word carries the slot index. A slot holds
// one Python reference and counts the handles outstanding; the last release
// frees the slot and drops the reference after the lock is released
// (deferred through the binding layer when the thread lacks the interpreter
// lock). Freed slots are reused last-freed first (a list threaded through the
// freed entries themselves) and the vector never shrinks.
//
// One lock guards all slots and nothing else runs under it, so it is held
// for a few instructions at a time: a spin lock in one word with the
// switch of the inline paths (TableGate below). An inline path takes the
// lock only from a word of zero, so that one compare-and-swap both takes
// the lock and tests that no trace is armed (or still unread) and that the
// table is not broken; any of those set a bit of the word, which sends
// every inline path to the full, checked one. The ledger sets and clears
// its bit in every table that reports to it (each registers at its
// construction), under the table's lock.
// The table can be used from threads not attached to the interpreter.
//
// A thread attached to the interpreter may read the object of a handle it
// holds without the lock (peek_attached), as the interpreter loops do on
// every list item: the entries move only when insert grows them, and only
// an attached thread inserts (an object enters the table with a strong
// reference its caller made), so no other thread moves them meanwhile; the
// object of a live entry changes only when its count reaches zero, which
// the reader's own handle prevents; and other threads' releases write other
// entries or the count beside it. The locked exchange is most of a peek's
// cost, and the loops peek far more often than anything else. For the same
// reasons an attached thread that holds all of a slot's handles may give
// the slot another object without the lock (sole_object_attached, a list
// loop's name taking each item): no other thread holds a handle to that
// slot, so none reads or writes it; the count stays as it is.
// Handle errors (out of range, dead slot) are fatal internal errors: they are
// returned as TableError and mark the table broken, after which every insert,
// get, clone and release fails.
//
// The trace ledger prints the table events of one chosen object (its id())
// to standard error, armed by BRISEL_TABLE_TRACE_PTR or by arm_table_trace.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/value/value.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/vm/value/value.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::vm {

using value::Value;

struct TableError {
  std::string message;
};
template <class T>
using TableResult = brisel::Result<T, TableError>;

class TraceLedger;

// The object table's lock and the switch of its inline paths in one word:
// kLocked the lock; kTraced (a trace armed, or the setting not read yet)
// and kBroken keep the inline paths shut. Only the holder of the lock
// writes the word (a failing compare-and-swap writes nothing), so the
// holder gives the lock back with a plain store.
class TableGate {
 public:
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kTraced = 2;
  static constexpr std::uint32_t kBroken = 4;

  // The inline paths' lock: taken only from a word of zero (free, open).
  __attribute__((always_inline)) bool try_lock_open() {
    std::uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Gives back a lock try_lock_open took: the word was zero.
  __attribute__((always_inline)) void unlock_open() { word_.store(0, std::memory_order_release); }
  // Whether the inline paths are open (no trace armed, the table sound).
  __attribute__((always_inline)) bool open() const {
    return (word_.load(std::memory_order_relaxed) & (kTraced | kBroken)) == 0;
  }

  // The general lock (Lockable), which keeps the switch's bits.
  __attribute__((always_inline)) bool try_lock() {
    std::uint32_t w = word_.load(std::memory_order_relaxed);
    return (w & kLocked) == 0 &&
           word_.compare_exchange_strong(w, w | kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  __attribute__((always_inline)) void lock() {
    if (!try_lock()) wait_and_lock();
  }
  __attribute__((always_inline)) void unlock() {
    word_.store(word_.load(std::memory_order_relaxed) & ~kLocked, std::memory_order_release);
  }
  // Sets or clears switch bits; the lock held.
  void set_locked(std::uint32_t bits, bool on) {
    const std::uint32_t w = word_.load(std::memory_order_relaxed);
    word_.store(on ? (w | bits) : (w & ~bits), std::memory_order_relaxed);
  }

 private:
  [[gnu::noinline]] void wait_and_lock();

  // Shut until the table knows its ledger's setting.
  std::atomic<std::uint32_t> word_{kTraced};
};

class ObjectTable {
 public:
  // `ledger` null: the process-wide ledger. The table reads the ledger's
  // setting at once and registers with it, so that arming a trace shuts
  // its inline paths.
  explicit ObjectTable(TraceLedger* ledger = nullptr);
  ~ObjectTable();
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Takes over one strong reference; the new slot has count 1. On failure
  // the reference stays with the caller.
  TableResult<std::uint32_t> insert(PyObject* obj);
  // insert's common case without a call: a freed slot taken at once, its
  // index in `index`. False (nothing done): insert must decide.
  bool try_insert(PyObject* obj, std::uint32_t* index);
  // try_insert of `a` and `b` under one acquisition of the lock, when two
  // freed slots are there; false with nothing done otherwise.
  bool try_insert_two(PyObject* a, PyObject* b, std::uint32_t* ia, std::uint32_t* ib);
  // try_insert of `n` objects under one acquisition of the lock, when as
  // many freed slots are there; false with nothing done otherwise.
  bool try_insert_all(PyObject* const* objs, std::size_t n, std::uint32_t* indices);
  // peek of `handle` and try_insert of the objects `pick(object, objs)`
  // names (it answers how many, at most kBatch, or -1 to refuse; it runs
  // under the lock and must not call into Python), under one lock: 1 done
  // (their indices in `indices`, `*obj` the handle's object), 0 refused by
  // `pick` (nothing done), -1 for the single operations to decide.
  template <class Pick>
  int try_peek_insert(std::uint32_t handle, Pick pick, PyObject** obj, PyObject** objs, std::uint32_t* indices,
                      std::size_t* n);
  // try_peek_insert for at most two objects (a pair's items): `pick(object,
  // a, b)` sets each of `*a` and `*b` to an object to insert or to null, or
  // answers false to refuse; the indices of those inserted in `*ia`, `*ib`.
  template <class Pick>
  int try_peek_insert_two(std::uint32_t handle, Pick pick, PyObject** a, PyObject** b, std::uint32_t* ia,
                          std::uint32_t* ib);
  // try_take_two_if (accepting any object) and try_insert of `obj` under
  // one lock, `obj` taking a slot that the takes freed when they free one.
  bool try_take_two_insert(std::uint32_t a, std::uint32_t b, PyObject* obj, PyObject** oa, PyObject** ob,
                           bool* last_a, bool* last_b, std::uint32_t* index);
  // A new strong reference to the slot's object (interpreter lock held).
  TableResult<PyObject*> get(std::uint32_t handle);
  // The number of handles of a live slot; 0 for any other handle.
  std::uint32_t handle_count(std::uint32_t handle);
  // The slot's object without a new reference, or null for a handle `get`
  // would refuse (ask `get` for the error). With the interpreter lock held
  // the object lives at least as long as the caller's handle.
  __attribute__((always_inline)) PyObject* peek(std::uint32_t handle) {
    // Without a call unless the lock is contended (or the inline paths
    // shut: the full path answers the same).
    if (__builtin_expect(!mutex_.try_lock_open(), 0)) return peek_contended(handle);
    PyObject* obj = __builtin_expect(live_fast_locked(handle), 1) ? entries_[handle].object : nullptr;
    mutex_.unlock_open();
    return obj;
  }
  // peek and handle_count under one taking of the lock (a walk over the
  // slots that instance fields name asks both of each); the count is 0
  // where the object is null.
  __attribute__((always_inline)) PyObject* peek_counted(std::uint32_t handle, std::uint32_t* count) {
    if (__builtin_expect(!mutex_.try_lock_open(), 0)) {
      PyObject* obj = peek_contended(handle);
      *count = obj ? handle_count(handle) : 0;
      return obj;
    }
    const bool live = __builtin_expect(live_fast_locked(handle), 1);
    PyObject* obj = live ? entries_[handle].object : nullptr;
    *count = live ? entries_[handle].count : 0;
    mutex_.unlock_open();
    return obj;
  }
  // peek for a thread attached to the interpreter (holding its lock, so
  // that no insert moves the entries) and holding `handle`: no lock.
  __attribute__((always_inline)) PyObject* peek_attached(std::uint32_t handle) {
    // A handle past the bound (or a broken table) takes the locked path.
    if (__builtin_expect(handle >= fast_limit_.load(std::memory_order_relaxed), 0)) return peek_contended(handle);
    return entries_[handle].object;
  }
  // try_peek_two the same way.
  __attribute__((always_inline)) bool peek_two_attached(std::uint32_t a, std::uint32_t b, PyObject** oa,
                                                        PyObject** ob) const {
    const bool done = __builtin_expect(live_fast_locked(a) && live_fast_locked(b), 1);
    if (done) {
      *oa = entries_[a].object;
      *ob = entries_[b].object;
    }
    return done;
  }
  // For a thread attached to the interpreter that holds `holders` of the
  // handles of `handle`: when those are all of them, the slot's object
  // word, for the caller to give another object (a strong reference it
  // made) in place of the one it names (whose reference is then the
  // caller's to drop), without the lock. No other thread holds the slot,
  // so none reads or writes it, and only an attached thread moves the
  // entries. Null for any other handle, for a broken table and while a
  // trace is armed (its events are the locked operations').
  PyObject** sole_object_attached(std::uint32_t handle, std::uint32_t holders);
  // peek of a handle that is its slot's only one (count 1); null for any
  // other, and while the lock is busy or the inline paths shut.
  __attribute__((always_inline)) PyObject* peek_sole(std::uint32_t handle) {
    if (__builtin_expect(!mutex_.try_lock_open(), 0)) return nullptr;
    PyObject* obj = live_fast_locked(handle) && entries_[handle].count == 1 ? entries_[handle].object : nullptr;
    mutex_.unlock_open();
    return obj;
  }
  // Gives up the caller's handle for a strong reference to its object
  // (interpreter lock held): the slot's own reference when the handle was
  // the last one, so the object changes no count on the way.
  TableResult<PyObject*> take(std::uint32_t handle);
  // take's common case without a call: the object, with `*last` telling
  // whether the handle was the slot's last. When it was not, the caller adds
  // the reference (holding the interpreter lock, so that nothing drops the
  // remaining handles' reference before it does). Null: take must decide.
  PyObject* try_take(std::uint32_t handle, bool* last);

  // Two handles under one acquisition of the lock, for the item and method
  // operations that need both (each locked operation costs far more than
  // the few instructions it guards). False, with nothing done, where the
  // single operations must decide (a contended lock, a handle they would
  // refuse).
  // peek of `a` and `b`.
  bool try_peek_two(std::uint32_t a, std::uint32_t b, PyObject** oa, PyObject** ob);
  // try_take of `a` and `b` when `accept(object of a)` holds; `accept` runs
  // under the lock and must not call into Python. With `a` == `b` both
  // words must count (the slot's count at least 2).
  template <class Accept>
  bool try_take_two_if(std::uint32_t a, std::uint32_t b, Accept accept, PyObject** oa, PyObject** ob, bool* last_a,
                       bool* last_b);
  // try_take of `handle` when `accept(its object)` holds (under the lock:
  // it must not call into Python): 1 taken, 0 refused by `accept` (nothing
  // done), -1 for the single operations to decide.
  template <class Accept>
  int try_take_if(std::uint32_t handle, Accept accept, PyObject** obj, bool* last);
  // try_clone of `handle` when `accept(its object)` holds (under the lock:
  // it must not call into Python): 1 cloned, 0 refused by `accept` (nothing
  // done), -1 for the single operations to decide.
  template <class Accept>
  int try_clone_if(std::uint32_t handle, Accept accept);
  // try_take_if of `n` handles (at most kBatch) at once: 1 all taken, 0
  // some object refused (nothing done), -1 for the single operations to
  // decide. A handle may come more than once when its slot counts each.
  static constexpr std::size_t kBatch = 16;
  template <class Accept>
  int try_take_all_if(const std::uint32_t* handles, std::size_t n, Accept accept, PyObject** objs, bool* lasts);
  // try_release of `old` and try_insert of `obj` (its reference taken):
  // when `old` was its slot's last handle, `obj` takes that slot over
  // (*index is `old`) and *freed is the object the slot held, for the
  // caller to drop; otherwise *freed is null.
  bool try_release_insert(std::uint32_t old, PyObject* obj, std::uint32_t* index, PyObject** freed);
  // try_release_insert of the object `pick(the object of source)` names
  // (a new reference, or null to refuse; it runs under the lock and must
  // not call into Python), under one lock: 1 done, 0 refused by `pick`
  // (nothing done), -1 for the single operations to decide. `pick` runs
  // only once the store is sure to be made. `holders` is the number of the
  // caller's words that hold `old` (1 or 2): with the count at that, the
  // slot takes `obj` over for all of them.
  template <class Pick>
  int try_peek_release_insert(std::uint32_t source, std::uint32_t old, std::uint32_t holders, Pick pick,
                              std::uint32_t* index, PyObject** freed);
  // try_clone of `add` and try_release of `drop` under one lock (a word
  // stored over another); `*freed` as try_release's.
  bool try_clone_release(std::uint32_t add, std::uint32_t drop, PyObject** freed);
  // try_release of two different handles under one lock; `*freed_a` and
  // `*freed_b` as try_release's.
  bool try_release_two(std::uint32_t a, std::uint32_t b, PyObject** freed_a, PyObject** freed_b);

  // Clone and release run for nearly every copy and drop of a handle: the
  // common case inline, the rest (a traced object, a bad handle, a broken
  // table) through the full checks out of line.
  TableResult<void> clone_handle(std::uint32_t handle);
  // Count - 1; at zero the slot is freed and its reference dropped.
  TableResult<void> release(std::uint32_t handle);
  // The common cases alone, without a call, for callers that keep the rest
  // out of line: false (nothing done) when the full paths below must decide
  // (a contended lock, an armed or unread trace setting, a bad handle, a
  // broken table).
  bool try_clone(std::uint32_t handle);
  // `*freed`: null, or the object of a slot whose last handle this was (the
  // slot is free and its reference the caller's to drop).
  bool try_release(std::uint32_t handle, PyObject** freed);
  // try_release of the PyObj words of a run of slots from `v` on, under one
  // acquisition of the lock, each slot set nil (as is every word that holds
  // no count): a frame's slots at its return. It stops at `end`, at another
  // counted word or a handle it cannot release (that slot left as it is),
  // or once kBatch objects are freed; it answers where it stopped. The
  // objects whose last handle went are in freed[0] .. freed[*nfreed - 1],
  // for the caller to drop. With the lock busy or the trace armed it does
  // nothing and answers `v`.
  Value* try_release_slots(Value* v, Value* end, PyObject** freed, std::size_t* nfreed);
  // try_release_slots without the list of freed objects: `drop(object)`
  // runs under the lock for each object whose last handle went and answers
  // whether it dealt with the object (running no code and taking no lock:
  // a count that does not reach zero); when it does not, the pass stops
  // after that slot with the object in `*dying` for the caller to drop.
  // Each object is so dropped in slot order, before any later slot's handle
  // is given up. `*dying` is null otherwise.
  template <class Drop>
  Value* try_release_slots_dropping(Value* v, Value* end, Drop drop, PyObject** dying);
  // The full paths alone, for a caller whose try_clone or try_release said no.
  TableResult<void> clone_handle_checked(std::uint32_t handle);
  TableResult<void> release_checked(std::uint32_t handle);

  // Whether two handles lead to the same object (no reference is taken).
  TableResult<bool> same_object(std::uint32_t a, std::uint32_t b);
  // The str/list/dict bits of arith::PyTypeBits for the object's type.
  TableResult<std::uint32_t> type_bits(std::uint32_t handle);

  // Cycle-collector visit of one handle: try-locks and skips when busy or
  // broken. Returns the visit's result, 0 when skipped.
  int try_visit(std::uint32_t handle, int (*visit)(PyObject*, void*), void* arg);
  // try_visit only when the slot's handles are `held` in all: the visitor
  // holds every one of them, so the slot's reference is its own to show.
  // A handle held elsewhere too (a frame's local, a second scope) is a
  // holder the collector cannot see, and the object is not visited.
  int try_visit_held(std::uint32_t handle, std::uint32_t held, int (*visit)(PyObject*, void*), void* arg);

  struct Counts {
    std::size_t slots = 0;       // live slots
    std::uint64_t handles = 0;   // sum of their counts
  };
  Counts live_counts();
  Counts counts_for(const void* object);
  struct Slot {
    std::uint32_t index;
    std::uint32_t count;
    PyObject* object;  // a new reference, released by the caller
  };
  std::vector<Slot> live_slots();

  bool broken();
  std::size_t capacity();

 private:
  struct Entry {
    PyObject* object;  // null: freed
    std::uint32_t count;  // a freed entry: the next freed index (kNoSlot ends)
  };
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

  // Whether the handle names a live slot (under the lock).
  bool live_locked(std::uint32_t handle) const {
    return handle < entries_.size() && entries_[handle].object != nullptr;
  }
  // live_locked of a sound table in one bounds test: fast_limit_ is the
  // number of entries while the table is sound, 0 once it is broken.
  __attribute__((always_inline)) bool live_fast_locked(std::uint32_t handle) const {
    return handle < fast_limit_.load(std::memory_order_relaxed) && entries_[handle].object != nullptr;
  }
  // Marks the table broken (under the general lock).
  void break_locked() {
    broken_ = true;
    fast_limit_.store(0, std::memory_order_relaxed);
    mutex_.set_locked(TableGate::kBroken, true);
  }
  // Frees a live entry whose count reached zero (under the lock).
  void free_locked(std::uint32_t handle) {
    Entry& e = entries_[handle];
    e.object = nullptr;
    e.count = free_head_;
    free_head_ = handle;
  }
  // Puts `obj` with one handle into the first freed entry (there must be
  // one, under the lock); answers its index.
  std::uint32_t use_free_locked(PyObject* obj) {
    const std::uint32_t index = free_head_;
    Entry& e = entries_[index];
    free_head_ = e.count;
    e = Entry{obj, 1};
    return index;
  }
  TableResult<std::uint32_t> insert_checked(PyObject* obj);
  TableResult<PyObject*> take_checked(std::uint32_t handle);
  PyObject* peek_contended(std::uint32_t handle);
  // Bounds and dead-slot checks under the lock; a failure breaks the table.
  const char* check_locked(std::uint32_t handle, std::string* message);
  // Under the lock: the live entry of `handle`, or the error of a broken
  // table or a bad handle (which check_locked reports).
  TableResult<Entry*> live_entry_locked(std::uint32_t handle);
  void trace_locked(const char* event, std::uint32_t handle, PyObject* obj);

  friend class TraceLedger;
  // The ledger's bit: shut while `traced` (under the general lock).
  void set_traced(bool traced) {
    std::lock_guard<TableGate> lock(mutex_);
    mutex_.set_locked(TableGate::kTraced, traced);
  }

  TableGate mutex_;
  bool broken_ = false;
  // Atomic for peek_attached, which reads it without the lock (another
  // thread may break the table meanwhile); written under the lock.
  std::atomic<std::uint32_t> fast_limit_{0};
  std::vector<Entry> entries_;
  std::uint32_t free_head_ = kNoSlot;
  TraceLedger* ledger_;
};

namespace object_table_detail {
extern std::atomic<ObjectTable*> table_instance;
ObjectTable& make_object_table();
}  // namespace object_table_detail

// OBJECT_TABLE: created on first use, never destroyed. Asked on every handle
// operation, so the made table is one load away.
inline ObjectTable& object_table() {
  ObjectTable* t = object_table_detail::table_instance.load(std::memory_order_acquire);
  return __builtin_expect(t != nullptr, 1) ? *t : object_table_detail::make_object_table();
}
// The table if it is made yet (a handle exists only once it is), else null:
// for paths that must not call out.
inline ObjectTable* made_object_table() {
  return object_table_detail::table_instance.load(std::memory_order_acquire);
}

// --- the trace ledger ------------------------------------------------------

class TraceLedger {
 public:
  // Reads BRISEL_TABLE_TRACE_PTR once, on the first check; then whether
  // armed. After the first check this is two relaxed loads: every handle
  // clone and release asks.
  bool check_armed() {
    if (__builtin_expect(!env_read_.load(std::memory_order_acquire), 0)) read_environment_once();
    return armed_.load(std::memory_order_relaxed);
  }
  // Read and not armed, without reading: false also before the first check.
  // One load: every inline path of the table asks.
  bool known_unarmed() const { return quiet_.load(std::memory_order_acquire); }
  // Armed and `address` is the traced object.
  bool is_traced(const void* address) {
    return check_armed() && traced_.load(std::memory_order_relaxed) == reinterpret_cast<std::uintptr_t>(address);
  }
  // armed = (address != 0), traced object = address; every registered
  // table's inline paths shut while armed. Never called by a thread that
  // holds a table's lock (the tables read the setting at their making).
  void arm(std::uint64_t address);
  // A table that reports to this ledger, its inline paths open while the
  // setting is read and no trace armed; forget it before it goes.
  void attach(ObjectTable* table);
  void detach(ObjectTable* table);
  void set_label(std::string_view label);
  std::string label();
  // "TBLT {event} idx={} at [{label}]\n{trace}\n" as one write to stderr.
  bool print_event(const char* event, std::uint32_t handle);

 private:
  void read_environment();
  void read_environment_once();

  std::once_flag env_once_;
  std::atomic<bool> env_read_{false};
  std::atomic<bool> armed_{false};
  // env_read_ && !armed_, written with them under state_mutex_.
  std::atomic<bool> quiet_{false};
  std::mutex state_mutex_;
  // The tables to shut while armed, under state_mutex_.
  std::vector<ObjectTable*> tables_;
  std::atomic<std::uint64_t> traced_{0};
  std::mutex label_mutex_;
  std::string label_;
};

TraceLedger& trace_ledger();

__attribute__((always_inline)) inline PyObject** ObjectTable::sole_object_attached(std::uint32_t handle,
                                                                                 std::uint32_t holders) {
  if (__builtin_expect(!mutex_.open() || handle >= fast_limit_.load(std::memory_order_relaxed), 0))
    return nullptr;
  Entry& e = entries_[handle];
  return e.count == holders && e.object != nullptr ? &e.object : nullptr;
}

inline bool ObjectTable::try_clone(std::uint32_t handle) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  const bool done = __builtin_expect(live_fast_locked(handle), 1);
  if (done) entries_[handle].count += 1;
  mutex_.unlock_open();
  return done;
}

inline bool ObjectTable::try_release(std::uint32_t handle, PyObject** freed) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  const bool done = __builtin_expect(live_fast_locked(handle), 1);
  *freed = nullptr;
  if (done && --entries_[handle].count == 0) {
    *freed = entries_[handle].object;
    free_locked(handle);
  }
  mutex_.unlock_open();
  return done;
}

template <class Drop>
__attribute__((always_inline)) inline Value* ObjectTable::try_release_slots_dropping(Value* v, Value* end, Drop drop,
                                                                                   PyObject** dying) {
  *dying = nullptr;
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return v;
  for (; v != end; ++v) {
    const Value word = *v;
    if (word.is_pyobj()) {
      const std::uint32_t handle = word.index();
      if (__builtin_expect(!live_fast_locked(handle), 0)) break;
      Entry& e = entries_[handle];
      if (--e.count == 0) {
        PyObject* const obj = e.object;
        free_locked(handle);
        if (!drop(obj)) {
          *dying = obj;
          *v++ = Value::nil();
          break;
        }
      }
    } else if (value_is_counted(word)) {
      break;
    }
    *v = Value::nil();
  }
  mutex_.unlock_open();
  return v;
}

// The batch is try_release_slots_dropping's pass whose drop keeps each
// freed object in the list and stops the pass once the list is full.
__attribute__((always_inline)) inline Value* ObjectTable::try_release_slots(Value* v, Value* end, PyObject** freed,
                                                                          std::size_t* nfreed) {
  std::size_t n = 0;
  PyObject* last = nullptr;
  Value* const at = try_release_slots_dropping(
      v, end,
      [freed, &n](PyObject* obj) {
        freed[n++] = obj;
        return n < kBatch;
      },
      &last);
  *nfreed = n;
  return at;
}

inline bool ObjectTable::try_insert(PyObject* obj, std::uint32_t* index) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  const bool done = __builtin_expect(free_head_ != kNoSlot, 1);
  if (done) *index = use_free_locked(obj);
  mutex_.unlock_open();
  return done;
}

__attribute__((always_inline)) inline bool ObjectTable::try_insert_two(PyObject* a, PyObject* b, std::uint32_t* ia,
                                                                     std::uint32_t* ib) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  // A freed entry's count names the next freed one: two are there when the
  // head's does.
  const bool done = __builtin_expect(free_head_ != kNoSlot && entries_[free_head_].count != kNoSlot, 1);
  if (done) {
    *ia = use_free_locked(a);
    *ib = use_free_locked(b);
  }
  mutex_.unlock_open();
  return done;
}

inline bool ObjectTable::try_insert_all(PyObject* const* objs, std::size_t n, std::uint32_t* indices) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  std::size_t freed = 0;
  for (std::uint32_t at = free_head_; freed < n && at != kNoSlot; at = entries_[at].count) ++freed;
  const bool done = freed == n;
  if (done) {
    for (std::size_t i = 0; i < n; ++i) indices[i] = use_free_locked(objs[i]);
  }
  mutex_.unlock_open();
  return done;
}

template <class Pick>
__attribute__((always_inline)) inline int ObjectTable::try_peek_insert(std::uint32_t handle, Pick pick, PyObject** obj, PyObject** objs,
                                        std::uint32_t* indices, std::size_t* n) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return -1;
  int done = -1;
  if (__builtin_expect(live_fast_locked(handle), 1)) {
    *obj = entries_[handle].object;
    const int picked = pick(*obj, objs);
    done = picked < 0 ? 0 : -1;
    if (picked >= 0 && static_cast<std::size_t>(picked) <= kBatch) {
      std::size_t freed = 0;
      for (std::uint32_t at = free_head_; freed < static_cast<std::size_t>(picked) && at != kNoSlot;
           at = entries_[at].count) {
        ++freed;
      }
      if (freed == static_cast<std::size_t>(picked)) {
        for (std::size_t i = 0; i < freed; ++i) indices[i] = use_free_locked(objs[i]);
        *n = freed;
        done = 1;
      }
    }
  }
  mutex_.unlock_open();
  return done;
}

template <class Pick>
__attribute__((always_inline)) inline int ObjectTable::try_peek_insert_two(std::uint32_t handle, Pick pick,
                                                                         PyObject** a, PyObject** b,
                                                                         std::uint32_t* ia, std::uint32_t* ib) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return -1;
  int done = -1;
  if (__builtin_expect(live_fast_locked(handle), 1)) {
    if (!pick(entries_[handle].object, a, b)) {
      done = 0;
    } else if (!*a && !*b) {
      done = 1;
    } else if (free_head_ != kNoSlot && (!*a || !*b || entries_[free_head_].count != kNoSlot)) {
      // A freed entry's count names the next freed one: two are there when
      // the head's does.
      if (*a) *ia = use_free_locked(*a);
      if (*b) *ib = use_free_locked(*b);
      done = 1;
    }
  }
  mutex_.unlock_open();
  return done;
}

__attribute__((always_inline)) inline bool ObjectTable::try_take_two_insert(std::uint32_t a, std::uint32_t b, PyObject* obj, PyObject** oa,
                                             PyObject** ob, bool* last_a, bool* last_b, std::uint32_t* index) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  // Two last handles (a tree's node built of its children): `obj` takes
  // over the first one's slot, and only the second is freed.
  if (__builtin_expect(live_fast_locked(a) && live_fast_locked(b), 1) && a != b && entries_[a].count == 1 &&
      entries_[b].count == 1) {
    Entry& ea = entries_[a];
    *oa = ea.object;
    *ob = entries_[b].object;
    *last_a = true;
    *last_b = true;
    ea.object = obj;
    *index = a;
    free_locked(b);
    mutex_.unlock_open();
    return true;
  }
  const bool live = __builtin_expect(live_fast_locked(a) && live_fast_locked(b), 1) &&
                    (a != b || entries_[a].count >= 2);
  // A slot for `obj`: a freed one, or one that the takes free.
  const bool room = live &&
                    (free_head_ != kNoSlot || entries_[a].count == 1 || entries_[b].count == 1 ||
                     (a == b && entries_[a].count == 2));
  if (room) {
    *oa = entries_[a].object;
    *ob = entries_[b].object;
    *last_a = --entries_[a].count == 0;
    if (*last_a) free_locked(a);
    *last_b = --entries_[b].count == 0;
    if (*last_b) free_locked(b);
    *index = use_free_locked(obj);
  }
  mutex_.unlock_open();
  return room;
}

inline TableResult<std::uint32_t> ObjectTable::insert(PyObject* obj) {
  std::uint32_t index;
  if (__builtin_expect(try_insert(obj, &index), 1)) return index;
  return insert_checked(obj);
}

inline PyObject* ObjectTable::try_take(std::uint32_t handle, bool* last) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return nullptr;
  PyObject* obj = nullptr;
  if (__builtin_expect(live_fast_locked(handle), 1)) {
    obj = entries_[handle].object;
    *last = --entries_[handle].count == 0;
    if (*last) free_locked(handle);
  }
  mutex_.unlock_open();
  return obj;
}

inline bool ObjectTable::try_peek_two(std::uint32_t a, std::uint32_t b, PyObject** oa, PyObject** ob) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  const bool done = __builtin_expect(live_fast_locked(a) && live_fast_locked(b), 1);
  if (done) {
    *oa = entries_[a].object;
    *ob = entries_[b].object;
  }
  mutex_.unlock_open();
  return done;
}

template <class Accept>
inline bool ObjectTable::try_take_two_if(std::uint32_t a, std::uint32_t b, Accept accept, PyObject** oa,
                                         PyObject** ob, bool* last_a, bool* last_b) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  bool done = __builtin_expect(live_fast_locked(a) && live_fast_locked(b), 1) && (a != b || entries_[a].count >= 2) &&
              accept(entries_[a].object);
  if (done) {
    *oa = entries_[a].object;
    *ob = entries_[b].object;
    *last_a = --entries_[a].count == 0;
    if (*last_a) free_locked(a);
    *last_b = --entries_[b].count == 0;
    if (*last_b) free_locked(b);
  }
  mutex_.unlock_open();
  return done;
}

template <class Accept>
inline int ObjectTable::try_take_if(std::uint32_t handle, Accept accept, PyObject** obj, bool* last) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return -1;
  int done = -1;
  if (__builtin_expect(live_fast_locked(handle), 1)) {
    Entry& e = entries_[handle];
    done = accept(e.object) ? 1 : 0;
    if (done == 1) {
      *obj = e.object;
      *last = --e.count == 0;
      if (*last) free_locked(handle);
    }
  }
  mutex_.unlock_open();
  return done;
}

template <class Accept>
inline int ObjectTable::try_clone_if(std::uint32_t handle, Accept accept) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return -1;
  int done = -1;
  if (__builtin_expect(live_fast_locked(handle), 1)) {
    Entry& e = entries_[handle];
    done = accept(e.object) ? 1 : 0;
    if (done == 1) e.count += 1;
  }
  mutex_.unlock_open();
  return done;
}

template <class Accept>
inline int ObjectTable::try_take_all_if(const std::uint32_t* handles, std::size_t n, Accept accept, PyObject** objs,
                                        bool* lasts) {
  if (__builtin_expect(n > kBatch || !mutex_.try_lock_open(), 0)) return -1;
  int done = 1;
  for (std::size_t i = 0; i < n && done == 1; ++i) {
    std::uint32_t earlier = 0;
    for (std::size_t j = 0; j < i; ++j) earlier += handles[j] == handles[i];
    if (!live_fast_locked(handles[i]) || entries_[handles[i]].count <= earlier) done = -1;
    else if (!accept(entries_[handles[i]].object)) done = 0;
  }
  if (done == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      Entry& e = entries_[handles[i]];
      objs[i] = e.object;
      lasts[i] = --e.count == 0;
      if (lasts[i]) free_locked(handles[i]);
    }
  }
  mutex_.unlock_open();
  return done;
}

inline bool ObjectTable::try_release_insert(std::uint32_t old, PyObject* obj, std::uint32_t* index,
                                            PyObject** freed) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  bool done = __builtin_expect(live_fast_locked(old), 1);
  if (done) {
    Entry& e = entries_[old];
    if (e.count == 1) {
      *freed = e.object;
      e.object = obj;
      *index = old;
    } else if (free_head_ != kNoSlot) {
      --e.count;
      *freed = nullptr;
      *index = use_free_locked(obj);
    } else {
      done = false;
    }
  }
  mutex_.unlock_open();
  return done;
}

template <class Pick>
__attribute__((always_inline)) inline int ObjectTable::try_peek_release_insert(std::uint32_t source, std::uint32_t old,
                                                                             std::uint32_t holders, Pick pick,
                                                                             std::uint32_t* index, PyObject** freed) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return -1;
  int done = -1;
  if (__builtin_expect(live_fast_locked(source) && live_fast_locked(old), 1)) {
    Entry& e = entries_[old];
    const bool in_place = e.count == holders;
    const bool room = in_place || (e.count > 1 && free_head_ != kNoSlot);
    PyObject* obj = room ? pick(entries_[source].object) : nullptr;
    done = room ? (obj ? 1 : 0) : -1;
    if (obj && in_place) {
      *freed = e.object;
      e.object = obj;
      *index = old;
    } else if (obj) {
      --e.count;
      *freed = nullptr;
      *index = use_free_locked(obj);
    }
  }
  mutex_.unlock_open();
  return done;
}

inline bool ObjectTable::try_clone_release(std::uint32_t add, std::uint32_t drop, PyObject** freed) {
  if (__builtin_expect(!mutex_.try_lock_open(), 0)) return false;
  const bool done = __builtin_expect(live_fast_locked(add) && live_fast_locked(drop), 1);
  *freed = nullptr;
  if (done) {
    entries_[add].count += 1;
    if (--entries_[drop].count == 0) {
      *freed = entries_[drop].object;
      free_locked(drop);
    }
  }
  mutex_.unlock_open();
  return done;
}

inline bool ObjectTable::try_release_two(std::uint32_t a, std::uint32_t b, PyObject** freed_a, PyObject** freed_b) {
  if (__builtin_expect(a == b || !mutex_.try_lock_open(), 0)) return false;
  const bool done = __builtin_expect(live_fast_locked(a) && live_fast_locked(b), 1);
  *freed_a = nullptr;
  *freed_b = nullptr;
  if (done) {
    if (--entries_[a].count == 0) {
      *freed_a = entries_[a].object;
      free_locked(a);
    }
    if (--entries_[b].count == 0) {
      *freed_b = entries_[b].object;
      free_locked(b);
    }
  }
  mutex_.unlock_open();
  return done;
}

inline TableResult<void> ObjectTable::clone_handle(std::uint32_t handle) {
  if (__builtin_expect(try_clone(handle), 1)) return {};
  return clone_handle_checked(handle);
}

inline TableResult<void> ObjectTable::release(std::uint32_t handle) {
  PyObject* freed;
  if (__builtin_expect(try_release(handle, &freed), 1)) {
    // Outside the lock: a deallocation may run Python code that uses the table.
    if (freed) bind::release_object(freed);
    return {};
  }
  return release_checked(handle);
}

// The value of BRISEL_TABLE_TRACE_PTR: leading "0x" stripped repeatedly, then
// an optional "+" and hex digits fitting u64. Anything else is invalid.
std::optional<std::uint64_t> parse_trace_pointer(std::string_view text);

// The filtered stack trace of an event: with BRISEL_TABLE_TRACE_WIDE set the
// first 60 lines, otherwise the first 8 lines that mention "brisel".
std::string ledger_stack_text();

// For the VM loop and _debug_set_table_trace_ptr.
inline bool table_trace_armed() { return trace_ledger().check_armed(); }
inline void set_table_trace_label(std::string_view label) { trace_ledger().set_label(label); }
inline void arm_table_trace(std::uint64_t address) { trace_ledger().arm(address); }

// --- cycle-collector traversal ---------------------------------------------

// Visits each distinct object behind the PyObj handles among the values of a
// run of (name, Value) entries; stops at the first non-zero visit result.
class HandleTraversal {
 public:
  explicit HandleTraversal(std::size_t expected) { seen_.reserve(expected); }
  int visit(Value v, int (*visit)(PyObject*, void*), void* arg);

 private:
  std::unordered_set<std::uint32_t> seen_;
};

template <class Entries>
int traverse_value_handles(const Entries& entries, int (*visit)(PyObject*, void*), void* arg) {
  HandleTraversal traversal(entries.size());
  for (const auto& entry : entries) {
    if (int r = traversal.visit(entry.second, visit, arg)) return r;
  }
  return 0;
}

}  // namespace brisel::kiln::vm
