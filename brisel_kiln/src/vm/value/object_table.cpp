/*
 * Provides the slow, checked side of a table in which a 32-bit index stands for a strong Python
 * reference, plus the spinning half of its lock and the creation of the shared instance. Calls
 * arrive here when an inline path has declined or when an operation has no inline form. The
 * operations that return an error work under the general lock, and a bad handle there breaks the
 * table for good. Queries and collector visits answer zero, null or nothing instead, and leave the
 * table sound.
 */
#include "brisel_kiln/src/vm/value/object_table.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "brisel_core/src/arith/arith.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_core/src/value/fatal.h"

namespace brisel::kiln::vm {
namespace object_table_detail {

constexpr const char* kDeadHandle = "ObjectTable: dead handle";
constexpr const char* kBroken = "ObjectTable: table is broken by an earlier fatal error";

TableError broken_error() { return TableError{kBroken}; }

// Subclasses count as their base type, because the flags are inherited. Sets have no such flag, so
// PySet_Check looks at the type itself; it accepts set and its subclasses but not frozenset.
std::uint32_t type_bits_of(PyObject* obj) {
  unsigned long flags = PyType_GetFlags(Py_TYPE(obj));
  std::uint32_t bits = 0;
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) bits |= arith::kPyTypeStr;
  if (flags & Py_TPFLAGS_LIST_SUBCLASS) bits |= arith::kPyTypeList;
  if (flags & Py_TPFLAGS_DICT_SUBCLASS) bits |= arith::kPyTypeDict;
  if (flags & Py_TPFLAGS_TUPLE_SUBCLASS) bits |= arith::kPyTypeTuple;
  if (PySet_Check(obj)) bits |= arith::kPyTypeSet;
  return bits;
}

// check_typed_value asks through this; a bad handle there is as fatal as
// anywhere else and is left on the thread for the boundary.
std::uint32_t probe_type_bits(std::uint32_t handle) {
  auto r = object_table().type_bits(handle);
  if (!r) {
    value::note_fatal_error(r.error().message);
    return 0;
  }
  return *r;
}

}  // namespace object_table_detail

ObjectTable::ObjectTable(TraceLedger* ledger) : ledger_(ledger ? ledger : &trace_ledger()) {
  // The setting is read here, before any lock of the table is held: the
  // ledger's first check may arm it, which takes every table's lock.
  (void)ledger_->check_armed();
  // The gate starts with kTraced set, so inline paths decline until the ledger has cleared that
  // bit.
  ledger_->attach(this);
}

// Detaching keeps a later arm from reaching a table that is gone. References still held by live
// slots are not dropped here.
ObjectTable::~ObjectTable() { ledger_->detach(this); }

