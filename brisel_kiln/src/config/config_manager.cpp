/*
 * Holds the state behind the Python class ConfigManager and the functions through which Python
 * fills and reads it. A new manager starts with the built-in defaults; the file, environment and
 * command-line methods then overwrite single records, and the reading methods return values, their
 * sources or a text report. No method compares the rank of two layers: the last write to a key
 * wins, so the documented precedence holds only if the caller runs load_file, load_env and the
 * apply_cli methods in that order. Methods convert their arguments first and borrow the shared
 * ManagerState afterwards, and a null result means a Python error is set.
 */
#include "brisel_kiln/src/config/config_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/policy/module_policy.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/config/config_file.h"
#include "brisel_kiln/src/config/config_keys.h"
#include "brisel_kiln/src/config/config_value.h"
#include "brisel_kiln/src/config/py_config_support.h"
#include "brisel_kiln/src/config/toml_read.h"
#include "brisel_kiln/src/config/toml_scalar.h"
#include "brisel_kiln/src/config/user_dirs.h"
#include "brisel_kiln/src/policy/policy_table.h"
#include "brisel_kiln/src/policy/py_module_policy.h"

namespace brisel::kiln::config {

namespace config_manager_detail {

using brisel::policy::ModulePolicy;

// One setting: its value (the manager makes every value object itself:
// bool, int, float or str, none with a finaliser), the layer and detail.
struct Record {
  // An owned reference. The constructor fills each record before the state reaches an instance, so
  // the readers use it without a null test.
  bind::ObjectRef value;
  ConfigSource source = ConfigSource::Default;
  // Where in the layer the value came from: the file path, the variable's name or the option, such
  // as "-o jit:off". Defaults have none.
  std::optional<std::string> detail;

