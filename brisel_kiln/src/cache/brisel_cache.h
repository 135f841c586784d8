// `BriselCache`, the compilation cache adapter (brisel_cache.cpp).
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::cache {

PyTypeObject* type_object_BriselCache();

}  // namespace brisel::kiln::cache
