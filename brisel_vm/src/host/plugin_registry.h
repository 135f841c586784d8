// The record of the native plugins one import loader has loaded: which
// library files are open, the call pointer of every module function by its
// registered name, and each module's object callbacks. A load borrows it
// exclusively and a lookup shares it (the loader is bound to one thread, so
// a conflict is an internal fault).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "brisel_core/src/common/text.h"
#include "brisel_vm/src/host/plugin_abi.h"
#include "brisel_vm/src/value/plugin_records.h"

namespace brisel::standalone {

using PluginCallFn = PluginResult (*)(const char* name, const std::uint64_t* args, std::size_t nargs);

// One strong reference of a loaded library, released when it goes.
class LibraryRef {
 public:
  LibraryRef() = default;
  // Adopts the reference `lib` carries (may be null).
  explicit LibraryRef(PluginLibrary* lib) : lib_(lib) {}
  LibraryRef(const LibraryRef& o) : lib_(o.lib_) {
    if (lib_) plugin_library_retain(lib_);
  }
  LibraryRef(LibraryRef&& o) noexcept : lib_(std::exchange(o.lib_, nullptr)) {}
  LibraryRef& operator=(LibraryRef o) noexcept {
    std::swap(lib_, o.lib_);
    return *this;
  }
  ~LibraryRef() { plugin_library_release(lib_); }
  PluginLibrary* get() const { return lib_; }
  // A new reference for a holder that releases it itself (a value block).
  PluginLibrary* share() const {
    if (lib_) plugin_library_retain(lib_);
    return lib_;
  }
  explicit operator bool() const { return lib_ != nullptr; }

 private:
  PluginLibrary* lib_ = nullptr;
};

// What a module offers its objects: the callbacks and the library they live in.
struct PluginModuleEntry {
  ObjectCallbacks callbacks{};
  LibraryRef library;
};

struct PluginRegistry {
  std::int64_t borrow = 0;
  // Canonical path of a library file -> the library.
  std::unordered_map<std::string, LibraryRef, TextHash, std::equal_to<>> loaded;
  // "__plugin::" + module + "::" + function -> the module's call pointer.
  std::unordered_map<std::string, PluginCallFn, TextHash, std::equal_to<>> functions;
  // Module name -> its callbacks and library.
  std::unordered_map<std::string, PluginModuleEntry, TextHash, std::equal_to<>> modules;
};

// The registered name of a module function.
std::string plugin_function_key(std::string_view module, std::string_view function);
inline constexpr std::string_view kPluginKeyPrefix = "__plugin::";

// The module's callbacks and a new library reference, or nothing.
std::optional<PluginModuleEntry> lookup_plugin_module(PluginRegistry& registry, std::string_view module);
// The call pointer of a registered function, or null.
PluginCallFn lookup_plugin_function(PluginRegistry& registry, std::string_view key);

}  // namespace brisel::standalone
