// The Python class `DebugSession`: debugs one program text on a thread of
// its own. `start(brisel)` prepares the interpreter object's VM (the pause
// callback and the breakpoints) and starts the program; `wait_for_event`
// delivers pauses and the outcome; `send_command` resumes a pause with a
// step action. Bound to its creating thread.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::debug {

PyTypeObject* type_object_DebugSession();

}  // namespace brisel::kiln::debug
