/*
 * Hands out a prepared set of methods for one instance, either bound for Python or in parts for
 * native callers. Attribute access on the proxy ends in make_bound_method, while
 * super_proxy_method returns the function, the instance and the origin separately. Both read the
 * same SuperProxyState, whose method and owner maps are keyed by method name and are filled before
 * make_super_proxy takes the state over.
 */
#include "brisel_kiln/src/vm/structs/super_proxy.h"

#include <utility>

#include "brisel_kiln/src/bind/attr_fallback.h"
#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/structs/method_objects.h"

namespace brisel::kiln::vm {

// A moved-from std::optional stays engaged, so the handle is reset explicitly, and the instance is
// nulled because the source's destructor would release it again.
SuperProxyState::SuperProxyState(SuperProxyState&& o) noexcept
    : methods(std::move(o.methods)),
      handle(std::exchange(o.handle, std::nullopt)),
      instance(std::exchange(o.instance, nullptr)),
      owners(std::move(o.owners)),
      registry_id(o.registry_id) {}

SuperProxyState::~SuperProxyState() { bind::release_object(instance); }

namespace super_proxy_detail {

extern const bind::ClassSpec proxy_spec;
bind::TypeCell proxy_cell;

PyObject* proxy_getattro(PyObject* self, PyObject* name) {
  bind::AttrLookup look = bind::generic_attr_first(self, name);
  if (look.settled) return look.found;
  std::string attr(look.name);
  auto s = bind::borrow<SuperProxyState>(self);
  if (!s) return nullptr;
  PyObject* method = s->methods.find(attr);
  if (!method) {
    PyErr_Format(PyExc_AttributeError, "super has no method '%s'", attr.c_str());
    return nullptr;
  }
  // A method without a recorded owner gets an empty string here, whereas super_proxy_method leaves
  // its optional owner unset.
  auto owner = s->owners.find(attr);
  BoundMethodOrigin origin{owner == s->owners.end() ? std::string() : owner->second, s->handle, s->registry_id};
  return make_bound_method(method, s->instance, std::move(origin));
}

PyObject* proxy_repr(PyObject* self) {
  auto s = bind::borrow<SuperProxyState>(self);
  if (!s) return nullptr;
  return PyUnicode_FromFormat("<SuperProxy (%zu methods)>", s->methods.size());
}

const bind::ClassItem proxy_items[] = {
    bind::slot(Py_tp_getattro, proxy_getattro),
    bind::slot(Py_tp_repr, proxy_repr),
};

const bind::ClassSpec proxy_spec = {
    .name = "SuperProxy",
    .module = "brisel._kiln",
    .doc = "The methods reachable through `super` for one instance, bound to it on access.",
    .layout = bind::layout_of<SuperProxyState>(),
    .declared_items = proxy_items,
};

}  // namespace super_proxy_detail

using namespace super_proxy_detail;

PyTypeObject* type_object_SuperProxy() { return bind::get_type_object(proxy_cell, proxy_spec); }

PyObject* make_super_proxy(SuperProxyState&& state) {
  PyTypeObject* type = bind::type_object_or_panic(type_object_SuperProxy, "SuperProxy");
  if (!type) {
    // Takes the instance reference out of the caller's state, so that it is released here even
    // though no proxy was made.
    SuperProxyState dropped(std::move(state));
    return nullptr;
  }
  PyObject* obj = bind::new_instance(type, proxy_spec, std::move(state));
  if (!obj) SuperProxyState dropped(std::move(state));
  return obj;
}

std::optional<SuperMethod> super_proxy_method(PyObject* proxy, std::string_view name) {
  PyTypeObject* type = type_object_SuperProxy();
  if (!type || !PyObject_TypeCheck(proxy, type)) {
    // Nullopt promises that no error is pending, so a failure to obtain the type object is cleared
    // too.
    PyErr_Clear();
    return std::nullopt;
  }
  auto s = bind::borrow<SuperProxyState>(proxy);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* fn = s->methods.find(name);
  if (!fn) return std::nullopt;
  SuperMethod out;
  // SuperMethod has no destructor, so the caller must release both fn and instance. The new
  // references keep them usable after the borrow and the proxy are gone.
  out.fn = Py_NewRef(fn);
  out.instance = Py_NewRef(s->instance);
  if (auto owner = s->owners.find(std::string(name)); owner != s->owners.end()) out.owner = owner->second;
  out.handle = s->handle;
  out.registry_id = s->registry_id;
  return out;
}

}  // namespace brisel::kiln::vm
