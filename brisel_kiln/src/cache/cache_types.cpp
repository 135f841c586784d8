/*
 * Defines the Python-visible value classes of the caches and turns a key's fields into the text
 * that entries are filed under. Each class is a table of items plus a spec, and its type object is
 * fetched by handing that spec and a cell to the binding layer. Constructors and setters convert
 * their Python arguments before they build or borrow any state, so a refused argument leaves an
 * object as it was. The enum members are shared objects published in an atomic table, which the
 * getters, the iterator and the class attributes read through cache_type_object. The key text
 * depends on package attributes and on calls into Python, so building it can fail with a Python
 * error at several steps.
 */
#include "brisel_kiln/src/cache/cache_types.h"

#include <array>
#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/bind/record.h"

namespace brisel::kiln::cache {

namespace cache_types_detail {

// The spellings of one member. The views point at string literals, so they stay valid for the
// whole process and cache_type_name can return one by value.
struct TypeInfo {
  std::string_view name;   // value, str() and the key text
  std::string_view repr;   // repr()
  std::string_view short_name;  // in the reprs of CacheKey and CacheEntry
};

// Ordered by enumerator value, because info() finds a row by position: Bytecode is 3 and sits at
// index 2. A new enumerator needs its row in the matching place, and the size of type_objects and
// the bound in iterator_next have to grow with it.
constexpr std::array<TypeInfo, 4> kTypes = {{
    {"source", "CacheType.SOURCE", "Source"},
    {"ast", "CacheType.AST", "Ast"},
    {"bytecode", "CacheType.BYTECODE", "Bytecode"},
    {"result", "CacheType.RESULT", "Result"},
}};

// Enumerators start at 1, so Source (1) reads row 0 and Result (4) reads row 3. There is no range
// check, so the argument must be a real enumerator; a 0 would wrap to a huge index.
const TypeInfo& info(CacheType t) { return kTypes[static_cast<std::size_t>(t) - 1]; }

// Decodes UTF-8 by explicit length, so embedded NUL characters survive. Gives a new reference, or
// null with the Python error when the bytes are not valid UTF-8.
PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// These words are part of the text that compute_key_text signs, as well as of the reprs, so
// another spelling would change the signature input of every key.
const char* flag_text(bool b) { return b ? "true" : "false"; }

// ---- CacheType -------------------------------------------------------------

struct TypeState {
  CacheType type;
};

extern const bind::ClassSpec type_spec;
bind::TypeCell type_cell;

// One object per member for the process; a thread that loses the race to
// publish its object drops it and takes the winner's.
std::array<std::atomic<PyObject*>, 4> type_objects{};

// Members are only ever read: their state is immutable, no borrow is taken.
CacheType type_of(PyObject* obj) { return bind::state_of<TypeState>(obj).type; }

PyObject* type_get_value(PyObject* self) { return unicode_of(info(type_of(self)).name); }
PyObject* type_repr(PyObject* self) { return unicode_of(info(type_of(self)).repr); }
PyObject* type_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(type_of(self))); }
// The enumerator is its own hash, which agrees with equality and stays within 1 to 4, clear of the
// -1 that Python reserves for a failed hash.
Py_hash_t type_hash(PyObject* self) { return static_cast<Py_hash_t>(type_of(self)); }

PyObject* type_richcompare(PyObject* self, PyObject* other, int op) {
  if (!PyObject_TypeCheck(other, Py_TYPE(self)) && !PyObject_TypeCheck(self, Py_TYPE(other)))
    Py_RETURN_NOTIMPLEMENTED;
  const bool same = type_of(self) == type_of(other);
  // Ordering operators answer False instead of raising: SOURCE < AST and AST < SOURCE are both
  // False.
  switch (op) {
    case Py_EQ: return PyBool_FromLong(same);
    case Py_NE: return PyBool_FromLong(!same);
    default: Py_RETURN_FALSE;  // members have no order
  }
}

// Declared here for the item table below; the body has to wait for the iterator's state and spec,
// which it uses.
PyObject* type_iter(PyObject* self);

// One instantiation per member, as a class attribute's function takes no argument that could name
// the member. The table of member objects keeps its own reference, so the attribute is given a new
// one.
template <CacheType T>
PyObject* type_attr() {
  PyObject* obj = cache_type_object(T);
  return obj ? Py_NewRef(obj) : nullptr;
}

