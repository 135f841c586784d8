/*
 * Carries one call of the `import` builtin from its Python arguments to a returned module or to
 * new bindings in the program's globals. loader_call reads the arguments and borrows the
 * LoaderState, do_import refuses bad combinations, find_module obtains the module, and
 * selective_import or wild_import binds names when asked. These steps share the LoaderState, with
 * its cache, policy and globals. A null or false result from a loading or binding step means a
 * Python error is set, whereas the helpers that look for a directory clear their errors and answer
 * nothing. The order matters: loading may change the thread's tables, so binding waits until they
 * are restored.
 */
#include "brisel_kiln/src/loader/import_loader.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/loader/resolve.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/loader/loader_state.h"
#include "brisel_kiln/src/loader/module_loading.h"
#include "brisel_kiln/src/loader/module_namespace.h"
#include "brisel_kiln/src/loader/native_modules.h"
#include "brisel_kiln/src/loader/py_ref.h"
#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value_context.h"

namespace brisel::kiln::loader {

namespace resolve = brisel::loader;

// The three raw pointers are exchanged for null because the destructor releases them: the
// moved-from state then has no reference to give up, and each one keeps a single owner.
// make_loader depends on this when it moves its local state into the new instance.
LoaderState::LoaderState(LoaderState&& o) noexcept
    : ext_suffix(std::move(o.ext_suffix)),
      owned_globals(std::move(o.owned_globals)),
      watched_globals(std::move(o.watched_globals)),
      modules(std::move(o.modules)),
      plugin_registry(std::move(o.plugin_registry)),
      policy(std::exchange(o.policy, nullptr)),
      brs_loader(std::exchange(o.brs_loader, nullptr)),
      context(std::exchange(o.context, nullptr)),
      globals_tag(o.globals_tag),
      verbose(o.verbose) {}

// Only the three raw references need a release by hand; the strings, shared pointers and the cache
// go through their own destructors afterwards.
LoaderState::~LoaderState() {
  bind::release_object(policy);
  bind::release_object(brs_loader);
  bind::release_object(context);
}

// The caller gets a share of the map, so a watched map that passes the test here stays alive for
// as long as the caller holds the result.
std::shared_ptr<vm::Globals> LoaderState::live_globals() const {
  std::shared_ptr<vm::Globals> g = globals();
  if (!g) PyErr_SetString(PyExc_RuntimeError, "the globals of this loader are gone");
  return g;
}

// The globals map is shared with its owner (a pipeline's host, or the
// program behind a GlobalsProxy), and the owner visits and empties it: a
// second visit of the same values from here would count their references
// twice and keep every cycle through them alive, and emptying the map here
// would pull the values out from under a program still running.
int LoaderState::traverse(int (*visit)(PyObject*, void*), void* arg) const {
  // Py_VISIT skips a null pointer and leaves this function at once when `visit` answers non-zero,
  // so the 0 at the end is reached only after all three were accepted.
  Py_VISIT(policy);
  Py_VISIT(brs_loader);
  Py_VISIT(context);
  return 0;
}

// Py_CLEAR sets the member to null before it drops the reference. Code run by that drop therefore
// sees no half-dead pointer, and the destructor later finds nothing to release a second time.
void LoaderState::clear() {
  Py_CLEAR(policy);
  Py_CLEAR(brs_loader);
  Py_CLEAR(context);
}

namespace import_detail {

using resolve::ModuleKind;
using vm::Value;

// Declared ahead because make_loader uses the spec while the spec's own items refer to functions
// defined after this point. Without `extern` a const object here would be a definition of its own.
extern const bind::ClassSpec loader_spec;
bind::TypeCell loader_cell;

PyObject* text(std::string_view s) { return bind::lossy_str(s); }
PyObject* raise_text(PyObject* type, const std::string& message) { return bind::raise_lossy(type, message); }

// The loader raises the messages of its own refusals as RuntimeError.
PyObject* runtime_error_from_string(const std::string& message) { return raise_text(PyExc_RuntimeError, message); }

// Values read from and stored into the globals are converted with the
// globals' struct registry current, when this thread knows it (under a run
// of the VM it is current already).
class RegistryScope {
 public:
  // An unknown tag leaves registry_ null, and then neither end of the scope touches the thread's
  // tables. Otherwise the previous registry is remembered, so scopes can nest and each one puts
  // back what it found.
  explicit RegistryScope(std::uint64_t tag) : registry_(vm::find_struct_registry(tag)) {
    if (registry_) saved_ = std::exchange(vm::current_tables().structs, registry_.get());
  }
  ~RegistryScope() {
    if (registry_) vm::current_tables().structs = saved_;
  }
  RegistryScope(const RegistryScope&) = delete;
  RegistryScope& operator=(const RegistryScope&) = delete;

