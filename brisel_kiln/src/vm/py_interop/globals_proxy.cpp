/*
 * Gives Python a mapping interface over a native Globals map. A read borrows the proxy's state,
 * takes a share of the map through ProxyState::map and converts the value copy it receives,
 * releasing that copy afterwards. An item write converts the Python value under the proxy's struct
 * registry, stores it, releases the value it displaced and then repeats the write in the mirror.
 * Value ownership is manual: one that leaves the map, or fails to enter it, has to be released
 * exactly once. Borrow conflicts reported by the map become Python exceptions here.
 */
#include "brisel_kiln/src/vm/py_interop/globals_proxy.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/value/run_context.h"
#include "brisel_kiln/src/vm/value/value.h"

namespace brisel::kiln::vm {
namespace globals_proxy_detail {

// Either `globals` or `watched` is in use, depending on the factory function. A `registry_id` of 0
// means that no struct registry belongs to the proxy. Declaring the move constructor removes the
// copy, so `mirror` has a single owner.
struct ProxyState {
  std::shared_ptr<Globals> globals;  // null when the proxy only watches the map
  std::weak_ptr<Globals> watched;
  PyObject* mirror = nullptr;  // owned, may be null
  std::uint64_t registry_id = 0;

  // Takes its own reference to the mirror; the caller keeps the one it has.
  ProxyState(std::shared_ptr<Globals> g, std::weak_ptr<Globals> w, PyObject* m, std::uint64_t id)
      : globals(std::move(g)), watched(std::move(w)), mirror(Py_XNewRef(m)), registry_id(id) {}
  // Nulling the source's mirror keeps the moved-from state's destructor from releasing the
  // reference a second time.
  ProxyState(ProxyState&& o) noexcept
      : globals(std::move(o.globals)),
        watched(std::move(o.watched)),
        mirror(std::exchange(o.mirror, nullptr)),
        registry_id(o.registry_id) {}
  ~ProxyState() { bind::release_object(mirror); }

  // The map, or null with RuntimeError set when a watched map is gone.
  std::shared_ptr<Globals> map() const {
    // Callers hold the returned share for the whole operation, so a watched map cannot disappear
    // between the check and the use.
    if (globals) return globals;
    std::shared_ptr<Globals> g = watched.lock();
    if (!g) PyErr_SetString(PyExc_RuntimeError, "the globals of this proxy are gone");
    return g;
  }
};

// Values written through a proxy with a registry id are converted with that
// registry current, when this thread knows it.
class RegistrySwitch {
 public:
  // With an id this thread does not know, the lookup gives null and both constructor and
  // destructor leave the current tables alone. The shared pointer keeps the registry alive while
  // the tables point at it.
  explicit RegistrySwitch(std::uint64_t id) : registry_(find_struct_registry(id)) {
    if (registry_) saved_ = std::exchange(current_tables().structs, registry_.get());
  }
  ~RegistrySwitch() {
    if (registry_) current_tables().structs = saved_;
  }
  RegistrySwitch(const RegistrySwitch&) = delete;
  RegistrySwitch& operator=(const RegistrySwitch&) = delete;

