/*
 * Keeps results of Python calls in a MemoryCache, under a key made from the function's name and
 * the reprs of its arguments. Storing and looking up both build the call text with call_text and
 * wrap it with memo_fields, so equal texts reach the same entry. A store also adds a record under
 * the function's name, and invalidating by name walks those records to delete from the backend.
 * The backend knows nothing of the records, so an entry it evicts leaves its record behind, and
 * deleting that one later just counts as nothing removed. The switch turns off storing and lookup,
 * not invalidation.
 */
#include "brisel_kiln/src/cache/memoization.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/record.h"
#include "brisel_kiln/src/cache/cache_types.h"
#include "brisel_kiln/src/cache/memory_cache.h"

namespace brisel::kiln::cache {

namespace memoization_detail {

// (call text, key text) of one stored call.
using CallRecord = std::pair<std::string, std::string>;

// The backend may be a cache the caller passed in and still uses, so its entries and counters are
// not this object's alone.
struct MemoState {
  bind::ObjectRef backend;
  // Function name to its records in the order of storing. A name whose last record goes is erased
  // with it, so no empty list stays.
  std::unordered_map<std::string, std::vector<CallRecord>> func_index;
  bool enabled = true;
};

// Declared ahead because memo_new needs the spec while the spec's item table needs memo_new;
// extern gives the const object a declaration without an initialiser.
extern const bind::ClassSpec memo_spec;
bind::TypeCell memo_cell;

// The UTF-8 text of a str (the error set when it has none).
std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) return std::nullopt;
  return std::string(s, static_cast<std::size_t>(n));
}

// Gives nullopt with a Python exception set both when repr raises and when its text has no UTF-8
// form, such as a lone surrogate.
std::optional<std::string> repr_text(PyObject* obj) {
  PyObject* r = PyObject_Repr(obj);
  if (!r) return std::nullopt;
  auto text = utf8_of(r);
  Py_DECREF(r);
  return text;
}

// "name(p1,p2,k1=v1,k2=v2)": positional reprs in order, then the keywords
// sorted by the bytes of their names. An argument whose repr raises, or a
// keyword name that is not a str, is the caller's error and reaches it as
// a Python exception.
std::optional<std::string> call_text(std::string_view func_name, PyObject* args, PyObject* kwargs) {
  std::string positional;
  // Anything but a tuple here, or but a dict below, adds no text: the name f with None for both
  // gives "f()".
  if (PyTuple_Check(args)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
      auto text = repr_text(PyTuple_GET_ITEM(args, i));
      if (!text) return std::nullopt;
      if (i > 0) positional += ',';
      positional += *text;
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (PyDict_Check(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) {
        PyErr_Format(PyExc_TypeError, "keyword names must be strings, not %.200s", Py_TYPE(k)->tp_name);
        return std::nullopt;
      }
      auto name = utf8_of(k);
      if (!name) return std::nullopt;
      auto text = repr_text(v);
      if (!text) return std::nullopt;
      pairs.emplace_back(std::move(*name), std::move(*text));
    }
  }
  // Python keeps keywords in the order they were passed, so without the sort f(b=2,a=1) and
  // f(a=1,b=2) would get different texts; both become "f(a=1,b=2)".
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string keywords;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) keywords += ',';
    keywords += pairs[i].first + "=" + pairs[i].second;
  }
  // The comma joins the halves only when both have text: (1,) with {'x': 2} gives "f(1,x=2)", and
  // an empty tuple gives "f(x=2)".
  const char* sep = !positional.empty() && !keywords.empty() ? "," : "";
  return fmt::format("{}({}{}{})", func_name, positional, sep, keywords);
}

// Set, lookup and invalidation build their key fields here; a field that differed between them
// could make stored results unreachable.
KeyFields memo_fields(std::string call) {
  return KeyFields{std::move(call), CacheType::Result, false, false, {}};
}

// Describes the call for the stored entry without keeping its argument values. The keyword names
// stay in the order passed, unlike in the call text: (1, 2) with {'b': 3, 'a': 4} gives args_count
// 2 and kwargs_keys ['b', 'a'].
PyObject* metadata_of(PyObject* func_name, PyObject* args, PyObject* kwargs) {
  PyObject* keys = PyList_New(0);
  if (!keys) return nullptr;
  if (PyDict_Check(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      if (PyList_Append(keys, k) != 0) {
        Py_DECREF(keys);
        return nullptr;
      }
    }
  }
  const Py_ssize_t count = PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0;
  PyObject* d = Py_BuildValue("{sOsnsO}", "func_name", func_name, "args_count", count, "kwargs_keys", keys);
  Py_DECREF(keys);
  return d;
}