// Reads the word before trying to swap it, so waiting threads do not keep writing to a contended
// cache line. The swap keeps the switch bits: a free but traced word of 2 becomes 3, and unlock
// stores 2 again. The weak exchange may fail for no reason, which the loop absorbs.
void TableGate::wait_and_lock() {
  for (int spins = 0;; ++spins) {
    std::uint32_t w = word_.load(std::memory_order_relaxed);
    if ((w & kLocked) == 0 &&
        word_.compare_exchange_weak(w, w | kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    if (spins >= 64) std::this_thread::yield();
  }
}

std::atomic<ObjectTable*> object_table_detail::table_instance{nullptr};

ObjectTable& object_table_detail::make_object_table() {
  static ObjectTable* table = [] {
    auto* t = new ObjectTable();
    arith::set_pyobj_type_probe(&object_table_detail::probe_type_bits);
    // Published last, with release order: a thread whose acquire load sees the pointer also sees
    // the finished table and the installed probe. Threads that still see null wait on the static's
    // initialisation.
    table_instance.store(t, std::memory_order_release);
    return t;
  }();
  return *table;
}

// Null means the handle is live. Otherwise the result points into `*message`, so it lasts only as
// long as the caller's string stays unchanged. Handle 7 in a table of 5 entries reports "handle 7
// out of range (len 5)".
const char* ObjectTable::check_locked(std::uint32_t handle, std::string* message) {
  if (handle >= entries_.size()) {
    break_locked();
    *message = "ObjectTable: handle " + std::to_string(handle) + " out of range (len " +
               std::to_string(entries_.size()) + ")";
    return message->c_str();
  }
  if (!entries_[handle].object) {
    break_locked();
    *message = object_table_detail::kDeadHandle;
    return message->c_str();
  }
  return nullptr;
}

// Inline in every event of the table: unarmed, it is two loads.
[[gnu::always_inline]] inline void ObjectTable::trace_locked(const char* event, std::uint32_t handle, PyObject* obj) {
  if (__builtin_expect(!ledger_->is_traced(obj), 1)) return;
  // A trace that cannot be written is worse than none: the ledger's reader
  // would draw conclusions from a partial record.
  if (!ledger_->print_event(event, handle)) value::fatal_abort("ObjectTable: trace ledger event could not be written");
}

TableResult<std::uint32_t> ObjectTable::insert_checked(PyObject* obj) {
  std::lock_guard<TableGate> lock(mutex_);
  if (broken_) return brisel::unexpected(object_table_detail::broken_error());
  std::uint32_t index;
  if (free_head_ != kNoSlot) {
    index = use_free_locked(obj);
  } else {
    index = static_cast<std::uint32_t>(entries_.size());
    // The one place where the entries grow and may move, which is why lock-free readers depend on
    // inserting threads being attached to the interpreter.
    entries_.push_back(Entry{obj, 1});
    // The bound must follow the size, or inline paths would refuse the new handle. The first
    // insert gives index 0 and a bound of 1.
    fast_limit_.store(static_cast<std::uint32_t>(entries_.size()), std::memory_order_relaxed);
  }
  trace_locked("insert", index, obj);
  return index;
}

// The returned pointer is good only while the lock is held, since a later insert may move the
// entries.
TableResult<ObjectTable::Entry*> ObjectTable::live_entry_locked(std::uint32_t handle) {
  if (broken_) return brisel::unexpected(object_table_detail::broken_error());
  if (__builtin_expect(!live_locked(handle), 0)) {
    std::string message;
    check_locked(handle, &message);
    return brisel::unexpected(TableError{message});
  }
  return &entries_[handle];
}

TableResult<PyObject*> ObjectTable::get(std::uint32_t handle) {
  std::lock_guard<TableGate> lock(mutex_);
  auto e = live_entry_locked(handle);
  if (!e) return brisel::unexpected(std::move(e.error()));
  PyObject* obj = (*e)->object;
  // Taken under the lock, so another thread cannot release the last handle and drop the slot's
  // reference first.
  Py_INCREF(obj);
  return obj;
}

std::uint32_t ObjectTable::handle_count(std::uint32_t handle) {
  std::lock_guard<TableGate> lock(mutex_);
  // A bad handle is an ordinary answer here and does not break the table.
  return !broken_ && live_locked(handle) ? entries_[handle].count : 0;
}

PyObject* ObjectTable::peek_contended(std::uint32_t handle) {
  std::lock_guard<TableGate> lock(mutex_);
  return !broken_ && live_locked(handle) ? entries_[handle].object : nullptr;
}

TableResult<PyObject*> ObjectTable::take(std::uint32_t handle) {
  bool last = false;
  if (PyObject* obj = try_take(handle, &last)) return last ? obj : Py_NewRef(obj);
  return take_checked(handle);
}

TableResult<PyObject*> ObjectTable::take_checked(std::uint32_t handle) {
  PyObject* obj;
  {
    std::lock_guard<TableGate> lock(mutex_);
    auto live = live_entry_locked(handle);
    if (!live) return brisel::unexpected(std::move(live.error()));
    Entry& e = **live;
    obj = e.object;
    // Taking uses up a handle, so it is traced as a release, and before the slot can be cleared.
    trace_locked("release", handle, obj);
    if (--e.count == 0) {
      free_locked(handle);
    } else {
      // Other handles still rely on the slot's reference, so the caller gets one of its own. With
      // a count of 1, the slot's reference moves to the caller instead.
      Py_INCREF(obj);
    }
  }
  return obj;
}

// Only the slot's count changes, never the Python reference count, so the thread need not hold the
// interpreter lock.
TableResult<void> ObjectTable::clone_handle_checked(std::uint32_t handle) {
  std::lock_guard<TableGate> lock(mutex_);
  auto live = live_entry_locked(handle);
  if (!live) return brisel::unexpected(std::move(live.error()));
  trace_locked("clone", handle, (*live)->object);
  (*live)->count += 1;
  return {};
}

TableResult<void> ObjectTable::release_checked(std::uint32_t handle) {
  PyObject* freed = nullptr;
  {
    std::lock_guard<TableGate> lock(mutex_);
    auto live = live_entry_locked(handle);
    if (!live) return brisel::unexpected(std::move(live.error()));
    Entry& e = **live;
    trace_locked("release", handle, e.object);
    if (--e.count == 0) {
      // Saved first, because freeing the slot clears its object pointer.
      freed = e.object;
      free_locked(handle);
    }
  }
  // Outside the lock: a deallocation may run Python code that uses the table.
  if (freed) bind::release_object(freed);
  return {};
}

TableResult<bool> ObjectTable::same_object(std::uint32_t a, std::uint32_t b) {
  std::lock_guard<TableGate> lock(mutex_);
  if (broken_) return brisel::unexpected(object_table_detail::broken_error());
  std::string message;
  if (check_locked(a, &message) || check_locked(b, &message)) return brisel::unexpected(TableError{message});
  // Compares objects rather than indices: inserting one object twice makes two slots, so different
  // handles can still match.
  return entries_[a].object == entries_[b].object;
}

TableResult<std::uint32_t> ObjectTable::type_bits(std::uint32_t handle) {
  std::lock_guard<TableGate> lock(mutex_);
  if (broken_) return brisel::unexpected(object_table_detail::broken_error());
  std::string message;
  if (check_locked(handle, &message)) return brisel::unexpected(TableError{message});
  return object_table_detail::type_bits_of(entries_[handle].object);
}

int ObjectTable::try_visit(std::uint32_t handle, int (*visit)(PyObject*, void*), void* arg) {
  // The lock is not reentrant, so waiting here would spin forever if this thread already held it.
  // `visit` also runs under the lock and must not call the table's blocking operations.
  std::unique_lock<TableGate> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || broken_) return 0;
  if (handle >= entries_.size() || !entries_[handle].object) return 0;
  return visit(entries_[handle].object, arg);
}

int ObjectTable::try_visit_held(std::uint32_t handle, std::uint32_t held, int (*visit)(PyObject*, void*),
                                void* arg) {
  std::unique_lock<TableGate> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || broken_) return 0;
  // With a count of 3 and `held` of 2, the visit is skipped. The collector then sees a reference
  // it cannot account for and keeps the object alive.
  if (handle >= entries_.size() || !entries_[handle].object || entries_[handle].count != held) return 0;
  return visit(entries_[handle].object, arg);
}