  // Takes over the caller's reference in `owned`, which must not be null. It overwrites without
  // looking at the old source, so a load_env call made after an apply_cli method would replace the
  // command-line value.
  void set(PyObject* owned, ConfigSource s, std::optional<std::string> d) {
    // The new object goes in before the old one is released. The old pointer is null on the first
    // fill, hence the X form.
    Py_XDECREF(value.replace(owned));
    source = s;
    detail = std::move(d);
  }
};

// The two record arrays run parallel to kConfigKeys and kFormatKeys: an index from a lookup
// function is also the index of the record, so reordering a table moves its records with it.
struct ManagerState {
  std::array<Record, kConfigKeys.size()> values;
  std::array<Record, kFormatKeys.size()> format_values;
  // The general list, used when the mode asked for has no entry in the map below.
  std::vector<std::string> auto_modules;
  // Only "repl", "cli" and "dsl" are ever stored as keys here. An entry with an empty list differs
  // from no entry, because only a missing one falls back to auto_modules.
  std::map<std::string, std::vector<std::string>> mode_auto_modules;
  std::vector<std::string> lint_disable;
  // Stays empty until a file supplies a policy, which get_module_policy reports as None.
  std::optional<ModulePolicy> module_policy;
  // An ordered map, so profile listings and the report come out sorted by name.
  std::map<std::string, ModulePolicy> named_policies;
};

// Declared ahead because manager_new needs the spec, while the spec's item table in turn needs
// manager_new. Without extern, a const at namespace scope would be a definition with internal
// linkage.
extern const bind::ClassSpec manager_spec;
bind::TypeCell manager_cell;

// Returns a new reference, or null with the error set when the bytes are not valid UTF-8. The
// length is passed explicitly because a string_view need not end in a NUL.
PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Returns a new reference. The last line relies on text being the only alternative left, so a new
// type in KeyValue needs its own test before it.
PyObject* object_of(const KeyValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return PyBool_FromLong(*b);
  if (const std::int64_t* n = std::get_if<std::int64_t>(&v)) return PyLong_FromLongLong(*n);
  return unicode_of(std::get<std::string_view>(v));
}

// N is deduced from both arguments, so a record array paired with a key table of another size does
// not compile. False means an object could not be made and the Python error is set.
template <std::size_t N>
bool fill_defaults(std::array<Record, N>& records, const std::array<KeyInfo, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* v = object_of(keys[i].default_value);
    if (!v) return false;
    records[i].set(v, ConfigSource::Default, std::nullopt);
  }
  return true;
}

// The string items of a TOML array, in order; other items are dropped.
std::vector<std::string> string_items(const toml::array& array) {
  std::vector<std::string> out;
  for (const toml::node& item : array) {
    if (const auto* s = item.as_string()) out.push_back(s->get());
  }
  return out;
}

// Stores `node` converted under `record`; false only with a Python error.
// An entry whose value has no Python form (dates, arrays, tables) is skipped.
bool store_converted(Record& record, const toml::node& node, const std::string& detail) {
  // Null has two meanings here: with an error set the load must stop; without one the node has no
  // scalar form, and the record keeps the value and source it had from an earlier layer.
  PyObject* v = toml_scalar_to_python(node);
  if (!v) return !PyErr_Occurred();
  record.set(v, ConfigSource::File, detail);
  return true;
}

// One entry of the file outside the key tables: a configuration key goes
// to `values`, a format key to `format_values`, anything else is skipped.
bool store_file_entry(ManagerState& m, std::string_view key, const toml::node& node, const std::string& detail) {
  // The two tables share no name, so the order of the lookups does not affect the result. Unknown
  // keys count as success, so a file with extra entries still loads.
  if (auto i = lookup_config_key(key)) return store_converted(m.values[*i], node, detail);
  if (auto i = lookup_format_key(key)) return store_converted(m.format_values[*i], node, detail);
  return true;
}

bool apply_mode_table(ManagerState& m, const toml::table& top, std::string_view mode, const std::string& path) {
  // get_as gives null both for a missing entry and for one of another type, so a top-level `mode`
  // that is not a table, or a mode the file does not describe, changes nothing and still succeeds.
  const toml::table* modes = top.get_as<toml::table>("mode");
  const toml::table* table = modes ? modes->get_as<toml::table>(mode) : nullptr;
  if (!table) return true;
  // Names the table as well as the file, for example "brisel.toml [mode.repl]", so that
  // get_with_source and the report can tell an override from a plain file entry.
  const std::string detail = fmt::format("{} [mode.{}]", path, mode);
  for (const auto& [key, node] : *table) {
    if (!store_file_entry(m, key.str(), node, detail)) return false;
  }
  return true;
}

// The configuration file read and parsed, or the reason it was not.
struct FileRead {
  // Missing means there is no file and no error was raised. Failed covers a file that could not be
  // used and, when read_config was asked to raise, an explicit path that does not exist. `top` is
  // filled only for Ok.
  enum class Status : unsigned char { Ok, Missing, Failed } status = Status::Ok;
  std::optional<toml::table> top;
  std::string path;  // as text, for details and messages
};

// The path of load_file and load_mode_overrides: the argument, or the
// default path when it is None.
std::optional<PathArg> chosen_path(PyObject* arg, const char* name, bool& is_default) {
  // An omitted argument arrives as a null pointer and an explicit None as Py_None; both select the
  // default path. The flag goes back to the caller because only a default path may be absent
  // without an error in load_file.
  is_default = arg == nullptr || arg == Py_None;
  if (!is_default) return path_arg(arg, name);
  const std::string fs = config_file_path();
  // Keeps two forms of the path: the first is used for file system calls, the second for messages
  // and details.
  return PathArg{fs, path_text(fs)};
}

bool path_exists(const std::string& fs) {
  // c_str() would end at an embedded NUL and stat would then test a different, shorter path, so
  // such a name counts as not existing.
  if (fs.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(fs.c_str(), &st) == 0;
}

// Reads the file; with `raise`, a failure becomes the Python error of
// load_file (the status is then Failed with the error set).
FileRead read_config(const PathArg& path, bool is_default, bool raise) {
  FileRead r;
  r.path = path.text;
  if (!path_exists(path.fs)) {
    r.status = FileRead::Status::Missing;
    // Only an explicitly requested path turns absence into an error. For the default path the
    // status stays Missing, and load_file returns None with the state unchanged.
    if (raise && !is_default) {
      r.status = FileRead::Status::Failed;
      PyObject* text = unicode_of(fmt::format("Config file not found: {}", path.text));
      // If the message itself cannot be built, the error from that attempt is already set and is
      // the one the caller sees.
      if (text) {
        PyErr_SetObject(PyExc_FileNotFoundError, text);
        Py_DECREF(text);
      }
    }
    return r;
  }
  // Set ahead of the reading steps so that each early return below reports failure; only the end
  // of the function changes it to Ok.
  r.status = FileRead::Status::Failed;
  auto bytes = read_file_if_exists(path.fs);
  // Two cases meet here: the read failed, or it succeeded but found no file, which can happen when
  // the file disappears after the check above. The second case has no error of its own, so ENOENT
  // is supplied.
  if (!bytes || !*bytes) {
    if (raise) {
      const FileError e = bytes ? FileError{ENOENT, std::strerror(ENOENT)} : bytes.error();
      raise_os_error(e.error, fmt::format("Cannot read config file {}: {}", path.text, e.text));
    }
    return r;
  }
  // Checked before parsing so that bad bytes are reported as an OSError about reading the file,
  // while a syntax error below becomes a ValueError.
  if (!is_valid_utf8(**bytes)) {
    if (raise) {
      PyErr_SetString(PyExc_OSError,
                      fmt::format("Cannot read config file {}: stream did not contain valid UTF-8", path.text).c_str());
    }
    return r;
  }
  auto top = parse_toml(**bytes);
  if (!top) {
    if (raise) {
      PyErr_SetString(PyExc_ValueError, fmt::format("Invalid TOML in config file {}: {}", path.text, top.error()).c_str());
    }
    return r;
  }
  r.status = FileRead::Status::Ok;
  r.top = std::move(*top);
  return r;
}

// Applies the parts in a fixed order in which later ones win: loose top-level keys, the four key
// tables, and finally the mode table. With `jit = true` at the top, `jit = false` under [optimize]
// and `jit = true` under [mode.repl], the result is false without a mode and true with mode
// "repl". It returns false with the Python error set, and entries stored before that point stay
// stored.
bool apply_file(ManagerState& m, const toml::table& top, const std::string& path, std::optional<std::string_view> mode) {
  for (const auto& [key, node] : top) {
    // Tables are left to the code below, which knows them by name. Both kinds of key are accepted
    // loose at the top level.
    if (!node.is_table() && !store_file_entry(m, key.str(), node, path)) return false;
  }
  // A configuration key is accepted in any of these four tables, not just in the section
  // kConfigKeys gives for it. If a key appears in two of them, the table later in this list wins.
  // Format keys found here are ignored.
  for (std::string_view name : {"repl", "optimize", "cache", "diagnostics"}) {
    const toml::table* table = top.get_as<toml::table>(name);
    if (!table) continue;
    for (const auto& [key, node] : *table) {
      if (auto i = lookup_config_key(key.str())) {
        if (!store_converted(m.values[*i], node, path)) return false;
      }
    }
  }
  if (const toml::table* lint = top.get_as<toml::table>("lint")) {
    // The list replaces the one from an earlier load instead of extending it. When the entry is
    // absent or not an array, the earlier list stays.
    if (const toml::array* disable = lint->get_as<toml::array>("disable")) m.lint_disable = string_items(*disable);
  }
  if (const toml::table* modules = top.get_as<toml::table>("modules")) {
    // A policy is built only when one of its own keys is present. Otherwise a [modules] table
    // holding nothing but `auto` would create a policy, and get_module_policy would no longer
    // return None.
    if (modules->contains("policy") || modules->contains("allow") || modules->contains("deny")) {
      auto policy = policy::policy_from_table(*modules);
      if (!policy) {
        PyErr_SetString(PyExc_ValueError, fmt::format("Invalid module policy in {}: {}", path, policy.error()).c_str());
        return false;
      }
      m.module_policy = std::move(*policy);
    }
    if (const toml::array* autos = modules->get_as<toml::array>("auto")) m.auto_modules = string_items(*autos);
    for (std::string_view mode_name : {"repl", "cli", "dsl"}) {
      const toml::table* table = modules->get_as<toml::table>(mode_name);
      const toml::array* autos = table ? table->get_as<toml::array>("auto") : nullptr;
      // Stored even when the array is empty: `auto = []` under [modules.repl] replaces the
      // constructor's entry and makes get_auto_modules("repl") return an empty list.
      if (autos) m.mode_auto_modules[std::string(mode_name)] = string_items(*autos);
    }
    if (const toml::table* policies = modules->get_as<toml::table>("policies")) {
      for (const auto& [key, node] : *policies) {
        const toml::table* table = node.as_table();
        if (!table) continue;
        auto policy = policy::policy_from_table(*table);
        if (!policy) {
          PyErr_SetString(PyExc_ValueError,
                          fmt::format("Invalid named policy '{}' in {}: {}", key.str(), path, policy.error()).c_str());
          return false;
        }
        // A second load replaces a profile of the same name and keeps the profiles it does not
        // mention.
        m.named_policies.insert_or_assign(std::string(key.str()), std::move(*policy));
      }
    }
  }
  if (const toml::table* format = top.get_as<toml::table>("format")) {
    for (const auto& [key, node] : *format) {
      if (auto i = lookup_format_key(key.str())) {
        if (!store_converted(m.format_values[*i], node, path)) return false;
      }
    }
  }
  // Must come last, since the mode table may set both configuration and format keys and has to
  // override the plain sections handled above.
  if (mode) return apply_mode_table(m, top, *mode, path);
  return true;
}

// ---- construction ------------------------------------------------------------

const bind::Signature new_sig("ConfigManager.__new__", "()");
PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  ManagerState m;
  if (!fill_defaults(m.values, kConfigKeys) || !fill_defaults(m.format_values, kFormatKeys)) return nullptr;
  // These two modes have an entry from the start, so get_auto_modules finds it before it would
  // reach the general list. "dsl" gets none and uses the general list until a file defines its
  // own.
  m.mode_auto_modules["cli"] = {"io:!"};
  m.mode_auto_modules["repl"] = {"io:!"};
  return bind::new_instance(type, manager_spec, std::move(m));
}

// ---- file layer ----------------------------------------------------------------

const bind::Signature load_file_sig("ConfigManager.load_file", "(path=None, mode=None)");
PyObject* load_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(load_file_sig, args, nargs, kwnames, a)) return nullptr;
  bool is_default = false;
  auto path = chosen_path(a[0], "path", is_default);
  if (!path) return nullptr;
  std::optional<std::string_view> mode;
  // An omitted mode and an explicit None both mean that no mode table is applied. The view taken
  // from the string is used only during this call, while the caller still holds the argument.
  if (PyObject* m = a.get(1, Py_None); m != Py_None) {
    mode = bind::to_str(m, "mode");
    if (!mode) return nullptr;
  }
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  FileRead file = read_config(*path, is_default, true);
  // Reached only for the default path, because an explicit missing path has already become Failed
  // with FileNotFoundError set.
  if (file.status == FileRead::Status::Missing) Py_RETURN_NONE;
  if (file.status == FileRead::Status::Failed) return nullptr;
  if (!apply_file(*s, *file.top, file.path, mode)) return nullptr;
  Py_RETURN_NONE;
}