 private:
  // A share, not a bare pointer: the tables hold only the raw address, which must stay valid until
  // the destructor has put the old one back.
  std::shared_ptr<vm::StructRegistry> registry_;
  vm::StructRegistry* saved_ = nullptr;
};

// policy.check(name) must answer a bool; False refuses the import.
bool check_module_policy(PyObject* policy, std::string_view name) {
  // No policy lets every name through. A false result covers a check that raised, one that
  // answered something other than a bool, and a plain refusal; the caller only has to return null.
  if (!policy) return true;
  Ref name_text(text(name));
  if (!name_text) return false;
  Ref answer(PyObject_CallMethod(policy, "check", "O", name_text.get()));
  if (!answer) return false;
  auto allowed = bind::to_bool(answer.get(), "check");
  if (!allowed) return false;
  if (!*allowed) {
    runtime_error_from_string(fmt::format("module '{}' blocked by policy", name));
    return false;
  }
  return true;
}

// The cache takes a reference of its own; a replaced entry is released.
void cache_module(bind::ObjectsByName& modules, const std::string& key, PyObject* module) {
  auto [it, fresh] = modules.emplace(key, Py_NewRef(module));
  if (!fresh) bind::release_object(std::exchange(it->second, Py_NewRef(module)));
}

// A hit is a new reference for the caller. Null means a miss and sets no Python error, so it must
// not be returned to Python as a failure.
PyObject* cached(const bind::ObjectsByName& modules, const std::string& key) {
  auto it = modules.find(key);
  return it == modules.end() ? nullptr : Py_NewRef(it->second);
}

// The directory of META.file, when the globals hold a META whose `file` is
// a str; nothing otherwise.
std::optional<std::string> meta_caller_dir(const LoaderState& s) {
  std::shared_ptr<vm::Globals> globals = s.globals();
  if (!globals) return std::nullopt;
  vm::GlobalsResult<std::optional<Value>> meta = globals->get("META");
  if (!meta || !*meta) return std::nullopt;
  Ref meta_obj(vm::value_to_py(**meta));
  // The native value is given up as soon as the conversion has been tried, whether or not it
  // worked; from here on only the Python object is used.
  vm::release_value_in_context(**meta);
  Ref file(meta_obj ? PyObject_GetAttrString(meta_obj.get(), "file") : nullptr);
  // Three cases meet here: META could not be converted, it has no `file`, or `file` is not a str.
  // An error left pending by the first two would surface from an import that otherwise succeeds,
  // so it is cleared.
  if (!file || !PyUnicode_Check(file.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(file.get(), &n);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return resolve::parent_dir(std::string_view(data, static_cast<std::size_t>(n)));
}

// str(pathlib.Path.cwd()), or nothing when any step fails.
std::optional<std::string> python_cwd() {
  // Each step runs only if the one before gave an object. The first failure leaves its error
  // pending, the later steps fall through as null, and the single clear below handles them all.
  Ref pathlib(PyImport_ImportModule("pathlib"));
  Ref path_class(pathlib ? PyObject_GetAttrString(pathlib.get(), "Path") : nullptr);
  Ref cwd(path_class ? PyObject_CallMethod(path_class.get(), "cwd", nullptr) : nullptr);
  Ref cwd_text(cwd ? PyObject_Str(cwd.get()) : nullptr);
  const char* data = nullptr;
  Py_ssize_t n = 0;
  if (cwd_text) data = PyUnicode_AsUTF8AndSize(cwd_text.get(), &n);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(n));
}

// The canonical path makes two spellings of one file, such as one through a link, share a cache
// entry. If no canonical path can be had, the path as found serves as the key.
std::string cache_key_of(const resolve::ResolvedModule& found) {
  return to_valid_utf8(resolve::canonical_path(found.path).value_or(found.path));
}

// The key holds the path but not `name`, so a file imported under two names is loaded once, with
// the name of its first import. A failed load is not cached, and the next import tries again.
PyObject* load_found(LoaderState& s, const resolve::ResolvedModule& found, std::string_view name) {
  const std::string key = cache_key_of(found);
  if (PyObject* hit = cached(s.modules, key)) return hit;
  PyObject* module = load_resolved_module(s, found.path, found.kind, name);
  if (module) cache_module(s.modules, key, module);
  return module;
}

// Cached under the import name, since a module found by Python's import has no path resolved here.
// This is the entry that find_module looks for before it goes to the disk.
PyObject* load_python_by_name(LoaderState& s, const std::string& name) {
  PyObject* module = import_python_module(s, name);
  if (module) cache_module(s.modules, name, module);
  return module;
}

// Stores `v` (given up) under `name`; a replaced value is released.
bool store_global(LoaderState& s, std::string_view name, Value v) {
  // The caller has given `v` up, so every failure path must release it here and no caller may do
  // so again. Releases use the registry that is current, which is why both callers set up a
  // RegistryScope first.
  std::shared_ptr<vm::Globals> globals = s.live_globals();
  if (!globals) {
    vm::release_global_value(v, vm::current_tables().structs);
    return false;
  }
  vm::GlobalsResult<std::optional<Value>> previous = globals->insert(name, v);
  if (!previous) {
    vm::release_global_value(v, vm::current_tables().structs);
    bind::raise_borrow_error(previous.error());
    return false;
  }
  if (*previous) vm::release_global_value(**previous, vm::current_tables().structs);
  return true;
}

// A name already read from the module and waiting to be bound. It owns its text and holds a
// reference, so it depends neither on the argument tuple nor on the module keeping the attribute.
struct Selected {
  std::string binding;
  Ref object;
};

// import(spec, "a", "b:c"): every entry is read before anything is bound.
bool selective_import(LoaderState& s, PyObject* module, std::string_view spec, PyObject* names) {
  std::vector<Selected> selected;
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto entry = bind::to_str(PyTuple_GET_ITEM(names, i), "names");
    if (!entry) return false;
    if (entry->empty()) {
      PyErr_SetString(PyExc_ValueError, "import name cannot be empty");
      return false;
    }
    std::string_view attr = *entry;
    std::string_view binding = *entry;
    // The first colon splits the entry: "b:c" reads attribute "b" and binds it as "c", while plain
    // "b" uses "b" for both. ":c" and "b:" are refused, and "a:b:c" would bind the name "b:c".
    if (std::size_t colon = entry->find(':'); colon != std::string_view::npos) {
      attr = entry->substr(0, colon);
      binding = entry->substr(colon + 1);
      if (attr.empty()) {
        raise_text(PyExc_ValueError, fmt::format("empty name in import spec '{}'", *entry));
        return false;
      }
      if (binding.empty()) {
        raise_text(PyExc_ValueError, fmt::format("empty alias in import spec '{}'", *entry));
        return false;
      }
    }
    Ref attr_text(text(attr));
    if (!attr_text) return false;
    Ref object(PyObject_GetAttr(module, attr_text.get()));
    if (!object) {
      // Whatever error the attribute read raised is replaced by one AttributeError that names the
      // import text as the program wrote it.
      PyErr_Clear();
      raise_text(PyExc_AttributeError, fmt::format("module '{}' has no attribute '{}'", spec, attr));
      return false;
    }
    selected.push_back(Selected{std::string(binding), std::move(object)});
  }
  RegistryScope registry(s.globals_tag);
  // Conversion and storing go one name at a time. With names "a" and "b", a value of "b" that
  // cannot be converted ends the import with "a" already bound.
  for (Selected& item : selected) {
    std::optional<Value> v = vm::value_from_py(item.object.get());
    if (!v) {
      // The conversion error becomes the argument of a ValueError, or is raised as it stands if it
      // is one already. Fetching it clears the error state and hands over a reference;
      // PyErr_SetObject takes its own, so this one is dropped.
      PyObject* cause = PyErr_GetRaisedException();
      PyErr_SetObject(PyExc_ValueError, cause);
      Py_XDECREF(cause);
      return false;
    }
    if (!store_global(s, item.binding, *v)) return false;
  }
  return true;
}

// import(spec, wild=True): every public name dir() lists, except META;
// names that cannot be read or converted are skipped.
bool wild_import(LoaderState& s, PyObject* module) {
  Ref names(PyObject_Dir(module));
  if (!names) return false;
  if (!PyList_Check(names.get())) {
    bind::raise_type_mismatch(names.get(), "PyList", nullptr);
    return false;
  }
  std::vector<std::string> public_names;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    auto name = bind::to_str(PyList_GET_ITEM(names.get(), i), "name");
    if (!name) return false;
    // An imported META would replace the program's own, which meta_caller_dir reads to find the
    // directory for later imports.
    if ((!name->empty() && name->front() == '_') || *name == "META") continue;
    public_names.emplace_back(*name);
  }
  RegistryScope registry(s.globals_tag);
  for (const std::string& name : public_names) {
    Ref name_text(text(name));
    Ref object(name_text ? PyObject_GetAttr(module, name_text.get()) : nullptr);
    if (!object) {
      PyErr_Clear();
      continue;
    }
    std::optional<Value> v = vm::value_from_py(object.get());
    if (!v) {
      PyErr_Clear();
      continue;
    }
    // Unlike a name that cannot be read or converted, a failed store is not skipped: it concerns
    // the globals themselves, not the one attribute.
    if (!store_global(s, name, *v)) return false;
  }
  return true;
}

// The module of "sys" or "io": the package's system plugin module as a
// namespace; "sys" first gets the program's argv and executable.
PyObject* load_stdlib_alias(LoaderState& s, const resolve::StdlibAlias& alias, const std::string& name) {
  Ref module(PyImport_ImportModule(fmt::format("brisel.{}", alias.module).c_str()));
  if (!module) return nullptr;
  // globals() is used rather than live_globals(): when a watched map is gone the copies are left
  // out and the module still loads.
  std::shared_ptr<vm::Globals> globals = alias.sets_program_args ? s.globals() : nullptr;
  if (globals) {
    const std::pair<const char*, const char*> copies[] = {{"argv", "argv"}, {"_executable", "executable"}};
    for (const auto& [global, attr] : copies) {
      vm::GlobalsResult<std::optional<Value>> v = globals->get(global);
      // A global that is absent or cannot be read leaves the module's attribute as it was; only a
      // failed conversion or assignment fails the import.
      if (!v || !*v) continue;
      Ref object;
      {
        // The registry is current just for converting and releasing the value, and is put back
        // before the module's attribute is set.
        RegistryScope registry(s.globals_tag);
        object = Ref(vm::value_to_py(**v));
        vm::release_value_in_context(**v);
      }
      if (!object || PyObject_SetAttrString(module.get(), attr, object.get()) < 0) return nullptr;
    }
  }
  bind::ObjectsByName attrs;
  // Collected after the copies above, because the namespace is built from the attributes gathered
  // here and would otherwise miss the new values.
  if (!module_public_attrs(module.get(), attrs)) return nullptr;
  return new_module_namespace(name, std::move(attrs));
}

// `spec` and `names` point into the arguments of the running call, so this must not outlive it;
// `protocol` and `caller_dir` are copies of their own.
struct CallArgs {
  std::string_view spec;
  PyObject* names = nullptr;  // tuple, borrowed
  bool wild = false;
  std::optional<std::string> protocol;
  std::optional<std::string> caller_dir;
};

// For an absolute name without a protocol, a file on disk wins over the native sys, io and http,
// and those win over a Python module of the same name.
PyObject* find_module(LoaderState& s, const CallArgs& a) {
  const std::optional<std::string_view> protocol =
      a.protocol ? std::optional<std::string_view>(*a.protocol) : std::nullopt;
  // A `caller_dir` given in the call takes precedence over META and saves reading it. Both
  // relative and absolute resolution use the result, but only a relative import fails without it.
  std::optional<std::string> caller_dir = a.caller_dir ? a.caller_dir : meta_caller_dir(s);

  // front() needs a non-empty text, so the validation in do_import has to come before this call.
  if (a.spec.front() == '.') {
    if (!caller_dir) {
      return runtime_error_from_string(fmt::format(
          "relative import '{}' requires source file context\n  relative imports are not available in REPL or -c mode",
          a.spec));
    }
    auto [level, rest] = resolve::split_relative_spec(a.spec);
    if (!check_module_policy(s.policy, rest)) return nullptr;
    auto found = resolve::resolve_relative_import(a.spec, *caller_dir, protocol, s.ext_suffix);
    if (!found) return raise_text(PyExc_FileNotFoundError, found.error());
    // A relative import is cached only by path, inside load_found: the same relative text names
    // different files for callers in different directories, so the text itself could not be a key.
    return load_found(s, *found, rest);
  }

  const std::string name(a.spec);
  // With protocol "py", Python's own "sys" is cached under "sys". A plain import("sys") must not
  // pick up that entry, so these three names skip the early lookup and keep their native modules
  // under "natmod::" keys.
  const bool natmod_name = name == "http" || name == "sys" || name == "io";
  if (!protocol && !natmod_name) {
    if (PyObject* hit = cached(s.modules, name)) return hit;
  }
  if (!check_module_policy(s.policy, name)) return nullptr;
  if (protocol == "py") {
    if (PyObject* module = load_python_by_name(s, name)) return module;
    // Only a module that was not found lets the search go on to the disk. Another error, such as
    // one raised while the module runs, is passed on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return nullptr;
    PyErr_Clear();
  }
  const std::optional<std::string> cwd = python_cwd();
  const std::optional<std::string_view> caller_view =
      caller_dir ? std::optional<std::string_view>(*caller_dir) : std::nullopt;
  const std::optional<std::string_view> cwd_view = cwd ? std::optional<std::string_view>(*cwd) : std::nullopt;
  if (auto found = resolve::resolve_absolute_import(name, caller_view, protocol, s.ext_suffix, cwd_view)) {
    return load_found(s, *found, name);
  }
  if (protocol == "brs") {
    return raise_text(PyExc_FileNotFoundError, fmt::format("Brisel module not found: '{}'", a.spec));
  }
  // The first attempt failed and its error was cleared; importing again sets it anew for the
  // program to see.
  if (protocol == "py") return load_python_by_name(s, name);
  if (auto alias = resolve::stdlib_alias(name)) {
    const std::string key = "natmod::" + name;
    if (PyObject* hit = cached(s.modules, key)) return hit;
    PyObject* module = load_stdlib_alias(s, *alias, name);
    if (module) cache_module(s.modules, key, module);
    return module;
  }
  if (name == "http") {
    const std::string key = "natmod::http";
    if (PyObject* hit = cached(s.modules, key)) return hit;
    PyObject* module = import_native_module(*s.plugin_registry, name);
    if (module) cache_module(s.modules, key, module);
    return module;
  }
  // With no file and no native module of this name, Python's import decides, and its error is what
  // the program gets.
  return load_python_by_name(s, name);
}

PyObject* do_import(LoaderState& s, const CallArgs& a) {
  if (auto valid = resolve::validate_import_spec(a.spec); !valid) return runtime_error_from_string(valid.error());
  if (a.protocol && *a.protocol != "py" && *a.protocol != "natmod" && *a.protocol != "brs") {
    return runtime_error_from_string(
        fmt::format("unknown protocol '{}' -- valid protocols: py, natmod, brs", *a.protocol));
  }
  // The two forms would bind different sets of names, so asking for both is refused before
  // anything is loaded.
  if (a.wild && PyTuple_GET_SIZE(a.names) > 0) {
    PyErr_SetString(PyExc_TypeError, "cannot combine selective names with wild=True");
    return nullptr;
  }
  Ref module;
  {
    // A loading step may run another program on this thread (a language
    // module runs in a pipeline of its own), which leaves its own tables
    // current; the importing program's come back before its values are
    // touched again.
    vm::PublishTables keep(vm::current_tables());
    module = Ref(find_module(s, a));
  }
  if (!module) return nullptr;
  // Both binding forms answer None. The module itself stays in the cache, so a later import of it
  // does not run its code again.
  if (PyTuple_GET_SIZE(a.names) > 0) {
    if (!selective_import(s, module.get(), a.spec, a.names)) return nullptr;
    Py_RETURN_NONE;
  }
  if (a.wild) {
    if (!wild_import(s, module.get())) return nullptr;
    Py_RETURN_NONE;
  }
  return module.release();
}

// Nothing is returned both for an absent option and for a value that is not a str; only the second
// has an error set, so the caller must ask PyErr_Occurred.
std::optional<std::string> optional_text(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::nullopt;
  auto t = bind::to_str(obj, name);
  if (!t) return std::nullopt;
  return std::string(*t);
}

const bind::Signature call_sig("ImportLoader.__call__", "(spec, *names, **options)");
PyObject* loader_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs bound;
  if (!bind::bind_tuple(call_sig, args, kwargs, bound)) return nullptr;
  CallArgs a;
  auto spec = bind::to_str(bound[0], "spec");
  if (!spec) return nullptr;
  a.spec = *spec;
  a.names = bound.star();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // The signature collects unknown keywords in `options` instead of refusing them, so this loop
  // has to reject any it does not know. The key and value are borrowed from the dict.
  while (PyDict_Next(bound.kwstar(), &pos, &key, &value)) {
    auto option = bind::to_str(key, "options");
    if (!option) return nullptr;
    if (*option == "wild") {
      auto wild = bind::to_bool(value, "wild");
      if (!wild) return nullptr;
      a.wild = *wild;
    } else if (*option == "protocol" || *option == "caller_dir") {
      std::optional<std::string> t = optional_text(value, *option == "protocol" ? "protocol" : "caller_dir");
      if (!t && PyErr_Occurred()) return nullptr;
      (*option == "protocol" ? a.protocol : a.caller_dir) = std::move(t);
    } else {
      PyErr_Format(PyExc_TypeError, "ImportLoader.__call__() got an unexpected keyword argument '%U'", key);
      return nullptr;
    }
  }
  // Borrowed only once all arguments are read, so a bad option is reported without touching the
  // loader's state.
  auto s = bind::borrow_mut<LoaderState>(self);
  if (!s) return nullptr;
  return do_import(*s, a);
}

