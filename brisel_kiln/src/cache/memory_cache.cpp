/*
 * Holds Python objects in memory by key text, in insertion order, with an optional limit on the
 * number of entries. Storing a new key at the limit drops the entry inserted first; lookups do not
 * move entries, so this is first in, first out rather than least recently used. The Python methods
 * and the memory_cache_ functions that Memoization calls both borrow the state and then work
 * through the same _locked helpers, which rely on their caller holding that borrow. Objects
 * leaving the cache are gathered first and released once the borrow has ended.
 */
#include "brisel_kiln/src/cache/memory_cache.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/record.h"

namespace brisel::kiln::cache {

namespace memory_cache_detail {

// One stored entry. Movable and move-assignable (the ordered map shifts
// entries on removal); the two objects are owned references.
class Stored {
 public:
  Stored(PyObject* value, PyObject* metadata, CacheType type)
      : value_(Py_NewRef(value)), metadata_(Py_NewRef(metadata)), type_(type) {}
  Stored(Stored&& o) noexcept
      : value_(std::exchange(o.value_, nullptr)), metadata_(std::exchange(o.metadata_, nullptr)), type_(o.type_) {}
  // Swapping drops no reference, so no finaliser can run while the map is shifting its entries;
  // the old objects leave with the source.
  Stored& operator=(Stored&& o) noexcept {
    std::swap(value_, o.value_);
    std::swap(metadata_, o.metadata_);
    type_ = o.type_;
    return *this;
  }
  Stored(const Stored&) = delete;
  ~Stored() {
    bind::release_object(value_);
    bind::release_object(metadata_);
  }
  PyObject* value() const { return value_; }
  PyObject* metadata() const { return metadata_; }
  CacheType type() const { return type_; }
  // Replaces the fields; the old objects go to the caller.
  std::pair<PyObject*, PyObject*> replace(PyObject* value, PyObject* metadata, CacheType type) {
    type_ = type;
    // The old references are handed over, not dropped, and the new ones are taken first, so
    // replacing an object with itself keeps it alive.
    return {std::exchange(value_, Py_NewRef(value)), std::exchange(metadata_, Py_NewRef(metadata))};
  }
  std::pair<PyObject*, PyObject*> take() { return {std::exchange(value_, nullptr), std::exchange(metadata_, nullptr)}; }

 private:
  PyObject* value_;
  PyObject* metadata_;
  CacheType type_;
};

struct CacheState {
  std::optional<std::uint64_t> max_size;
  // Insertion order, oldest first: eviction takes the front, so removal has to keep the order.
  tsl::ordered_map<std::string, Stored> entries;
  // Counted by lookups alone; exists leaves both counters as they are, and clear sets them to
  // zero.
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

extern const bind::ClassSpec cache_spec;
bind::TypeCell cache_cell;

PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Objects an operation took out of the cache, dropped after the borrow is
// given back: their finalisers may use the cache again.
struct Released {
  std::vector<PyObject*> objects;
  void add(std::pair<PyObject*, PyObject*> p) {
    objects.push_back(p.first);
    objects.push_back(p.second);
  }
  void take(Stored& s) { add(s.take()); }
  ~Released() {
    for (PyObject* o : objects) Py_XDECREF(o);
  }
};

// Returns the entry object, None on a miss, or null when the entry cannot be built, in which case
// the hit is already counted.
PyObject* get_locked(CacheState& c, const std::string& text) {
  auto it = c.entries.find(text);
  if (it == c.entries.end()) {
    ++c.misses;
    Py_RETURN_NONE;
  }
  ++c.hits;
  const Stored& s = it->second;
  return make_cache_entry(it->first, s.value(), s.type(), s.metadata());
}

// `metadata` borrowed, a dict.
void set_locked(CacheState& c, const std::string& text, CacheType type, PyObject* value, PyObject* metadata,
                Released& released) {
  auto it = c.entries.find(text);
  // An existing key is overwritten in place: it evicts nothing and keeps its age. With max_size 2
  // and a, b stored in that order, storing a again and then c evicts a, not b.
  if (it != c.entries.end()) {
    released.add(it.value().replace(value, metadata, type));
    return;
  }
  // One eviction is enough, as entries are added one at a time and the limit is fixed at
  // construction. The empty test matters for max_size 0, where begin() would otherwise be read
  // from an empty map; such a cache holds one entry, replaced by each new key.
  if (c.max_size && c.entries.size() >= *c.max_size && !c.entries.empty()) {
    // Emptied before the erase, so that destroying the entry releases nothing while the map is
    // being changed.
    released.take(c.entries.begin().value());
    c.entries.erase(c.entries.begin());
  }
  c.entries.emplace(text, Stored(value, metadata, type));
}

bool delete_locked(CacheState& c, const std::string& text, Released& released) {
  auto it = c.entries.find(text);
  if (it == c.entries.end()) return false;
  released.take(it.value());
  c.entries.erase(it);  // keeps the order of the others
  return true;
}

void clear_locked(CacheState& c, Released& released) {
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) released.take(it.value());
  c.entries.clear();
  c.hits = 0;
  c.misses = 0;
}

PyObject* stats_locked(const CacheState& c) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  // Uses up the reference to v whether or not the insert works, and takes a null v as a failed
  // creation, its exception already set.
  auto put = [&](const char* key, PyObject* v) {
    if (!v) return false;
    const int rc = PyDict_SetItemString(d, key, v);
    Py_DECREF(v);
    return rc == 0;
  };
  const bool ok = put("backend", unicode_of("memory")) &&
                  put("size", PyLong_FromSize_t(c.entries.size())) &&
                  put("max_size", c.max_size ? PyLong_FromUnsignedLongLong(*c.max_size) : Py_NewRef(Py_None)) &&
                  put("hits", PyLong_FromUnsignedLongLong(c.hits)) &&
                  put("misses", PyLong_FromUnsignedLongLong(c.misses)) &&
                  put("hit_rate", unicode_of(hit_rate_text(c.hits, c.misses)));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// ---- Python methods -------------------------------------------------------------

const bind::Signature cache_new_sig("MemoryCache.__new__", "(max_size=None)");
PyObject* cache_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(cache_new_sig, args, kwargs, a)) return nullptr;
  CacheState state;
  if (a[0] && a[0] != Py_None) {
    auto n = bind::to_u64(a[0], "max_size");
    if (!n) return nullptr;
    state.max_size = *n;
  }
  return bind::new_instance(type, cache_spec, std::move(state));
}

