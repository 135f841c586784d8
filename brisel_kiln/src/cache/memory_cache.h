// `MemoryCache`: key texts to entries in insertion order, optionally bounded
// by an entry count (the entry stored first goes first; reading or
// replacing an entry keeps its place), with hit and miss counts.
//
// Memoization holds a MemoryCache and calls it through the operations below
// instead of Python method calls. They take the cache's borrow themselves;
// finding it in conflicting use raises the panic exception with the borrow
// text (the caller holds no Python-level contract with the backend).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "brisel_kiln/src/cache/cache_types.h"

namespace brisel::kiln::cache {

PyTypeObject* type_object_MemoryCache();

// A new unbounded cache, as MemoryCache() makes it.
PyObject* new_memory_cache();

// A new CacheEntry for a hit (counted), Py_None for a miss (counted), or
// null with the error (the key text's, or the panic).
PyObject* memory_cache_get(PyObject* cache, const KeyFields& key);
// Stores `value` under the key text `text`; `metadata` a dict. False with
// the error.
bool memory_cache_set(PyObject* cache, const std::string& text, CacheType type, PyObject* value,
                      PyObject* metadata);
// Whether an entry was removed, or nullopt with the error.
std::optional<bool> memory_cache_delete_text(PyObject* cache, const std::string& text);
bool memory_cache_clear(PyObject* cache);
// The stats() dict, or null with the error.
PyObject* memory_cache_stats(PyObject* cache);

// "{:.1f}%" of hits / (hits + misses) * 100; "0.0%" without lookups.
std::string hit_rate_text(std::uint64_t hits, std::uint64_t misses);

}  // namespace brisel::kiln::cache
