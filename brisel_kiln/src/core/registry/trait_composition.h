// Trait composition for a struct definition: the traits a struct lists and
// their ancestors, each after all of its ancestors, with their concrete
// methods merged in that order and the abstract requirements no trait
// implements. The table is the program's "__traits__" dict of trait records
// (trait_def_impl); the ordering, merge and conflict rules are the VM's
// trait resolution, run over the records the struct reaches.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "brisel_kiln/src/vm/traits/trait_registry.h"

namespace brisel::kiln::core::registry {

// False with the error set: RuntimeError with the resolution's message
// (cycle, missing trait, conflicting definitions), or the error of reading
// the table or a record.
bool compose_traits(PyObject* table, const std::vector<std::string>& names, const vm::NameSet& own_methods,
                    vm::TraitResolution& out);

}  // namespace brisel::kiln::core::registry