const bind::Signature load_mode_sig("ConfigManager.load_mode_overrides", "(mode, path=None)");
PyObject* load_mode_overrides(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(load_mode_sig, args, nargs, kwnames, a)) return nullptr;
  auto mode = bind::to_str(a[0], "mode");
  if (!mode) return nullptr;
  bool is_default = false;
  auto path = chosen_path(a[1], "path", is_default);
  if (!path) return nullptr;
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  // Reads without raising, so a missing, unreadable or invalid file leaves the manager as it was
  // and the call returns None, even for an explicit path. Errors from converting the arguments or
  // storing a value still reach the caller.
  FileRead file = read_config(*path, is_default, false);
  if (file.status != FileRead::Status::Ok) Py_RETURN_NONE;
  if (!apply_mode_table(*s, *file.top, *mode, file.path)) return nullptr;
  Py_RETURN_NONE;
}

// ---- environment layer ------------------------------------------------------------

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // A variable that is set but empty gives an empty string, not nullopt. The text is copied
  // because a later change to the environment may invalidate the pointer getenv returns.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The lookup result is dereferenced unchecked, so `key` must be a name in kConfigKeys. Callers
// pass literals; renaming a key in the table means changing them too. The same holds for
// format_record and kFormatKeys.
Record& value_record(ManagerState& m, std::string_view key) { return m.values[*lookup_config_key(key)]; }
Record& format_record(ManagerState& m, std::string_view key) { return m.format_values[*lookup_format_key(key)]; }

