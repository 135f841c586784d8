// The PragmaContext class: the pragma state of one compilation or run (the
// accepted Pragma records and the settings they produced), the queries later
// stages ask, and a stack of saved settings for nested scopes.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::pragma {

PyTypeObject* type_object_PragmaContext();

}  // namespace brisel::kiln::pragma
