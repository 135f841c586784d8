/*
 * Turns a native plugin library into a module namespace that Python code can read.
 * import_native_module finds the library file, has the plugin host load it into the caller's
 * registry, and walks the loaded attributes. A string that begins with the plugin key prefix
 * stands for a function and becomes a callable object; other values are converted to Python
 * objects. The first failure ends the import with a Python error, so no half-filled namespace is
 * handed out.
 */
#include "brisel_kiln/src/loader/native_modules.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel_core/src/loader/resolve.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/loader/module_namespace.h"
#include "brisel_kiln/src/loader/py_ref.h"
#include "brisel_kiln/src/vm/py_interop/plugin_objects.h"
#include "brisel_kiln/src/vm/py_interop/plugin_values.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_vm/src/host/plugin_loader.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::kiln::loader {
namespace native_detail {

namespace standalone = brisel::standalone;

// Returns null in every case, so a caller can raise and leave in one statement. When the message
// itself cannot be made, the error from making it stays set instead.
PyObject* raise_text(PyObject* type, const std::string& text) {
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg) {
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
  }
  return nullptr;
}

// The directory of the `brisel` package, when it imports and names a file.
std::optional<std::string> package_dir() {
  Ref package(PyImport_ImportModule("brisel"));
  Ref file(package ? PyObject_GetAttrString(package.get(), "__file__") : nullptr);
  // Covers a failed import, a missing `__file__` and one that is not a str, such as None. The
  // error is cleared because the package directory is just one more place to search.
  if (!file || !PyUnicode_Check(file.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  const char* text = PyUnicode_AsUTF8(file.get());
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::string path(text);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // "/opt/brisel/__init__.py" gives "/opt/brisel"; a file directly under the root gives "/" rather
  // than an empty string.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file is accepted; a failed stat counts as
  // not found.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> find_library(const std::string& file) {
  std::vector<std::string> dirs = brisel::loader::stdlib_search_dirs();
  // Added last, so a file of the same name in an earlier directory wins.
  if (std::optional<std::string> dir = package_dir()) dirs.push_back(std::move(*dir));
  for (const std::string& dir : dirs) {
    std::string path = dir.empty() || dir.back() == '/' ? dir + file : dir + "/" + file;
    if (is_regular_file(path)) return path;
  }
  return std::nullopt;
}

// The function a "__plugin::{module}::{function}" reference names: its whole
// name (what the plugin is called with) and the part shown, after the last
// "::".
struct FunctionNames {
  std::string call;
  std::string shown;
};
FunctionNames function_names(std::string_view key) {
  // For "__plugin::http::client::get" the module part "http" is cut off: `call` is "client::get"
  // and `shown` is "get". Both are copied, so they outlive the key.
  std::string_view rest = key.substr(standalone::kPluginKeyPrefix.size());
  const std::size_t module_end = rest.find("::");
  const std::string_view whole = module_end == std::string_view::npos ? rest : rest.substr(module_end + 2);
  const std::size_t last = key.rfind("::");
  return {std::string(whole), std::string(key.substr(last + 2))};
}

// The Python object of a plain attribute value (borrowed).
PyObject* attr_object(standalone::PureValue v) {
  std::optional<vm::Value> vm = vm::pure_value_to_py(v);
  if (!vm) return nullptr;
  PyObject* obj = vm::value_to_py(*vm);
  // Released only after the conversion, which still reads the value.
  vm::value_release(*vm);
  return obj;
}

}  // namespace native_detail

PyObject* import_native_module(PluginRegistry& registry, std::string_view name) {
  namespace d = native_detail;
  const std::string file = "libbrisel_" + std::string(name) + ".so";
  std::optional<std::string> path = d::find_library(file);
  if (!path) {
    return d::raise_text(PyExc_FileNotFoundError,
                         "native plugin '" + file +
                             "' not found (looked in $BRISEL_STDLIB_PATH and the brisel package directory)");
  }
  standalone::PureResult<standalone::LoadedPlugin> loaded = standalone::load_native_plugin(registry, *path, name);
  if (!loaded) return d::raise_text(PyExc_RuntimeError, loaded.error().fmt());
  // Asked after the load, since the load works on this same registry. Without an entry the
  // functions get default callbacks and an empty library reference.
  std::optional<standalone::PluginModuleEntry> module = standalone::lookup_plugin_module(registry, name);
  const standalone::ObjectCallbacks callbacks = module ? module->callbacks : standalone::ObjectCallbacks{};

  bind::ObjectsByName attrs;
  for (const auto& [attr, value] : loaded->attrs) {
    PyObject* obj = nullptr;
    // The tag is tested first, because str_block is meant for string values only.
    const bool reference = value.has_tag(standalone::PureTag::Str) &&
                           standalone::str_block(value)->view().starts_with(standalone::kPluginKeyPrefix);
    if (reference) {
      const std::string_view key = standalone::str_block(value)->view();
      standalone::PluginCallFn call = standalone::lookup_plugin_function(registry, key);
      if (!call) {
        // A function without a call pointer fails the whole import instead of being left out of
        // the namespace.
        return d::raise_text(PyExc_RuntimeError, "plugin '" + std::string(name) + "': missing call pointer for '" +
                                                     std::string(key) + "'");
      }
      d::FunctionNames names = d::function_names(key);
      obj = vm::new_native_plugin_fn(std::move(names.shown), std::move(names.call), call, callbacks,
                                     module ? module->library : standalone::LibraryRef());
    } else {
      obj = d::attr_object(value);
    }
    if (!obj) return nullptr;
    auto [it, fresh] = attrs.emplace(attr, obj);
    // When an attribute name comes twice, the later object stays and the earlier one is released.
    if (!fresh) bind::release_object(std::exchange(it->second, obj));
  }
  return new_module_namespace(std::string(name), std::move(attrs));
}

}  // namespace brisel::kiln::loader
