/*
 * Gives Python a class around a core ModulePolicy and lets scripts build one from arguments or
 * from a profile in a TOML file. Both routes end in bind::new_instance with a PolicyState: the
 * constructor converts its arguments and calls build_module_policy, while from_file reads the
 * file, picks a table and goes through policy_from_table and make_module_policy. The methods then
 * only take shared borrows of that state. Helpers return an empty optional with a Python error
 * already set, so callers just return null.
 */
#include "brisel_kiln/src/policy/py_module_policy.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/config/toml_read.h"
#include "brisel_kiln/src/policy/policy_table.h"

namespace brisel::kiln::policy {

namespace py_policy_detail {

using brisel::policy::ModulePolicy;

// The C++ value stored in each Python object. It is filled at creation and no method here borrows
// it mutably, which keeps the object immutable.
struct PolicyState {
  ModulePolicy policy;
};

// Declared ahead because policy_new needs the spec, while the spec's definition needs the item
// table, which in turn needs policy_new and the other functions.
extern const bind::ClassSpec module_policy_spec;
bind::TypeCell module_policy_cell;

PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A sequence of str as texts; a str itself (a sequence of its letters) and
// None are refused.
std::optional<std::vector<std::string>> to_text_list(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a list of str");
    bind::add_processing_note(name);
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    bind::raise_type_mismatch(obj, "Sequence", name);
    return std::nullopt;
  }
  // Gives a list or tuple that can be indexed directly. Its items are borrowed, so `seq` has to
  // stay alive until the last text has been copied into `out`.
  PyObject* seq = PySequence_Fast(obj, "");
  if (!seq) {
    bind::add_processing_note(name);
    return std::nullopt;
  }
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The first item that is not a str ends the whole conversion: ["math", 3] gives an error, not
    // a list holding only "math".
    auto text = bind::to_str(PySequence_Fast_GET_ITEM(seq, i), name);
    if (!text) {
      Py_DECREF(seq);
      return std::nullopt;
    }
    out.emplace_back(*text);
  }
  Py_DECREF(seq);
  return out;
}

// A path argument: a str, or an object whose __fspath__ gives a str.
std::optional<std::string> to_path_text(PyObject* obj, const char* name) {
  PyObject* path = PyOS_FSPath(obj);
  if (!path) {
    bind::add_processing_note(name);
    return std::nullopt;
  }
  auto text = PyUnicode_Check(path) ? bind::to_str(path, name) : std::nullopt;
  // PyOS_FSPath also accepts bytes, which reach this line with no error set and get a type
  // mismatch here. The PyErr_Occurred test keeps an error that to_str has already raised.
  if (!text && !PyErr_Occurred()) bind::raise_type_mismatch(path, "PyString", name);
  std::optional<std::string> out;
  // The result owns its characters, so it outlives `path`, which is released next.
  if (text) out.emplace(*text);
  Py_DECREF(path);
  return out;
}

// The top-level table of the policy file at `path`, or null with
// FileNotFoundError / ValueError set.
std::optional<toml::table> read_policy_file(const std::string& path) {
  auto text = config::read_utf8_file(path);
  if (!text) {
    PyErr_SetString(PyExc_FileNotFoundError, fmt::format("{}: {}", path, text.error()).c_str());
    return std::nullopt;
  }
  auto table = config::parse_toml(*text);
  if (!table) {
    PyErr_SetString(PyExc_ValueError, fmt::format("invalid TOML in {}: {}", path, table.error()).c_str());
    return std::nullopt;
  }
  return std::move(*table);
}

// The names of the top-level tables, in ascending byte order.
std::vector<std::string> profile_names(const toml::table& top) {
  std::vector<std::string> names;
  for (const auto& [key, node] : top) {
    if (node.is_table()) names.emplace_back(key.str());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const bind::Signature new_sig("ModulePolicy.__new__", "(default_action, allow=..., deny=...)");
PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  auto action = bind::to_str(a[0], "default_action");
  if (!action) return nullptr;
  std::vector<std::string> allow, deny;
  // An omitted argument is null and leaves the list empty. An explicit None is not null, so it
  // goes to to_text_list and is refused.
  if (a[1]) {
    auto v = to_text_list(a[1], "allow");
    if (!v) return nullptr;
    allow = std::move(*v);
  }
  if (a[2]) {
    auto v = to_text_list(a[2], "deny");
    if (!v) return nullptr;
    deny = std::move(*v);
  }
  // The action text is not checked before this call; its error text becomes the ValueError.
  auto policy = brisel::policy::build_module_policy(*action, std::move(allow), std::move(deny));
  if (!policy) {
    PyErr_SetString(PyExc_ValueError, policy.error().c_str());
    return nullptr;
  }
  // Uses the type Python passed in, so calling a subclass creates an instance of that subclass.
  return bind::new_instance(type, module_policy_spec, PolicyState{std::move(*policy)});
}

const bind::Signature check_sig("ModulePolicy.check", "(module_name)");
PyObject* policy_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(check_sig, args, nargs, kwnames, a)) return nullptr;
  // The name is converted before the state is borrowed, so a wrong argument type fails without
  // touching the policy.
  auto name = bind::to_str(a[0], "module_name");
  if (!name) return nullptr;
  auto s = bind::borrow<PolicyState>(self);
  if (!s) return nullptr;
  return PyBool_FromLong(brisel::policy::policy_allows(s->policy, *name));
}