PyObject* loader_reduce(PyObject* self, PyObject*) {
  auto s = bind::borrow<LoaderState>(self);
  if (!s) return nullptr;
  // The pair is NoneType with no arguments: unpickling calls NoneType(), which gives None.
  return Py_BuildValue("(O())", reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
}

// The interpreter's extension-module suffix (its first, the one builds
// name their modules with); ".so" when the interpreter gives no str. Read
// once per process from the import system's own list, which is loaded at
// start-up: importing sysconfig for it cost every first Pipeline more than
// the rest of its set-up.
std::optional<std::string> read_ext_suffix() {
  // Only an answer is remembered, the \".so\" fallback included. When a Python call fails this
  // stays empty and the next loader tries again.
  static std::optional<std::string> known;  // under the GIL
  if (known) return known;
  Ref imp(PyImport_ImportModule("_imp"));
  if (!imp) return std::nullopt;
  Ref suffixes(PyObject_CallMethod(imp.get(), "extension_suffixes", nullptr));
  if (!suffixes) return std::nullopt;
  // Borrowed from the list, so `suffixes` has to live until the text has been copied.
  PyObject* first = PyList_Check(suffixes.get()) && PyList_GET_SIZE(suffixes.get()) > 0
                        ? PyList_GET_ITEM(suffixes.get(), 0)
                        : nullptr;
  if (!first || !PyUnicode_Check(first)) {
    known = std::string(".so");
    return known;
  }
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(first, &n);
  if (!data) return std::nullopt;
  known = std::string(data, static_cast<std::size_t>(n));
  return known;
}

// Callers pass either an owned map or a watched one and leave the other empty;
// LoaderState::globals() takes the owned one first. The suffix is read before any reference is
// taken, so its failure leaves nothing to release.
PyObject* make_loader(PyTypeObject* type, std::shared_ptr<vm::Globals> owned, std::weak_ptr<vm::Globals> watched,
                      std::uint64_t tag, PyObject* policy, PyObject* brs_loader, PyObject* context, bool verbose) {
  std::optional<std::string> suffix = read_ext_suffix();
  if (!suffix) return nullptr;
  // Python's None becomes null, so the rest of the loader tests only for null. Any other object
  // gets a new reference, which the state's destructor gives back.
  auto none_is_absent = [](PyObject* o) { return o == Py_None ? nullptr : Py_XNewRef(o); };
  LoaderState state;
  state.ext_suffix = std::move(*suffix);
  state.owned_globals = std::move(owned);
  state.watched_globals = std::move(watched);
  state.plugin_registry = std::make_shared<PluginRegistry>();
  state.policy = none_is_absent(policy);
  state.brs_loader = none_is_absent(brs_loader);
  state.context = none_is_absent(context);
  state.globals_tag = tag;
  state.verbose = verbose;
  return bind::new_instance(type, loader_spec, std::move(state));
}

const bind::Signature loader_new_sig("ImportLoader.__new__",
                                     "(globals_proxy, policy=None, brs_loader=None, verbose=False, context=None)");
PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(loader_new_sig, args, kwargs, a)) return nullptr;
  if (!vm::is_globals_proxy(a[0])) return bind::raise_type_mismatch(a[0], "GlobalsProxy", "globals_proxy");
  bool verbose = false;
  // Null when the argument was left out, in which case the default stays false.
  if (a[3]) {
    auto v = bind::to_bool(a[3], "verbose");
    if (!v) return nullptr;
    verbose = *v;
  }
  // The tag is filled in along with the map and stored beside it: RegistryScope later finds the
  // struct registry of these globals by it.
  std::uint64_t tag = 0;
  std::shared_ptr<vm::Globals> globals = vm::globals_of_proxy(a[0], &tag);
  if (!globals) return nullptr;
  // The loader takes its own share of the map, so its globals stay available even if the proxy
  // goes first.
  return make_loader(type, std::move(globals), {}, tag, a[1], a[2], a[4], verbose);
}

