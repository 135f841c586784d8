// `Memoization`: results of function calls in a MemoryCache, keyed by the
// function's name and the text of the call's arguments, with a record per
// function name of the calls stored, so one function's results can be
// invalidated at once (memoization.cpp).
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::cache {

PyTypeObject* type_object_Memoization();

}  // namespace brisel::kiln::cache