PyObject* policy_summary(PyObject* self, PyObject*) {
  auto s = bind::borrow<PolicyState>(self);
  return s ? unicode_of(brisel::policy::policy_summary(s->policy)) : nullptr;
}

PyObject* policy_repr(PyObject* self) {
  auto s = bind::borrow<PolicyState>(self);
  return s ? unicode_of(fmt::format("ModulePolicy({})", brisel::policy::policy_summary(s->policy))) : nullptr;
}

PyObject* policy_get_hash(PyObject* self) {
  auto s = bind::borrow<PolicyState>(self);
  return s ? unicode_of(s->policy.policy_hash) : nullptr;
}

const bind::Signature from_file_sig("ModulePolicy.from_file", "(path, profile)");
// Both arguments are converted before the file is opened, so a wrong type is reported even when
// the path does not exist. The unused first parameter is there because this is a static method.
PyObject* policy_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(from_file_sig, args, nargs, kwnames, a)) return nullptr;
  auto path = to_path_text(a[0], "path");
  if (!path) return nullptr;
  auto profile = bind::to_str(a[1], "profile");
  if (!profile) return nullptr;
  auto top = read_policy_file(*path);
  if (!top) return nullptr;
  // Null both for a missing key and for a key that is not a table. With a top-level `x = 1` in the
  // file, asking for profile "x" therefore ends in the KeyError below, whose list of available
  // names leaves "x" out as well.
  if (const toml::table* table = top->get_as<toml::table>(*profile)) {
    auto policy = policy_from_table(*table);
    if (!policy) {
      PyErr_SetString(PyExc_ValueError, policy.error().c_str());
      return nullptr;
    }
    return make_module_policy(std::move(*policy));
  }
  const std::string message = fmt::format("profile '{}' not found in {} (available: {})", *profile, *path,
                                          brisel::policy::quoted_list(profile_names(*top)));
  PyObject* text = unicode_of(message);
  if (!text) return nullptr;
  // PyErr_SetObject takes its own reference, so `text` is still ours to release. Building the str
  // with its length keeps a message whole even if the profile name contains a NUL.
  PyErr_SetObject(PyExc_KeyError, text);
  Py_DECREF(text);
  return nullptr;
}

const bind::Signature list_profiles_sig("ModulePolicy.list_profiles", "(path)");
// Builds no policy, so a profile is listed even when its action text would make from_file raise
// ValueError.
PyObject* policy_list_profiles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(list_profiles_sig, args, nargs, kwnames, a)) return nullptr;
  auto path = to_path_text(a[0], "path");
  if (!path) return nullptr;
  auto top = read_policy_file(*path);
  if (!top) return nullptr;
  const std::vector<std::string> names = profile_names(*top);
  std::vector<const std::string*> refs;
  // The pointers refer to the strings inside `names`, which therefore has to stay unchanged and
  // alive until text_list returns.
  for (const std::string& n : names) refs.push_back(&n);
  return bind::text_list(refs);
}

// The two file functions are static methods, callable on the class without an existing policy; the
// other named entries work on an instance.
const bind::ClassItem module_policy_items[] = {
    bind::method("check", policy_check, check_sig, "Check if a module is allowed by this policy."),
    bind::method("summary", policy_summary),
    bind::static_method("from_file", policy_from_file, from_file_sig,
                        "Load a named policy profile from a dedicated policy TOML file.\n"
                        "\n"
                        "Each top-level table of the file is one profile:\n"
                        "\n"
                        "    [restricted]\n"
                        "    policy = \"deny\"\n"
                        "    allow = [\"math\", \"json\"]\n"
                        "\n"
                        "    [admin]\n"
                        "    policy = \"allow\"\n"
                        "    deny = [\"subprocess\"]\n"
                        "\n"
                        "A policy decides by import name only: it does not isolate a program,\n"
                        "and an allowed module may still hand out modules the policy denies."),
    bind::static_method("list_profiles", policy_list_profiles, list_profiles_sig,
                        "List available profile names in a policy file (top-level tables)."),
    bind::getter("policy_hash", policy_get_hash, "Stable hash for cache invalidation."),
    bind::slot(Py_tp_new, policy_new),
    bind::slot(Py_tp_repr, policy_repr),
};

const bind::ClassSpec module_policy_spec = {
    .name = "ModulePolicy",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Module access policy with deny-wins semantics.",
    .layout = bind::layout_of<PolicyState>(),
    .declared_items = module_policy_items,
};

}  // namespace py_policy_detail

PyTypeObject* type_object_ModulePolicy() { return bind::get_type_object(py_policy_detail::module_policy_cell, py_policy_detail::module_policy_spec); }

// Wraps a policy that C++ code has already built, skipping the Python constructor and its checks.
// The object is a plain ModulePolicy, so from_file called through a subclass does not return an
// instance of that subclass.
PyObject* make_module_policy(brisel::policy::ModulePolicy policy) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_ModulePolicy, "ModulePolicy");
  if (!type) return nullptr;
  return bind::new_instance(type, py_policy_detail::module_policy_spec, py_policy_detail::PolicyState{std::move(policy)});
}

}  // namespace brisel::kiln::policy
