// The native plugin side of the import loader: the registry of loaded
// plugins a loader owns (brisel_vm/src/host/plugin_registry.h) and the
// import of a module served by a native plugin library ("http"): the
// library file is searched, loaded and checked by the plugin host, and its
// module becomes a `ModuleNamespace` of Python objects.
#pragma once

#include <string_view>

#include "brisel_vm/src/host/plugin_registry.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::loader {

using PluginRegistry = standalone::PluginRegistry;

// A `ModuleNamespace` of the plugin module `name`, or null with the Python
// error set. The file "libbrisel_{name}.so" is looked for in the
// BRISEL_STDLIB_PATH directories, then in the directory of the `brisel`
// package; none holds it: FileNotFoundError "native plugin '{}' not found
// (looked in $BRISEL_STDLIB_PATH and the brisel package directory)" naming
// the file. A failed load is a RuntimeError with the host's text; module
// functions become NativePluginFn objects, other attributes their Python
// values.
PyObject* import_native_module(PluginRegistry& registry, std::string_view name);

}  // namespace brisel::kiln::loader