// str() and `value` share one function, so str(CacheType.AST) and CacheType.AST.value are both
// "ast".
const bind::ClassItem type_items[] = {
    bind::getter("value", type_get_value),
    bind::class_attr("SOURCE", type_attr<CacheType::Source>),
    bind::class_attr("AST", type_attr<CacheType::Ast>),
    bind::class_attr("BYTECODE", type_attr<CacheType::Bytecode>),
    bind::class_attr("RESULT", type_attr<CacheType::Result>),
    bind::slot(Py_tp_str, type_get_value),
    bind::slot(Py_tp_repr, type_repr),
    bind::slot(Py_tp_hash, type_hash),
    bind::slot(Py_tp_richcompare, type_richcompare),
    bind::slot(Py_nb_int, type_int),
    bind::slot(Py_tp_iter, type_iter),
};

const bind::ClassSpec type_spec = {
    .name = "CacheType",
    .doc = "Type of content to cache.",
    .layout = bind::layout_of<TypeState>(),
    .declared_items = type_items,
};

// ---- CacheTypeIterator -------------------------------------------------------

struct IteratorState {
  // Position of the next member: index i stands for the enumerator i + 1.
  std::uint64_t index = 0;
};

extern const bind::ClassSpec iterator_spec;
bind::TypeCell iterator_cell;

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iterator_next(PyObject* self) {
  auto s = bind::borrow_mut<IteratorState>(self);
  // A refused borrow returns null with its error set, which Python raises; the null at the end of
  // the walk has no error set and so ends the loop quietly.
  if (!s) return nullptr;
  const std::uint64_t i = s->index;
  // The index moves on every step, after the end too, so an exhausted
  // iterator stays exhausted.
  if (s->index != UINT64_MAX) ++s->index;
  // Index 0 gives Source and index 3 gives Result. The index has already moved on by now, so a
  // step that fails to make its member is not repeated by the next call.
  if (i > 3) return nullptr;  // StopIteration
  PyObject* member = cache_type_object(static_cast<CacheType>(i + 1));
  return member ? Py_NewRef(member) : nullptr;
}

const bind::ClassItem iterator_items[] = {
    bind::slot(Py_tp_iter, iterator_self),
    bind::slot(Py_tp_iternext, iterator_next),
};

const bind::ClassSpec iterator_spec = {
    .name = "CacheTypeIterator",
    .doc = "Iterator for CacheType enum",
    .layout = bind::layout_of<IteratorState>(),
    .declared_items = iterator_items,
};

// Iteration starts from a member, not from the class, and which member it is does not matter:
// iter(CacheType.AST) also begins with SOURCE and walks through all four.
PyObject* type_iter(PyObject*) {
  PyTypeObject* tp = bind::type_object_or_panic(type_object_CacheTypeIterator, "CacheTypeIterator");
  return tp ? bind::new_instance(tp, iterator_spec, IteratorState{}) : nullptr;
}

// ---- argument checks -----------------------------------------------------------

bool to_type(PyObject* obj, const char* name, CacheType& out) {
  // The check has to come first, as type_of reads the object's state with no check of its own. On
  // false the Python error is set and `out` is untouched.
  if (!bind::instance_of(obj, type_object_CacheType, "CacheType", name)) return false;
  out = type_of(obj);
  return true;
}

bool to_text(PyObject* obj, const char* name, std::string& out) {
  auto text = bind::to_str(obj, name);
  if (!text) return false;
  // Copied, so the result does not depend on the Python string staying alive.
  out.assign(*text);
  return true;
}

bool to_flag(PyObject* obj, const char* name, bool& out) {
  auto b = bind::to_bool(obj, name);
  // Tests whether the conversion worked, not the flag itself: a False argument passes here and is
  // then stored as false.
  if (!b) return false;
  out = *b;
  return true;
}

// ---- CacheKey --------------------------------------------------------------------

struct KeyState {
  KeyFields fields;
};

// Declared ahead of its definition because key_new builds instances with this spec, while the
// spec's item table lists key_new. A const object can only be declared without its initialiser
// when it is `extern`.
extern const bind::ClassSpec key_spec;
bind::TypeCell key_cell;

const bind::Signature key_new_sig("CacheKey.__new__",
                                  "(content, cache_type, optimize=True, tco_enabled=True, module_policy_hash=...)");
