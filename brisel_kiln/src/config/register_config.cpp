/*
 * Fills a Python module with the configuration classes first and the functions after them. It
 * stops at the first addition that fails and passes the failure on.
 */
#include "brisel_kiln/src/config/register_config.h"

#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/config/config_functions.h"
#include "brisel_kiln/src/config/config_manager.h"
#include "brisel_kiln/src/config/config_value.h"

namespace brisel::kiln::config {

// Nothing is rolled back: on -1 the names added before the failure remain in the module, so the
// caller should give up on it.
int register_config(PyObject* module) {
  if (bind::add_class(module, "ConfigSource", type_object_ConfigSource) < 0) return -1;
  if (bind::add_class(module, "ConfigValue", type_object_ConfigValue) < 0) return -1;
  if (bind::add_class(module, "ConfigManager", type_object_ConfigManager) < 0) return -1;
  for (PyMethodDef* def : {&get_config_dir_def, &get_state_dir_def, &get_cache_dir_def, &get_data_dir_def,
                           &get_config_path_def, &set_config_value_def, &optimization_completions_def,
                           &valid_config_keys_def, &valid_format_keys_def}) {
    if (bind::add_function(module, def) < 0) return -1;
  }
  return 0;
}

}  // namespace brisel::kiln::config