 private:
  std::shared_ptr<StructRegistry> registry_;
  StructRegistry* saved_ = nullptr;
};

// A copy handed out by Globals::get goes back the way value_clone took it.
PyObject* to_py_and_release(Value v) {
  PyObject* obj = value_to_py(v);
  // Runs whether or not the conversion succeeded, so a null result leaves no copy behind.
  release_value_in_context(v);
  return obj;
}

// Drops a value that was written through a proxy. A struct handle is only an index into its
// registry, so it has to go back to the registry with the proxy's id, which need not be the
// current one. Other values, and all values of a proxy without a registry, take the plain release.
void release_replaced(Value v, std::uint64_t registry_id) {
  if (v.is_struct() && registry_id != 0) {
    release_foreign_struct_handle(registry_id, v.index());
  } else {
    value_release(v);
  }
}

std::optional<std::string_view> key_text(PyObject* key) { return bind::to_str(key, "key"); }

// The stored value converted, null with KeyError(key) when missing (or the
// borrow error).
PyObject* lookup(const ProxyState& s, PyObject* key, std::string_view name, PyObject* missing) {
  std::shared_ptr<Globals> globals = s.map();
  if (!globals) return nullptr;
  GlobalsResult<std::optional<Value>> found = globals->get(name);
  if (!found) return bind::raise_borrow_error(found.error());
  // Two levels: the outer result reports a borrow conflict, the inner optional a name that is not
  // in the map. With `missing` given, as `get` does, the second case is no error.
  if (!*found) {
    if (missing) return Py_NewRef(missing);
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return to_py_and_release(**found);
}

PyObject* proxy_subscript(PyObject* self, PyObject* key) {
  auto name = key_text(key);
  if (!name) return nullptr;
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return nullptr;
  // The null `missing` makes an absent name raise KeyError.
  return lookup(*s, key, *name, nullptr);
}

int proxy_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return -1;
  // Python sends `del proxy[key]` through this same slot with a null value.
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
    return -1;
  }
  auto name = key_text(key);
  if (!name) return -1;
  std::optional<Value> v;
  {
    // The switch covers only the conversion, so struct values land in the proxy's registry and the
    // previous one is current again before the map is touched.
    RegistrySwitch registry(s->registry_id);
    v = value_from_py(value);
  }
  if (!v) {
    PyObject* cause = PyErr_GetRaisedException();
    // Whatever the conversion raised reaches the caller as a ValueError, with the first exception
    // as its argument. The raised exception was fetched as an owned reference, hence the release
    // below.
    PyErr_SetObject(PyExc_ValueError, cause);
    Py_XDECREF(cause);
    return -1;
  }
  std::shared_ptr<Globals> globals = s->map();
  if (!globals) {
    // The map did not take the value, so the reference made by the conversion is still ours to
    // drop.
    release_replaced(*v, s->registry_id);
    return -1;
  }
  GlobalsResult<std::optional<Value>> previous = globals->insert(*name, *v);
  if (!previous) {
    release_replaced(*v, s->registry_id);
    bind::raise_borrow_error(previous.error());
    return -1;
  }
  if (*previous) release_replaced(**previous, s->registry_id);
  // The mirror gets the original Python objects, not a value converted back, and is written only
  // after the map accepted the entry. A failure here is reported although the map already holds
  // the new value.
  if (s->mirror && PyObject_SetItem(s->mirror, key, value) < 0) return -1;
  return 0;
}

int proxy_contains(PyObject* self, PyObject* key) {
  auto name = key_text(key);
  // A key that key_text refuses raises instead of answering False.
  if (!name) return -1;
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return -1;
  std::shared_ptr<Globals> globals = s->map();
  if (!globals) return -1;
  GlobalsResult<bool> found = globals->contains(*name);
  if (!found) {
    bind::raise_borrow_error(found.error());
    return -1;
  }
  return *found ? 1 : 0;
}

Py_ssize_t proxy_length(PyObject* self) {
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return -1;
  std::shared_ptr<Globals> globals = s->map();
  if (!globals) return -1;
  GlobalsResult<std::size_t> n = globals->size();
  if (!n) {
    bind::raise_borrow_error(n.error());
    return -1;
  }
  return static_cast<Py_ssize_t>(*n);
}

// A new list of the keys in map order.
PyObject* key_list(const ProxyState& s) {
  std::shared_ptr<Globals> globals = s.map();
  if (!globals) return nullptr;
  GlobalsResult<std::vector<std::string>> names = globals->names();
  if (!names) return bind::raise_borrow_error(names.error());
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names->size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& n = (*names)[i];
    PyObject* text = PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    if (!text) {
      // Releases the texts placed so far as well; list slots not yet filled are null, which the
      // list's deallocation accepts.
      Py_DECREF(list);
      return nullptr;
    }
    // Hands the reference to `text` over to the list.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

PyObject* proxy_iter(PyObject* self) {
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return nullptr;
  // Iteration runs over a list of names made now, so writes to the map during a loop neither
  // disturb it nor show up in it.
  PyObject* list = key_list(*s);
  if (!list) return nullptr;
  PyObject* it = PyObject_GetIter(list);
  Py_DECREF(list);
  return it;
}

const bind::Signature get_sig("GlobalsProxy.get", "(key, default=None)");
PyObject* proxy_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(get_sig, args, nargs, kwnames, a)) return nullptr;
  auto name = key_text(a[0]);
  if (!name) return nullptr;
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return nullptr;
  // An omitted default arrives as None, never as null, so an absent name does not raise KeyError
  // here.
  return lookup(*s, a[0], *name, a.get(1, Py_None));
}

PyObject* proxy_keys(PyObject* self, PyObject*) {
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return nullptr;
  return key_list(*s);
}

PyObject* proxy_items(PyObject* self, PyObject*) {
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return nullptr;
  std::shared_ptr<Globals> globals = s->map();
  if (!globals) return nullptr;
  GlobalsResult<std::vector<std::pair<std::string, Value>>> entries = globals->snapshot();
  if (!entries) return bind::raise_borrow_error(entries.error());
  PyObject* list = PyList_New(0);
  bool ok = list != nullptr;
  for (auto& [name, v] : *entries) {
    // The snapshot's copies each need a release, so the loop runs on after a failure. If the
    // second of three entries fails, the third is released unconverted and the list is dropped
    // after the loop.
    if (!ok) {
      release_value_in_context(v);
      continue;
    }
    PyObject* obj = to_py_and_release(v);
    // "N" passes the reference to `obj` into the tuple. A null `obj` makes the call return null
    // with the conversion's error kept, so it needs no check of its own.
    PyObject* pair = Py_BuildValue("(s#N)", name.data(), static_cast<Py_ssize_t>(name.size()), obj);
    ok = pair && PyList_Append(list, pair) == 0;
    Py_XDECREF(pair);
  }
  if (!ok) {
    Py_XDECREF(list);
    return nullptr;
  }
  return list;
}