bool store_text(Record& r, std::string_view text, ConfigSource source, std::string detail) {
  PyObject* v = unicode_of(text);
  if (!v) return false;
  r.set(v, source, std::move(detail));
  return true;
}

bool store_int(Record& r, std::int64_t n, ConfigSource source, std::string detail) {
  PyObject* v = PyLong_FromLongLong(n);
  if (!v) return false;
  r.set(v, source, std::move(detail));
  return true;
}

// Needs no failure result, unlike the text and integer versions, because PyBool_FromLong returns
// one of the two existing bool objects.
void store_bool(Record& r, bool b, ConfigSource source, std::string detail) {
  r.set(PyBool_FromLong(b), source, std::move(detail));
}

// Applies one option item to `values`; false with the ValueError set.
bool apply_optimize_item(ManagerState& m, std::string_view item, ConfigSource source, const std::string& detail) {
  // The parser picks the target record as well as the value, so one item can reach any key in
  // kConfigKeys that it names.
  auto setting = parse_optimize_item(item);
  if (!setting) {
    PyErr_SetString(PyExc_ValueError, setting.error().c_str());
    return false;
  }
  Record& r = m.values[setting->key];
  if (const bool* b = std::get_if<bool>(&setting->value)) {
    store_bool(r, *b, source, detail);
    return true;
  }
  return store_int(r, std::get<std::int64_t>(setting->value), source, detail);
}

