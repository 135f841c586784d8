// The cache classes of the module, added by the module's initialisation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::cache {

// Adds CacheType, CacheKey, CacheEntry, MemoryCache, DiskCache, BriselCache
// and Memoization, in that order. -1 with the error of the first failure.
int register_cache(PyObject* module);

}  // namespace brisel::kiln::cache
