// Entry point of the `brisel._kiln` extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brisel_core/src/parser/tree_memory.h"
#include "brisel_kiln/src/lib/module.h"

PyMODINIT_FUNC PyInit__kiln(void) {
  // Before anything of the module makes a syntax tree.
  brisel::parser::install_tree_allocator();
  return PyModuleDef_Init(brisel::kiln::kiln_module_def());
}
