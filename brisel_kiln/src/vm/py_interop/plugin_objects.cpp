/*
 * Wraps functions and objects of native plugins for Python. A call copies what it needs out of the
 * wrapper's state, converts the positional arguments to owned plugin words, runs the plugin
 * through without_lock, and leaves it to finish_call to release the words and convert the result
 * or raise the error. Attribute access on an object asks the plugin for a value first and
 * otherwise may yield a bound method, which holds its own reference to the object's word. Plugin
 * errors travel as text, since no Python exception can be raised while the interpreter lock is
 * released.
 */
#include "brisel_kiln/src/vm/py_interop/plugin_objects.h"

#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/py_interop/plugin_values.h"
#include "brisel_vm/src/host/plugin_calls.h"

namespace brisel::kiln::vm {
namespace plugin_objects_detail {

using standalone::LibraryRef;
using standalone::ObjectCallbacks;
using standalone::PureRef;
using standalone::PureValue;
using TextResult = brisel::Result<PureValue, std::string>;

// Runs `call` (a plugin call) with the interpreter lock released; the
// error's text is made before the lock is taken again.
template <class F>
TextResult without_lock(F&& call) {
  // The caller must hold the interpreter lock here, and `call` must not touch Python objects:
  // other Python threads run until the lock is taken again. That is why arguments are converted
  // before and results after.
  PyThreadState* saved = PyEval_SaveThread();
  standalone::PureResult<PureValue> r = call();
  std::optional<std::string> text;
  if (!r) text = r.error().fmt();
  PyEval_RestoreThread(saved);
  if (text) return unexpected(std::move(*text));
  return *r;
}

// Always returns null, so callers can return it directly. Bytes that are not valid UTF-8 are
// replaced, which keeps a badly encoded plugin message from turning into a decoding error. If the
// text cannot be created at all, that error stays set instead.
PyObject* raise_text(PyObject* type, const std::string& text) {
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg) {
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
  }
  return nullptr;
}

// The result of a plugin call as a Python object; the arguments (`words`,
// each owned) are released first.
PyObject* finish_call(std::vector<PureValue>& words, TextResult r) {
  // Done on success and failure alike, and with the lock held again.
  for (PureValue w : words) standalone::decref(w);
  words.clear();
  if (!r) return raise_text(PyExc_RuntimeError, r.error());
  return value_from_plugin(*r);
}

// The positional arguments as plugin words (new references), or nothing
// with the Python error set; keywords are refused.
std::optional<std::vector<PureValue>> plugin_args(PyObject* args, PyObject* kwargs, const std::string& name) {
  // Python may pass either a null pointer or an empty dict for a call without keywords.
  if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", name.c_str());
    return std::nullopt;
  }
  std::vector<PureValue> out;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<PureValue> w = value_to_plugin(PyTuple_GET_ITEM(args, i));
    if (!w) {
      // Releases the words made so far: if the third argument fails, the first two are dropped
      // here, since the caller gets nothing to clean up.
      for (PureValue done : out) standalone::decref(done);
      return std::nullopt;
    }
    out.push_back(*w);
  }
  return out;
}

// AttributeError is the type that hasattr() and getattr() with a default understand, so refused
// names behave as for ordinary objects.
PyObject* no_attribute(std::string_view name) {
  return raise_text(PyExc_AttributeError, "'NativePluginObject' object has no attribute '" + std::string(name) + "'");
}

// ---- NativePluginFn ----------------------------------------------------------

struct FnState {
  std::string name;       // shown: the part after the last "::"
  std::string call_name;  // what the plugin is called with
  standalone::PluginCallFn call = nullptr;
  ObjectCallbacks callbacks{};
  LibraryRef library;
};

extern const bind::ClassSpec fn_spec;
bind::TypeCell fn_cell;

PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  FnState fn;
  {
    auto s = bind::borrow<FnState>(self);
    if (!s) return nullptr;
    // The state is copied so that the borrow ends before arguments are converted and the plugin
    // runs. Neither step then depends on the wrapper's state, and the copy carries its own library
    // reference through the call.
    fn = *s;
  }
  std::optional<std::vector<PureValue>> words = plugin_args(args, kwargs, fn.name);
  if (!words) return nullptr;
  TextResult r = without_lock([&] {
    // The plugin is called by `call_name`, while argument errors above show the shorter `name`.
    return standalone::plugin_call_function(fn.call, fn.call_name, *words, fn.callbacks, fn.library);
  });
  return finish_call(*words, std::move(r));
}

