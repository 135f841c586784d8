// Loading what an import resolved to: language source files (through the
// host's `brs_loader` callback), Python files and extension files (under
// the private name "_brisel_local.{name}.{path}" in sys.modules), language
// packages (a directory with `lib.toml`), Python modules by dotted name,
// and the extension hook a Python module offers through
// `__brisel_extension__`.
//
// Everything runs on the importing thread with the interpreter lock held;
// each operation returns a new reference or null with the Python error set.
// A module's files are read or handed to the interpreter's import
// machinery; nothing runs through a shell.
#pragma once

#include <string>
#include <string_view>

#include "brisel_core/src/loader/resolve.h"

struct _object;
typedef struct _object PyObject;

namespace brisel::kiln::loader {

struct LoaderState;

PyObject* load_resolved_module(const LoaderState& loader, const std::string& path, brisel::loader::ModuleKind kind,
                               std::string_view name);

// importlib.import_module(name), its extension hook, then a namespace named
// with the part of the name after its last ".".
PyObject* import_python_module(const LoaderState& loader, std::string_view name);

// Runs `brisel.extensions.load_extension(module, proxy)` when the module's
// `__brisel_extension__` is a dict; true when there was nothing to do or
// the hook ran.
bool run_extension_hook(const LoaderState& loader, PyObject* module);

// brs_loader(path, name); RuntimeError "no .brs loader available
// (brs_loader callback not set)" without one.
PyObject* call_brs_loader(PyObject* brs_loader, std::string_view path, std::string_view name);

}  // namespace brisel::kiln::loader