ObjectTable::Counts ObjectTable::live_counts() {
  std::lock_guard<TableGate> lock(mutex_);
  Counts c;
  for (const Entry& e : entries_) {
    // A freed entry's count is a link to the next free index, so adding it would corrupt the sum.
    if (!e.object) continue;
    c.slots += 1;
    c.handles += e.count;
  }
  return c;
}

// The address is only compared, never followed, so it may belong to an object already gone. Null
// matches nothing.
ObjectTable::Counts ObjectTable::counts_for(const void* object) {
  std::lock_guard<TableGate> lock(mutex_);
  Counts c;
  for (const Entry& e : entries_) {
    if (!e.object || e.object != object) continue;
    c.slots += 1;
    c.handles += e.count;
  }
  return c;
}

std::vector<ObjectTable::Slot> ObjectTable::live_slots() {
  std::lock_guard<TableGate> lock(mutex_);
  std::vector<Slot> out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.object) continue;
    // The new reference keeps each object alive after the lock is released, so the caller needs
    // the interpreter lock. The counts are a snapshot.
    Py_INCREF(e.object);
    out.push_back(Slot{static_cast<std::uint32_t>(i), e.count, e.object});
  }
  return out;
}

bool ObjectTable::broken() {
  std::lock_guard<TableGate> lock(mutex_);
  return broken_;
}

std::size_t ObjectTable::capacity() {
  std::lock_guard<TableGate> lock(mutex_);
  // Includes freed slots, so this is the most slots ever in use at once.
  return entries_.size();
}

int HandleTraversal::visit(Value v, int (*visit)(PyObject*, void*), void* arg) {
  if (!v.is_pyobj()) return 0;
  // Keyed by slot, since a slot owns one reference however many handles name it, and showing it
  // twice would make the collector subtract it twice. Handles 4, 4 and 9 give two visits. An index
  // is marked before the try-lock, so a slot skipped as busy is not retried in this traversal.
  if (!seen_.insert(v.index()).second) return 0;
  return object_table().try_visit(v.index(), visit, arg);
}

}  // namespace brisel::kiln::vm