PyObject* fn_repr(PyObject* self) {
  auto s = bind::borrow<FnState>(self);
  if (!s) return nullptr;
  const std::string text = "<native plugin fn '" + s->name + "'>";
  // Decoded with replacement, so a name that is not valid UTF-8 still gives a repr.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

const bind::ClassItem fn_items[] = {
    bind::slot(Py_tp_call, fn_call),
    bind::slot(Py_tp_repr, fn_repr),
};

const bind::ClassSpec fn_spec = {
    .name = "NativePluginFn",
    .module = "brisel._kiln",
    .doc = "A module-level function of a native plugin, holding the plugin's raw call pointer.",
    .layout = bind::layout_of<FnState>(),
    .declared_items = fn_items,
};

// ---- NativePluginObject ------------------------------------------------------

struct ObjectState {
  // The wrapper's one reference to the plugin object, dropped when the wrapper's state is
  // destroyed.
  PureRef word;
};

extern const bind::ClassSpec object_spec;
bind::TypeCell object_cell;

struct BoundState {
  std::string name;
  // A reference of its own, so a method taken from an object stays callable after the object's
  // wrapper is gone.
  PureRef word;
};
// Declared ahead because new_bound_method needs it, while its definition has to follow bound_call.
// A const object can be declared without its initializer only with `extern`.
extern const bind::ClassSpec bound_spec;
bind::TypeCell bound_cell;

PyObject* new_bound_method(std::string name, PureRef word) {
  PyTypeObject* type = type_object_NativePluginBoundMethod();
  if (!type) return nullptr;
  return bind::new_instance(type, bound_spec, BoundState{std::move(name), std::move(word)});
}

// The ordinary lookup first; then the plugin's attribute, then a bound
// method. An error of the plugin's attribute read is not raised: the name
// may still be a method.
PyObject* object_getattro(PyObject* self, PyObject* attr) {
  PyObject* found = PyObject_GenericGetAttr(self, attr);
  // Only a missing attribute leads on to the plugin; other errors are returned as they are.
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  std::optional<std::string_view> text = bind::to_str(attr, "name");
  if (!text) return nullptr;
  const std::string name(*text);
  // Names with a leading underscore are never passed to the plugin, so a probe for something like
  // `__deepcopy__` ends here instead of producing a bound method.
  if (!name.empty() && name.front() == '_') return no_attribute(name);
  PureValue word;
  std::optional<standalone::PluginObjectParts> parts;
  {
    auto s = bind::borrow<ObjectState>(self);
    if (!s) return nullptr;
    // A plain copy without a new reference. It stays valid below because the caller keeps `self`
    // alive, and `self` owns the word.
    word = s->word.get();
    // The parts are taken out during the borrow, which ends before the plugin is called with the
    // lock released.
    parts = standalone::plugin_object_parts(word);
  }
  if (!parts) return raise_text(PyExc_RuntimeError, "invalid plugin object");
  if (ObjectCallbacks& cb = parts->callbacks; cb.get_attr) {
    TextResult r = without_lock(
        [&] { return standalone::plugin_get_attr(parts->handle, cb.get_attr, name, cb, parts->library); });
    if (r) return value_from_plugin(*r);
  }
  const ObjectCallbacks& cb = parts->callbacks;
  // Without `call_method` the object has no methods at all. With it but without `has_method` the
  // name cannot be checked, so a bound method is made for it and a wrong name shows only when that
  // method is called.
  if (!cb.call_method || (cb.has_method && !standalone::plugin_has_method(parts->handle, cb.has_method, name))) {
    return no_attribute(name);
  }
  // PureRef takes over the reference it is given, so the bound method's own one has to be added
  // first.
  return new_bound_method(name, PureRef(standalone::value_incref(word)));
}

// A fixed text, so printing an object never calls into the plugin.
PyObject* object_repr(PyObject*) { return PyUnicode_FromString("<native plugin object>"); }

const bind::ClassItem object_items[] = {
    bind::slot(Py_tp_getattro, object_getattro),
    bind::slot(Py_tp_repr, object_repr),
};

const bind::ClassSpec object_spec = {
    .name = "NativePluginObject",
    .module = "brisel._kiln",
    .doc = "A handle to an object a native plugin made, owning one reference to it; method and attribute "
           "dispatch happen in the host.",
    .layout = bind::layout_of<ObjectState>(),
    .declared_items = object_items,
};

// ---- NativePluginBoundMethod -------------------------------------------------

PyObject* bound_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Name and parts are copied out for the same reason as in fn_call: the borrow must not last
  // through argument conversion and the plugin call. The parts are read from the word at each
  // call, not stored in the bound method.
  std::string name;
  std::optional<standalone::PluginObjectParts> parts;
  {
    auto s = bind::borrow<BoundState>(self);
    if (!s) return nullptr;
    name = s->name;
    parts = standalone::plugin_object_parts(s->word.get());
  }
  if (!parts) return raise_text(PyExc_RuntimeError, "invalid plugin object");
  const ObjectCallbacks& cb = parts->callbacks;
  // Tested before the arguments are converted, so this return has no words to release.
  if (!cb.call_method) return raise_text(PyExc_RuntimeError, "plugin object has no method '" + name + "'");
  std::optional<std::vector<PureValue>> words = plugin_args(args, kwargs, name);
  if (!words) return nullptr;
  TextResult r = without_lock([&] {
    return standalone::plugin_call_method(parts->handle, cb.call_method, name, *words, cb, parts->library);
  });
  return finish_call(*words, std::move(r));
}

