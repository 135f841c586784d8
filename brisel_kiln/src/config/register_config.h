// Adds the configuration classes and functions to the module, in their
// order: ConfigSource, ConfigValue, ConfigManager; get_config_dir,
// get_state_dir, get_cache_dir, get_data_dir, get_config_path,
// set_config_value, optimization_completions, valid_config_keys,
// valid_format_keys.
#pragma once

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::config {

// 0, or -1 with the error of the first addition that failed.
int register_config(PyObject* module);

}  // namespace brisel::kiln::config