// Most unusable values are passed over and the earlier layer stays, but a bad BRISEL_OPTIMIZE item
// raises ValueError. Variables handled before that point keep their effect.
PyObject* load_env(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  ManagerState& m = *s;
  constexpr ConfigSource env = ConfigSource::Env;
  // Only presence counts: NO_COLOR set to an empty string or to "0" turns colour off just the
  // same.
  if (env_text("NO_COLOR")) store_bool(value_record(m, "no_color"), true, env, "NO_COLOR");
  if (auto theme = env_text("BRISEL_THEME")) {
    auto lower = unicode_lower(*theme);
    if (!lower) return nullptr;
    // Any other word is ignored, so the theme from the file or the default remains. "Dark" is
    // lowered first and accepted.
    if (*lower == "auto" || *lower == "dark" || *lower == "light") {
      if (!store_text(value_record(m, "theme"), *lower, env, "BRISEL_THEME")) return nullptr;
    }
  }
  if (auto executor = env_text("BRISEL_EXECUTOR")) {
    auto lower = unicode_lower(*executor);
    if (!lower || !store_text(value_record(m, "executor"), *lower, env, "BRISEL_EXECUTOR")) return nullptr;
  }
  // Lowering comes first because the word parser matches exactly. "OFF" becomes "off", parses to
  // false and stores false. "maybe" parses to nullopt, which compares unequal to false, so true is
  // stored, replacing even a false from the file.
  if (auto cache = env_text("BRISEL_CACHE")) {
    auto lower = unicode_lower(*cache);
    if (!lower) return nullptr;
    // Only a false word turns the cache off; anything else leaves it on.
    store_bool(value_record(m, "enable_cache"), parse_bool_text(*lower) != false, env, "BRISEL_CACHE");
  }
  if (auto optimize = env_text("BRISEL_OPTIMIZE")) {
    std::string_view rest = *optimize;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // When no comma is left, substr(0, npos) takes the whole remainder. "tco,, jit:off" yields
      // "tco", an empty piece that is skipped, and "jit:off" after trimming; the loop ends after
      // that last piece.
      const std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
      if (!piece.empty() && !apply_optimize_item(m, piece, env, "BRISEL_OPTIMIZE")) return nullptr;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // std::pair deduces const char* for both members, which gives the two entries one type despite
  // their different lengths, as the braced list requires.
  for (const auto& [variable, key] : {std::pair{"BRISEL_FORMAT_INDENT_SIZE", "indent_size"},
                                      std::pair{"BRISEL_FORMAT_LINE_LENGTH", "line_length"}}) {
    auto text = env_text(variable);
    // The parser accepts a sign and digits only, so "4 " or "four" gives nullopt and the earlier
    // value stays without an error.
    auto n = text ? parse_decimal_i64(*text) : std::nullopt;
    if (n && !store_int(format_record(m, key), *n, env, variable)) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- command-line layer -------------------------------------------------------

constexpr ConfigSource cli = ConfigSource::Cli;

// Shared by -x and --theme. The text is lowered and stored without being checked against a list of
// known words, whereas load_env filters the theme. `name` is the argument's name for conversion
// errors; `detail` is the option shown as the source.
PyObject* apply_lowered_text(PyObject* self, PyObject* arg, const char* name, std::string_view key,
                             const char* detail) {
  auto text = bind::to_str(arg, name);
  if (!text) return nullptr;
  auto lower = unicode_lower(*text);
  if (!lower) return nullptr;
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  if (!store_text(value_record(*s, key), *lower, cli, detail)) return nullptr;
  Py_RETURN_NONE;
}

const bind::Signature executor_sig("ConfigManager.apply_cli_executor", "(executor)");
PyObject* apply_cli_executor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(executor_sig, args, nargs, kwnames, a)) return nullptr;
  return apply_lowered_text(self, a[0], "executor", "executor", "-x");
}

const bind::Signature theme_sig("ConfigManager.apply_cli_theme", "(theme)");
PyObject* apply_cli_theme(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(theme_sig, args, nargs, kwnames, a)) return nullptr;
  return apply_lowered_text(self, a[0], "theme", "theme", "--theme");
}

PyObject* apply_cli_no_color(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  store_bool(value_record(*s, "no_color"), true, cli, "--no-color");
  Py_RETURN_NONE;
}

PyObject* apply_cli_no_cache(PyObject* self, PyObject*) {
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  store_bool(value_record(*s, "enable_cache"), false, cli, "--no-cache");
  Py_RETURN_NONE;
}

const bind::Signature optimizations_sig("ConfigManager.apply_cli_optimizations", "(optimizations)");
PyObject* apply_cli_optimizations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(optimizations_sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* arg = a[0];
  // A str is itself a sequence, so without this test "tco" would be read as the three items "t",
  // "c" and "o".
  if (PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a list of str");
    bind::add_processing_note("optimizations");
    return nullptr;
  }
  // Objects that are not sequences, such as generators, give null here with no error set. A
  // sequence that fails while being listed gives null with its own error set. The branch below
  // tells the two apart that way.
  PyObject* seq = PySequence_Check(arg) ? PySequence_Fast(arg, "") : nullptr;
  if (!seq) {
    if (!PyErr_Occurred()) bind::raise_type_mismatch(arg, "Sequence", "optimizations");
    else bind::add_processing_note("optimizations");
    return nullptr;
  }
  std::vector<std::string> items;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    auto text = bind::to_str(PySequence_Fast_GET_ITEM(seq, i), "optimizations");
    if (!text) {
      Py_DECREF(seq);
      return nullptr;
    }
    // Copied into owned strings because `seq` may hold the only reference to an item, and it is
    // released before the items are applied.
    items.emplace_back(*text);
  }
  Py_DECREF(seq);
  // Borrowed only after every item has been converted, so a list containing a non-string changes
  // nothing.
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  for (const std::string& item : items) {
    // Items apply in order, so a later one for the same key wins. A rejected item stops the loop
    // with ValueError and leaves the earlier ones applied.
    if (!apply_optimize_item(*s, item, cli, fmt::format("-o {}", item))) return nullptr;
  }
  Py_RETURN_NONE;
}

