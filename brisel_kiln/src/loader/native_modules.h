// The native plugin side of the import loader: the registry of loaded
// plugins a loader owns and the import of a module served by a native
// plugin library ("http"). The plugin host fills both; until it exists the
// registry is empty and every native import fails as when no plugin
// library can be found.
#pragma once

#include <string_view>

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::loader {

// The import loader's record of loaded native plugins, created empty with
// the loader and shared with what it loads.
struct PluginRegistry {};

// A `ModuleNamespace` of the plugin module `name`, or null with the Python
// error set: FileNotFoundError "native plugin '{}' not found (looked in
// $BRISEL_STDLIB_PATH and the brisel package directory)" naming the
// library file.
PyObject* import_native_module(PluginRegistry& registry, std::string_view name);

}  // namespace brisel::kiln::loader
