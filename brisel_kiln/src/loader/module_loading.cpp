/*
 * Turns a resolved path or a Python module name into the object an import returns.
 * load_resolved_module chooses by kind: source files go to the `brs_loader` callable, Python and
 * extension files are executed here, and packages are read through their lib.toml before their
 * entry file goes to the same callable. Modules that come from Python pass through
 * namespace_of_module, which runs the extension hook and then wraps their public attributes. The
 * LoaderState is only read; caching is left to the caller. Failures return null or false with the
 * Python error set.
 */
#include "brisel_kiln/src/loader/module_loading.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/config/toml_read.h"
#include "brisel_kiln/src/loader/extension_context.h"
#include "brisel_kiln/src/loader/loader_state.h"
#include "brisel_kiln/src/loader/module_namespace.h"
#include "brisel_kiln/src/loader/py_ref.h"
#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"

namespace brisel::kiln::loader {
namespace loading_detail {

using brisel::loader::ModuleKind;

// Paths and names reach Python as str; bytes that are not UTF-8 become U+FFFD.
PyObject* text(std::string_view s) { return bind::lossy_str(s); }
PyObject* raise_text(PyObject* type, const std::string& message) { return bind::raise_lossy(type, message); }

// The hook runs first, so attributes it adds to the module are among those collected for the
// namespace, and a failing hook stops the import.
PyObject* namespace_of_module(const LoaderState& loader, PyObject* module, std::string name) {
  if (!run_extension_hook(loader, module)) return nullptr;
  if (!PyModule_Check(module)) return bind::raise_type_mismatch(module, "PyModule", nullptr);
  bind::ObjectsByName attrs;
  if (!module_public_attrs(module, attrs)) return nullptr;
  return new_module_namespace(std::move(name), std::move(attrs));
}

// A Python or extension file, executed as a module entered in sys.modules
// under its private key; a module whose execution fails leaves no entry.
PyObject* load_python_file(const LoaderState& loader, const std::string& path, std::string_view name) {
  Ref util(PyImport_ImportModule("importlib.util"));
  if (!util) return nullptr;
  // For name "util" and path "/a/util.py" the key is "_brisel_local.util./a/util.py". The path
  // keeps two files of the same name apart, and the prefix keeps both from standing in for a
  // Python module called "util".
  Ref key(text(fmt::format("_brisel_local.{}.{}", name, path)));
  Ref path_text(text(path));
  if (!key || !path_text) return nullptr;
  Ref spec(PyObject_CallMethod(util.get(), "spec_from_file_location", "OO", key.get(), path_text.get()));
  if (!spec) return nullptr;
  // importlib answers None, without an error, when it has no loader for the file's suffix, so the
  // error has to be raised here.
  if (spec.get() == Py_None) return raise_text(PyExc_FileNotFoundError, fmt::format("cannot load module from '{}'", path));
  Ref module(PyObject_CallMethod(util.get(), "module_from_spec", "O", spec.get()));
  if (!module) return nullptr;
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // Entered before execution, as Python's own import does, so that code in the file which looks
  // its module up in sys.modules finds it.
  if (PyObject_SetItem(modules, key.get(), module.get()) < 0) return nullptr;
  Ref spec_loader(PyObject_GetAttrString(spec.get(), "loader"));
  Ref done(spec_loader ? PyObject_CallMethod(spec_loader.get(), "exec_module", "O", module.get()) : nullptr);
  if (!done) {
    // The error is set aside while the entry is removed, since that call must not run with an
    // error pending. The removal may fail, for instance if the file deleted its own entry; that is
    // ignored and the first error is raised.
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_DelItem(modules, key.get()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
    return nullptr;
  }
  return namespace_of_module(loader, module.get(), std::string(name));
}

// An absent `include` returns the entry module as it is; an empty one returns a namespace with no
// attributes.
struct Manifest {
  std::string entry = "main.brs";
  std::optional<std::vector<std::string>> include;
};

// lib.toml's `lib.entry` and `lib.exports.include`; keys of another type
// count as absent, non-str entries of `include` are skipped.
Manifest read_manifest(const toml::table& table) {
  Manifest m;
  const toml::table* lib = table.get_as<toml::table>("lib");
  if (!lib) return m;
  if (const auto* entry = lib->get_as<std::string>("entry")) m.entry = entry->get();
  const toml::table* exports = lib->get_as<toml::table>("exports");
  const toml::array* include = exports ? exports->get_as<toml::array>("include") : nullptr;
  if (!include) return m;
  // Made present before the loop, so a list that is empty or holds no strings still counts as an
  // export list.
  m.include.emplace();
  for (const toml::node& item : *include) {
    if (const auto* s = item.as_string()) m.include->push_back(s->get());
  }
  return m;
}

PyObject* load_package(const LoaderState& loader, const std::string& path, std::string_view name) {
  const std::string manifest_path = path + "/lib.toml";
  auto source = config::read_utf8_file(manifest_path);
  if (!source) {
    return raise_text(PyExc_FileNotFoundError, fmt::format("cannot read {}: {}", manifest_path, source.error()));
  }
  auto table = config::parse_toml(*source);
  if (!table) return raise_text(PyExc_ValueError, fmt::format("invalid lib.toml in '{}': {}", name, table.error()));
  const Manifest manifest = read_manifest(*table);
  const std::string package_dir = brisel::loader::canonical_path(path).value_or(path);
  // An entry that starts with "/" is taken as it is; it still has to pass the check that it lies
  // within the package.
  const std::string joined =
      !manifest.entry.empty() && manifest.entry.front() == '/' ? manifest.entry : path + "/" + manifest.entry;
  const std::optional<std::string> entry = brisel::loader::canonical_path(joined);
  if (!entry) {
    return raise_text(PyExc_FileNotFoundError,
                      fmt::format("package '{}': entry point '{}' not found in {}", name, manifest.entry, path));
  }
  // Canonical paths: a link inside the package that points out of it
  // escapes as much as "../".
  if (!brisel::loader::path_is_within(*entry, package_dir)) {
    return raise_text(PyExc_ValueError,
                      fmt::format("package '{}': entry point '{}' escapes package directory", name, manifest.entry));
  }
  Ref module(call_brs_loader(loader.brs_loader, *entry, name));
  if (!module) return nullptr;
  if (!manifest.include) return module.release();
  bind::ObjectsByName attrs;
  for (const std::string& attr : *manifest.include) {
    Ref attr_text(text(attr));
    PyObject* value = attr_text ? PyObject_GetAttr(module.get(), attr_text.get()) : nullptr;
    // A listed name that the module does not have is left out of the namespace and does not fail
    // the import.
    if (!value) {
      PyErr_Clear();
      continue;
    }
    auto [it, fresh] = attrs.emplace(attr, value);
    // A name listed twice keeps the later value, and the reference of the earlier one is released.
    if (!fresh) bind::release_object(std::exchange(it->second, value));
  }
  return new_module_namespace(std::string(name), std::move(attrs));
}

}  // namespace loading_detail

using namespace loading_detail;

PyObject* load_resolved_module(const LoaderState& loader, const std::string& path, ModuleKind kind,
                               std::string_view name) {
  switch (kind) {
    case ModuleKind::Source:
      return call_brs_loader(loader.brs_loader, path, name);
    case ModuleKind::PythonFile:
    case ModuleKind::Extension:
      return load_python_file(loader, path, name);
    case ModuleKind::Package:
      return load_package(loader, path, name);
  }
  // Reached only when `kind` holds a value outside the enumeration, since each case above returns.
  PyErr_SetString(PyExc_SystemError, "unknown module kind");
  return nullptr;
}

PyObject* import_python_module(const LoaderState& loader, std::string_view name) {
  Ref importlib(PyImport_ImportModule("importlib"));
  if (!importlib) return nullptr;
  Ref name_text(text(name));
  if (!name_text) return nullptr;
  Ref module(PyObject_CallMethod(importlib.get(), "import_module", "O", name_text.get()));
  if (!module) return nullptr;
  // import_module returns the innermost module, so the namespace takes the last part of the name:
  // "os.path" becomes "path", and "json" stays "json".
  std::size_t dot = name.rfind('.');
  return namespace_of_module(loader, module.get(),
                             std::string(dot == std::string_view::npos ? name : name.substr(dot + 1)));
}

// True also covers a module that is no extension: a missing `__brisel_extension__`, or one that is
// not a dict, means there is nothing to run. False means an error is set.
bool run_extension_hook(const LoaderState& loader, PyObject* module) {
  Ref info(PyObject_GetAttrString(module, "__brisel_extension__"));
  if (!info) {
    PyErr_Clear();
    return true;
  }
  if (info.get() == Py_None || !PyDict_Check(info.get())) return true;
  Ref extensions_module(PyImport_ImportModule("brisel.extensions"));
  if (!extensions_module) return false;
  Ref mirror;
  Ref tracking;
  if (loader.context) {
    mirror = Ref(PyObject_GetAttrString(loader.context, "globals"));
    if (!mirror) return false;
    // A context must have `globals`, but `_extensions` may be missing. Then, as without a context,
    // a fresh dict takes its place.
    tracking = Ref(PyObject_GetAttrString(loader.context, "_extensions"));
    if (!tracking) PyErr_Clear();
  }
  if (!tracking) tracking = Ref(PyDict_New());
  if (!tracking) return false;
  // Registration needs a live map to write to, so an extension cannot be loaded once a watched map
  // is gone.
  std::shared_ptr<vm::Globals> map = loader.live_globals();
  if (!map) return false;
  Ref globals(vm::new_globals_proxy(std::move(map), mirror.get(), loader.globals_tag));
  if (!globals) return false;
  Ref proxy(new_extension_context_proxy(globals.get(), tracking.get(), loader.context));
  if (!proxy) return false;
  Ref done(PyObject_CallMethod(extensions_module.get(), "load_extension", "OO", module, proxy.get()));
  return static_cast<bool>(done);
}

PyObject* call_brs_loader(PyObject* brs_loader, std::string_view path, std::string_view name) {
  if (!brs_loader) {
    PyErr_SetString(PyExc_RuntimeError, "no .brs loader available (brs_loader callback not set)");
    return nullptr;
  }
  // The name is converted only if the path was, so one test of `name_text` covers both failures
  // and no call is made with an error pending.
  Ref path_text(text(path));
  Ref name_text(path_text ? text(name) : nullptr);
  if (!name_text) return nullptr;
  return PyObject_CallFunctionObjArgs(brs_loader, path_text.get(), name_text.get(), nullptr);
}

}  // namespace brisel::kiln::loader
