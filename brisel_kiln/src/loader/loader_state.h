// The native state of an `ImportLoader`, shared by the loader's call
// (import_loader.cpp) and the loading steps it hands resolved modules to
// (module_loading.cpp, native_modules.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brisel_kiln/src/bind/objects_by_name.h"
#include "brisel_kiln/src/loader/native_modules.h"
#include "brisel_kiln/src/vm/frame/globals.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::loader {

struct LoaderState {
  // The interpreter's extension-module suffix, read once at construction.
  std::string ext_suffix;
  // The program's globals: selective and wild imports write here, the
  // caller directory is read from META. A loader made from a GlobalsProxy
  // holds a share; the host's own loader only watches the map, which holds
  // the loader under "import" and would otherwise never be given back.
  std::shared_ptr<vm::Globals> owned_globals;
  std::weak_ptr<vm::Globals> watched_globals;
  // The module cache: canonical path, import name, or "natmod::{name}".
  // Entries stay until the loader goes.
  bind::ObjectsByName modules;
  std::shared_ptr<PluginRegistry> plugin_registry;
  PyObject* policy = nullptr;      // owned, may be null
  PyObject* brs_loader = nullptr;  // owned, may be null
  PyObject* context = nullptr;     // owned, may be null
  // The struct registry id that goes with `globals`, handed on unchanged.
  std::uint64_t globals_tag = 0;
  bool verbose = false;

  LoaderState() = default;
  LoaderState(LoaderState&& o) noexcept;
  LoaderState(const LoaderState&) = delete;
  LoaderState& operator=(const LoaderState&) = delete;
  ~LoaderState();

  // The map, or null once a watched map is gone.
  std::shared_ptr<vm::Globals> globals() const {
    return owned_globals ? owned_globals : watched_globals.lock();
  }
  // The map, or null with RuntimeError set once a watched map is gone.
  std::shared_ptr<vm::Globals> live_globals() const;

  // The optional Python references; the module cache and the plugin
  // registry are not visited (they hold no references back to the loader's
  // cycle), nor the globals, which their owner visits.
  int traverse(int (*visit)(PyObject*, void*), void* arg) const;
  // Drops the optional references; the globals stay with their owner.
  void clear();
};

}  // namespace brisel::kiln::loader