// Stores any integer that fits in 64 bits. Values are not judged here but when get_format_config
// hands them to the FormatConfig class.
PyObject* apply_format_int(PyObject* self, PyObject* arg, const char* name, std::string_view key,
                           const char* detail) {
  auto n = bind::to_i64(arg, name);
  if (!n) return nullptr;
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  if (!store_int(format_record(*s, key), *n, cli, detail)) return nullptr;
  Py_RETURN_NONE;
}

const bind::Signature indent_sig("ConfigManager.apply_cli_format_indent_size", "(size)");
PyObject* apply_cli_format_indent_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(indent_sig, args, nargs, kwnames, a)) return nullptr;
  return apply_format_int(self, a[0], "size", "indent_size", "--indent-size");
}

const bind::Signature line_length_sig("ConfigManager.apply_cli_format_line_length", "(length)");
PyObject* apply_cli_format_line_length(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(line_length_sig, args, nargs, kwnames, a)) return nullptr;
  return apply_format_int(self, a[0], "length", "line_length", "--line-length");
}

const bind::Signature align_sig("ConfigManager.apply_cli_format_align", "(value)");
PyObject* apply_cli_format_align(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(align_sig, args, nargs, kwnames, a)) return nullptr;
  auto b = bind::to_bool(a[0], "value");
  if (!b) return nullptr;
  auto s = bind::borrow_mut<ManagerState>(self);
  if (!s) return nullptr;
  // Unlike the colour and cache flags, which store a fixed value, this one stores the argument and
  // so can switch alignment either way.
  store_bool(format_record(*s, "align"), *b, cli, "--align");
  Py_RETURN_NONE;
}

// ---- reading back -----------------------------------------------------------------

PyObject* raise_unknown_key(std::string_view key) {
  PyObject* text = unicode_of(fmt::format("Unknown config key: {}", key));
  if (text) {
    PyErr_SetObject(PyExc_KeyError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

const bind::Signature get_sig("ConfigManager.get", "(key)");
PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(get_sig, args, nargs, kwnames, a)) return nullptr;
  auto key = bind::to_str(a[0], "key");
  if (!key) return nullptr;
  auto s = bind::borrow<ManagerState>(self);
  if (!s) return nullptr;
  auto i = lookup_config_key(*key);
  // Only configuration keys are found; a format key such as "indent_size" raises KeyError here and
  // is read through get_format_config.
  if (!i) return raise_unknown_key(*key);
  return s->values[*i].value.new_ref();
}

const bind::Signature get_with_source_sig("ConfigManager.get_with_source", "(key)");
PyObject* get_with_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(get_with_source_sig, args, nargs, kwnames, a)) return nullptr;
  auto key = bind::to_str(a[0], "key");
  if (!key) return nullptr;
  auto s = bind::borrow<ManagerState>(self);
  if (!s) return nullptr;
  auto i = lookup_config_key(*key);
  if (!i) return raise_unknown_key(*key);
  const Record& r = s->values[*i];
  return make_config_value(r.value.get(), r.source, r.detail);
}

// Builds a new dict on each call, in kConfigKeys order, so changing the result does not affect the
// manager.
PyObject* items(PyObject* self, PyObject*) {
  auto s = bind::borrow<ManagerState>(self);
  if (!s) return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    PyObject* key = unicode_of(kConfigKeys[i].name);
    if (!key || PyDict_SetItem(dict, key, s->values[i].value.get()) < 0) {
      Py_XDECREF(key);
      Py_DECREF(dict);
      return nullptr;
    }
    // PyDict_SetItem takes its own references, so the one made for the key must be dropped here;
    // the value was only borrowed from the record.
    Py_DECREF(key);
  }
  return dict;
}

PyObject* get_format_config(PyObject* self, PyObject*) {
  // The size must match kFormatKeys, and the table's order is the argument order of the call
  // below: indent_size, line_length, align.
  PyObject* values[3];
  {
    auto s = bind::borrow<ManagerState>(self);
    if (!s) return nullptr;
    // New references keep the values alive after the borrow ends with this block, so the Python
    // code run below cannot leave them dangling by changing the manager.
    for (std::size_t i = 0; i < 3; ++i) values[i] = s->format_values[i].value.new_ref();
  }
  // The formatter's own class, looked up by name, checks the values.
  PyObject* result = nullptr;
  if (PyObject* module = PyImport_ImportModule("brisel._kiln")) {
    if (PyObject* cls = PyObject_GetAttrString(module, "FormatConfig")) {
      // A failed import, lookup or call leaves `result` null with its error set, and the
      // references are still released on the way out.
      result = PyObject_CallFunctionObjArgs(cls, values[0], values[1], values[2], nullptr);
      Py_DECREF(cls);
    }
    Py_DECREF(module);
  }
  for (PyObject* v : values) Py_DECREF(v);
  return result;
}