const bind::Signature get_sig("MemoryCache.get", "(key)");
PyObject* cache_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(get_sig, args, nargs, kwnames, a)) return nullptr;
  auto key = key_fields_of(a[0], "key");
  if (!key) return nullptr;
  // Exclusive although this reads: a lookup changes the hit or miss counter.
  auto c = bind::borrow_mut<CacheState>(self);
  if (!c) return nullptr;
  auto text = compute_key_text(*key);
  return text ? get_locked(*c, *text) : nullptr;
}

const bind::Signature set_sig("MemoryCache.set", "(key, value, metadata=None)");
PyObject* cache_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_sig, args, nargs, kwnames, a)) return nullptr;
  auto key = key_fields_of(a[0], "key");
  if (!key) return nullptr;
  PyObject* metadata_arg = a.get(2, Py_None);
  if (metadata_arg != Py_None && !PyDict_Check(metadata_arg))
    return bind::raise_type_mismatch(metadata_arg, "PyDict", "metadata");
  // Declared before the borrow because locals are destroyed in reverse order: on every path the
  // objects are dropped last.
  Released released;
  auto c = bind::borrow_mut<CacheState>(self);
  if (!c) return nullptr;
  auto text = compute_key_text(*key);
  if (!text) return nullptr;
  // A dict from the caller is kept by reference, not copied, so later changes to it show in the
  // stored metadata. None becomes a fresh empty dict, as set_locked needs a dict.
  PyObject* metadata = metadata_arg == Py_None ? PyDict_New() : Py_NewRef(metadata_arg);
  if (!metadata) return nullptr;
  set_locked(*c, *text, key->type, a[1], metadata, released);
  // The stored entry has its own reference by now, so this cannot be the last one and runs no
  // finaliser under the borrow.
  Py_DECREF(metadata);
  c.reset();
  Py_RETURN_NONE;
}

const bind::Signature delete_sig("MemoryCache.delete", "(key)");
PyObject* cache_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(delete_sig, args, nargs, kwnames, a)) return nullptr;
  auto key = key_fields_of(a[0], "key");
  if (!key) return nullptr;
  Released released;
  auto c = bind::borrow_mut<CacheState>(self);
  if (!c) return nullptr;
  auto text = compute_key_text(*key);
  if (!text) return nullptr;
  const bool removed = delete_locked(*c, *text, released);
  c.reset();
  return PyBool_FromLong(removed);
}

PyObject* cache_clear(PyObject* self, PyObject*) {
  Released released;
  auto c = bind::borrow_mut<CacheState>(self);
  if (!c) return nullptr;
  clear_locked(*c, released);
  c.reset();
  Py_RETURN_NONE;
}

const bind::Signature exists_sig("MemoryCache.exists", "(key)");
PyObject* cache_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(exists_sig, args, nargs, kwnames, a)) return nullptr;
  auto key = key_fields_of(a[0], "key");
  if (!key) return nullptr;
  // A shared borrow suffices, since a presence test counts neither hit nor miss.
  auto c = bind::borrow<CacheState>(self);
  if (!c) return nullptr;
  auto text = compute_key_text(*key);
  if (!text) return nullptr;
  return PyBool_FromLong(c->entries.find(*text) != c->entries.end());
}

PyObject* cache_stats(PyObject* self, PyObject*) {
  auto c = bind::borrow<CacheState>(self);
  return c ? stats_locked(*c) : nullptr;
}

