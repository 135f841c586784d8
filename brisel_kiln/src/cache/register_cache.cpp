/*
 * Adds the cache classes to the module by walking one table that pairs a Python name with the
 * function giving its type object.
 */
#include "brisel_kiln/src/cache/register_cache.h"

#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/cache/brisel_cache.h"
#include "brisel_kiln/src/cache/cache_types.h"
#include "brisel_kiln/src/cache/disk_cache.h"
#include "brisel_kiln/src/cache/memoization.h"
#include "brisel_kiln/src/cache/memory_cache.h"

namespace brisel::kiln::cache {

int register_cache(PyObject* module) {
  struct Class {
    const char* name;
    // The function itself is handed to bind::add_class; building the table calls none of them.
    PyTypeObject* (*getter)();
  };
  for (const Class& c : {Class{"CacheType", type_object_CacheType}, Class{"CacheKey", type_object_CacheKey},
                         Class{"CacheEntry", type_object_CacheEntry}, Class{"MemoryCache", type_object_MemoryCache},
                         Class{"DiskCache", type_object_DiskCache}, Class{"BriselCache", type_object_BriselCache},
                         Class{"Memoization", type_object_Memoization}}) {
    // Classes added before a failure are not taken out again here.
    if (bind::add_class(module, c.name, c.getter) < 0) return -1;
  }
  return 0;
}

}  // namespace brisel::kiln::cache
