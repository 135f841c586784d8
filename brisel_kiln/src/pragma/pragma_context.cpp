#include "brisel_kiln/src/pragma/pragma_context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/pipeline/semantic/pragma_type.h"
#include "brisel_core/src/pipeline/semantic/pragma_validation.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/pragma/pragma_error.h"
#include "brisel_kiln/src/pragma/py_pragma.h"

namespace brisel::kiln::pragma {

namespace pragma_context_detail {

using semantic::PragmaType;

// The settings that push_state saves and pop_state restores. The three
// collections are the objects themselves, not copies.
struct Settings {
  std::int32_t optimize_level = 0;
  // Maps a warning name to its boolean; the key "all" answers for names that have no entry of
  // their own.
  bind::ObjectRef warnings;
  // Maps a function name to a hint. Entries written by add are lower-case "auto", "never" or
  // "always", but a dict given to the setter is not checked, so readers must expect other values.
  bind::ObjectRef inline_hints;
  bind::ObjectRef pure_functions;
  bool cache_enabled = true;
  bool debug_mode = false;
  bool tco_enabled = true;
  bool jit_enabled = false;
  bool jit_all = false;
  std::string nd_mode = "sequential";
  std::int32_t nd_workers = 0;
  bool nd_memoize = false;
  std::int32_t nd_batch_size = 0;

  // Declaring the move constructor removes copying and assignment, so Settings are duplicated by
  // snapshot and written back by restore. The move constructor is what lets the vector of saved
  // states grow.
  Settings() = default;
  Settings(Settings&&) = default;

  // Shares the three collections by taking new references. After a push, add still writes into the
  // same dicts and set, so pop_state brings back a collection that a setter replaced but does not
  // remove entries added in place.
  Settings snapshot() const {
    Settings s;
    copy_scalars(s, *this);
    // replace returns the reference held until now, which the caller must release; here that is
    // the placeholder of the fresh Settings.
    Py_DECREF(s.warnings.replace(warnings.new_ref()));
    Py_DECREF(s.inline_hints.replace(inline_hints.new_ref()));
    Py_DECREF(s.pure_functions.replace(pure_functions.new_ref()));
    return s;
  }

  // Takes every setting of `saved`; the replaced collections are handed to
  // `replaced` for release after the borrow.
  void restore(Settings& saved, std::vector<PyObject*>& replaced) {
    copy_scalars(*this, saved);
    // Moves the collection out of `saved` and leaves None in its place, so destroying the saved
    // entry afterwards cannot release a collection. The old current one goes to `replaced` with
    // its reference still owned.
    replaced.push_back(warnings.replace(saved.warnings.replace(Py_NewRef(Py_None))));
    replaced.push_back(inline_hints.replace(saved.inline_hints.replace(Py_NewRef(Py_None))));
    replaced.push_back(pure_functions.replace(saved.pure_functions.replace(Py_NewRef(Py_None))));
  }

