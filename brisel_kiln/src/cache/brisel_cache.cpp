// `BriselCache`: the compilation products of a source text (the parsed tree
// and the bytecode, each under the options that shaped it) kept in any
// backend with the methods get/set/delete/clear/stats, called by name at
// every use. The adapter keeps no entries and never compiles.
#include "brisel_kiln/src/cache/brisel_cache.h"

#include <utility>

#include <fmt/format.h>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/record.h"
#include "brisel_kiln/src/cache/cache_types.h"
#include "brisel_kiln/src/cache/memory_cache.h"

namespace brisel::kiln::cache {

namespace brisel_cache_detail {

// Turns requests about a source text into calls on a backend object. Each cache method binds its
// arguments, copies the adapter's state out, builds a key from the source, the stage and the two
// options, and calls the backend with it. A stored value is found again only through a key built
// from the same source and options, so getters and setters share the same helpers. The switches
// for the tree and the bytecode gate storing and fetching alike, while invalidation and clearing
// ignore them. The state is written once, at construction, and only read afterwards.
struct AdapterState {
  bind::ObjectRef backend;
  bool cache_source = true;
  bool cache_ast = true;
  bool cache_bytecode = true;
};

// Declared ahead because adapter_new needs the spec, while the spec's item table needs
// adapter_new. The extern also makes this a declaration, since a const object would otherwise need
// its initialiser here.
extern const bind::ClassSpec adapter_spec;
bind::TypeCell adapter_cell;

// Lower case, so the repr shows true and false, not Python's True and False.
const char* flag_text(bool b) { return b ? "true" : "false"; }

// A new CacheKey object of the adapter's form (empty policy hash).
PyObject* new_key(PyObject* source, CacheType type, bool optimize, bool tco) {
  PyObject* member = cache_type_object(type);
  if (!member) return nullptr;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_CacheKey, "CacheKey");
  if (!tp) return nullptr;
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(tp), "OOOO", source, member, optimize ? Py_True : Py_False,
                               tco ? Py_True : Py_False);
}

// The adapter's fields, copied out (the backend is a new reference), so
// no borrow is held while the backend's Python code runs.
struct Fields {
  PyObject* backend = nullptr;
  bool cache_source = true, cache_ast = true, cache_bytecode = true;
  // Releases the backend on each early return of a caller; it is still null when fields_of failed.
  ~Fields() { Py_XDECREF(backend); }
};

// The borrow ends on return, and the new reference keeps the backend alive even if its own code
// drops the adapter during the call. On failure `out` is left untouched.
bool fields_of(PyObject* self, Fields& out) {
  auto s = bind::borrow<AdapterState>(self);
  if (!s) return false;
  out.backend = s->backend.new_ref();
  out.cache_source = s->cache_source;
  out.cache_ast = s->cache_ast;
  out.cache_bytecode = s->cache_bytecode;
  return true;
}

// `source` is borrowed from the bound arguments, so an Options must not outlive them. The initial
// values repeat the defaults written in the signatures.
struct Options {
  PyObject* source = nullptr;
  bool optimize = true;
  bool tco = true;
};

// `optimize_at` is the index of optimize, and tco_enabled must come right after it: the getters
// pass 1 (slots 1 and 2), the setters 2 (slots 2 and 3). A null slot is an omitted argument and
// keeps its default.
bool read_options(const bind::BoundArgs& a, int source_at, int optimize_at, Options& out) {
  if (!bind::to_str(a[source_at], "source")) return false;
  out.source = a[source_at];
  if (a[optimize_at]) {
    auto b = bind::to_bool(a[optimize_at], "optimize");
    if (!b) return false;
    out.optimize = *b;
  }
  if (a[optimize_at + 1]) {
    auto b = bind::to_bool(a[optimize_at + 1], "tco_enabled");
    if (!b) return false;
    out.tco = *b;
  }
  return true;
}

// Gives None both for a miss and for a stage that is switched off, so a caller cannot tell them
// apart. Arguments are checked first, so a bad one is reported even when the stage is off.
PyObject* stage_get(PyObject* self, const bind::BoundArgs& a, CacheType type) {
  Options o;
  if (!read_options(a, 0, 1, o)) return nullptr;
  Fields f;
  if (!fields_of(self, f)) return nullptr;
  if (!(type == CacheType::Ast ? f.cache_ast : f.cache_bytecode)) Py_RETURN_NONE;
  PyObject* key = new_key(o.source, type, o.optimize, o.tco);
  if (!key) return nullptr;
  PyObject* found = PyObject_CallMethod(f.backend, "get", "O", key);
  // Released before the result is looked at, so one release serves every path below.
  Py_DECREF(key);
  // Null carries the backend's error and None is a miss; either is passed on as it is, the None
  // with the reference the call returned.
  if (!found || found == Py_None) return found;
  if (!bind::instance_of(found, type_object_CacheEntry, "CacheEntry", nullptr)) {
    Py_DECREF(found);
    return nullptr;
  }
  PyObject* value = cache_entry_value(found);
  // The value is only borrowed from the entry, so it needs its own reference before the entry
  // goes, which may be the last thing keeping it alive.
  Py_XINCREF(value);
  Py_DECREF(found);
  return value;
}