const bind::Signature memo_new_sig("Memoization.__new__", "(backend=None)");
PyObject* memo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(memo_new_sig, args, kwargs, a)) return nullptr;
  PyObject* backend = nullptr;
  if (!a[0] || a[0] == Py_None) {
    backend = new_memory_cache();
  } else {
    if (!bind::instance_of(a[0], type_object_MemoryCache, "MemoryCache", "backend")) return nullptr;
    backend = Py_NewRef(a[0]);
  }
  if (!backend) return nullptr;
  return bind::new_instance(type, memo_spec, MemoState{bind::ObjectRef::take(backend), {}, true});
}

const bind::Signature get_sig("Memoization.get", "(func_name, args, kwargs)");
const bind::Signature get_entry_sig("Memoization.get_entry", "(func_name, args, kwargs)");

// Serves get and get_entry. Returns null with an exception on failure, None on a miss or while
// disabled, else the whole entry or just its value.
PyObject* lookup(PyObject* self, const bind::BoundArgs& a, bool whole_entry) {
  auto name = bind::to_str(a[0], "func_name");
  if (!name) return nullptr;
  auto m = bind::borrow_mut<MemoState>(self);
  if (!m) return nullptr;
  // Tested before the arguments are turned to text, so a disabled cache runs no repr and adds no
  // miss to the backend's counters.
  if (!m->enabled) Py_RETURN_NONE;
  auto call = call_text(*name, a[1], a[2]);
  if (!call) return nullptr;
  PyObject* entry = memory_cache_get(m->backend.get(), memo_fields(std::move(*call)));
  if (!entry || entry == Py_None || whole_entry) return entry;
  PyObject* value = cache_entry_value(entry);
  Py_XINCREF(value);
  Py_DECREF(entry);
  return value;
}

PyObject* memo_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  return bind::bind_fast(get_sig, args, nargs, kwnames, a) ? lookup(self, a, false) : nullptr;
}

PyObject* memo_get_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  return bind::bind_fast(get_entry_sig, args, nargs, kwnames, a) ? lookup(self, a, true) : nullptr;
}

const bind::Signature set_sig("Memoization.set", "(func_name, args, kwargs, result)");
PyObject* memo_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_sig, args, nargs, kwnames, a)) return nullptr;
  auto name = bind::to_str(a[0], "func_name");
  if (!name) return nullptr;
  auto m = bind::borrow_mut<MemoState>(self);
  if (!m) return nullptr;
  if (!m->enabled) Py_RETURN_NONE;
  auto call = call_text(*name, a[1], a[2]);
  if (!call) return nullptr;
  auto text = compute_key_text(memo_fields(*call));
  if (!text) return nullptr;
  PyObject* metadata = metadata_of(a[0], a[1], a[2]);
  if (!metadata) return nullptr;
  const bool stored = memory_cache_set(m->backend.get(), *text, CacheType::Result, a[3], metadata);
  Py_DECREF(metadata);
  if (!stored) return nullptr;
  // Recorded only once the store has succeeded. Storing the same call again replaces the backend's
  // entry but adds a second record, which invalidation copes with by counting real deletions.
  m->func_index[std::string(*name)].emplace_back(std::move(*call), std::move(*text));
  Py_RETURN_NONE;
}

const bind::Signature invalidate_sig("Memoization.invalidate", "(func_name=None)");
PyObject* memo_invalidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(invalidate_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* name_obj = a.get(0, Py_None);
  std::optional<std::string_view> name;
  if (name_obj != Py_None) {
    name = bind::to_str(name_obj, "func_name");
    if (!name) return nullptr;
  }
  auto m = bind::borrow_mut<MemoState>(self);
  if (!m) return nullptr;
  if (!name) {
    // The size is read before clearing, which would leave zero to report. It counts every entry of
    // the backend, those put there by other users included.
    PyObject* stats = memory_cache_stats(m->backend.get());
    if (!stats) return nullptr;
    PyObject* size = PyDict_GetItemString(stats, "size");
    Py_XINCREF(size);
    Py_DECREF(stats);
    if (!size) return PyLong_FromLong(0);
    if (!memory_cache_clear(m->backend.get())) {
      Py_DECREF(size);
      return nullptr;
    }
    m->func_index.clear();
    return size;
  }
  auto it = m->func_index.find(std::string(*name));
  if (it == m->func_index.end()) return PyLong_FromLong(0);
  // Counts entries actually deleted, not records: with f(1) stored twice and f(2) once but since
  // evicted, there are three records and the result is 1.
  long removed = 0;
  for (const CallRecord& record : it->second) {
    auto text = compute_key_text(memo_fields(record.first));
    if (!text) return nullptr;  // the record stays whole
    auto gone = memory_cache_delete_text(m->backend.get(), *text);
    if (!gone) return nullptr;
    removed += *gone ? 1 : 0;
  }
  // Erased only after the loop, which reads the records in place. An error in the loop leaves them
  // all, so a repeated call can finish the work.
  m->func_index.erase(it);
  return PyLong_FromLong(removed);
}