  // Used for both saving and restoring, so a new scalar setting has to be added here. Without it a
  // snapshot would hold the default, and pop_state would leave the current value as it is.
  static void copy_scalars(Settings& to, const Settings& from) {
    to.optimize_level = from.optimize_level;
    to.cache_enabled = from.cache_enabled;
    to.debug_mode = from.debug_mode;
    to.tco_enabled = from.tco_enabled;
    to.jit_enabled = from.jit_enabled;
    to.jit_all = from.jit_all;
    to.nd_mode = from.nd_mode;
    to.nd_workers = from.nd_workers;
    to.nd_memoize = from.nd_memoize;
    to.nd_batch_size = from.nd_batch_size;
  }
};

struct ContextState {
  std::vector<bind::ObjectRef> pragmas;
  Settings current;
  std::vector<Settings> saved;
};

// Declared ahead because context_new needs the spec, whose definition comes after the item table
// that lists context_new itself.
extern const bind::ClassSpec context_spec;
bind::TypeCell context_cell;

PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

const bind::Signature new_sig("PragmaContext.__new__", "()");

// Takes no arguments. The two dicts and the set are created first and checked together, so a
// failure releases whichever of them exist; on success the state takes over their references.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  ContextState state;
  PyObject* warnings = PyDict_New();
  PyObject* hints = PyDict_New();
  PyObject* pure = PySet_New(nullptr);
  if (!warnings || !hints || !pure) {
    Py_XDECREF(warnings);
    Py_XDECREF(hints);
    Py_XDECREF(pure);
    return nullptr;
  }
  Py_DECREF(state.current.warnings.replace(warnings));
  Py_DECREF(state.current.inline_hints.replace(hints));
  Py_DECREF(state.current.pure_functions.replace(pure));
  return bind::new_instance(type, context_spec, std::move(state));
}

// ---- applying one pragma ----------------------------------------------------------

// What applying a pragma changes, decided before anything changes.
struct Effect {
  enum class Kind : std::uint8_t { None, Level, Warning, Inline, PureAdd, PureDiscard, Flag, Jit, NdMode, Workers, Batch };
  Kind kind = Kind::None;
  std::int32_t number = 0;
  bool flag = false;
  bool all = false;                  // Jit: the value "all"
  bool Settings::*target = nullptr;  // Flag
  PyObject* key = nullptr;           // Warning, Inline, Pure*: a new reference
  PyObject* item = nullptr;          // Warning, Inline: a new reference
  std::string text;                  // NdMode