PyObject* key_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(key_new_sig, args, kwargs, a)) return nullptr;
  // Starts from the defaults in KeyFields. An argument left out is a null slot and keeps its
  // default, so a key made from content and type alone has both flags true and an empty policy
  // hash. An explicit None is not a null slot and goes to the converter.
  KeyFields k;
  if (!to_text(a[0], "content", k.content) || !to_type(a[1], "cache_type", k.type)) return nullptr;
  if (a[2] && !to_flag(a[2], "optimize", k.optimize)) return nullptr;
  if (a[3] && !to_flag(a[3], "tco_enabled", k.tco_enabled)) return nullptr;
  if (a[4] && !to_text(a[4], "module_policy_hash", k.module_policy_hash)) return nullptr;
  return bind::new_instance(type, key_spec, KeyState{std::move(k)});
}

PyObject* key_get_content(PyObject* self) {
  auto s = bind::borrow<KeyState>(self);
  return s ? unicode_of(s->fields.content) : nullptr;
}
int key_set_content(PyObject* self, PyObject* v) {
  std::string text;
  // Converted before the mutable borrow starts, so a wrong argument leaves the field unchanged and
  // the conversion does not run while the key is locked. The other setters of this class keep the
  // same order.
  if (!to_text(v, "content", text)) return -1;
  auto s = bind::borrow_mut<KeyState>(self);
  if (!s) return -1;
  s->fields.content = std::move(text);
  return 0;
}
PyObject* key_get_type(PyObject* self) {
  auto s = bind::borrow<KeyState>(self);
  if (!s) return nullptr;
  // Hands out the shared member object, so `key.cache_type is CacheType.AST` holds for an AST key.
  PyObject* member = cache_type_object(s->fields.type);
  return member ? Py_NewRef(member) : nullptr;
}
int key_set_type(PyObject* self, PyObject* v) {
  // Left without a value on purpose of to_type, which sets it whenever it returns true; the false
  // path leaves before it is read.
  CacheType t;
  if (!to_type(v, "cache_type", t)) return -1;
  auto s = bind::borrow_mut<KeyState>(self);
  if (!s) return -1;
  s->fields.type = t;
  return 0;
}
PyObject* key_get_optimize(PyObject* self) {
  auto s = bind::borrow<KeyState>(self);
  return s ? PyBool_FromLong(s->fields.optimize) : nullptr;
}
int key_set_optimize(PyObject* self, PyObject* v) {
  bool b;
  if (!to_flag(v, "optimize", b)) return -1;
  auto s = bind::borrow_mut<KeyState>(self);
  if (!s) return -1;
  s->fields.optimize = b;
  return 0;
}
PyObject* key_get_tco(PyObject* self) {
  auto s = bind::borrow<KeyState>(self);
  return s ? PyBool_FromLong(s->fields.tco_enabled) : nullptr;
}
int key_set_tco(PyObject* self, PyObject* v) {
  bool b;
  if (!to_flag(v, "tco_enabled", b)) return -1;
  auto s = bind::borrow_mut<KeyState>(self);
  if (!s) return -1;
  s->fields.tco_enabled = b;
  return 0;
}
PyObject* key_get_hash(PyObject* self) {
  auto s = bind::borrow<KeyState>(self);
  return s ? unicode_of(s->fields.module_policy_hash) : nullptr;
}
int key_set_hash(PyObject* self, PyObject* v) {
  std::string text;
  if (!to_text(v, "module_policy_hash", text)) return -1;
  auto s = bind::borrow_mut<KeyState>(self);
  if (!s) return -1;
  s->fields.module_policy_hash = std::move(text);
  return 0;
}

PyObject* key_to_string(PyObject* self, PyObject*) {
  auto s = bind::borrow<KeyState>(self);
  if (!s) return nullptr;
  // The package's functions run while the key is read: they may read it
  // too, and an assignment from them is refused.
  auto text = compute_key_text(s->fields);
  return text ? unicode_of(*text) : nullptr;
}

// Shows at most the first 30 bytes of the content, with no mark where it was cut, and leaves out
// the policy hash. Two different keys can therefore have the same repr, so it is no substitute for
// the key text.
PyObject* key_repr(PyObject* self) {
  auto s = bind::borrow<KeyState>(self);
  if (!s) return nullptr;
  const KeyFields& k = s->fields;
  return unicode_of(fmt::format("CacheKey(content={}, cache_type={}, optimize={}, tco_enabled={})",
                                quoted_prefix(k.content, 30), info(k.type).short_name, flag_text(k.optimize),
                                flag_text(k.tco_enabled)));
}

