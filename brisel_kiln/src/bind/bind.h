// The binding layer between native code and the interpreter. Include this in
// a file that defines a Python class or module function.
//
//   class.h     ClassSpec, ClassItem, TypeCell, create_class_type and the
//               worked example of a complete class
//   object.h    instance layout, new_instance, borrow / borrow_mut,
//               thread binding, release and cycle-collection hooks
//   args.h      Signature and argument binding (the interpreter's wording)
//   record.h    record classes: one constant description per class of
//               plain fields gives its whole Python surface
//   guard.h     the boundary every installed function runs behind
//   convert.h   converters with the "while processing '{}'" note
//   borrow.h    BorrowFlag and BorrowCell for inner parts (no Python)
//   panic.h     the panic exception
//   deferred.h  release of Python references from any thread
//   module.h    adding classes, functions and constants to a module
//
// Conventions: the interpreter's error indicator is the failure value of
// these functions (null / -1 / false / empty optional with the Python error
// set); nothing unwinds through them.
#pragma once

#include "brisel_kiln/src/bind/args.h"
#include "brisel_kiln/src/bind/borrow.h"
#include "brisel_kiln/src/bind/class.h"
#include "brisel_kiln/src/bind/convert.h"
#include "brisel_kiln/src/bind/deferred.h"
#include "brisel_kiln/src/bind/guard.h"
#include "brisel_kiln/src/bind/module.h"
#include "brisel_kiln/src/bind/object.h"
#include "brisel_kiln/src/bind/panic.h"
#include "brisel_kiln/src/bind/record.h"