PyObject* cache_get_hits(PyObject* self) {
  auto c = bind::borrow<CacheState>(self);
  return c ? PyLong_FromUnsignedLongLong(c->hits) : nullptr;
}
PyObject* cache_get_misses(PyObject* self) {
  auto c = bind::borrow<CacheState>(self);
  return c ? PyLong_FromUnsignedLongLong(c->misses) : nullptr;
}
PyObject* cache_get_max_size(PyObject* self) {
  auto c = bind::borrow<CacheState>(self);
  if (!c) return nullptr;
  return c->max_size ? PyLong_FromUnsignedLongLong(*c->max_size) : Py_NewRef(Py_None);
}

const bind::ClassItem cache_items[] = {
    bind::method("get", cache_get, get_sig, "Retrieve an entry from the cache."),
    bind::method("set", cache_set, set_sig, "Store an entry in the cache."),
    bind::method("delete", cache_delete, delete_sig, "Delete an entry from the cache."),
    bind::method("clear", cache_clear, "Clear the entire cache."),
    bind::method("exists", cache_exists, exists_sig, "Check if a key exists in the cache."),
    bind::method("stats", cache_stats, "Return cache statistics."),
    bind::getter("max_size", cache_get_max_size),
    bind::getter("hits", cache_get_hits),
    bind::getter("misses", cache_get_misses),
    bind::slot(Py_tp_new, cache_new),
};

const bind::ClassSpec cache_spec = {
    .name = "MemoryCache",
    .constructor = &cache_new_sig,
    .doc = "In-memory cache with hit/miss statistics.",
    .layout = bind::layout_of<CacheState>(),
    .declared_items = cache_items,
};

// The cache's borrow for an operation of Memoization: a conflict is the
// panic with the borrow's text, not the RuntimeError of a method call.
template <bool Exclusive>
bind::Borrowed<CacheState, Exclusive> backend_borrow(PyObject* cache) {
  auto c = bind::acquire<CacheState, Exclusive>(cache);
  // Compares with the exact type: a subclass of RuntimeError or another exception stays as it is.
  // After a conflict the empty borrow is still returned, so callers must test it.
  if (!c && PyErr_Occurred() == PyExc_RuntimeError) {
    PyErr_Clear();
    bind::panic_borrow_error(Exclusive ? bind::BorrowError::Borrowed : bind::BorrowError::MutablyBorrowed);
  }
  return c;
}

}  // namespace memory_cache_detail

using namespace memory_cache_detail;

PyTypeObject* type_object_MemoryCache() { return bind::get_type_object(cache_cell, cache_spec); }

PyObject* new_memory_cache() {
  PyTypeObject* tp = bind::type_object_or_panic(type_object_MemoryCache, "MemoryCache");
  return tp ? bind::new_instance(tp, cache_spec, CacheState{}) : nullptr;
}

// Percentage of lookups that hit, to one decimal: 3 hits and 1 miss give 3 / 4 * 100, "75.0%".
// With no lookups the rate is set to 0, as 0 / 0 would be not a number. Converting before adding
// keeps the sum of two large counters from wrapping.
std::string hit_rate_text(std::uint64_t hits, std::uint64_t misses) {
  const double total = static_cast<double>(hits) + static_cast<double>(misses);
  const double rate = total == 0 ? 0.0 : static_cast<double>(hits) / total * 100.0;
  // printf rounds the exact value of the double half to even, as Python's
  // own fixed-point formatting does.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", rate);
  return buf;
}

// Takes key fields and computes the text itself, unlike the store and delete functions, which are
// given the text. Null is an error, None a miss.
PyObject* memory_cache_get(PyObject* cache, const KeyFields& key) {
  auto c = backend_borrow<true>(cache);
  if (!c) return nullptr;
  auto text = compute_key_text(key);
  return text ? get_locked(*c, *text) : nullptr;
}

bool memory_cache_set(PyObject* cache, const std::string& text, CacheType type, PyObject* value,
                      PyObject* metadata) {
  Released released;
  auto c = backend_borrow<true>(cache);
  if (!c) return false;
  set_locked(*c, text, type, value, metadata, released);
  c.reset();
  return true;
}

// Three outcomes: true for removed, false for not present, nullopt for a refused borrow, so
// callers must test the optional before its value.
std::optional<bool> memory_cache_delete_text(PyObject* cache, const std::string& text) {
  Released released;
  auto c = backend_borrow<true>(cache);
  if (!c) return std::nullopt;
  const bool removed = delete_locked(*c, text, released);
  c.reset();
  return removed;
}

// Zeroes the hit and miss counters along with the entries, so statistics start afresh after a full
// invalidation.
bool memory_cache_clear(PyObject* cache) {
  Released released;
  auto c = backend_borrow<true>(cache);
  if (!c) return false;
  clear_locked(*c, released);
  c.reset();
  return true;
}

PyObject* memory_cache_stats(PyObject* cache) {
  auto c = backend_borrow<false>(cache);
  return c ? stats_locked(*c) : nullptr;
}

}  // namespace brisel::kiln::cache
