/*
 * Builds the object that an extension's register hook receives, a Python instance holding
 * references to a globals proxy, a tracking dict and an optional real context. An attribute lookup
 * tries the instance's ordinary attributes first, then the two names answered from the held state,
 * then the context. new_extension_context_proxy obtains the type and moves a filled ProxyState
 * into a new instance.
 */
#include "brisel_kiln/src/loader/extension_context.h"

#include <string_view>
#include <utility>

#include "brisel_kiln/src/bind/bind.h"

namespace brisel::kiln::loader {
namespace extension_detail {

struct ProxyState {
  PyObject* globals = nullptr;     // owned
  PyObject* extensions = nullptr;  // owned
  PyObject* context = nullptr;     // owned, may be null

  ProxyState(PyObject* g, PyObject* e, PyObject* c) : globals(Py_NewRef(g)), extensions(Py_NewRef(e)), context(Py_XNewRef(c)) {}
  // Leaves the source null, so each reference is released once although both objects are
  // destroyed. The destructor therefore passes nulls to release_object.
  ProxyState(ProxyState&& o) noexcept
      : globals(std::exchange(o.globals, nullptr)),
        extensions(std::exchange(o.extensions, nullptr)),
        context(std::exchange(o.context, nullptr)) {}
  ~ProxyState() {
    bind::release_object(globals);
    bind::release_object(extensions);
    bind::release_object(context);
  }
};

extern const bind::ClassSpec proxy_spec;
bind::TypeCell proxy_cell;

PyObject* proxy_getattro(PyObject* self, PyObject* attr) {
  // Names such as `__class__` are found here and describe the proxy, not the context. Only an
  // AttributeError leads on to the fallbacks; other exceptions go back to the caller.
  PyObject* found = PyObject_GenericGetAttr(self, attr);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  auto s = bind::borrow<ProxyState>(self);
  if (!s) return nullptr;
  auto name = bind::to_str(attr, "name");
  if (!name) return nullptr;
  // This name and `globals` are answered before the context is asked, so they hide attributes of
  // the same name on it.
  if (*name == "_extensions") return Py_NewRef(s->extensions);
  if (*name == "globals") return Py_NewRef(s->globals);
  if (s->context) {
    // The extra reference keeps the context alive after the borrow ends, even if the called code
    // drops the proxy.
    PyObject* context = Py_NewRef(s->context);
    s.reset();  // the context's attribute may run Python code that uses the proxy
    PyObject* value = PyObject_GetAttr(context, attr);
    Py_DECREF(context);
    return value;
  }
  // Reached only without a context. The explicit length means the name need not end in a null
  // byte.
  PyErr_Format(PyExc_AttributeError, "'ExtensionContextProxy' object has no attribute '%.*s'",
               static_cast<int>(name->size()), name->data());
  return nullptr;
}

const bind::ClassItem proxy_items[] = {
    bind::slot(Py_tp_getattro, proxy_getattro),
};

const bind::ClassSpec proxy_spec = {
    .name = "ExtensionContextProxy",
    .doc = "The context proxy passed to an extension's register(context) hook.\n\n"
           "`globals` is a two-way GlobalsProxy over the VM globals (mirrored into the context's globals), "
           "`_extensions` is the tracking dict, and every other attribute is delegated to the real context, "
           "so register hooks see the context's full interface, the same under the VM and under the "
           "tree-walking executor.",
    .thread_bound = "_kiln::loader::ExtensionContextProxy",
    .layout = bind::layout_of<ProxyState>(),
    .declared_items = proxy_items,
};

}  // namespace extension_detail

PyTypeObject* type_object_ExtensionContextProxy() {
  return bind::get_type_object(extension_detail::proxy_cell, extension_detail::proxy_spec);
}

// The first two arguments must not be null, because Py_NewRef does not accept it; context may be.
// The caller keeps its own references.
PyObject* new_extension_context_proxy(PyObject* globals_proxy, PyObject* extensions, PyObject* context) {
  PyTypeObject* type = type_object_ExtensionContextProxy();
  if (!type) return nullptr;
  return bind::new_instance(type, extension_detail::proxy_spec,
                            extension_detail::ProxyState(globals_proxy, extensions, context));
}

}  // namespace brisel::kiln::loader
