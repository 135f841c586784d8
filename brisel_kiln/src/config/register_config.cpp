#include "brisel_kiln/src/config/register_config.h"

#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/config/config_value.h"

namespace brisel::kiln::config {

int register_config(PyObject* module) {
  if (bind::add_class(module, "ConfigSource", type_object_ConfigSource) < 0) return -1;
  if (bind::add_class(module, "ConfigValue", type_object_ConfigValue) < 0) return -1;
  // Still to come, in this order: ConfigManager; get_config_dir,
  // get_state_dir, get_cache_dir, get_data_dir, get_config_path,
  // set_config_value, optimization_completions, valid_config_keys,
  // valid_format_keys.
  return 0;
}

}  // namespace brisel::kiln::config