const bind::Signature invalidate_key_sig("Memoization.invalidate_key", "(func_name, args, kwargs)");
PyObject* memo_invalidate_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(invalidate_key_sig, args, nargs, kwnames, a)) return nullptr;
  auto name = bind::to_str(a[0], "func_name");
  if (!name) return nullptr;
  auto m = bind::borrow_mut<MemoState>(self);
  if (!m) return nullptr;
  auto call = call_text(*name, a[1], a[2]);
  if (!call) return nullptr;
  auto text = compute_key_text(memo_fields(std::move(*call)));
  if (!text) return nullptr;
  auto gone = memory_cache_delete_text(m->backend.get(), *text);
  if (!gone) return nullptr;
  if (*gone) {
    auto it = m->func_index.find(std::string(*name));
    if (it != m->func_index.end()) {
      // Drops every record with this key, since repeated stores of one call leave several.
      std::erase_if(it->second, [&](const CallRecord& r) { return r.second == *text; });
      if (it->second.empty()) m->func_index.erase(it);
    }
  }
  return PyBool_FromLong(*gone);
}

// Flips the switch only: stored entries and records stay, so enabling again brings earlier results
// back.
PyObject* set_enabled(PyObject* self, bool on) {
  auto m = bind::borrow_mut<MemoState>(self);
  if (!m) return nullptr;
  m->enabled = on;
  Py_RETURN_NONE;
}
PyObject* memo_enable(PyObject* self, PyObject*) { return set_enabled(self, true); }
PyObject* memo_disable(PyObject* self, PyObject*) { return set_enabled(self, false); }

PyObject* memo_stats(PyObject* self, PyObject*) {
  auto m = bind::borrow<MemoState>(self);
  if (!m) return nullptr;
  PyObject* stats = memory_cache_stats(m->backend.get());
  if (!stats) return nullptr;
  if (PyDict_SetItemString(stats, "enabled", m->enabled ? Py_True : Py_False) != 0) {
    Py_DECREF(stats);
    return nullptr;
  }
  return stats;
}

PyObject* memo_repr(PyObject* self) {
  auto m = bind::borrow<MemoState>(self);
  if (!m) return nullptr;
  std::string backend = "Unknown";
  if (PyObject* name = PyType_GetName(Py_TYPE(m->backend.get()))) {
    // A failed name falls back to "Unknown" and its exception is cleared, because returning a
    // string with an exception still set is an error in Python's C API.
    if (auto text = utf8_of(name)) backend = std::move(*text);
    else PyErr_Clear();
    Py_DECREF(name);
  } else {
    PyErr_Clear();
  }
  return PyUnicode_FromString(
      fmt::format("Memoization(backend={}, enabled={})", backend, m->enabled ? "true" : "false").c_str());
}

// Each signature listed here is the object its function binds with, so the declared and the
// accepted arguments cannot drift apart.
const bind::ClassItem memo_items[] = {
    bind::method("get", memo_get, get_sig,
                 "Retrieve cached value (returns None on miss - cannot distinguish\na cached None from a miss; use "
                 "`get_entry` for that)."),
    bind::method("get_entry", memo_get_entry, get_entry_sig,
                 "Retrieve the full CacheEntry on hit, None on miss.\nUnlike `get`, this lets callers distinguish a "
                 "cached None value\nfrom a cache miss."),
    bind::method("set", memo_set, set_sig, "Store result in the cache."),
    bind::method("invalidate", memo_invalidate, invalidate_sig,
                 "Invalidate cache entries.\n\nIf func_name is None, invalidates entire cache.\nReturns number of "
                 "entries invalidated."),
    bind::method("invalidate_key", memo_invalidate_key, invalidate_key_sig, "Invalidate a specific cache entry."),
    bind::method("enable", memo_enable, "Enable the cache."),
    bind::method("disable", memo_disable, "Disable the cache."),
    bind::method("stats", memo_stats, "Return cache statistics."),
    bind::slot(Py_tp_new, memo_new),
    bind::slot(Py_tp_repr, memo_repr),
};

const bind::ClassSpec memo_spec = {
    .name = "Memoization",
    .constructor = &memo_new_sig,
    .doc = "Memoization system for function execution results.\n\nStores function execution results based on their "
           "arguments.\nUses MemoryCache backend for storage with function name indexing.",
    .layout = bind::layout_of<MemoState>(),
    .declared_items = memo_items,
};

}  // namespace memoization_detail

PyTypeObject* type_object_Memoization() {
  return bind::get_type_object(memoization_detail::memo_cell, memoization_detail::memo_spec);
}

}  // namespace brisel::kiln::cache
