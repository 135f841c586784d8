/*
 * Backs two Python classes with plain C++ state: an enumeration of four settings layers and a
 * record of a value, its layer and an optional detail text. The item tables tie the Python names
 * and slots to functions that borrow the state from the object, and a failed borrow is passed on
 * as null or -1. Layer objects are made on first use and kept in process-wide slots, which the
 * class attributes and the record's source getter both read. The record stores the bare enumerator
 * and fetches the object when asked.
 */
#include "brisel_kiln/src/config/config_value.h"

#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::config {

namespace config_value_detail {

struct SourceInfo {
  std::string_view text;     // value and str()
  std::string_view repr;     // repr()
  std::string_view display;  // in the repr of ConfigValue
};

// Indexed by the enumerator's number, so the rows must stay in the order of ConfigSource: Env is 2
// and finds the third row. A new variant needs a row here and a slot in source_objects.
constexpr std::array<SourceInfo, 4> kSources = {{
    {"default", "ConfigSource.DEFAULT", "Default"},
    {"file", "ConfigSource.FILE", "File"},
    {"env", "ConfigSource.ENV", "Env"},
    {"cli", "ConfigSource.CLI", "Cli"},
}};

// Has no range check; `s` must be one of the four declared enumerators.
const SourceInfo& info(ConfigSource s) { return kSources[static_cast<std::size_t>(s)]; }

PyObject* unicode_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- ConfigSource -------------------------------------------------------------

struct SourceState {
  ConfigSource source;
};

extern const bind::ClassSpec source_spec;
bind::TypeCell source_cell;

// One object per variant for the process: made on first use; a thread that
// loses the race to publish its object drops it and takes the winner's.
std::array<std::atomic<PyObject*>, 4> source_objects{};

// Does not check the type: the caller must already know that `obj` is a ConfigSource, as value_new
// does through instance_of.
ConfigSource source_of(PyObject* obj) { return bind::state_of<SourceState>(obj).source; }

PyObject* source_get_value(PyObject* self) {
  auto s = bind::borrow<SourceState>(self);
  return s ? unicode_of(info(s->source).text) : nullptr;
}

PyObject* source_str(PyObject* self) { return source_get_value(self); }

PyObject* source_repr(PyObject* self) {
  auto s = bind::borrow<SourceState>(self);
  return s ? unicode_of(info(s->source).repr) : nullptr;
}

PyObject* source_int(PyObject* self) {
  auto s = bind::borrow<SourceState>(self);
  return s ? PyLong_FromLong(static_cast<long>(s->source)) : nullptr;
}

// Python reserves -1 for a failed hash. The variants hash to 0 through 3, so a real hash cannot be
// mistaken for an error, and equal sources hash alike.
Py_hash_t source_hash(PyObject* self) {
  auto s = bind::borrow<SourceState>(self);
  return s ? static_cast<Py_hash_t>(s->source) : -1;
}

// Equality holds between sources only. For another type == answers NotImplemented, so Python tries
// the other operand and then falls back to identity: ConfigSource.FILE == 1 is False although
// int(ConfigSource.FILE) is 1. Ordering operators are declined as well, so FILE < ENV raises
// TypeError.
PyObject* source_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // The negation of the whole == comparison, fallback included.
    const int eq = PyObject_RichCompareBool(self, other, Py_EQ);
    // Re-entry ends after one level, because the inner call arrives with Py_EQ. A negative result
    // means the comparison raised, and that error must not be turned into True or False.
    if (eq < 0) return nullptr;
    return PyBool_FromLong(!eq);
  }
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_ConfigSource, "ConfigSource");
  if (!tp) return nullptr;
  if (!PyObject_TypeCheck(other, tp)) Py_RETURN_NOTIMPLEMENTED;
  auto a = bind::borrow<SourceState>(self);
  if (!a) return nullptr;
  auto b = bind::borrow<SourceState>(other);
  if (!b) return nullptr;
  return PyBool_FromLong(a->source == b->source);
}

// Instantiated once per variant because a class_attr entry takes a function without arguments. The
// object is borrowed from its slot, so the caller is given a reference of its own.
template <ConfigSource S>
PyObject* source_attr() {
  PyObject* obj = config_source_object(S);
  return obj ? Py_NewRef(obj) : nullptr;
}

const bind::ClassItem source_items[] = {
    bind::getter("value", source_get_value),
    bind::class_attr("DEFAULT", source_attr<ConfigSource::Default>),
    bind::class_attr("FILE", source_attr<ConfigSource::File>),
    bind::class_attr("ENV", source_attr<ConfigSource::Env>),
    bind::class_attr("CLI", source_attr<ConfigSource::Cli>),
    bind::slot(Py_tp_str, source_str),
    bind::slot(Py_tp_repr, source_repr),
    bind::slot(Py_tp_hash, source_hash),
    bind::slot(Py_tp_richcompare, source_richcompare),
    bind::slot(Py_nb_int, source_int),
};

const bind::ClassSpec source_spec = {
    .name = "ConfigSource",
    .doc = "Source of a configuration value.",
    .layout = bind::layout_of<SourceState>(),
    .declared_items = source_items,
};

// ---- ConfigValue --------------------------------------------------------------

struct ValueState {
  bind::ObjectRef value;
  // Exposed through a getter alone: the item table has no setter for it, while value and
  // source_detail can be reassigned.
  ConfigSource source = ConfigSource::Default;
  std::optional<std::string> detail;
};

