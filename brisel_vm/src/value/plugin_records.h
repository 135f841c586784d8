// The records of the native plugin interface that standalone values carry:
// a plugin call's result, the four object callbacks of a plugin module, the
// shared record of a loaded plugin library, and the shared namespace of a
// native module. Plain C layouts: they cross the plugin boundary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

extern "C" {

// 24 bytes, returned by value.
struct PluginResult {
  std::uint64_t value;
  std::uint32_t status;  // 0 ok, 0x45584954 exit, else error
  std::uint32_t flags;   // bit 0 object handle, bit 1 host-built
  const char* message;
};

// In descriptor order; any may be null.
struct ObjectCallbacks {
  PluginResult (*call_method)(std::uint64_t handle, const char* name, const std::uint64_t* args, std::size_t nargs);
  PluginResult (*get_attr)(std::uint64_t handle, const char* name);
  void (*drop)(std::uint64_t handle);
  std::uint32_t (*has_method)(std::uint64_t handle, const char* name);
};

}  // extern "C"

static_assert(sizeof(PluginResult) == 24);
static_assert(sizeof(ObjectCallbacks) == 32);

// A loaded plugin library: {strong, weak, dlopen handle}. Shared by the
// host's registry, plugin functions and every plugin object made from it;
// the last strong release calls dlclose (a null handle is not closed).
struct PluginLibrary {
  void* dl_handle;
};
// A new record with one strong reference.
PluginLibrary* plugin_library_new(void* dl_handle);
void plugin_library_retain(PluginLibrary* lib);
void plugin_library_release(PluginLibrary* lib);

// The shared namespace of a native module: names to values behind a borrow
// flag, with a single-threaded count.
struct NativeNamespace {
  std::int64_t borrow = 0;
  std::uint64_t count = 1;
  hash::OrderedMap<std::string, PureValue> entries;  // owns one reference per value
};
NativeNamespace* native_namespace_new();
void native_namespace_retain(NativeNamespace* ns);
// Drops one count; the last one clears and frees the namespace.
void native_namespace_release(NativeNamespace* ns);
// Takes the entries out and releases their values. A namespace borrowed at
// that moment is a fatal internal error.
void clear_module_namespace(NativeNamespace& ns);

}  // namespace brisel::standalone
