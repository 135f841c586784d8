// The configuration's module functions: the user directories and the
// config path as pathlib.Path objects, set_config_value, and the key and
// option vocabularies for completion and the settings editor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brisel::kiln::config {

extern PyMethodDef get_config_dir_def;
extern PyMethodDef get_state_dir_def;
extern PyMethodDef get_cache_dir_def;
extern PyMethodDef get_data_dir_def;
extern PyMethodDef get_config_path_def;
extern PyMethodDef set_config_value_def;
extern PyMethodDef optimization_completions_def;
extern PyMethodDef valid_config_keys_def;
extern PyMethodDef valid_format_keys_def;

}  // namespace brisel::kiln::config