// Passes pointers instead of copies, so `texts` must stay unchanged until the list is built;
// callers hold the borrow for that long.
PyObject* text_list_of(const std::vector<std::string>& texts) {
  std::vector<const std::string*> refs;
  refs.reserve(texts.size());
  for (const std::string& t : texts) refs.push_back(&t);
  return bind::text_list(refs);
}

PyObject* get_lint_disable(PyObject* self, PyObject*) {
  auto s = bind::borrow<ManagerState>(self);
  return s ? text_list_of(s->lint_disable) : nullptr;
}

const bind::Signature auto_modules_sig("ConfigManager.get_auto_modules", "(mode=None)");
PyObject* get_auto_modules(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(auto_modules_sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string_view> mode;
  if (PyObject* m = a.get(0, Py_None); m != Py_None) {
    mode = bind::to_str(m, "mode");
    if (!mode) return nullptr;
  }
  auto s = bind::borrow<ManagerState>(self);
  if (!s) return nullptr;
  if (mode) {
    auto it = s->mode_auto_modules.find(std::string(*mode));
    // A found entry is returned even when it is empty. An unknown mode name is not an error and
    // falls through to the general list.
    if (it != s->mode_auto_modules.end()) return text_list_of(it->second);
  }
  return text_list_of(s->auto_modules);
}

const bind::Signature policy_sig("ConfigManager.get_module_policy", "(name=None)");
PyObject* get_module_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(policy_sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string_view> name;
  if (PyObject* n = a.get(0, Py_None); n != Py_None) {
    name = bind::to_str(n, "name");
    if (!name) return nullptr;
  }
  auto s = bind::borrow<ManagerState>(self);
  if (!s) return nullptr;
  if (!name) {
    if (!s->module_policy) Py_RETURN_NONE;
    return policy::make_module_policy(*s->module_policy);
  }
  auto it = s->named_policies.find(std::string(*name));
  // An unknown profile gives None, just as a missing general policy does, so the caller cannot
  // tell a misspelt name by an exception.
  if (it == s->named_policies.end()) Py_RETURN_NONE;
  return policy::make_module_policy(it->second);
}

PyObject* list_policy_profiles(PyObject* self, PyObject*) {
  auto s = bind::borrow<ManagerState>(self);
  if (!s) return nullptr;
  std::vector<const std::string*> names;
  for (const auto& [name, policy] : s->named_policies) names.push_back(&name);
  return bind::text_list(names);
}

// "{key}: {repr}  [{source}{ (detail)}]", with "?" for a repr that fails.
std::string report_line(std::string_view prefix, std::string_view key, const Record& r) {
  std::string shown = "?";
  // A failed repr or UTF-8 conversion is cleared and shown as "?", so one bad value neither stops
  // the report nor leaves an error pending. The UTF-8 buffer belongs to `repr` and is copied
  // before that is released.
  if (PyObject* repr = PyObject_Repr(r.value.get())) {
    if (const char* utf8 = PyUnicode_AsUTF8(repr)) shown = utf8;
    else PyErr_Clear();
    Py_DECREF(repr);
  } else {
    PyErr_Clear();
  }
  // Indexed by the numeric value of ConfigSource, so the words must follow its enumerators in
  // order. A record set by "-o jit:off" prints as: jit: False  [cli (-o jit:off)].
  static constexpr std::string_view kSourceText[] = {"default", "file", "env", "cli"};
  const std::string detail = r.detail ? fmt::format(" ({})", *r.detail) : std::string();
  return fmt::format("{}{}: {}  [{}{}]", prefix, key, shown, kSourceText[static_cast<std::size_t>(r.source)], detail);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

template <std::size_t N>
void report_records(std::vector<std::string>& lines, std::string_view prefix, const std::array<Record, N>& records,
                    const std::array<KeyInfo, N>& keys) {
  // Sorts indices and leaves the records in place, because their positions must keep matching the
  // key table. For the format keys the order becomes 2, 0, 1: align, indent_size, line_length.
  std::array<std::size_t, N> order;
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return keys[x].name < keys[y].name; });
  for (std::size_t i : order) lines.push_back(report_line(prefix, keys[i].name, records[i]));
}

