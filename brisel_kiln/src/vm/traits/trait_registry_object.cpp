/*
 * Exposes a trait registry to Python with a count, an emptiness test and a clear operation. Each
 * instance holds its registry through TraitRegistryHolder, and the methods borrow that holder
 * before touching it. registry_spec ties the constructor, methods and layout together, and
 * type_object_TraitRegistry passes it to the binding layer with registry_cell to get the type.
 */
#include "brisel_kiln/src/vm/traits/trait_registry_object.h"

#include <memory>

#include "brisel_kiln/src/bind/bind.h"
#include "brisel_kiln/src/vm/traits/trait_registry.h"

namespace brisel::kiln::vm {
namespace trait_registry_object_detail {

// The registry is not movable; the instance holds it by pointer.
struct TraitRegistryHolder {
  // Created together with the holder, so the methods dereference it without a null check.
  std::unique_ptr<TraitRegistry> registry = std::make_unique<TraitRegistry>();
};

// Declared ahead because registry_new needs the spec, while the spec's item table needs
// registry_new.
extern const bind::ClassSpec registry_spec;
bind::TypeCell registry_cell;

const bind::Signature new_sig("TraitRegistry.__new__", "()");

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::BoundArgs a;
  if (!bind::bind_tuple(new_sig, args, kwargs, a)) return nullptr;
  return bind::new_instance(type, registry_spec, TraitRegistryHolder{});
}

PyObject* clear(PyObject* self, PyObject*) {
  auto r = bind::borrow_mut<TraitRegistryHolder>(self);
  // A failed borrow returns null, the C API's signal that an exception was raised.
  if (!r) return nullptr;
  // Dropping the old registry releases every definition's default values.
  r->registry = std::make_unique<TraitRegistry>();
  Py_RETURN_NONE;
}

PyObject* len(PyObject* self, PyObject*) {
  auto r = bind::borrow<TraitRegistryHolder>(self);
  return r ? PyLong_FromSize_t(r->registry->traits.size()) : nullptr;
}

PyObject* is_empty(PyObject* self, PyObject*) {
  auto r = bind::borrow<TraitRegistryHolder>(self);
  return r ? PyBool_FromLong(r->registry->traits.empty()) : nullptr;
}

const bind::ClassItem registry_items[] = {
    bind::method("clear", clear, "Clear all trait definitions."),
    bind::method("len", len, "Get number of registered traits."),
    bind::method("is_empty", is_empty),
    bind::slot(Py_tp_new, registry_new),
};

const bind::ClassSpec registry_spec = {
    .name = "TraitRegistry",
    .constructor = &new_sig,
    .doc = "Registry for trait definitions.",
    .layout = bind::layout_of<TraitRegistryHolder>(),
    .declared_items = registry_items,
};

}  // namespace trait_registry_object_detail

PyTypeObject* type_object_TraitRegistry() {
  return bind::get_type_object(trait_registry_object_detail::registry_cell,
                               trait_registry_object_detail::registry_spec);
}

}  // namespace brisel::kiln::vm
