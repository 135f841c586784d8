// Calling into a loaded native plugin: module functions, object methods and
// object attributes, and the reading of the result record every such call
// returns. The callers release the interpreter lock around these calls; they
// touch no registry, only their own copies and the library's atomic counts,
// so they may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "brisel_vm/src/host/plugin_abi.h"
#include "brisel_vm/src/host/plugin_registry.h"
#include "brisel_vm/src/value/pure_error.h"
#include "brisel_vm/src/value/pure_value.h"

namespace brisel::standalone {

// The result record as a value (its reference the caller's) or an error:
// the exit request for the EXIT status, a plain error for any other status,
// a new plugin object for the object-handle flag, the word for the
// host-built flag, a scalar as it is; a non-scalar word without a flag is
// refused.
PureResult<PureValue> plugin_result_to_value(const PluginResult& result, const ObjectCallbacks& callbacks,
                                             const LibraryRef& library);

// `args` are lent: the plugin gets a copy of the words for the call only.
PureResult<PureValue> plugin_call_function(PluginCallFn call, std::string_view name, std::span<const PureValue> args,
                                           const ObjectCallbacks& callbacks, const LibraryRef& library);
PureResult<PureValue> plugin_call_method(std::uint64_t handle, decltype(ObjectCallbacks::call_method) call,
                                         std::string_view name, std::span<const PureValue> args,
                                         const ObjectCallbacks& callbacks, const LibraryRef& library);
PureResult<PureValue> plugin_get_attr(std::uint64_t handle, decltype(ObjectCallbacks::get_attr) get,
                                      std::string_view name, const ObjectCallbacks& callbacks,
                                      const LibraryRef& library);
// Runs with the interpreter lock held. A name with a NUL byte is false
// without a call.
bool plugin_has_method(std::uint64_t handle, decltype(ObjectCallbacks::has_method) has, std::string_view name);

// The parts of a plugin object word: its handle, its module's callbacks and
// a new reference to its library; nothing for any other word.
struct PluginObjectParts {
  std::uint64_t handle = 0;
  ObjectCallbacks callbacks{};
  LibraryRef library;
};
std::optional<PluginObjectParts> plugin_object_parts(PureValue v);

}  // namespace brisel::standalone