  Effect() = default;
  // The destructor releases `key` and `item`, so a copy would release them twice. It also lets
  // decide return at any point without cleaning up a half-filled Effect.
  Effect(const Effect&) = delete;
  ~Effect() {
    Py_XDECREF(key);
    Py_XDECREF(item);
  }
};

// A Python bool (or a NumPy boolean), as the bool pragmas accept it.
std::optional<bool> pragma_bool(PyObject* value) {
  auto b = bind::to_bool(value, nullptr);
  if (!b) PyErr_Clear();
  return b;
}

// A value's integer index in the signed 32-bit range; nothing otherwise.
std::optional<std::int32_t> pragma_int(PyObject* value) {
  auto n = bind::to_i32(value, nullptr);
  if (!n) PyErr_Clear();
  return n;
}

bool bool_effect(PyObject* value, std::string_view directive, bool Settings::*target, Effect& out) {
  auto b = pragma_bool(value);
  if (!b) {
    raise_pragma_error_or_panic(fmt::format("Pragma '{}' requires True or False", directive));
    return false;
  }
  out.kind = Effect::Kind::Flag;
  out.flag = *b;
  out.target = target;
  return true;
}

// The entry `key` of the options dict when it is a str (a new reference),
// else `fallback` (a new str). Null with an error when the lookup raised.
PyObject* text_entry(PyObject* options, const char* key, const char* fallback) {
  PyObject* entry = nullptr;
  if (PyDict_GetItemStringRef(options, key, &entry) < 0) return nullptr;
  if (entry && PyUnicode_Check(entry)) return entry;
  Py_XDECREF(entry);
  return PyUnicode_FromString(fallback);
}

// The unicode-lowered text of a str value; TypeError naming "value" for
// anything else.
std::optional<std::string> lowered_text(PyObject* value) {
  // The lowering makes hints and modes independent of case: "ALWAYS" is accepted and stored as
  // "always".
  auto text = bind::to_str(value, "value");
  if (!text) return std::nullopt;
  return semantic::unicode_lower(*text);
}

// Returns false with a Python error set when the value or options are refused. `value` and
// `options` are borrowed from the record, so whatever the Effect keeps needs a reference of its
// own.
bool decide(const PragmaRecord& p, Effect& out) {
  PyObject* value = p.value.get();
  PyObject* options = p.options.get();
  switch (p.type) {
    case PragmaType::Optimize: {
      // A number outside the signed 32-bit range counts as no integer: 3000000000 gets the first
      // message, while -1 converts and gets the range message.
      auto n = pragma_int(value);
      if (!n) {
        raise_pragma_error_or_panic(
            fmt::format("Pragma 'optimize' requires an integer 0-{}", semantic::kMaxOptimizationLevel));
        return false;
      }
      if (*n < 0 || *n > semantic::kMaxOptimizationLevel) {
        raise_pragma_error(fmt::format("Optimization level must be 0-{}, got {}", semantic::kMaxOptimizationLevel, *n));
        return false;
      }
      out.kind = Effect::Kind::Level;
      out.number = *n;
      return true;
    }
    case PragmaType::Warning: {
      auto b = pragma_bool(value);
      if (!b) {
        raise_pragma_error_or_panic("Pragma 'warning' requires True or False");
        return false;
      }
      if (!bind::expect_dict(options, "options")) return false;
      out.key = text_entry(options, "name", "all");
      if (!out.key) return false;
      out.kind = Effect::Kind::Warning;
      // Keeps the object as given, so a NumPy boolean stays one in the dict; is_warning_enabled
      // converts it again when reading.
      out.item = Py_NewRef(value);
      return true;
    }
    case PragmaType::Inline: {
      auto hint = lowered_text(value);
      if (!hint) return false;
      if (!bind::expect_dict(options, "options")) return false;
      out.key = text_entry(options, "function", "__next__");
      if (!out.key) return false;
      if (*hint != "auto" && *hint != "never" && *hint != "always") {
        // `key` is already set at this point and is released by the Effect's destructor.
        raise_pragma_error(fmt::format("Unknown inline hint: {}", *hint));
        return false;
      }
      out.item = unicode_of(*hint);
      if (!out.item) return false;
      out.kind = Effect::Kind::Inline;
      return true;
    }
    case PragmaType::Pure: {
      // Only checks that the value is a str. The original object becomes the set's element, so the
      // converted text is not kept.
      if (!bind::to_str(value, "value")) return false;
      if (!bind::expect_dict(options, "options")) return false;
      PyObject* enable = nullptr;
      if (PyDict_GetItemStringRef(options, "enable", &enable) < 0) return false;
      // Only a false boolean withdraws the name; an entry of another kind
      // counts as true.
      bool add = true;
      if (enable) {
        auto b = pragma_bool(enable);
        Py_DECREF(enable);
        if (b && !*b) add = false;
      }
      out.kind = add ? Effect::Kind::PureAdd : Effect::Kind::PureDiscard;
      out.key = Py_NewRef(value);
      return true;
    }
    case PragmaType::Cache:
      return bool_effect(value, "cache", &Settings::cache_enabled, out);
    case PragmaType::Debug:
      return bool_effect(value, "debug", &Settings::debug_mode, out);
    case PragmaType::Tco:
      return bool_effect(value, "tco", &Settings::tco_enabled, out);
    case PragmaType::NdMemoize:
      return bool_effect(value, "nd_memoize", &Settings::nd_memoize, out);
    case PragmaType::Jit: {
      // Booleans are tried first, then the exact text "all". Unlike the hints and modes this text
      // is not lowered, so "ALL" is refused.
      if (auto b = pragma_bool(value)) {
        out.flag = *b;
      } else if (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "all") == 0) {
        out.flag = true;
        out.all = true;
      } else {
        raise_pragma_error("Pragma 'jit' requires True, False, or \"all\"");
        return false;
      }
      out.kind = Effect::Kind::Jit;
      return true;
    }
    case PragmaType::NdMode: {
      auto mode = lowered_text(value);
      if (!mode) return false;
      if (*mode != "sequential" && *mode != "thread" && *mode != "process") {
        PyErr_SetString(PyExc_ValueError,
                        fmt::format("Unknown ND mode: {}. Use 'sequential', 'thread', or 'process'", *mode).c_str());
        return false;
      }
      out.kind = Effect::Kind::NdMode;
      out.text = std::move(*mode);
      return true;
    }
    case PragmaType::NdWorkers:
    case PragmaType::NdBatchSize: {
      const bool workers = p.type == PragmaType::NdWorkers;
      auto n = pragma_int(value);
      if (!n) {
        raise_pragma_error_or_panic(
            fmt::format("Pragma '{}' requires an integer", semantic::pragma_directive_of(p.type)));
        return false;
      }
      // Zero is accepted, and it is also the default of both settings.
      if (*n < 0) {
        raise_pragma_error(fmt::format("ND {} must be non-negative, got {}", workers ? "workers" : "batch size", *n));
        return false;
      }
      out.kind = workers ? Effect::Kind::Workers : Effect::Kind::Batch;
      out.number = *n;
      return true;
    }
    case PragmaType::Unknown:
      return true;
  }
  return true;
}