const bind::Signature update_sig("GlobalsProxy.update", "(other)");
PyObject* proxy_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::BoundArgs a;
  if (!bind::bind_fast(update_sig, args, nargs, kwnames, a)) return nullptr;
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return nullptr;
  PyObject* other = a[0];
  // Anything but a dict is ignored without an error.
  if (!PyDict_Check(other)) Py_RETURN_NONE;
  std::shared_ptr<Globals> globals = s->map();
  if (!globals) return nullptr;
  std::vector<Value> replaced;
  GlobalsResult<bool> done = [&] {
    // As for a single item, values are converted with the proxy's registry current; leaving the
    // lambda restores the previous one.
    RegistrySwitch registry(s->registry_id);
    return globals->insert_from_dict(other, s->mirror, replaced);
  }();
  // Comes before the checks of `done`, because an update that stopped midway may already have
  // displaced values.
  for (Value v : replaced) release_replaced(v, s->registry_id);
  if (!done) return bind::raise_borrow_error(done.error());
  // Here the map could be borrowed, but inserting failed with a Python error already set, so
  // nothing further is raised.
  if (!*done) return nullptr;
  Py_RETURN_NONE;
}

const bind::ClassItem proxy_items_table[] = {
    bind::method("get", proxy_get, get_sig, "The value of `key`, or `default` when it is not a global."),
    bind::method("keys", proxy_keys, "The global names in order."),
    bind::method("items", proxy_items, "The (name, value) pairs in order."),
    bind::method("update", proxy_update, update_sig, "Stores the str-keyed entries of a dict."),
    bind::slot(Py_mp_subscript, proxy_subscript),
    bind::slot(Py_mp_ass_subscript, proxy_ass_subscript),
    bind::slot(Py_mp_length, proxy_length),
    bind::slot(Py_sq_contains, proxy_contains),
    bind::slot(Py_tp_iter, proxy_iter),
};

}  // namespace globals_proxy_detail

namespace globals_proxy_detail {
bind::TypeCell proxy_cell;
const bind::ClassSpec proxy_spec = {
    .name = "GlobalsProxy",
    .doc = "The globals of a standalone host, as a mapping.",
    .thread_bound = "_kiln::vm::globals_proxy::GlobalsProxy",
    .layout = bind::layout_of<ProxyState>(),
    .declared_items = proxy_items_table,
};
}  // namespace globals_proxy_detail

PyTypeObject* type_object_GlobalsProxy() {
  return bind::get_type_object(globals_proxy_detail::proxy_cell, globals_proxy_detail::proxy_spec);
}

PyObject* new_globals_proxy(std::shared_ptr<Globals> globals, PyObject* mirror, std::uint64_t registry_id) {
  PyTypeObject* type = type_object_GlobalsProxy();
  if (!type) return nullptr;
  return bind::new_instance(type, globals_proxy_detail::proxy_spec,
                            globals_proxy_detail::ProxyState(std::move(globals), {}, mirror, registry_id));
}

PyObject* new_watching_globals_proxy(std::weak_ptr<Globals> globals, std::uint64_t registry_id) {
  PyTypeObject* type = type_object_GlobalsProxy();
  if (!type) return nullptr;
  // The null share is what makes map() fall back to the weak pointer. Such a proxy has no mirror.
  return bind::new_instance(type, globals_proxy_detail::proxy_spec,
                            globals_proxy_detail::ProxyState(nullptr, std::move(globals), nullptr, registry_id));
}

bool is_globals_proxy(PyObject* obj) {
  PyTypeObject* type = type_object_GlobalsProxy();
  if (!type) {
    // The answer is a plain bool, so failing to get the type counts as "no" and leaves no error
    // for the caller to trip over.
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, type) != 0;
}

std::shared_ptr<Globals> globals_of_proxy(PyObject* proxy, std::uint64_t* registry_id) {
  auto s = bind::borrow<globals_proxy_detail::ProxyState>(proxy);
  if (!s) return nullptr;
  // `registry_id` may be null for callers that want only the map.
  if (registry_id) *registry_id = s->registry_id;
  return s->map();
}

}  // namespace brisel::kiln::vm