const bind::ClassItem key_items[] = {
    bind::method("to_string", key_to_string, "Generate a unique cache key with xxhash."),
    bind::getter("content", key_get_content),
    bind::setter("content", key_set_content),
    bind::getter("cache_type", key_get_type),
    bind::setter("cache_type", key_set_type),
    bind::getter("optimize", key_get_optimize),
    bind::setter("optimize", key_set_optimize),
    bind::getter("tco_enabled", key_get_tco),
    bind::setter("tco_enabled", key_set_tco),
    bind::getter("module_policy_hash", key_get_hash),
    bind::setter("module_policy_hash", key_set_hash),
    bind::slot(Py_tp_new, key_new),
    bind::slot(Py_tp_repr, key_repr),
};

const bind::ClassSpec key_spec = {
    .name = "CacheKey",
    .constructor = &key_new_sig,
    .doc = "Cache key with fine-grained control.",
    .delete_text = "can't delete attribute",
    .layout = bind::layout_of<KeyState>(),
    .declared_items = key_items,
};

// ---- CacheEntry --------------------------------------------------------------------

struct EntryState {
  std::string key;
  // A reference owned by the entry. ObjectRef::of is used where the caller keeps its own
  // reference, ObjectRef::take where the caller hands one over, as entry_new does with the
  // metadata.
  bind::ObjectRef value;
  CacheType type = CacheType::Source;
  bind::ObjectRef metadata;
};

extern const bind::ClassSpec entry_spec;
bind::TypeCell entry_cell;

// A dict (or subclass) held as it is; absent or None gives a new empty dict
// where `none_allowed`.
PyObject* to_metadata(PyObject* obj, bool none_allowed) {
  // With `none_allowed` false, None falls through to the dict check and is refused; that is the
  // difference between the setter and the constructor. Each successful path gives an owned
  // reference.
  if (!obj || (none_allowed && obj == Py_None)) return PyDict_New();
  if (!PyDict_Check(obj)) return bind::raise_type_mismatch(obj, "PyDict", "metadata");
  return Py_NewRef(obj);
}

const bind::Signature entry_new_sig("CacheEntry.__new__", "(key, value, cache_type, metadata=None)");
PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(entry_new_sig, args, kwargs, a)) return nullptr;
  std::string key;
  CacheType t;
  if (!to_text(a[0], "key", key) || !to_type(a[2], "cache_type", t)) return nullptr;
  // Made last because it is the first owned reference in this function: the checks above have
  // nothing to release when they fail. ObjectRef::take below then passes it on to the entry.
  PyObject* metadata = to_metadata(a[3], true);
  if (!metadata) return nullptr;
  return bind::new_instance(type, entry_spec,
                            EntryState{std::move(key), bind::ObjectRef::of(a[1]), t, bind::ObjectRef::take(metadata)});
}

PyObject* entry_get_key(PyObject* self) {
  auto s = bind::borrow<EntryState>(self);
  return s ? unicode_of(s->key) : nullptr;
}
int entry_set_key(PyObject* self, PyObject* v) {
  std::string text;
  if (!to_text(v, "key", text)) return -1;
  auto s = bind::borrow_mut<EntryState>(self);
  if (!s) return -1;
  s->key = std::move(text);
  return 0;
}
PyObject* entry_get_value(PyObject* self) {
  auto s = bind::borrow<EntryState>(self);
  return s ? s->value.new_ref() : nullptr;
}
// Stores `owned` in `field` and drops the old object once the borrow is
// given back (its finaliser may use this entry).
int replace_field(PyObject* self, bind::ObjectRef EntryState::*field, PyObject* owned) {
  // `owned` is consumed on both paths, stored or released, so callers pass a new reference and
  // must not touch it afterwards.
  auto s = bind::borrow_mut<EntryState>(self);
  if (!s) {
    Py_DECREF(owned);
    return -1;
  }
  PyObject* old = ((*s).*field).replace(owned);
  s.reset();
  Py_DECREF(old);
  return 0;
}
// Any object is accepted as the value, None included. The new reference is the one that
// replace_field consumes.
int entry_set_value(PyObject* self, PyObject* v) { return replace_field(self, &EntryState::value, Py_NewRef(v)); }
PyObject* entry_get_type(PyObject* self) {
  auto s = bind::borrow<EntryState>(self);
  if (!s) return nullptr;
  PyObject* member = cache_type_object(s->type);
  return member ? Py_NewRef(member) : nullptr;
}
int entry_set_type(PyObject* self, PyObject* v) {
  CacheType t;
  if (!to_type(v, "cache_type", t)) return -1;
  auto s = bind::borrow_mut<EntryState>(self);
  if (!s) return -1;
  s->type = t;
  return 0;
}
// Gives the held dict itself, so `entry.metadata["x"] = 1` changes the entry without passing
// through the setter.
PyObject* entry_get_metadata(PyObject* self) {
  auto s = bind::borrow<EntryState>(self);
  return s ? s->metadata.new_ref() : nullptr;
}
int entry_set_metadata(PyObject* self, PyObject* v) {
  PyObject* metadata = to_metadata(v, false);
  return metadata ? replace_field(self, &EntryState::metadata, metadata) : -1;
}

