// The Python class `DebugCallback`: what the VM calls at a pause. It
// publishes a pause record on the event channel, then waits (without the
// interpreter lock) for a step action on the command channel and returns
// it to the VM. Only native code makes one.
#pragma once

#include <string>

#include "brisel_kiln/src/debug/channel.h"

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::debug {

PyTypeObject* type_object_DebugCallback();

// A new callback over its channel ends and a source map of the program
// text; null with the error set.
PyObject* new_debug_callback(CommandReceiver commands, EventSender events, std::string source,
                             std::string filename);

}  // namespace brisel::kiln::debug
