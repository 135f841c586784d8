/*
 * Carries a call from the interpreter to a plugin's C function pointers and turns the answer back
 * into a value or an error. Function calls, method calls and attribute reads first make a
 * NUL-terminated name, then call through the given pointer, and pass the returned record to one
 * shared decoder. That decoder needs the module's callbacks and library because an answer may be
 * an object handle, which becomes a new plugin object holding both.
 */
#include "brisel_vm/src/host/plugin_calls.h"

#include <string>
#include <vector>

#include "brisel_core/src/common/text.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace plugin_calls_detail {

// A NUL-terminated copy of the name, or nothing when it holds a NUL byte.
std::optional<std::string> c_name(std::string_view name) {
  // A C string ends at its first NUL, so "a\0b" would reach the plugin as "a" and could select a
  // different member.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// The call's own copy of the argument words. With no arguments the pointer
// is still not null (it is never read).
struct ArgCopy {
  std::vector<std::uint64_t> words;
  std::uint64_t none = 0;
  explicit ArgCopy(std::span<const PureValue> args) {
    words.reserve(args.size());
    // Only the bits are copied and no count is raised, so the caller's references must outlast the
    // plugin call.
    for (PureValue v : args) words.push_back(v.bits);
  }
  const std::uint64_t* data() const { return words.empty() ? &none : words.data(); }
  std::size_t size() const { return words.size(); }
};

}  // namespace plugin_calls_detail

PureResult<PureValue> plugin_result_to_value(const PluginResult& result, const ObjectCallbacks& callbacks,
                                             const LibraryRef& library) {
  if (result.status == BRISEL_PLUGIN_STATUS_EXIT) {
    // The low 32 bits are read as signed: a value of 0xFFFFFFFF gives exit code -1.
    return unexpected(PureVmError::exit(static_cast<std::int32_t>(static_cast<std::uint32_t>(result.value))));
  }
  if (result.status != 0) {
    if (!result.message) {
      return unexpected(PureVmError::runtime("plugin error (code " + std::to_string(result.status) + ")"));
    }
    return unexpected(PureVmError::runtime(to_valid_utf8(result.message)));
  }
  // This flag is tested first, since the value is then the plugin's own handle and must not be
  // read as a value word; it wins even if both flags are set. share() adds the library reference
  // that the new object takes over.
  if (result.flags & BRISEL_RESULT_OBJECT_HANDLE) return make_plugin_object(result.value, callbacks, library.share());
  const PureValue v = PureValue::from_bits(result.value);
  if (result.flags & BRISEL_RESULT_HOST_BUILT) return v;
  if (v.is_float() || static_cast<unsigned>(v.tag()) <= 3) return v;
  return unexpected(PureVmError::runtime("plugin returned a non-scalar value without the host-builder flag"));
}

PureResult<PureValue> plugin_call_function(PluginCallFn call, std::string_view name, std::span<const PureValue> args,
                                           const ObjectCallbacks& callbacks, const LibraryRef& library) {
  std::optional<std::string> text = plugin_calls_detail::c_name(name);
  if (!text) return unexpected(PureVmError::runtime("plugin function name contains null byte"));
  const plugin_calls_detail::ArgCopy copy(args);
  const PluginResult r = call(text->c_str(), copy.data(), copy.size());
  return plugin_result_to_value(r, callbacks, library);
}

// `call` is used without a null test, and a module may leave its callbacks null, so the caller
// must check first.
PureResult<PureValue> plugin_call_method(std::uint64_t handle, decltype(ObjectCallbacks::call_method) call,
                                         std::string_view name, std::span<const PureValue> args,
                                         const ObjectCallbacks& callbacks, const LibraryRef& library) {
  std::optional<std::string> text = plugin_calls_detail::c_name(name);
  if (!text) return unexpected(PureVmError::runtime("method name contains null byte"));
  const plugin_calls_detail::ArgCopy copy(args);
  const PluginResult r = call(handle, text->c_str(), copy.data(), copy.size());
  return plugin_result_to_value(r, callbacks, library);
}

PureResult<PureValue> plugin_get_attr(std::uint64_t handle, decltype(ObjectCallbacks::get_attr) get,
                                      std::string_view name, const ObjectCallbacks& callbacks,
                                      const LibraryRef& library) {
  std::optional<std::string> text = plugin_calls_detail::c_name(name);
  if (!text) return unexpected(PureVmError::runtime("attribute name contains null byte"));
  const PluginResult r = get(handle, text->c_str());
  return plugin_result_to_value(r, callbacks, library);
}

bool plugin_has_method(std::uint64_t handle, decltype(ObjectCallbacks::has_method) has, std::string_view name) {
  std::optional<std::string> text = plugin_calls_detail::c_name(name);
  return text && has(handle, text->c_str()) != 0;
}

std::optional<PluginObjectParts> plugin_object_parts(PureValue v) {
  if (!is_extended_kind(v, kExtendedPluginObject)) return std::nullopt;
  const auto* block = static_cast<const PluginObjectBlock*>(v.payload());
  PluginObjectParts parts;
  parts.handle = block->handle;
  parts.callbacks = block->callbacks;
  if (block->library) {
    // LibraryRef adopts a reference without counting it, so one is added first; otherwise its
    // destructor would release the reference the block still owns.
    plugin_library_retain(block->library);
    parts.library = LibraryRef(block->library);
  }
  return parts;
}

}  // namespace brisel::standalone