// Leaves out the value and the metadata, so printing an entry runs no repr code of the stored
// objects.
PyObject* entry_repr(PyObject* self) {
  auto s = bind::borrow<EntryState>(self);
  if (!s) return nullptr;
  return unicode_of(
      fmt::format("CacheEntry(key={}, cache_type={})", quoted_prefix(s->key, 30), info(s->type).short_name));
}

const bind::ClassItem entry_items[] = {
    bind::getter("key", entry_get_key),
    bind::setter("key", entry_set_key),
    bind::getter("value", entry_get_value),
    bind::setter("value", entry_set_value),
    bind::getter("cache_type", entry_get_type),
    bind::setter("cache_type", entry_set_type),
    bind::getter("metadata", entry_get_metadata),
    bind::setter("metadata", entry_set_metadata),
    bind::slot(Py_tp_new, entry_new),
    bind::slot(Py_tp_repr, entry_repr),
};

const bind::ClassSpec entry_spec = {
    .name = "CacheEntry",
    .constructor = &entry_new_sig,
    .doc = "Cache entry with metadata.",
    .delete_text = "can't delete attribute",
    .layout = bind::layout_of<EntryState>(),
    .declared_items = entry_items,
};

// ---- the key text ------------------------------------------------------------------------

// The attribute `name` of `module` as text; TypeError when it is not a str.
std::optional<std::string> str_result(PyObject* obj, const char* what) {
  // Consumes `obj` and accepts null, so the result of a call can be passed straight in: when that
  // call failed, its error is kept. Each later path releases the reference.
  if (!obj) return std::nullopt;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", what, Py_TYPE(obj)->tp_name);
    Py_DECREF(obj);
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &n);
  std::optional<std::string> out;
  // `data` points into the string object, so it is copied before the reference goes. A str with
  // lone surrogates has no UTF-8 form and ends as nullopt with the encoding error.
  if (data) out.emplace(data, static_cast<std::size_t>(n));
  Py_DECREF(obj);
  return out;
}

std::optional<std::string> module_attr_text(PyObject* module, const char* name) {
  return str_result(PyObject_GetAttrString(module, name), name);
}

}  // namespace cache_types_detail

using namespace cache_types_detail;

std::string_view cache_type_name(CacheType t) { return info(t).name; }

PyTypeObject* type_object_CacheType() { return bind::get_type_object(type_cell, type_spec); }
PyTypeObject* type_object_CacheTypeIterator() { return bind::get_type_object(iterator_cell, iterator_spec); }
PyTypeObject* type_object_CacheKey() { return bind::get_type_object(key_cell, key_spec); }
PyTypeObject* type_object_CacheEntry() { return bind::get_type_object(entry_cell, entry_spec); }

PyObject* cache_type_object(CacheType t) {
  std::atomic<PyObject*>& slot = type_objects[static_cast<std::size_t>(t) - 1];
  // The usual path once a member exists. The acquire load pairs with the release half of the
  // exchange below, so a thread that sees the pointer also sees the finished object.
  if (PyObject* obj = slot.load(std::memory_order_acquire)) return obj;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_CacheType, "CacheType");
  if (!tp) return nullptr;
  PyObject* made = bind::new_instance(tp, type_spec, TypeState{t});
  if (!made) return nullptr;
  // Has to start as null, so that the exchange succeeds only on an empty slot. When it fails,
  // `expected` receives the object already published. The winner's creating reference stays with
  // the table, which is why results are borrowed.
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

