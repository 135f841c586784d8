// Configuration values with the layer that set them: the ConfigSource
// enumeration and the ConfigValue record, both Python classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::config {

// The layers in rising precedence. Nothing compares them: the manager
// applies layers in call order.
enum class ConfigSource : std::uint8_t { Default = 0, File = 1, Env = 2, Cli = 3 };

PyTypeObject* type_object_ConfigSource();
PyTypeObject* type_object_ConfigValue();

// The one object of `source` (borrowed; it lives for the process), or null
// with the error set.
PyObject* config_source_object(ConfigSource source);

// A new ConfigValue holding `value` (borrowed; one reference is taken), or
// null with the error set.
PyObject* make_config_value(PyObject* value, ConfigSource source, std::optional<std::string> detail);

}  // namespace brisel::kiln::config