PyObject* debug_report(PyObject* self, PyObject*) {
  auto s = bind::borrow<ManagerState>(self);
  if (!s) return nullptr;
  const ManagerState& m = *s;
  std::vector<std::string> lines;
  report_records(lines, "", m.values, kConfigKeys);
  lines.emplace_back("--- format config ---");
  report_records(lines, "format.", m.format_values, kFormatKeys);
  // Mode lists alone do not open this section. A new manager already has two of them, so testing
  // the map would print the heading even with nothing configured.
  if (!m.auto_modules.empty() || m.module_policy || !m.named_policies.empty()) {
    lines.emplace_back("--- modules ---");
    if (!m.auto_modules.empty()) lines.push_back(fmt::format("auto: [{}]", joined(m.auto_modules)));
    for (const auto& [mode, list] : m.mode_auto_modules) {
      if (!list.empty()) lines.push_back(fmt::format("{}.auto: [{}]", mode, joined(list)));
    }
    if (m.module_policy) lines.push_back("policy: " + brisel::policy::policy_summary(*m.module_policy));
    for (const auto& [name, policy] : m.named_policies) {
      lines.push_back(fmt::format("policies.{}: {}", name, brisel::policy::policy_summary(policy)));
    }
  }
  // Pointers are taken only once `lines` is complete, since a push_back that reallocates would
  // leave earlier ones dangling.
  std::vector<const std::string*> refs;
  for (const std::string& line : lines) refs.push_back(&line);
  return bind::text_list(refs);
}

// Entries without a signature are the functions that take no arguments. The others name the same
// signature object that their function binds with, and the two must stay paired.
const bind::ClassItem manager_items[] = {
    bind::method("get", get, get_sig, "Get configuration value."),
    bind::method("get_with_source", get_with_source, get_with_source_sig, "Get configuration value with source info."),
    bind::method("items", items, "Get all configuration values (without source info)."),
    bind::method("load_file", load_file, load_file_sig,
                 "Load brisel.toml, overriding defaults.\n"
                 "\n"
                 "A missing default config path is tolerated. An explicitly requested path\n"
                 "that is missing, and any existing file that cannot be read or parsed,\n"
                 "raise: the caller asked for a specific configuration and must not silently\n"
                 "fall back to the defaults."),
    bind::method("load_mode_overrides", load_mode_overrides, load_mode_sig,
                 "Load mode-specific overrides from [mode.{mode}] section."),
    bind::method("load_env", load_env, "Load environment variables, overriding file config."),
    bind::method("apply_cli_executor", apply_cli_executor, executor_sig, "Apply -x/--executor CLI option."),
    bind::method("apply_cli_theme", apply_cli_theme, theme_sig, "Apply --theme CLI option."),
    bind::method("apply_cli_no_color", apply_cli_no_color, "Apply --no-color CLI flag."),
    bind::method("apply_cli_no_cache", apply_cli_no_cache, "Apply --no-cache CLI flag."),
    bind::method("apply_cli_optimizations", apply_cli_optimizations, optimizations_sig, "Apply -o CLI options."),
    bind::method("apply_cli_format_indent_size", apply_cli_format_indent_size, indent_sig,
                 "Apply --indent-size CLI option."),
    bind::method("apply_cli_format_line_length", apply_cli_format_line_length, line_length_sig,
                 "Apply --line-length CLI option."),
    bind::method("apply_cli_format_align", apply_cli_format_align, align_sig, "Apply --align CLI flag."),
    bind::method("get_format_config", get_format_config, "Get format configuration as FormatConfig instance."),
    bind::method("get_module_policy", get_module_policy, policy_sig, "Get module policy (if configured)."),
    bind::method("list_policy_profiles", list_policy_profiles,
                 "List named policy profiles from [modules.policies.*]."),
    bind::method("get_auto_modules", get_auto_modules, auto_modules_sig,
                 "Get auto-import module list.\n"
                 "\n"
                 "If mode is given (repl/cli/dsl), returns [modules.<mode>].auto if defined,\n"
                 "otherwise falls back to [modules].auto."),
    bind::method("get_lint_disable", get_lint_disable, "Get globally disabled lint codes from [lint].disable."),
    bind::method("debug_report", debug_report, "Generate debug report showing sources."),
    bind::slot(Py_tp_new, manager_new),
};

const bind::ClassSpec manager_spec = {
    .name = "ConfigManager",
    .constructor = &new_sig,
    .doc = "Configuration manager with source tracking and precedence.\n"
           "\n"
           "Precedence (lowest to highest):\n"
           "1. DEFAULT_CONFIG (hardcoded)\n"
           "2. brisel.toml file\n"
           "3. Environment variables (BRISEL_CACHE, BRISEL_OPTIMIZE, BRISEL_EXECUTOR, NO_COLOR)\n"
           "4. CLI options (-o, -x, --no-color)",
    .layout = bind::layout_of<ManagerState>(),
    .declared_items = manager_items,
};

}  // namespace config_manager_detail

PyTypeObject* type_object_ConfigManager() {
  return bind::get_type_object(config_manager_detail::manager_cell, config_manager_detail::manager_spec);
}

}  // namespace brisel::kiln::config
