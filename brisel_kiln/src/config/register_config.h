// Adds the configuration classes and functions to the module, in their
// order: ConfigSource, ConfigValue, then the configuration manager and its
// functions as they are built.
#pragma once

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::config {

// 0, or -1 with the error of the first addition that failed.
int register_config(PyObject* module);

}  // namespace brisel::kiln::config
