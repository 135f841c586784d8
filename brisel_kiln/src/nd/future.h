// NDFuture and NDState: the record of one ND computation as Python callers
// drive it (state, result or exception, the task, an optional
// concurrent.futures.Future carrying the work, the dependency graph), and
// the enumeration of its four states.
//
// Nothing native creates or moves a future: the scheduler accepts a parent
// future and ignores it. The setters move the state unconditionally
// (set_running -> RUNNING, set_result -> COMPLETED, set_exception ->
// FAILED), from any state. NDFuture is bound to its creating thread; the
// four NDState objects are shared by the process and never change.
#pragma once

#include <cstdint>

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::nd {

enum class NdStateCode : std::uint8_t { Pending = 0, Running = 1, Completed = 2, Failed = 3 };

PyTypeObject* type_object_NDState();
PyTypeObject* type_object_NDFuture();

}  // namespace brisel::kiln::nd
