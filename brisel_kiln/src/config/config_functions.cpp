/*
 * Implements the configuration's Python functions: the directory getters, the key and completion
 * lists, and set_config_value. Setting a value resolves the key to a section and name through the
 * key tables, reads and checks the current text, edits that text and hands it to replace_file as
 * the last step. Every error before that step leaves the existing file's content untouched.
 * Helpers that fail set the Python exception themselves, so their callers just return null.
 */
#include "brisel_kiln/src/config/config_functions.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/config/config_file.h"
#include "brisel_kiln/src/config/config_keys.h"
#include "brisel_kiln/src/config/py_config_support.h"
#include "brisel_kiln/src/config/toml_edit.h"
#include "brisel_kiln/src/config/toml_read.h"
#include "brisel_kiln/src/config/user_dirs.h"

namespace brisel::kiln::config {

namespace config_functions_detail {

// The path getter is a template argument, which gives each one its own function with the signature
// METH_NOARGS expects. The path is computed anew on each call and not kept here.
template <std::string (*Dir)()>
PyObject* dir_function(PyObject*, PyObject*) {
  return path_object(Dir());
}

// Builds a new list per call, so a Python caller may change the result without affecting the
// table. On a failed append the partly filled list is released.
template <std::size_t N>
PyObject* name_list(const std::array<std::string_view, N>& names) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (std::string_view name : names) {
    if (!bind::append_new(list, PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())))) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// The views refer to the names in the key table; no text is copied.
template <std::size_t N>
std::array<std::string_view, N> key_names(const std::array<KeyInfo, N>& keys) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = keys[i].name;
  return names;
}

PyObject* valid_config_keys(PyObject*, PyObject*) { return name_list(key_names(kConfigKeys)); }
PyObject* valid_format_keys(PyObject*, PyObject*) { return name_list(key_names(kFormatKeys)); }

PyObject* optimization_completions(PyObject*, PyObject*) {
  // The stated size has to match the entries: too small does not compile, too large adds empty
  // strings to the list. "memory:" ends at the colon because parse_optimize_item demands a number
  // after it.
  static constexpr std::array<std::string_view, 11> kCompletions = {
      "tco", "tco:on", "tco:off", "jit", "jit:on", "jit:off", "level:0", "level:1", "level:2", "level:3", "memory:",
  };
  return name_list(kCompletions);
}

// Returns null so that a caller can return it directly. If the message cannot be made into a str,
// the exception from that attempt stays set instead of a KeyError.
PyObject* raise_key_error(const std::string& message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text) {
    PyErr_SetObject(PyExc_KeyError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

// For example "brisel.toml: Permission denied (os error 13)" on Linux. The path is the display
// text, not the one given to the system calls.
PyObject* raise_file_error(const std::string& path, const FileError& e) {
  return raise_os_error(e.error, fmt::format("{}: {} (os error {})", path, e.text, e.error));
}

// Where a setting lives in the TOML file; both views come from the key tables and do not depend on
// the caller's key string.
struct Target {
  std::string_view section;
  std::string_view name;
};

// Finds the table entry for a key, or sets KeyError. "format.indent_size" is looked up as
// "indent_size" among the format keys alone. A key without the prefix is tried as a config key
// first, so that table wins if both hold the name.
std::optional<Target> target_of(std::string_view key) {
  if (key.starts_with("format.")) {
    const std::string_view rest = key.substr(7);
    if (auto i = lookup_format_key(rest)) return Target{kFormatKeys[*i].section, kFormatKeys[*i].name};
    raise_key_error(fmt::format("Unknown format config key: {}", rest));
    return std::nullopt;
  }
  if (auto i = lookup_config_key(key)) return Target{kConfigKeys[*i].section, kConfigKeys[*i].name};
  if (auto i = lookup_format_key(key)) return Target{kFormatKeys[*i].section, kFormatKeys[*i].name};
  raise_key_error(fmt::format("Unknown config key: {}", key));
  return std::nullopt;
}

// The TOML text of `value`; nullopt in `out` for None. False with the
// error set for a type the file cannot hold.
bool toml_value_of(PyObject* value, std::string_view key, std::optional<std::string>& out) {
  auto unsupported = [&] {
    PyErr_SetString(PyExc_TypeError, fmt::format("Unsupported value type for config key '{}'", key).c_str());
    return false;
  };
  if (value == Py_None) {
    out.reset();
    return true;
  }
  // Has to come before the integer case: bool is a subclass of int, and True would otherwise be
  // written as 1.
  if (PyBool_Check(value)) {
    out = value == Py_True ? "true" : "false";
    return true;
  }
  // Accepts objects with __index__ as well as int; a float has none and ends up as unsupported.
  if (PyIndex_Check(value)) {
    PyObject* index = PyNumber_Index(value);
    if (!index) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // Overflow also returns -1 but sets no exception, so it is tested before the -1 check. 2**63,
    // one past the largest 64-bit value, raises the TypeError.
    if (overflow) return unsupported();
    if (n == -1 && PyErr_Occurred()) return false;
    out = fmt::format("{}", n);
    return true;
  }
  if (PyUnicode_Check(value)) {
    auto text = bind::to_str(value, "value");
    if (!text) return false;
    // The text is quoted as a TOML string, so the str "true" does not turn into a boolean.
    out = toml_basic_string(*text);
    return true;
  }
  return unsupported();
}

const bind::Signature set_sig("set_config_value", "(key, value, path=None)");
PyObject* set_config_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(set_sig, args, nargs, kwnames, a)) return nullptr;
  auto key = bind::to_str(a[0], "key");
  if (!key) return nullptr;
  PyObject* value = a[1];
  std::optional<PathArg> path;
  // An omitted path and an explicit None mean the same: the default config path is used.
  if (PyObject* p = a.get(2, Py_None); p != Py_None) {
    path = path_arg(p, "path");
    if (!path) return nullptr;
  }
  auto target = target_of(*key);
  if (!target) return nullptr;
  // The default path is worked out only now, after the key has been accepted.
  if (!path) {
    const std::string fs = config_file_path();
    path = PathArg{fs, path_text(fs)};
  }
  // The system calls would stop at the NUL and write another file.
  if (path->fs.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    bind::add_processing_note("path");
    return nullptr;
  }

  // A bare file name has the parent "", for which nothing is created.
  make_private_dirs(parent_of(path->fs));
  auto read = read_file_if_exists(path->fs);
  if (!read) return raise_file_error(path->text, read.error());
  // A missing file counts as empty text, so the first value set creates it.
  const std::string text = read->value_or(std::string());
  // A file that is not text is left alone rather than replaced.
  if (!is_valid_utf8(text)) {
    PyErr_SetString(PyExc_ValueError, fmt::format("{}: stream did not contain valid UTF-8", path->text).c_str());
    return nullptr;
  }
  // The parsed document is only a check and is dropped. The edit works on the text itself, which
  // lets comments and layout survive.
  if (auto doc = parse_toml(text); !doc) {
    PyErr_SetString(PyExc_ValueError, ("Invalid TOML: " + doc.error()).c_str());
    return nullptr;
  }
  // Stays empty for None, and is passed to the edit that way.
  std::optional<std::string> toml_value;
  if (!toml_value_of(value, *key, toml_value)) return nullptr;
  auto edited = set_toml_entry(text, target->section, target->name, toml_value);
  if (!edited) {
    const TomlEditError& e = edited.error();
    // An internal failure of the editor becomes RuntimeError; its other errors are ValueError,
    // like the invalid TOML above.
    PyErr_SetString(e.kind == TomlEditError::Kind::Internal ? PyExc_RuntimeError : PyExc_ValueError, e.message.c_str());
    return nullptr;
  }
  if (auto written = replace_file(path->fs, *edited); !written) return raise_file_error(path->text, written.error());
  Py_RETURN_NONE;
}

}  // namespace config_functions_detail