// The traverse and clear slots let the collector break cycles that run through the policy, the
// `brs_loader` callable or the context.
const bind::ClassItem loader_items[] = {
    bind::method("__reduce__", loader_reduce, "Pickles as None: a loader belongs to its program."),
    bind::slot(Py_tp_new, loader_new),
    bind::slot(Py_tp_call, loader_call),
    bind::traverse_slot<LoaderState>(),
    bind::clear_slot<LoaderState>(),
};

const bind::ClassSpec loader_spec = {
    .name = "ImportLoader",
    .module = "brisel._kiln",
    .constructor = &loader_new_sig,
    .doc = "The callable injected as the `import` builtin: import(spec, *names, wild=False, protocol=None, "
           "caller_dir=None) returns the module, or binds the selected names into the program's globals.",
    .thread_bound = "_kiln::loader::ImportLoader",
    .layout = bind::layout_of<LoaderState>(),
    .declared_items = loader_items,
};

}  // namespace import_detail

PyTypeObject* type_object_ImportLoader() {
  return bind::get_type_object(import_detail::loader_cell, import_detail::loader_spec);
}

// With no owned map, everything goes through the watch. Once the host's globals are gone, an
// import that binds names fails with RuntimeError, while one that only returns a module can still
// succeed.
PyObject* new_import_loader(std::weak_ptr<vm::Globals> globals, PyObject* policy, PyObject* brs_loader,
                            std::uint64_t globals_tag) {
  PyTypeObject* type = type_object_ImportLoader();
  if (!type) return nullptr;
  return import_detail::make_loader(type, nullptr, std::move(globals), globals_tag, policy, brs_loader, nullptr,
                                    false);
}

}  // namespace brisel::kiln::loader