// Makes the decided change; only the collection writes can fail, and they
// are the last step.
bool apply(Settings& s, const Effect& e) {
  switch (e.kind) {
    case Effect::Kind::None:
      return true;
    case Effect::Kind::Level:
      s.optimize_level = e.number;
      return true;
    case Effect::Kind::Flag:
      s.*e.target = e.flag;
      return true;
    case Effect::Kind::Jit:
      s.jit_enabled = e.flag;
      s.jit_all = e.all;
      return true;
    case Effect::Kind::NdMode:
      s.nd_mode = e.text;
      return true;
    case Effect::Kind::Workers:
      s.nd_workers = e.number;
      return true;
    case Effect::Kind::Batch:
      s.nd_batch_size = e.number;
      return true;
    case Effect::Kind::Warning:
      // The dict takes its own references to key and value, so the Effect still releases the ones
      // it holds.
      return PyDict_SetItem(s.warnings.get(), e.key, e.item) == 0;
    case Effect::Kind::Inline:
      return PyDict_SetItem(s.inline_hints.get(), e.key, e.item) == 0;
    case Effect::Kind::PureAdd:
      return PySet_Add(s.pure_functions.get(), e.key) == 0;
    case Effect::Kind::PureDiscard:
      // PySet_Discard gives 1 for a removed name, 0 for an absent one and -1 on error, so
      // withdrawing a name that was never added succeeds.
      return PySet_Discard(s.pure_functions.get(), e.key) >= 0;
  }
  return true;
}

const bind::Signature add_sig("PragmaContext.add", "(pragma)");
PyObject* context_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(add_sig, args, nargs, kwnames, a)) return nullptr;
  auto ctx = bind::borrow_mut<ContextState>(self);
  if (!ctx) return nullptr;
  if (!bind::instance_of(a[0], type_object_Pragma, "Pragma", "pragma")) return nullptr;
  auto record = bind::borrow<PragmaRecord>(a[0]);
  if (!record) return nullptr;
  Effect effect;
  if (!decide(*record, effect)) return nullptr;
  if (!apply(ctx->current, effect)) return nullptr;
  ctx->pragmas.push_back(bind::ObjectRef::of(a[0]));
  Py_RETURN_NONE;
}

// ---- the state stack -------------------------------------------------------------

PyObject* context_push_state(PyObject* self, PyObject*) {
  auto ctx = bind::borrow_mut<ContextState>(self);
  if (!ctx) return nullptr;
  // Saves the state but leaves the current one in force, so settings carry over into the new level
  // until something changes them.
  ctx->saved.push_back(ctx->current.snapshot());
  Py_RETURN_NONE;
}

PyObject* context_pop_state(PyObject* self, PyObject*) {
  auto ctx = bind::borrow_mut<ContextState>(self);
  if (!ctx) return nullptr;
  // Each pop needs an earlier push; the initial state is not on the stack, so one pop too many
  // raises an error.
  if (ctx->saved.empty()) return raise_weird_error("No state to pop");
  std::vector<PyObject*> replaced;
  ctx->current.restore(ctx->saved.back(), replaced);
  ctx->saved.pop_back();
  ctx.reset();  // the replaced collections' finalisers may use this object
  for (PyObject* old : replaced) Py_DECREF(old);
  Py_RETURN_NONE;
}

// ---- queries -----------------------------------------------------------------------

// The entry under `key` (a new reference), else under `fallback`; null when
// neither exists. Lookup errors count as no entry.
PyObject* entry_or_fallback(PyObject* dict, PyObject* key, const char* fallback) {
  PyObject* entry = nullptr;
  // A failed lookup leaves `entry` null, so an error on the first key still leads to the fallback
  // key.
  if (PyDict_GetItemRef(dict, key, &entry) < 0) PyErr_Clear();
  if (entry) return entry;
  if (PyDict_GetItemStringRef(dict, fallback, &entry) < 0) PyErr_Clear();
  return entry;
}