// Expects the setters' slot order: source 0, payload 1, the options 2 and 3, metadata 4. The
// payload's type is not checked here.
PyObject* stage_set(PyObject* self, const bind::BoundArgs& a, CacheType type) {
  Options o;
  if (!read_options(a, 0, 2, o)) return nullptr;
  PyObject* metadata = a.get(4, Py_None);
  if (metadata != Py_None && !PyDict_Check(metadata)) return bind::raise_type_mismatch(metadata, "PyDict", "metadata");
  Fields f;
  if (!fields_of(self, f)) return nullptr;
  if (!(type == CacheType::Ast ? f.cache_ast : f.cache_bytecode)) Py_RETURN_NONE;
  PyObject* key = new_key(o.source, type, o.optimize, o.tco);
  if (!key) return nullptr;
  // Metadata is always passed, as None when omitted, so a backend's `set` must accept three
  // positional arguments. Its result is dropped.
  PyObject* r = PyObject_CallMethod(f.backend, "set", "OOO", key, a[1], metadata);
  Py_DECREF(key);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

const bind::Signature adapter_new_sig("BriselCache.__new__",
                                      "(backend=None, cache_source=True, cache_ast=True, cache_bytecode=True)");
PyObject* adapter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(adapter_new_sig, args, kwargs, a)) return nullptr;
  bool switches[3] = {true, true, true};
  const char* names[3] = {"cache_source", "cache_ast", "cache_bytecode"};
  for (int i = 0; i < 3; ++i) {
    // Slot 0 is the backend, so switch i sits in slot i + 1: cache_ast is i = 1 and is read from
    // a[2].
    if (!a[i + 1]) continue;
    auto b = bind::to_bool(a[i + 1], names[i]);
    if (!b) return nullptr;
    switches[i] = *b;
  }
  // Made after the switches are converted, so a failed conversion has no reference to release. A
  // given object is not checked for the backend methods; a missing one shows up at the first call
  // that needs it.
  PyObject* backend = (!a[0] || a[0] == Py_None) ? new_memory_cache() : Py_NewRef(a[0]);
  if (!backend) return nullptr;
  return bind::new_instance(type, adapter_spec,
                            AdapterState{bind::ObjectRef::take(backend), switches[0], switches[1], switches[2]});
}

const bind::Signature get_parsed_sig("BriselCache.get_parsed", "(source, optimize=True, tco_enabled=True)");
PyObject* adapter_get_parsed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  return bind::bind_fast(get_parsed_sig, args, nargs, kwnames, a) ? stage_get(self, a, CacheType::Ast) : nullptr;
}

// The slot numbers used by stage_set and read_options follow this parameter order, so reordering
// here means changing them too. The same holds for set_bytecode.
const bind::Signature set_parsed_sig("BriselCache.set_parsed",
                                     "(source, ast, optimize=True, tco_enabled=True, metadata=None)");
PyObject* adapter_set_parsed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  return bind::bind_fast(set_parsed_sig, args, nargs, kwnames, a) ? stage_set(self, a, CacheType::Ast) : nullptr;
}

const bind::Signature get_bytecode_sig("BriselCache.get_bytecode", "(source, optimize=True, tco_enabled=True)");
PyObject* adapter_get_bytecode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  return bind::bind_fast(get_bytecode_sig, args, nargs, kwnames, a) ? stage_get(self, a, CacheType::Bytecode)
                                                                    : nullptr;
}

const bind::Signature set_bytecode_sig("BriselCache.set_bytecode",
                                       "(source, bytecode, optimize=True, tco_enabled=True, metadata=None)");
PyObject* adapter_set_bytecode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  return bind::bind_fast(set_bytecode_sig, args, nargs, kwnames, a) ? stage_set(self, a, CacheType::Bytecode)
                                                                    : nullptr;
}

