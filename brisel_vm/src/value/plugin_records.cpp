/*
 * Manages two shared records: a plugin library, counted through the value block helpers, and a
 * module namespace with a plain count. In both, the last release tears down the contents before
 * the memory goes.
 */
#include "brisel_vm/src/value/plugin_records.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/value/fatal.h"

namespace brisel::standalone {

PluginLibrary* plugin_library_new(void* dl_handle, int fd) {
  auto* lib = static_cast<PluginLibrary*>(value::block_allocate(sizeof(PluginLibrary)));
  lib->dl_handle = dl_handle;
  lib->fd = fd;
  return lib;
}

void close_plugin_library(void* dl_handle, int fd) {
  if (dl_handle) (void)::dlclose(dl_handle);
  // A negative number means there is no descriptor, so there is nothing to probe or close.
  if (fd < 0) return;
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOLOAD loads nothing and succeeds only for a library that is still mapped. Success adds a
  // loader reference, which the dlclose below gives back.
  if (void* still = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    (void)::dlclose(still);
    return;  // still mapped: the number stays taken
  }
  (void)::close(fd);
}

void plugin_library_retain(PluginLibrary* lib) { value::block_retain(lib); }

void plugin_library_release(PluginLibrary* lib) {
  if (!lib || !value::block_release_strong(lib)) return;
  close_plugin_library(lib->dl_handle, lib->fd);
  value::block_finish(lib);
}

NativeNamespace* native_namespace_new() { return new NativeNamespace(); }

void native_namespace_retain(NativeNamespace* ns) { ++ns->count; }

void native_namespace_release(NativeNamespace* ns) {
  if (!ns || --ns->count != 0) return;
  clear_module_namespace(*ns);
  delete ns;
}

void clear_module_namespace(NativeNamespace& ns) {
  if (ns.borrow != 0) value::fatal_abort("module namespace is borrowed while being cleared");
  // Move the entries out first: a released value may reach this namespace.
  hash::OrderedMap<std::string, PureValue> taken = std::move(ns.entries);
  // A moved-from map has no promised contents, so it is emptied explicitly.
  ns.entries.clear();
  for (const auto& entry : taken) decref(entry.second);
}

}  // namespace brisel::standalone
