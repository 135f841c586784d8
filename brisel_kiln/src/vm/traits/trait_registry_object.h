// The Python class `TraitRegistry`: an empty trait registry of its own,
// connected to no VM.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_TraitRegistry();

}  // namespace brisel::kiln::vm