const bind::Signature warning_sig("PragmaContext.is_warning_enabled", "(name)");
// Looks for the name, then for "all", and answers True when neither exists. For example, with
// "all" set to False and "unused" to True, "unused" is enabled and every other name without an
// entry is disabled.
PyObject* context_is_warning_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(warning_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::to_str(a[0], "name")) return nullptr;
  auto ctx = bind::borrow<ContextState>(self);
  if (!ctx) return nullptr;
  PyObject* entry = entry_or_fallback(ctx->current.warnings.get(), a[0], "all");
  if (!entry) Py_RETURN_TRUE;
  auto b = pragma_bool(entry);
  Py_DECREF(entry);
  // Only a false boolean disables the warning; an entry of another kind, possible through the
  // setter, counts as enabled.
  return PyBool_FromLong(!(b && !*b));
}

const bind::Signature inline_sig("PragmaContext.should_inline", "(func_name)");
PyObject* context_should_inline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(inline_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::to_str(a[0], "func_name")) return nullptr;
  auto ctx = bind::borrow<ContextState>(self);
  if (!ctx) return nullptr;
  PyObject* entry = entry_or_fallback(ctx->current.inline_hints.get(), a[0], "__default__");
  // Passes the reference from the lookup on to the caller. An entry that is not a str is released
  // and answered as "auto", the same as a missing one.
  if (entry && PyUnicode_Check(entry)) return entry;
  Py_XDECREF(entry);
  return PyUnicode_FromString("auto");
}

const bind::Signature pure_sig("PragmaContext.is_pure", "(func_name)");
PyObject* context_is_pure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(pure_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::to_str(a[0], "func_name")) return nullptr;
  auto ctx = bind::borrow<ContextState>(self);
  if (!ctx) return nullptr;
  const int r = PySet_Contains(ctx->current.pure_functions.get(), a[0]);
  // A lookup error is cleared and answered as not pure, so only a result of 1 gives True.
  if (r < 0) PyErr_Clear();
  return PyBool_FromLong(r > 0);
}

// ---- attributes ---------------------------------------------------------------------

PyObject* get_pragmas(PyObject* self) {
  auto ctx = bind::borrow<ContextState>(self);
  if (!ctx) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ctx->pragmas.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ctx->pragmas.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence new_ref. The list is new on each call, so
    // changing it in Python does not change the context.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), ctx->pragmas[i].new_ref());
  }
  return list;
}

// The member is a template argument, so each setting gets its own plain function pointer for the
// item table.
template <std::int32_t Settings::*Field>
PyObject* get_int(PyObject* self) {
  auto ctx = bind::borrow<ContextState>(self);
  return ctx ? PyLong_FromLong(ctx->current.*Field) : nullptr;
}
template <std::int32_t Settings::*Field>
int set_int(PyObject* self, PyObject* value, const void* name) {
  auto n = bind::to_i32(value, static_cast<const char*>(name));
  if (!n) return -1;
  auto ctx = bind::borrow_mut<ContextState>(self);
  if (!ctx) return -1;
  ctx->current.*Field = *n;
  return 0;
}

template <bool Settings::*Field>
PyObject* get_flag(PyObject* self) {
  auto ctx = bind::borrow<ContextState>(self);
  return ctx ? PyBool_FromLong(ctx->current.*Field) : nullptr;
}
template <bool Settings::*Field>
int set_flag(PyObject* self, PyObject* value, const void* name) {
  auto b = bind::to_bool(value, static_cast<const char*>(name));
  if (!b) return -1;
  auto ctx = bind::borrow_mut<ContextState>(self);
  if (!ctx) return -1;
  ctx->current.*Field = *b;
  return 0;
}