// With L, V and D read from brisel._version, content `x`, type AST, both flags true and policy
// hash `p`, the signed text is `L:V:D|x|ast|true|true|p`. The result is `brisel:ast:` followed by
// the signature.
std::optional<std::string> compute_key_text(const KeyFields& k) {
  PyObject* version = PyImport_ImportModule("brisel._version");
  if (!version) return std::nullopt;
  // Each step runs only if the one before it worked, so no Python call starts with an error
  // pending. `date` is filled only when `lang` and `ver` are too, so the one test of `date`
  // further down makes it valid to read all three.
  auto lang = module_attr_text(version, "__lang_id__");
  std::optional<std::string> ver, date;
  if (lang) ver = module_attr_text(version, "__version__");
  if (ver) {
    PyObject* fn = PyObject_GetAttrString(version, "_get_build_date");
    PyObject* result = fn ? PyObject_CallNoArgs(fn) : nullptr;
    Py_XDECREF(fn);
    // None is an accepted answer and becomes a fixed text. A null from a failed lookup or call
    // goes to str_result, which keeps its error.
    if (result == Py_None) {
      Py_DECREF(result);
      date.emplace("0000-00-00-00:00:00");
    } else {
      date = str_result(result, "_get_build_date()");
    }
  }
  Py_DECREF(version);
  if (!date) return std::nullopt;

  // No field is escaped: the signature function sees the fields as they are.
  const std::string input = fmt::format("{}:{}:{}|{}|{}|{}|{}|{}", *lang, *ver, *date, k.content,
                                        cache_type_name(k.type), flag_text(k.optimize), flag_text(k.tco_enabled),
                                        k.module_policy_hash);
  PyObject* utils = PyImport_ImportModule("brisel.utils");
  if (!utils) return std::nullopt;
  PyObject* fn = PyObject_GetAttrString(utils, "compute_signature");
  Py_DECREF(utils);
  if (!fn) return std::nullopt;
  PyObject* arg = unicode_of(input);
  PyObject* result = arg ? PyObject_CallOneArg(fn, arg) : nullptr;
  Py_XDECREF(arg);
  Py_DECREF(fn);
  auto signature = str_result(result, "compute_signature()");
  if (!signature) return std::nullopt;
  // The type name stands in clear beside the signature, so keys of different types have different
  // texts whatever the signature function returns.
  return fmt::format("brisel:{}:{}", cache_type_name(k.type), *signature);
}

std::optional<KeyFields> key_fields_of(PyObject* key, const char* arg) {
  if (!bind::instance_of(key, type_object_CacheKey, "CacheKey", arg)) return std::nullopt;
  auto s = bind::borrow<KeyState>(key);
  if (!s) return std::nullopt;
  // A copy, so the borrow ends on return and the caller can run Python code, such as the signature
  // function, without the key being locked.
  return s->fields;
}

// `metadata` is not checked here as the constructor checks it: the caller must pass a dict, as
// disk_get does after its own test.
PyObject* make_cache_entry(std::string key, PyObject* value, CacheType type, PyObject* metadata) {
  PyTypeObject* tp = bind::type_object_or_panic(type_object_CacheEntry, "CacheEntry");
  if (!tp) return nullptr;
  return bind::new_instance(tp, entry_spec,
                            EntryState{std::move(key), bind::ObjectRef::of(value), type, bind::ObjectRef::of(metadata)});
}

// The borrow ends on return, so the entry alone keeps the object alive. Take a new reference
// before anything that could replace the entry's value or drop the entry.
PyObject* cache_entry_value(PyObject* entry) {
  auto s = bind::borrow<EntryState>(entry);
  return s ? s->value.get() : nullptr;
}

std::string quoted_prefix(std::string_view text, std::size_t limit) {
  if (text.size() > limit) {
    // text[cut] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut
    // lies inside a character and moves back. With limit 30 and a three-byte character in bytes 28
    // to 30, bytes 30 and 29 are continuations, so the cut ends at 28 and the whole character is
    // dropped.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8 (the texts come from str, so this is rare)
      cp = 0xFFFD;
      // The step must be positive, or the loop would stay at this byte for good.
      n = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default: {
        const auto cat = utf8proc_category(cp);
        const bool escaped = cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
                             cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO ||
                             cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_ZL ||
                             cat == UTF8PROC_CATEGORY_ZP || (cat == UTF8PROC_CATEGORY_ZS && cp != ' ') ||
                             cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME;
        if (escaped) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

}  // namespace brisel::kiln::cache