PyMethodDef get_config_dir_def = {
    "get_config_dir", config_functions_detail::dir_function<user_config_dir>, METH_NOARGS,
    "get_config_dir()\n--\n\nReturn the Brisel config directory following XDG conventions."};
PyMethodDef get_state_dir_def = {
    "get_state_dir", config_functions_detail::dir_function<user_state_dir>, METH_NOARGS,
    "get_state_dir()\n--\n\nReturn the Brisel state directory following XDG conventions."};
PyMethodDef get_cache_dir_def = {
    "get_cache_dir", config_functions_detail::dir_function<user_cache_dir>, METH_NOARGS,
    "get_cache_dir()\n--\n\nReturn the Brisel cache directory following XDG conventions."};
PyMethodDef get_data_dir_def = {
    "get_data_dir", config_functions_detail::dir_function<user_data_dir>, METH_NOARGS,
    "get_data_dir()\n--\n\nReturn the Brisel data directory following XDG conventions."};
PyMethodDef get_config_path_def = {
    "get_config_path", config_functions_detail::dir_function<config_file_path>, METH_NOARGS,
    "get_config_path()\n--\n\nReturn the path to the config file.\n\n"
    "Precedence: `BRISEL_CONFIG` env var > `~/.config/brisel/brisel.toml`"};
// The function takes four arguments, unlike PyCFunction, hence the cast through a plain function
// pointer. The two flags tell Python to call it with its real signature and must change together
// with it.
PyMethodDef set_config_value_def = {
    "set_config_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_functions_detail::set_config_value)),
    METH_FASTCALL | METH_KEYWORDS,
    "set_config_value(key, value, path=None)\n--\n\n"
    "Set a single config value in the TOML file, preserving comments and formatting.\n\n"
    "key: flat (e.g. \"jit\") or prefixed (e.g. \"format.indent_size\").\n"
    "value: bool, int, str, or None for unlimited."};
PyMethodDef optimization_completions_def = {
    "optimization_completions", config_functions_detail::optimization_completions, METH_NOARGS,
    "optimization_completions()\n--\n\nReturn valid -o/--optimize completions for shell completion scripts."};
PyMethodDef valid_config_keys_def = {"valid_config_keys", config_functions_detail::valid_config_keys, METH_NOARGS,
                                     "valid_config_keys()\n--\n\nReturn the list of valid configuration keys."};
PyMethodDef valid_format_keys_def = {
    "valid_format_keys", config_functions_detail::valid_format_keys, METH_NOARGS,
    "valid_format_keys()\n--\n\nReturn the list of valid format configuration keys."};

}  // namespace brisel::kiln::config