PyObject* get_nd_mode(PyObject* self) {
  auto ctx = bind::borrow<ContextState>(self);
  return ctx ? unicode_of(ctx->current.nd_mode) : nullptr;
}
int set_nd_mode(PyObject* self, PyObject* value) {
  auto text = bind::to_str(value, "nd_mode");
  if (!text) return -1;
  auto ctx = bind::borrow_mut<ContextState>(self);
  if (!ctx) return -1;
  ctx->current.nd_mode = std::string(*text);
  return 0;
}

// Hands out the live collection, not a copy, so an in-place change in Python, such as adding a key
// to `warnings`, takes effect in the context.
template <bind::ObjectRef Settings::*Field>
PyObject* get_collection(PyObject* self) {
  auto ctx = bind::borrow<ContextState>(self);
  return ctx ? (ctx->current.*Field).new_ref() : nullptr;
}

// Takes ownership of `made` and releases it if the borrow fails. A Settings saved by push_state
// keeps its own reference to the old collection, which then survives for pop_state.
template <bind::ObjectRef Settings::*Field>
int replace_collection(PyObject* self, PyObject* made) {
  auto ctx = bind::borrow_mut<ContextState>(self);
  if (!ctx) {
    Py_DECREF(made);
    return -1;
  }
  PyObject* old = (ctx->current.*Field).replace(made);
  ctx.reset();  // the old collection's finaliser may use this object
  Py_DECREF(old);
  return 0;
}

// A new dict holding the items of `value` when it is a dict, else empty.
template <bind::ObjectRef Settings::*Field>
int set_dict(PyObject* self, PyObject* value) {
  // The copy keeps later changes to the caller's dict out of the context. It is completed before
  // the state is touched, so a failed update leaves the old dict in place.
  PyObject* made = PyDict_New();
  if (!made) return -1;
  if (PyDict_Check(value) && PyDict_Update(made, value) < 0) {
    Py_DECREF(made);
    return -1;
  }
  return replace_collection<Field>(self, made);
}

// A new set of the items of `value` when it is iterable, else empty.
int set_pure_functions(PyObject* self, PyObject* value) {
  // Without this test PySet_New would raise TypeError for a value such as 5, which gives an empty
  // set instead. A str is iterable, so "ab" becomes a set of its two letters.
  const bool iterable = Py_TYPE(value)->tp_iter != nullptr || PySequence_Check(value);
  PyObject* made = PySet_New(iterable ? value : nullptr);
  if (!made) return -1;
  return replace_collection<&Settings::pure_functions>(self, made);
}

// The third argument of the integer and flag setters is the name that reaches them as `name`; the
// collection and nd_mode setters take none.
const bind::ClassItem context_items[] = {
    bind::method("add", context_add, add_sig, "Add a pragma and apply its effects."),
    bind::method("push_state", context_push_state, "Push current state onto stack."),
    bind::method("pop_state", context_pop_state, "Restore state from stack."),
    bind::method("is_warning_enabled", context_is_warning_enabled, warning_sig, "Check if a warning is enabled."),
    bind::method("should_inline", context_should_inline, inline_sig, "Get inline hint for a function."),
    bind::method("is_pure", context_is_pure, pure_sig, "Check if function is marked as pure."),
    bind::getter("pragmas", get_pragmas, "Get pragmas as Python list."),
    bind::getter("optimize_level", get_int<&Settings::optimize_level>),
    bind::setter("optimize_level", set_int<&Settings::optimize_level>, "optimize_level"),
    bind::getter("warnings", get_collection<&Settings::warnings>, "Set warnings dict (replaces entire dict)."),
    bind::setter("warnings", set_dict<&Settings::warnings>),
    bind::getter("inline_hints", get_collection<&Settings::inline_hints>, "Set inline hints dict (replaces entire dict)."),
    bind::setter("inline_hints", set_dict<&Settings::inline_hints>),
    bind::getter("pure_functions", get_collection<&Settings::pure_functions>, "Set pure functions set (replaces entire set)."),
    bind::setter("pure_functions", set_pure_functions),
    bind::getter("cache_enabled", get_flag<&Settings::cache_enabled>),
    bind::setter("cache_enabled", set_flag<&Settings::cache_enabled>, "cache_enabled"),
    bind::getter("debug_mode", get_flag<&Settings::debug_mode>),
    bind::setter("debug_mode", set_flag<&Settings::debug_mode>, "debug_mode"),
    bind::getter("tco_enabled", get_flag<&Settings::tco_enabled>),
    bind::setter("tco_enabled", set_flag<&Settings::tco_enabled>, "tco_enabled"),
    bind::getter("jit_enabled", get_flag<&Settings::jit_enabled>),
    bind::setter("jit_enabled", set_flag<&Settings::jit_enabled>, "jit_enabled"),
    bind::getter("jit_all", get_flag<&Settings::jit_all>),
    bind::setter("jit_all", set_flag<&Settings::jit_all>, "jit_all"),
    bind::getter("nd_mode", get_nd_mode),
    bind::setter("nd_mode", set_nd_mode),
    bind::getter("nd_workers", get_int<&Settings::nd_workers>),
    bind::setter("nd_workers", set_int<&Settings::nd_workers>, "nd_workers"),
    bind::getter("nd_memoize", get_flag<&Settings::nd_memoize>),
    bind::setter("nd_memoize", set_flag<&Settings::nd_memoize>, "nd_memoize"),
    bind::getter("nd_batch_size", get_int<&Settings::nd_batch_size>),
    bind::setter("nd_batch_size", set_int<&Settings::nd_batch_size>, "nd_batch_size"),
    bind::slot(Py_tp_new, context_new),
};

