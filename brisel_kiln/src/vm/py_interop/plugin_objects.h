// The Python classes of native plugins: NativePluginFn (one module function
// of a plugin), NativePluginObject (one object a plugin made, owning one
// reference to its word) and NativePluginBoundMethod (a method of such an
// object, bound by attribute access), and the two calls into a plugin that
// release the interpreter lock around the plugin's own code. None of the
// classes can be instantiated from Python: the import of a plugin module
// makes the functions, value_from_plugin the objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_vm/src/host/plugin_registry.h"
#include "brisel_vm/src/value/pure_value.h"

struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::vm {

PyTypeObject* type_object_NativePluginFn();
PyTypeObject* type_object_NativePluginObject();
PyTypeObject* type_object_NativePluginBoundMethod();

// A new NativePluginFn shown as `name` that calls the plugin with
// `call_name` (the whole function name, "::" and all), or null with the
// Python error set.
PyObject* new_native_plugin_fn(std::string name, std::string call_name, standalone::PluginCallFn call,
                               const standalone::ObjectCallbacks& callbacks, standalone::LibraryRef library);

// A new NativePluginObject taking over `word`'s reference (released when
// the object cannot be made), or null with the Python error set.
PyObject* new_native_plugin_object(standalone::PureValue word);

// The word a NativePluginObject holds (borrowed), or nothing when `obj` is
// not one; the Python error is set only when its state cannot be read.
std::optional<standalone::PureValue> native_plugin_object_word(PyObject* obj);

// The class's type object once it exists (null before, when no instance can
// exist either). The class is final, so an object is a NativePluginObject
// exactly when its type is this one: one load and one compare, for paths
// that meet objects of every kind.
extern std::atomic<const PyTypeObject*> native_plugin_object_type;
inline bool is_native_plugin_object_type(const PyTypeObject* type) {
  return type == native_plugin_object_type.load(std::memory_order_relaxed);
}

// The plugin calls with the interpreter lock released (the calling thread
// holds it): an error comes back as its display text, made before the lock
// is taken again. Nothing touches a Python object meanwhile.
brisel::Result<standalone::PureValue, std::string> plugin_get_attr_nogil(
    std::uint64_t handle, decltype(standalone::ObjectCallbacks::get_attr) get, std::string_view name,
    const standalone::ObjectCallbacks& callbacks, const standalone::LibraryRef& library);
brisel::Result<standalone::PureValue, std::string> call_plugin_method_nogil(
    std::uint64_t handle, decltype(standalone::ObjectCallbacks::call_method) call, std::string_view name,
    std::span<const standalone::PureValue> args, const standalone::ObjectCallbacks& callbacks,
    const standalone::LibraryRef& library);

}  // namespace brisel::kiln::vm