PyObject* bound_repr(PyObject* self) {
  auto s = bind::borrow<BoundState>(self);
  if (!s) return nullptr;
  const std::string text = "<native plugin method '" + s->name + "'>";
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

const bind::ClassItem bound_items[] = {
    bind::slot(Py_tp_call, bound_call),
    bind::slot(Py_tp_repr, bound_repr),
};

const bind::ClassSpec bound_spec = {
    .name = "NativePluginBoundMethod",
    .module = "brisel._kiln",
    .doc = "A method of a native plugin object, bound by NativePluginObject.__getattr__: it owns one reference "
           "to the object and dispatches through the plugin's method callback when called.",
    .layout = bind::layout_of<BoundState>(),
    .declared_items = bound_items,
};

}  // namespace plugin_objects_detail

namespace d = plugin_objects_detail;

PyTypeObject* type_object_NativePluginFn() { return bind::get_type_object(d::fn_cell, d::fn_spec); }
// Null until type_object_NativePluginObject first succeeds. new_native_plugin_object goes through
// that function, so the pointer is set before the first instance exists.
std::atomic<const PyTypeObject*> native_plugin_object_type{nullptr};

PyTypeObject* type_object_NativePluginObject() {
  PyTypeObject* type = bind::get_type_object(d::object_cell, d::object_spec);
  // Relaxed order publishes the pointer's value and nothing else, so a reader must not infer from
  // it that other memory is visible.
  if (type) native_plugin_object_type.store(type, std::memory_order_relaxed);
  return type;
}
PyTypeObject* type_object_NativePluginBoundMethod() { return bind::get_type_object(d::bound_cell, d::bound_spec); }

PyObject* new_native_plugin_fn(std::string name, std::string call_name, standalone::PluginCallFn call,
                               const standalone::ObjectCallbacks& callbacks, standalone::LibraryRef library) {
  PyTypeObject* type = type_object_NativePluginFn();
  if (!type) return nullptr;
  return bind::new_instance(type, d::fn_spec,
                            d::FnState{std::move(name), std::move(call_name), call, callbacks, std::move(library)});
}

PyObject* new_native_plugin_object(standalone::PureValue word) {
  // Takes over the caller's reference at once, so the word is also released when the type cannot
  // be obtained.
  standalone::PureRef owned(word);
  PyTypeObject* type = type_object_NativePluginObject();
  if (!type) return nullptr;
  return bind::new_instance(type, d::object_spec, d::ObjectState{std::move(owned)});
}

std::optional<standalone::PureValue> native_plugin_object_word(PyObject* obj) {
  // Nothing is returned both here, without raising, and below after a failed borrow, which sets a
  // Python error; a caller that cares has to check for one.
  if (!is_native_plugin_object_type(Py_TYPE(obj))) return std::nullopt;
  auto s = bind::borrow<d::ObjectState>(obj);
  if (!s) return std::nullopt;
  // No reference is added: the word is valid only while `obj` lives, and a caller that keeps it
  // longer must take its own.
  return s->word.get();
}

brisel::Result<standalone::PureValue, std::string> plugin_get_attr_nogil(
    std::uint64_t handle, decltype(standalone::ObjectCallbacks::get_attr) get, std::string_view name,
    const standalone::ObjectCallbacks& callbacks, const standalone::LibraryRef& library) {
  // The caller must hold the interpreter lock and gets it back on return. The error comes as text,
  // with no Python exception set.
  return d::without_lock([&] { return standalone::plugin_get_attr(handle, get, name, callbacks, library); });
}

brisel::Result<standalone::PureValue, std::string> call_plugin_method_nogil(
    std::uint64_t handle, decltype(standalone::ObjectCallbacks::call_method) call, std::string_view name,
    std::span<const standalone::PureValue> args, const standalone::ObjectCallbacks& callbacks,
    const standalone::LibraryRef& library) {
  // Unlike finish_call, this leaves the references in `args` alone; they stay the caller's, who
  // must keep them valid until the call returns.
  return d::without_lock(
      [&] { return standalone::plugin_call_method(handle, call, name, args, callbacks, library); });
}

}  // namespace brisel::kiln::vm
