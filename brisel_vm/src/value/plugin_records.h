// The records of the native plugin interface that standalone values carry:
// a plugin call's result and the four object callbacks of a plugin module
// (their C layouts are in host/plugin_abi.h), the shared record of a loaded
// plugin library, and the shared namespace of a native module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brisel_core/src/hash/ordered_map.h"
#include "brisel_vm/src/host/plugin_abi.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

// A loaded plugin library: {strong, weak, dlopen handle, descriptor}.
// Shared by the host's registry, plugin functions and every plugin object
// made from it; the last strong release calls dlclose (a null handle is not
// closed) and then gives up the descriptor as close_plugin_library says.
struct PluginLibrary {
  void* dl_handle;
  int fd;  // the file the library was loaded through, or -1
};
// A new record with one strong reference.
PluginLibrary* plugin_library_new(void* dl_handle, int fd = -1);
// Closes a library loaded through "/proc/self/fd/N" of `fd`. The dynamic
// loader knows a library by that name for as long as it stays mapped, and
// would hand it out again for the same name: so the descriptor (and with
// it the number) is closed only once the library is gone, and kept for the
// life of the process when closing left it mapped.
void close_plugin_library(void* dl_handle, int fd);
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