// Declared ahead to break a cycle: value_new needs the spec, the spec points to value_items, and
// that table holds value_new.
extern const bind::ClassSpec value_spec;
bind::TypeCell value_cell;

// A str or None, as an optional text.
bool to_detail(PyObject* obj, std::optional<std::string>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  auto text = bind::to_str(obj, "source_detail");
  if (!text) return false;
  out.emplace(*text);
  return true;
}

// The order of the names fixes the indices used below: a[0] is value, a[1] source, a[2]
// source_detail.
const bind::Signature value_new_sig("ConfigValue.__new__", "(value, source, source_detail)");
PyObject* value_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(value_new_sig, args, kwargs, a)) return nullptr;
  // Must come before source_of(a[1]), which reads the object's state unchecked.
  if (!bind::instance_of(a[1], type_object_ConfigSource, "ConfigSource", "source")) return nullptr;
  std::optional<std::string> detail;
  if (!to_detail(a[2], detail)) return nullptr;
  return bind::new_instance(type, value_spec, ValueState{bind::ObjectRef::of(a[0]), source_of(a[1]), std::move(detail)});
}

PyObject* value_get_value(PyObject* self) {
  auto s = bind::borrow<ValueState>(self);
  return s ? s->value.new_ref() : nullptr;
}

// The new reference is taken before the swap, and replace hands back the old one, which this
// function then has to release.
int value_set_value(PyObject* self, PyObject* value) {
  auto s = bind::borrow_mut<ValueState>(self);
  if (!s) return -1;
  PyObject* old = s->value.replace(Py_NewRef(value));
  s.reset();  // the old value's finaliser may use this object
  Py_DECREF(old);
  return 0;
}

PyObject* value_get_source(PyObject* self) {
  auto s = bind::borrow<ValueState>(self);
  if (!s) return nullptr;
  PyObject* obj = config_source_object(s->source);
  return obj ? Py_NewRef(obj) : nullptr;
}

// An empty detail text is still a detail and comes back as an empty str; None stands for an unset
// one.
PyObject* value_get_detail(PyObject* self) {
  auto s = bind::borrow<ValueState>(self);
  if (!s) return nullptr;
  return s->detail ? unicode_of(*s->detail) : Py_NewRef(Py_None);
}

// The conversion runs before the mutable borrow, so an argument of the wrong type leaves the old
// detail untouched. None clears it.
int value_set_detail(PyObject* self, PyObject* value) {
  std::optional<std::string> detail;
  if (!to_detail(value, detail)) return -1;
  auto s = bind::borrow_mut<ValueState>(self);
  if (!s) return -1;
  s->detail = std::move(detail);
  return 0;
}

// Shows the layer and detail but leaves the value out, so no Python code of the value runs during
// the borrow. A File source with detail a.toml gives "ConfigValue(source=File (a.toml))"; without
// a detail it gives "ConfigValue(source=File)".
PyObject* value_repr(PyObject* self) {
  auto s = bind::borrow<ValueState>(self);
  if (!s) return nullptr;
  std::string text = fmt::format("ConfigValue(source={}", info(s->source).display);
  if (s->detail) text += fmt::format(" ({})", *s->detail);
  text += ')';
  return unicode_of(text);
}

const bind::ClassItem value_items[] = {
    bind::getter("value", value_get_value),
    bind::setter("value", value_set_value),
    bind::getter("source", value_get_source),
    bind::getter("source_detail", value_get_detail),
    bind::setter("source_detail", value_set_detail),
    bind::slot(Py_tp_new, value_new),
    bind::slot(Py_tp_repr, value_repr),
};

const bind::ClassSpec value_spec = {
    .name = "ConfigValue",
    .constructor = &value_new_sig,
    .doc = "Configuration value with source tracking.",
    .layout = bind::layout_of<ValueState>(),
    .declared_items = value_items,
};

}  // namespace config_value_detail

PyTypeObject* type_object_ConfigSource() { return bind::get_type_object(config_value_detail::source_cell, config_value_detail::source_spec); }
PyTypeObject* type_object_ConfigValue() { return bind::get_type_object(config_value_detail::value_cell, config_value_detail::value_spec); }

PyObject* config_source_object(ConfigSource source) {
  std::atomic<PyObject*>& slot = config_value_detail::source_objects[static_cast<std::size_t>(source)];
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished object.
  if (PyObject* obj = slot.load(std::memory_order_acquire)) return obj;
  PyTypeObject* tp = bind::type_object_or_panic(type_object_ConfigSource, "ConfigSource");
  if (!tp) return nullptr;
  PyObject* made = bind::new_instance(tp, config_value_detail::source_spec, config_value_detail::SourceState{source});
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  // On success the reference in `made` becomes the slot's and is not released again, which is why
  // callers may borrow it. On failure the exchange has written the winner's pointer into
  // `expected`.
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

// The C++ way to a record, without the argument parsing and type checks of value_new: the
// parameter types already guarantee a layer and an optional text.
PyObject* make_config_value(PyObject* value, ConfigSource source, std::optional<std::string> detail) {
  PyTypeObject* tp = bind::type_object_or_panic(type_object_ConfigValue, "ConfigValue");
  if (!tp) return nullptr;
  return bind::new_instance(tp, config_value_detail::value_spec, config_value_detail::ValueState{bind::ObjectRef::of(value), source, std::move(detail)});
}

}  // namespace brisel::kiln::config