const bind::Signature invalidate_all_sig("BriselCache.invalidate_all", "(source)");
// Deletes by exact key, 4 stages times 4 option pairs, so 16 backend calls for one source. The
// first error ends the loop, and deletions already made stay in effect.
PyObject* adapter_invalidate_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(invalidate_all_sig, args, nargs, kwnames, a)) return nullptr;
  if (!bind::to_str(a[0], "source")) return nullptr;
  Fields f;
  if (!fields_of(self, f)) return nullptr;
  for (CacheType t : {CacheType::Source, CacheType::Ast, CacheType::Bytecode, CacheType::Result}) {
    // The first element names its type, which lets the bare braces after it become pairs too.
    for (const auto& [optimize, tco] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
      PyObject* key = new_key(a[0], t, optimize, tco);
      if (!key) return nullptr;
      PyObject* r = PyObject_CallMethod(f.backend, "delete", "O", key);
      Py_DECREF(key);
      if (!r) return nullptr;
      Py_DECREF(r);
    }
  }
  Py_RETURN_NONE;
}

// The backend is cleared without any filter by source or stage, which also affects others sharing
// that backend.
PyObject* adapter_clear(PyObject* self, PyObject*) {
  Fields f;
  if (!fields_of(self, f)) return nullptr;
  PyObject* r = PyObject_CallMethod(f.backend, "clear", nullptr);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// The switches are added under "cache_config" to the very dict the backend returned, replacing an
// existing key of that name. A backend that hands out a dict it keeps will see the addition.
PyObject* adapter_stats(PyObject* self, PyObject*) {
  Fields f;
  if (!fields_of(self, f)) return nullptr;
  PyObject* stats = PyObject_CallMethod(f.backend, "stats", nullptr);
  if (!stats) return nullptr;
  if (!PyDict_Check(stats)) {
    bind::raise_type_mismatch(stats, "PyDict", nullptr);
    Py_DECREF(stats);
    return nullptr;
  }
  PyObject* config = Py_BuildValue("{sOsOsO}", "cache_source", f.cache_source ? Py_True : Py_False, "cache_ast",
                                   f.cache_ast ? Py_True : Py_False, "cache_bytecode",
                                   f.cache_bytecode ? Py_True : Py_False);
  // PyDict_SetItemString takes its own reference, so `config` is released on success as well as on
  // failure.
  if (!config || PyDict_SetItemString(stats, "cache_config", config) != 0) {
    Py_XDECREF(config);
    Py_DECREF(stats);
    return nullptr;
  }
  Py_DECREF(config);
  return stats;
}

// With a plain dict as backend and default switches this gives BriselCache(backend=dict,
// source=true, ast=true, bytecode=true).
PyObject* adapter_repr(PyObject* self) {
  Fields f;
  if (!fields_of(self, f)) return nullptr;
  PyObject* name = PyType_GetQualName(Py_TYPE(f.backend));
  if (!name) return nullptr;
  const char* text = PyUnicode_AsUTF8(name);
  PyObject* out = text ? PyUnicode_FromString(fmt::format("BriselCache(backend={}, source={}, ast={}, bytecode={})",
                                                           text, flag_text(f.cache_source), flag_text(f.cache_ast),
                                                           flag_text(f.cache_bytecode))
                                                   .c_str())
                       : nullptr;
  // `text` points into the name object's own UTF-8 buffer, so the name may go only after
  // formatting.
  Py_DECREF(name);
  return out;
}

const bind::ClassItem adapter_items[] = {
    bind::method("get_parsed", adapter_get_parsed, get_parsed_sig, "Retrieve AST from cache."),
    bind::method("set_parsed", adapter_set_parsed, set_parsed_sig, "Store AST in cache."),
    bind::method("get_bytecode", adapter_get_bytecode, get_bytecode_sig, "Retrieve bytecode from cache."),
    bind::method("set_bytecode", adapter_set_bytecode, set_bytecode_sig, "Store bytecode in cache."),
    bind::method("invalidate_all", adapter_invalidate_all, invalidate_all_sig,
                 "Invalidate all cache entries for a given source."),
    bind::method("clear", adapter_clear, "Clear the entire cache."),
    bind::method("stats", adapter_stats, "Return cache statistics."),
    bind::slot(Py_tp_new, adapter_new),
    bind::slot(Py_tp_repr, adapter_repr),
};

const bind::ClassSpec adapter_spec = {
    .name = "BriselCache",
    .constructor = &adapter_new_sig,
    .doc = "Smart cache adapter for Brisel compilation.\n\nProvides fine-grained control over what is cached "
           "(source, AST, bytecode)\nand automatically handles invalidation based on compilation options.",
    .layout = bind::layout_of<AdapterState>(),
    .declared_items = adapter_items,
};

}  // namespace brisel_cache_detail

PyTypeObject* type_object_BriselCache() {
  return bind::get_type_object(brisel_cache_detail::adapter_cell, brisel_cache_detail::adapter_spec);
}

}  // namespace brisel::kiln::cache