const bind::ClassSpec context_spec = {
    .name = "PragmaContext",
    .module = "brisel._kiln",
    .constructor = &new_sig,
    .doc = "Maintains pragma state during compilation/execution.",
    .layout = bind::layout_of<ContextState>(),
    .declared_items = context_items,
};

}  // namespace pragma_context_detail

PyTypeObject* type_object_PragmaContext() { return bind::get_type_object(pragma_context_detail::context_cell, pragma_context_detail::context_spec); }

// Copies five of the current settings into a plain struct, so the caller can use them after the
// borrow has ended.
std::optional<PragmaFlags> read_pragma_flags(PyObject* obj) {
  auto ctx = bind::borrow<pragma_context_detail::ContextState>(obj);
  if (!ctx) {
    // A RuntimeError here is taken to mean that the context is mutably borrowed, and is turned
    // into a borrow panic. Other errors stay set for the caller to find alongside the empty
    // result.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      PyErr_Clear();
      bind::panic_borrow_error(bind::BorrowError::MutablyBorrowed);
    }
    return std::nullopt;
  }
  const auto& s = ctx->current;
  return PragmaFlags{s.optimize_level, s.cache_enabled, s.debug_mode, s.tco_enabled, s.jit_enabled};
}

// An empty result has two meanings: with no Python error set the directive is not one of the three
// ND settings, and with an error set decide refused the value. Callers have to check which one
// applies.
std::optional<NdPragma> nd_pragma_setting(std::string_view directive, PyObject* value) {
  using pragma_context_detail::Effect;
  const auto type = semantic::pragma_type_for_directive(semantic::unicode_lower(directive));
  if (!type || (*type != semantic::PragmaType::NdMode && *type != semantic::PragmaType::NdWorkers &&
                *type != semantic::PragmaType::NdBatchSize)) {
    return std::nullopt;
  }
  PragmaRecord record;
  record.type = *type;
  record.directive = std::string(directive);
  // `options` can stay at its default, because the ND cases of decide read only the type and the
  // value.
  Py_DECREF(record.value.replace(Py_NewRef(value)));
  Effect effect;
  if (!pragma_context_detail::decide(record, effect)) return std::nullopt;
  NdPragma out;
  if (effect.kind == Effect::Kind::NdMode) {
    out.mode = std::move(effect.text);
  } else {
    out.kind = effect.kind == Effect::Kind::Workers ? NdPragma::Kind::Workers : NdPragma::Kind::BatchSize;
    out.number = effect.number;
  }
  return out;
}

}  // namespace brisel::kiln::pragma
