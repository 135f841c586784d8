// The ConfigManager class: the settings of the system with the layer that
// set each one (defaults, brisel.toml, environment, command line). Every
// layer operation overwrites what it sets; the order in which the caller
// runs them is the precedence.
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::config {

PyTypeObject* type_object_ConfigManager();

}  // namespace brisel::kiln::config
