// Opening a native plugin library, checking its descriptor and recording
// what it offers in the import loader's registry. The order of the checks
// is part of the interface (each has its message); from the dlopen on, a
// failure closes the library again, so no handle outlives a failed load.
// Runs on the importing thread with the interpreter lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_vm/src/host/plugin_registry.h"
#include "brisel_vm/src/value/pure_error.h"
#include "brisel_vm/src/value/plugin_records.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

// What a load gives: the module's attributes in descriptor order, then one
// entry per function whose value is a str holding the function's registered
// name; and a new empty namespace. Owns one reference per value and one
// count of the namespace.
struct LoadedPlugin {
  std::string module_name;
  hash::OrderedMap<std::string, PureValue> attrs;
  NativeNamespace* ns = nullptr;

  LoadedPlugin() = default;
  LoadedPlugin(LoadedPlugin&& o) noexcept;
  LoadedPlugin& operator=(LoadedPlugin&&) = delete;
  ~LoadedPlugin();
};

PureResult<LoadedPlugin> load_native_plugin(PluginRegistry& registry, std::string_view path, std::string_view name);

// The value unless it is non-scalar without the host-built flag (bit 0).
PureResult<PureValue> check_plugin_attr_value(PureValue value, std::uint32_t flags, std::string_view attr,
                                              std::string_view import_name);

}  // namespace brisel::standalone
