// `Pipeline`: the compile-and-run object Python callers drive. One instance
// keeps a parser with the language grammar, the compile options, an
// optional source path and prepared IR, and a persistent executor (VM and
// host) whose globals, functions and struct instances live from one run to
// the next until reset().
#pragma once

struct _typeobject;
typedef struct _typeobject PyTypeObject;

namespace brisel::kiln::pipeline {

PyTypeObject* type_object_Pipeline();

}  // namespace brisel::kiln::pipeline
