/*
 * Passes its arguments on to the loader module's new_import_loader, moving the given share of the
 * globals map along instead of copying it.
 */
#include "brisel_kiln/src/vm/host/import_loader.h"

#include "brisel_kiln/src/loader/import_loader.h"

namespace brisel::kiln::vm {

PyObject* create_import_loader(std::shared_ptr<Globals> globals, PyObject* policy, PyObject* brs_loader,
                               std::uint64_t registry_id) {
  return loader::new_import_loader(std::move(globals), policy, brs_loader, registry_id);
}

}  // namespace brisel::kiln::vm
