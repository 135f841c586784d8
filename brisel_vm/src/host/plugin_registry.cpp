/*
 * Builds the registered names of plugin functions and looks up modules and functions under a
 * shared borrow.
 */
#include "brisel_vm/src/host/plugin_registry.h"

#include "brisel_vm/src/collections/borrow.h"

namespace brisel::standalone {

std::string plugin_function_key(std::string_view module, std::string_view function) {
  std::string key(kPluginKeyPrefix);
  key.append(module).append("::").append(function);
  return key;
}

std::optional<PluginModuleEntry> lookup_plugin_module(PluginRegistry& registry, std::string_view module) {
  SharedBorrow shared(registry.borrow);
  auto it = registry.modules.find(module);
  if (it == registry.modules.end()) return std::nullopt;
  // Copying the entry retains its library, so the caller's reference outlives the borrow.
  return it->second;
}

PluginCallFn lookup_plugin_function(PluginRegistry& registry, std::string_view key) {
  SharedBorrow shared(registry.borrow);
  auto it = registry.functions.find(key);
  // The pointer carries no library reference, unlike a module entry.
  return it == registry.functions.end() ? nullptr : it->second;
}

}  // namespace brisel::standalone
